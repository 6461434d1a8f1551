#pragma once
// The content security policy sent with every page the app serves from memory. Scripts come only
// from the app's own files (no inline script); the pages may fetch from their own origin and from
// the vendor service and the three DeepSeek hosts, nothing else: station requests go through the core.
#include <string>
#include <string_view>

namespace quibrelle::shell {

struct PolicyOrigins {
  std::string_view vendor_base_url;  // a URL; only its origin is used
  std::string_view deepseek_platform;
  std::string_view deepseek_chat;
  std::string_view deepseek_api;
};

// "scheme://host[:port]" of an http(s) URL, lower-cased, without path, query or user info;
// empty when `url` is not an http or https URL with a host.
std::string url_origin(std::string_view url);

// The policy text. A release build lists only https origins; a test build (`testing`) also lets
// the pages reach plain-http loopback servers on any port, where the fakes of the tests listen.
std::string content_security_policy(const PolicyOrigins& origins, bool testing);

// The policy of this build, from its build settings.
const std::string& app_content_security_policy();

}  // namespace quibrelle::shell
