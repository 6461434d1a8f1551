#pragma once
// The update manifest of the vendor service: its address, the reply envelope, the manifest record,
// the version rules, and the required-update check the start-up sequence runs.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/store/models.hpp"
#include "core/vendor/vendor_service.hpp"

namespace quibrelle::vendor {

struct UpdateManifest {
  std::string latestVersion;        // normalised, never empty
  std::string minSupportedVersion;  // normalised, never empty
  std::string releaseUrl;           // trimmed text, parses as an absolute URL
  std::optional<std::string> fallbackReleaseUrl;
  std::vector<std::string> notes;  // trimmed, none empty

  bool operator==(const UpdateManifest&) const = default;
};

// Trimmed, every leading "v" or "V" removed; may be empty.
std::string normalize_version(std::string_view text);

// One unsigned number per "."-separated part; a part that is not an optional "+" and decimal digits
// (or is too large) counts as 0. Never empty.
std::vector<std::uint64_t> parse_version_parts(std::string_view text);

// The first version against the second, part by part, a missing part counting as 0.
std::strong_ordering compare_versions(std::string_view first, std::string_view second);

// The /public/version address with clientVersion, source and (when not empty) machineUuid, or
// "更新地址无效: {}".
Result<std::string> build_manifest_url(const VendorService& service, std::string_view client_version,
                                       std::string_view machine_id);

// The `data` of the manifest reply: an object holding it exactly once, or a one-element array. The
// error is the reader's description.
Result<Json> read_api_success(std::string_view body);

// Validates the manifest; the error is the message for the user.
Result<UpdateManifest> parse_manifest(const Json& data);

inline constexpr std::string_view kStartupCheckFailed = "启动时检查强制更新失败: ";

// The required-update check: none when this version is still supported, the "required" payload
// when it is not, or why the check failed (release links that are not https count as unusable:
// a bad release link fails the check, a bad fallback link is dropped).
Result<std::optional<UpdateWindowPayload>> fetch_required_update_payload(const VendorService& service);

}  // namespace quibrelle::vendor
