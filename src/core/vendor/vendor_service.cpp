/*
 * Builds the vendor service value from build settings, forms request addresses, checks them, and
 * sends requests with a bounded reply. The value from configured_service is passed to send, which
 * runs check_base_url before it creates a client, so a refused address costs no connection. The
 * address rules are shared: the base address and release links both go through allowed_scheme.
 * Reply bodies are then read by read_reply, and check_record_length covers records written as
 * arrays. The functions keep no state between calls.
 */
#include "core/vendor/vendor_service.hpp"

#include <cstdlib>

#include "build_config.hpp"
#include "core/net/data_request.hpp"
#include "core/store/security.hpp"

namespace quibrelle::vendor {
namespace {

constexpr int kMaxReplyDepth = 32;

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// A host under the reserved top-level name ".invalid" (RFC 6761) never resolves: an unset build
// carries one, and nothing is sent for it.
bool is_invalid_host(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  // Trailing dots are already gone, so "shop.invalid." matches, while "notinvalid" does not
  // because the suffix includes its dot.
  return host == "invalid" || host.ends_with(".invalid");
}

// Plain http only to a loopback host of a test build.
bool allowed_scheme(const Url& url) {
  if (url.scheme == "https") return true;
  return build::kTesting && url.scheme == "http" && url.host && is_loopback_host(*url.host);
}

std::string request_error(std::string_view path, std::string_view what) {
  return "error sending request for url (" + std::string(path) + "): " + std::string(what);
}

}  // namespace

std::string VendorService::machine_uuid() const {
  // Calling an empty std::function throws, so a service without a callback yields an empty
  // identifier here.
  if (!machine_id) return {};
  auto id = machine_id();
  return id ? *id : std::string();
}

std::string configured_base_url() {
  if constexpr (build::kTesting) {
    // An override that is set but empty counts as unset and falls through to the build's address.
    if (const char* override_url = std::getenv(kTestBaseUrlVariable); override_url && *override_url) {
      return override_url;
    }
  }
  return std::string(build::kVendorBaseUrl);
}

VendorService configured_service(std::function<Result<std::string>()> machine_id) {
  VendorService service;
  service.base_url = configured_base_url();
  service.client_version = std::string(build::kVersion);
  service.source = std::string(build::kPlatformName);
  service.machine_id = std::move(machine_id);
  return service;
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Bytes from 0x80 up can be negative as char, which would break the kHex index below. As
    // unsigned, 0xE6 gives indexes 14 and 6, hence "%E6".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

Result<std::string> endpoint_url(std::string_view base_url, std::string_view path, const QueryPairs& query) {
  // Joined as plain text with no slash added, so `path` brings its own leading one.
  auto url = parse_url(std::string(base_url) + std::string(path));
  if (!url) return fail(url.error());
  if (!query.empty()) {
    std::string text;
    for (const auto& [name, value] : query) {
      if (!text.empty()) text.push_back('&');
      text += form_urlencode(name);
      text.push_back('=');
      text += form_urlencode(value);
    }
    // Replaces any query the base address had; with no pairs that query stays. The pairs a=1 and
    // b="x y" give "a=1&b=x+y".
    url->query = std::move(text);
  }
  return url->href();
}

bool service_configured(std::string_view base_url) {
  auto url = parse_url(base_url);
  // An address that does not parse or has no host counts as configured, so the mistake is reported
  // by check_base_url instead of passing for an unset build.
  return !url || !url->host || !is_invalid_host(*url->host);
}

Status check_base_url(std::string_view base_url, std::string_view path) {
  auto url = parse_url(base_url);
  if (!url || !url->host || url->host->empty()) return fail(request_error(path, "vendor service address is not valid"));
  // Tested before the scheme, so an unset build is told it is not configured, whatever scheme its
  // address has.
  if (is_invalid_host(*url->host)) {
    return fail(request_error(path, "vendor service address is not configured (a host under .invalid)"));
  }
  if (!allowed_scheme(*url)) return fail(request_error(path, "vendor service address must use https"));
  if (!url->username.empty() || !url->password.empty()) {
    return fail(request_error(path, "vendor service address must not carry a user name or password"));
  }
  return {};
}

Status check_release_link(std::string_view url) {
  // Plain http is let through here so that allowed_scheme can decide on it and give its own
  // message.
  auto parsed = validate_http_url(url, /*allow_http=*/true);
  if (!parsed) return fail(parsed.error());
  if (!allowed_scheme(*parsed)) return fail("仅允许使用 HTTPS 链接");
  return {};
}

bool usable_release_link(std::string_view url) { return check_release_link(url).has_value(); }

Result<http::Response> send(const VendorService& service, std::string_view path, http::Request request,
                            std::chrono::milliseconds timeout) {
  if (auto usable = check_base_url(service.base_url, path); !usable) return fail(usable.error());
  http::ClientOptions options;
  options.timeout = timeout;
  options.max_body_bytes = kMaxReplyBytes;
  auto client = http::Client::create(options);
  if (!client) return fail(client.error());
  request.shown_as = std::string(path);
  return client->send(request);
}

Result<Json> read_reply(std::string_view body) {
  auto json = parse_json(body, JsonParseOptions{.max_depth = kMaxReplyDepth, .repeated_keys = RepeatedKeys::keep_all});
  if (!json) return fail(reader_description(json.error()));
  return json;
}

Status check_record_length(const Json& value, std::string_view name, std::size_t fields) {
  // Only arrays are measured: three elements for a struct of two fields fail with "invalid length
  // 3", while an object passes at any size.
  if (value.is_array() && value.size() != fields) {
    return fail("invalid length " + std::to_string(value.size()) + ", expected struct " + std::string(name) + " with " +
                std::to_string(fields) + " elements");
  }
  return {};
}

std::string decoding_error(std::string_view description) {
  return "error decoding response body: " + std::string(description);
}

}  // namespace quibrelle::vendor
