#pragma once
// The vendor's web service as the core reaches it: its base address (a build setting), the client
// identity every request carries, the requests themselves and the strict reading of their replies.
//
// Two rules hold for everything sent from here:
// - the address goes nowhere unless it is usable: https (plain http to a loopback host in test
//   builds only), and never a host under ".invalid", which is what an unset build carries; such an
//   address fails at once, before any name lookup or connection;
// - no message names a request by its address: the query holds the machine id, so errors name the
//   endpoint by its path alone ("/public/version").
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/net/http_client.hpp"
#include "core/store/url.hpp"

namespace quibrelle::vendor {

inline constexpr std::string_view kVersionPath = "/public/version";
inline constexpr std::string_view kForceReminderPath = "/public/force-reminder";
inline constexpr std::string_view kForceReminderReadPath = "/public/force-reminder-read";
inline constexpr std::string_view kStationDetectPath = "/public/station-detect";

// Replies of the vendor service are small records; anything larger is refused unread.
inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

// Test builds only: the environment variable that points the core at a loopback fake service.
inline constexpr const char* kTestBaseUrlVariable = "QUIBRELLE_TEST_VENDOR_BASE_URL";

struct VendorTimeouts {
  std::chrono::milliseconds manifest{3000};
  std::chrono::milliseconds reminder{8000};
  std::chrono::milliseconds receipt{8000};
  std::chrono::milliseconds detect{10000};
  std::chrono::milliseconds probe{8000};  // the station's own address, probed when the service cannot tell
};

// Everything a vendor request needs; one value per running program, copied freely.
struct VendorService {
  std::string base_url;
  std::string client_version;  // the application's version as configured
  std::string source;          // the platform name
  // The identifier sent to the service (never the credential key's password); an error counts as
  // an empty identifier.
  std::function<Result<std::string>()> machine_id;
  VendorTimeouts timeouts{};

  std::string machine_uuid() const;
};

// The base address of the build: the setting, or in test builds the environment override.
std::string configured_base_url();
// The service of this build with the given machine identifier.
VendorService configured_service(std::function<Result<std::string>()> machine_id);

// One query pair, written form-encoded.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: a space becomes "+", every byte but ASCII letters, digits and
// "*-._" becomes %XX (upper-case hex).
std::string form_urlencode(std::string_view text);

// The base address followed by `path` and the query pairs, as the URL parser serialises it. The
// error is the URL parser's description.
Result<std::string> endpoint_url(std::string_view base_url, std::string_view path, const QueryPairs& query);

// Whether the build names a vendor service at all: false for the unset default (a host under
// ".invalid"), where there is nothing to ask and nothing worth reporting.
bool service_configured(std::string_view base_url);

// Whether the service may be asked at all: the base address's own check. The error names `path`.
Status check_base_url(std::string_view base_url, std::string_view path);

// Whether `url` may be handed on as a release link: https, or in test builds http to a loopback
// host; no user name or password. The error says why not ("仅允许使用 HTTPS 链接", …).
Status check_release_link(std::string_view url);
bool usable_release_link(std::string_view url);

// Sends one request to the service (url already built for `path`). Any status is a reply; the
// error is the client's description, naming the endpoint by `path` only.
Result<http::Response> send(const VendorService& service, std::string_view path, http::Request request,
                            std::chrono::milliseconds timeout);

// Reads a reply body: one JSON document, nesting bounded, every member kept in order (a repeated
// key is refused by the record that reads it, and skipped where nothing reads it). The error is
// the reader's description, without any part of the body.
Result<Json> read_reply(std::string_view body);

// A record given as an array must name every field: a shorter or longer array is refused with
// "invalid length N, expected struct <name> with <fields> elements". Any other value passes.
Status check_record_length(const Json& value, std::string_view name, std::size_t fields);

// The HTTP client's description of a reply that could not be decoded.
std::string decoding_error(std::string_view description);

}  // namespace quibrelle::vendor
