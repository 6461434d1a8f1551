/*
 * Turns address text into a checked Url: parse_url reads the trimmed text, then user information,
 * scheme and host are tested in that order, and a station address is cut down to scheme, host and
 * port.
 */
#include "core/store/security.hpp"

#include "core/store/data_rules.hpp"

namespace quibrelle {

Result<Url> validate_http_url(std::string_view text, bool allow_http) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return fail("链接不能为空");
  auto url = parse_url(trimmed);
  if (!url) return fail("链接格式无效");
  // Credentials are refused before the scheme is looked at, whatever the scheme.
  if (!trim_white_space(url->username).empty() || !url->password.empty()) return fail("链接中不允许包含账号或密码");
  if (url->scheme == "http") {
    if (!allow_http) return fail("仅允许使用 HTTPS 链接");
  } else if (url->scheme != "https") {
    return fail("仅支持 http 或 https 链接");
  }
  if (!url->host || trim_white_space(*url->host).empty()) return fail("链接缺少合法域名");
  return url;
}

Result<std::string> normalize_station_base_url(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return fail("请输入站点地址");
  std::string candidate(trimmed);
  // Has to happen before parsing: in "example.com:8443" parse_url would take "example.com" for the
  // scheme, since dots are allowed there.
  if (candidate.find("://") == std::string::npos) candidate = "https://" + candidate;
  auto url = validate_http_url(candidate, true);
  if (!url) return fail(url.error());
  return scheme_host_port(*url);
}

}  // namespace quibrelle
