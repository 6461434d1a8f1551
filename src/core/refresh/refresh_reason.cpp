// Turns the error text of a station that could not be fetched into a short reason the pages show.
// The reason is either the error itself (when it is short enough to read) or one of a few fixed
// sentences picked by the HTTP status or by well-known words of the transport's messages.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/refresh/refresh.hpp"
#include "core/refresh/refresh_text.hpp"

namespace quibrelle::refresh {
namespace {

constexpr std::string_view kLoginExpired = "登录状态已失效，请重新登录";
constexpr std::string_view kBadRequest = "站点配置有误，请检查后重试";
constexpr std::string_view kNotFound = "站点接口不存在，请检查地址";
constexpr std::string_view kTimeout = "站点响应超时，请稍后重试";
constexpr std::string_view kTooMany = "请求过于频繁，请稍后重试";
constexpr std::string_view kServerError = "站点服务异常，请稍后重试";
constexpr std::string_view kDns = "域名解析失败，请检查站点地址";
constexpr std::string_view kConnect = "连接站点失败，请检查地址或网络";
constexpr std::string_view kCertificate = "站点证书异常，请检查 HTTPS 配置";
constexpr std::string_view kBadReply = "站点返回异常，请稍后重试";
constexpr std::string_view kGeneric = "获取站点信息失败，请稍后重试";
constexpr std::string_view kUserIdWrong = "用户 ID 缺失或与登录账号不符，请检查用户 ID";

// Decodes one UTF-8 sequence at `pos`; a malformed byte counts as one character of its own so a
// damaged text still gets a length and is never read past its end.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  std::size_t need = 0;
  char32_t cp = 0;
  if (byte < 0x80) {
    length = 1;
    return byte;
  } else if ((byte & 0xE0) == 0xC0) {
    need = 1;
    cp = byte & 0x1F;
  } else if ((byte & 0xF0) == 0xE0) {
    need = 2;
    cp = byte & 0x0F;
  } else if ((byte & 0xF8) == 0xF0) {
    need = 3;
    cp = byte & 0x07;
  } else {
    length = 1;
    return 0xFFFD;
  }
  if (pos + need >= text.size()) {
    length = 1;
    return 0xFFFD;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) {
      length = 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  length = need + 1;
  return cp;
}

// Unicode White_Space.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0, len = 0; pos < text.size(); pos += len) {
    decode_at(text, pos, len);
    ++count;
  }
  return count;
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len = 0;
    if (!is_space(decode_at(text, pos, len))) break;
    pos += len;
  }
  return text.substr(pos);
}

std::string_view trim_both(std::string_view text) {
  text = trim_start(text);
  // Walk forwards remembering the end of the last non-space character; UTF-8 cannot be decoded
  // backwards safely when it may be malformed.
  std::size_t end = 0;
  for (std::size_t pos = 0, len = 0; pos < text.size(); pos += len) {
    if (!is_space(decode_at(text, pos, len))) end = pos + len;
  }
  return text.substr(0, end);
}

// The first word after `text`'s leading white space, up to the next white space.
std::string_view first_word(std::string_view text) {
  text = trim_start(text);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len = 0;
    if (is_space(decode_at(text, pos, len))) break;
    pos += len;
  }
  return text.substr(0, pos);
}

// A status number as a 16-bit unsigned parse reads it: decimal digits, one optional leading '+'.
std::optional<std::uint32_t> parse_status(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return value;
}

std::string_view reason_for_status(std::uint32_t status) {
  switch (status) {
    case 400: return kBadRequest;
    case 401:
    case 403: return kLoginExpired;
    case 404: return kNotFound;
    case 408: return kTimeout;
    case 429: return kTooMany;
    default: break;
  }
  if (status >= 500 && status <= 599) return kServerError;
  return kGeneric;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

namespace text {
std::string_view trim(std::string_view value) { return trim_both(value); }
std::size_t char_count(std::string_view value) { return count_chars(value); }
}  // namespace text

std::string readable_failure_reason(std::string_view error) {
  const std::string_view whole = trim_both(error);
  const std::size_t line_feed = whole.find('\n');
  std::string_view first_line = whole.substr(0, line_feed);
  if (line_feed != std::string_view::npos && !first_line.empty() && first_line.back() == '\r') {
    first_line.remove_suffix(1);
  }
  first_line = trim_both(first_line);
  const std::string lower = ascii_lower(whole);

  // A short one-line error says more than any sentence we could put in its place.
  if (line_feed == std::string_view::npos && count_chars(first_line) <= 28) return std::string(first_line);

  // A New API site names the header when the user id is missing or belongs to another account: the
  // session may be fine, so this is not an expired login.
  if (contains_any(lower, {"new-api-user"})) return std::string(kUserIdWrong);

  if (contains_any(lower, {"请重新登录", "请登录", "invalid token", "authorization failed"})) {
    return std::string(kLoginExpired);
  }

  // Provider texts put "HTTP <status>" in their messages; lower-case "http" is not such a marker.
  if (const auto at = whole.find("HTTP "); at != std::string_view::npos) {
    if (const auto status = parse_status(first_word(whole.substr(at + 5)))) {
      return std::string(reason_for_status(*status));
    }
  }

  if (contains_any(lower, {"timed out", "timeout", "deadline has elapsed"})) return std::string(kTimeout);
  if (contains_any(lower, {"failed to lookup address information", "name or service not known",
                           "nodename nor servname provided", "dns"})) {
    return std::string(kDns);
  }
  if (contains_any(lower, {"connection refused", "connection reset", "connection closed",
                           "error trying to connect", "tcp connect error"})) {
    return std::string(kConnect);
  }
  if (contains_any(lower, {"certificate", "tls", "ssl"})) return std::string(kCertificate);
  if (contains_any(lower, {"解析 ", "expected"})) return std::string(kBadReply);

  if (count_chars(first_line) <= 40) return std::string(first_line);
  return std::string(kGeneric);
}

}  // namespace quibrelle::refresh

namespace quibrelle::refresh {

std::string refused_login_reason(std::string_view error) {
  const std::string_view whole = trim_both(error);
  if (whole.find('\n') == std::string_view::npos) return std::string(whole);
  return readable_failure_reason(error);
}

BalanceSnapshot failed_snapshot(const Station& station, std::string error, std::int64_t now) {
  BalanceSnapshot snapshot;
  snapshot.stationId = station.id;
  snapshot.stationName = station.name;
  // Every figure stays 0; the unit ratio is the New API default so amounts would read as dollars.
  snapshot.quotaPerUnit = 500000;
  snapshot.currency = "USD";
  snapshot.fetchedAt = now;
  snapshot.status = "failed";
  snapshot.errorMessage = readable_failure_reason(error);
  return snapshot;
}

}  // namespace quibrelle::refresh
