#pragma once
// Which kind of station answers at an address: the vendor service is asked first and its usable
// answer taken unchanged; otherwise the address itself is probed, Sub2API before New API.
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/vendor/vendor_service.hpp"

namespace quibrelle::vendor {

struct DetectStationTypeResult {
  std::string stationType;
  std::string label;
  std::optional<std::string> minClientVersion;

  bool operator==(const DetectStationTypeResult&) const = default;
};

// The command's reply: all three keys, in this order, null for a missing minClientVersion.
Json to_json(const DetectStationTypeResult& result);

// The answer when nothing matched or the address was refused.
DetectStationTypeResult unknown_station_type();

// The body of the station-detect request for a normalised base address: keys sorted by name.
std::string station_detect_body(const VendorService& service, std::string_view base_url);

// Reads the service's reply body; the error is the reader's message (never shown).
Result<DetectStationTypeResult> read_cloud_detect_response(std::string_view body);

// The vendor service's answer, or none when it gives no usable one.
std::optional<DetectStationTypeResult> detect_station_type_cloud(const VendorService& service,
                                                                  std::string_view base_url);

// Probes the address itself; fails only when its HTTP client cannot be made.
Result<DetectStationTypeResult> detect_station_type_local(const VendorService& service, std::string_view base_url);

// The command body, given the address as the user typed it.
Result<DetectStationTypeResult> detect_station_type(const VendorService& service, std::string_view typed_url);

}  // namespace quibrelle::vendor
