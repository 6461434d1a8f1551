#pragma once
// What the vendor client's tests share: a service pointed at a loopback fake and a fixed machine
// identifier.
#include <chrono>
#include <string>

#include "core/vendor/vendor_service.hpp"
#include "fakes/fake_vendor.hpp"

namespace quibrelle::test {

inline constexpr const char* kMachineUuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

inline vendor::VendorService service_at(std::string base_url, std::string machine_uuid = kMachineUuid) {
  vendor::VendorService service;
  service.base_url = std::move(base_url);
  service.client_version = "0.3.24";
  service.source = "linux";
  service.machine_id = [machine_uuid] { return Result<std::string>(machine_uuid); };
  // A reply that comes at all comes within these, however busy the machine; a test whose fake
  // stalls shortens the one time-out that meets the stall (stall_ends_soon).
  using fakes::kPatientTimeout;
  service.timeouts = {kPatientTimeout, kPatientTimeout, kPatientTimeout, kPatientTimeout, kPatientTimeout};
  return service;
}

// A time-out for the request a test's fake stalls on purpose, so the stall ends soon.
inline constexpr std::chrono::milliseconds kStallEndsSoon{300};

inline vendor::VendorService service_for(fakes::FakeVendor& fake, std::string machine_uuid = kMachineUuid) {
  return service_at(fake.origin(), std::move(machine_uuid));
}

}  // namespace quibrelle::test
