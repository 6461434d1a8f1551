/*
 * Builds the policy text from the build's addresses: each is reduced to a bare origin, and those
 * that pass the filters are appended to connect-src, the one directive that varies. An address
 * that fails is dropped without an error, so a bad build setting shows only as a missing source.
 */
#include "shell/content_policy.hpp"

#include <algorithm>
#include <cctype>

#include "build_config.hpp"

namespace quibrelle::shell {

std::string url_origin(std::string_view url) {
  std::string text(url);
  auto scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return {};
  std::string scheme = text.substr(0, scheme_end);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") return {};
  auto rest = text.substr(scheme_end + 3);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.empty() || authority.front() == ':') return {};
  // Anything that could end the directive or start a new source is refused outright.
  for (unsigned char c : authority) {
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']')) return {};
  }
  std::transform(authority.begin(), authority.end(), authority.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return scheme + "://" + authority;
}

std::string content_security_policy(const PolicyOrigins& origins, bool testing) {
  std::string connect = "connect-src 'self' ipc:";
  for (auto url : {origins.vendor_base_url, origins.deepseek_platform, origins.deepseek_chat, origins.deepseek_api}) {
    auto origin = url_origin(url);
    if (origin.empty()) continue;
    // A plain prefix test is enough because url_origin has already lower-cased the scheme.
    if (!testing && !origin.starts_with("https://")) continue;
    connect += ' ';
    connect += origin;
  }
  if (testing) connect += " http://127.0.0.1:*";
  return "default-src 'self'; "
         "script-src 'self'; "
         "style-src 'self' 'unsafe-inline'; "
         "img-src 'self' asset: data: blob: https:; "
         "font-src 'self' data:; " +
         connect +
         "; "
         "media-src 'self' asset: data: blob:; "
         "frame-src 'self' https:;";
}

const std::string& app_content_security_policy() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const std::string policy = content_security_policy(
      {build::kVendorBaseUrl, build::kDeepseekPlatformOrigin, build::kDeepseekChatOrigin, build::kDeepseekApiOrigin},
      build::kTesting);
  return policy;
}

}  // namespace quibrelle::shell
