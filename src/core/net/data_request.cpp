#include "core/net/data_request.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "core/store/data_rules.hpp"

namespace quibrelle {
namespace {

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;  // a stray continuation byte counts as one character
}

// Decodes the scalar at the start of `text` (which is not empty); invalid bytes give U+FFFD.
char32_t decode_at(std::string_view text, std::size_t& length) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  length = std::min(utf8_length(s[0]), text.size());
  if (length == 1) return s[0] < 0x80 ? s[0] : 0xFFFD;
  char32_t cp = s[0] & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) {
    if ((s[k] & 0xC0) != 0x80) {
      length = k;
      return 0xFFFD;
    }
    cp = (cp << 6) | (s[k] & 0x3F);
  }
  return cp;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool secret_key(std::string_view key) {
  std::string low(key);
  std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view word : {"token", "password", "secret", "session", "cookie", "key"}) {
    if (low.find(word) != std::string::npos) return true;
  }
  return false;
}

// End of the JSON string that opens at `start` (just past its closing quote), or the text's end.
std::size_t string_end(std::string_view text, std::size_t start) {
  for (std::size_t i = start + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// End of the JSON value that starts at `start`: a string, a balanced object or array (strings
// inside respected), or a bare word up to the next delimiter. Truncated input runs to its end.
std::size_t value_end(std::string_view text, std::size_t start) {
  if (start >= text.size()) return start;
  const char first = text[start];
  if (first == '"') return string_end(text, start);
  if (first == '{' || first == '[') {
    int depth = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        i = string_end(text, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return text.size();
  }
  std::size_t i = start;
  while (i < text.size() && std::string_view(",}] \t\r\n").find(text[i]) == std::string_view::npos) ++i;
  return i;
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Collects at most `limit` characters, dropping control characters.
struct Excerpt {
  explicit Excerpt(std::size_t max_chars) : limit(max_chars) {}

  std::size_t limit;
  std::size_t count = 0;
  std::string out;

  bool full() const { return count >= limit; }
  void add(std::string_view text) {
    while (!text.empty() && !full()) {
      std::size_t n = 0;
      char32_t c = decode_at(text, n);
      if (!is_control(c)) {
        if (c == 0xFFFD) {
          out.append("\xEF\xBF\xBD");  // also stands for any invalid bytes
        } else {
          out.append(text.substr(0, n));
        }
        ++count;
      }
      text.remove_prefix(n);
    }
  }
};

std::string format_status(std::string_view prefix, int status, std::string_view url, std::string_view body) {
  std::string out(prefix);
  out += "HTTP ";
  out += http::status_text(status);
  out += ' ';
  out += http::redact_url(url);
  out += '\n';
  out += body_excerpt(body);
  return out;
}

std::string json_number_text(double value) {
  Json j = value;
  return j.dump();
}

}  // namespace

void auth_headers(http::Request& request, const Station& station) {
  const std::string origin = normalize_url(station.baseUrl);
  request.header("accept", std::string(kAcceptJson));
  request.header("accept-language", std::string(kBrowserAcceptLanguage));
  request.header("cache-control", "no-store");
  request.header("pragma", "no-cache");
  request.header("origin", origin);
  request.header("referer", origin + "/console");
  request.header("priority", "u=1, i");
  request.header("sec-ch-ua", std::string(kBrowserSecChUa));
  request.header("sec-ch-ua-mobile", "?0");
  request.header("sec-ch-ua-platform", "\"macOS\"");
  request.header("sec-fetch-dest", "empty");
  request.header("sec-fetch-mode", "cors");
  request.header("sec-fetch-site", "same-origin");
  request.header("user-agent", std::string(kBrowserUserAgent));
  const std::string_view user = trim_white_space(station.newApiUser);
  if (!user.empty()) request.header("new-api-user", std::string(user));
  const std::string cookie = sanitize_cookie(station.cookie);
  if (!cookie.empty()) request.header("cookie", cookie);
}

std::string body_excerpt(std::string_view body, std::size_t max_chars) {
  Excerpt excerpt(max_chars);
  std::size_t i = 0;
  while (i < body.size() && !excerpt.full()) {
    if (body[i] != '"') {
      std::size_t next = body.find('"', i);
      if (next == std::string_view::npos) next = body.size();
      excerpt.add(body.substr(i, next - i));
      i = next;
      continue;
    }
    const std::size_t end = string_end(body, i);
    const std::string_view token = body.substr(i, end - i);
    excerpt.add(token);
    i = end;
    std::size_t k = i;
    while (k < body.size() && json_space(body[k])) ++k;
    if (k >= body.size() || body[k] != ':' || token.size() < 2) continue;
    if (!secret_key(token.substr(1, token.size() - 2))) continue;
    // A secret-looking key: keep the key and colon, mask the value whatever its kind.
    std::size_t v = k + 1;
    while (v < body.size() && json_space(body[v])) ++v;
    excerpt.add(body.substr(i, v - i));
    if (v >= body.size()) break;
    excerpt.add(body[v] == '"' ? "\"***\"" : "***");
    i = value_end(body, v);
  }
  return std::move(excerpt.out);
}

std::string status_error(int status, std::string_view url, std::string_view body) {
  return format_status("", status, url, body);
}

std::string login_status_error(int status, std::string_view url, std::string_view body) {
  return format_status("登录失败 ", status, url, body);
}

std::string reader_description(std::string_view description) {
  std::string text(description);
  // nlohmann's messages start with "[json.exception.parse_error.101] ".
  if (text.starts_with("[json.exception.")) {
    auto close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  // "...; last read: '<text>'" would echo part of the body past the excerpt's masking.
  if (auto last = text.find("; last read: "); last != std::string::npos) text.erase(last);
  Excerpt clean(400);
  clean.add(text);
  return std::move(clean.out);
}

std::string parse_error(std::string_view url, std::string_view description, std::string_view body) {
  return "解析 " + http::redact_url(url) + " 失败: " + reader_description(description) + "\n响应前200字符: " +
         body_excerpt(body);
}

std::string login_parse_error(std::string_view description, std::string_view body) {
  return "解析登录响应失败: " + reader_description(description) + "\n响应前200字符: " + body_excerpt(body);
}

Result<Json> parse_reply(std::string_view body) {
  return parse_json(body, JsonParseOptions{.max_depth = 128, .reject_duplicate_keys = true});
}

double finite_or_clamp(double value) {
  if (std::isnan(value)) return 0;
  if (std::isinf(value)) return value > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
  return value;
}

std::int64_t StationRequestOptions::now_ms() const {
  if (clock_ms) return clock_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t StationRequestOptions::now_seconds() const {
  const std::int64_t ms = now_ms();
  return ms >= 0 ? ms / 1000 : -((-(ms + 1)) / 1000) - 1;
}

void make_finite(BalanceSnapshot& s) {
  for (double* figure : {&s.currentBalance, &s.historicalConsumption, &s.requestCount, &s.totalQuota, &s.totalTokens,
                         &s.averageRpm, &s.averageTpm, &s.todayRequestCount, &s.todayTokens, &s.todayInputTokens,
                         &s.todayOutputTokens, &s.todayActualCost, &s.todayCost, &s.averageResponseMs,
                         &s.quotaPerUnit}) {
    *figure = finite_or_clamp(*figure);
  }
  for (auto& row : s.models) {
    for (double* figure : {&row.tokenUsed, &row.count, &row.quota, &row.quotaUsd, &row.ratio}) {
      *figure = finite_or_clamp(*figure);
    }
  }
}

namespace {

Result<JsonReply> send_and_parse(http::Client& client, const http::Request& request, bool login) {
  const std::string& url = request.url;
  auto response = client.send(request);
  if (!response) return fail(std::move(response.error()));
  if (response->status < 200 || response->status > 299) {
    return fail(login ? login_status_error(response->status, url, response->body)
                      : status_error(response->status, url, response->body));
  }
  auto parsed = parse_reply(response->body);
  if (!parsed) {
    return fail(login ? login_parse_error(parsed.error(), response->body)
                      : parse_error(url, parsed.error(), response->body));
  }
  return JsonReply{std::move(*response), std::move(*parsed)};
}

}  // namespace

Result<JsonReply> send_for_json(http::Client& client, const http::Request& request) {
  return send_and_parse(client, request, false);
}

Result<JsonReply> send_login_for_json(http::Client& client, const http::Request& request) {
  return send_and_parse(client, request, true);
}

Result<void> fetch_json_with(http::Client& client, const std::string& url, const Station& station,
                             const std::function<Status(const Json& data)>& read) {
  http::Request request;
  request.method = "GET";
  request.url = url;
  auth_headers(request, station);
  auto sent = send_for_json(client, request);
  if (!sent) return fail(std::move(sent.error()));
  const Json& parsed = sent->json;
  const std::string& body = sent->response.body;
  // The New API envelope: only "data" is read; [data] is accepted as its array form.
  const Json* data = nullptr;
  if (parsed.is_object()) {
    auto it = parsed.find("data");
    if (it == parsed.end()) return fail(parse_error(url, "missing field `data`", body));
    data = &*it;
  } else if (parsed.is_array()) {
    if (parsed.empty()) {
      return fail(parse_error(url, "invalid length 0, expected struct ApiEnvelope with 1 element", body));
    }
    if (parsed.size() > 1) {
      return fail(parse_error(url, "trailing characters: invalid length " + std::to_string(parsed.size()) +
                                       ", expected struct ApiEnvelope with 1 element",
                              body));
    }
    data = &parsed[0];
  } else {
    return fail(parse_error(url, "invalid type: " + reply::kind_of(parsed) + ", expected struct ApiEnvelope",
                            body));
  }
  auto status = read(*data);
  if (!status) return fail(parse_error(url, status.error(), body));
  return {};
}

Result<Json> fetch_json(http::Client& client, const std::string& url, const Station& station) {
  return fetch_json<Json>(client, url, station, ReplyReader<Json>([](const Json& data) -> Result<Json> { return data; }));
}

namespace reply {

std::string kind_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    default: return "value";
  }
}

Result<double> as_f64(const Json& value) {
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) return fail("invalid value: number out of range, expected a finite f64");
    return d;
  }
  return fail("invalid type: " + kind_of(value) + ", expected f64");
}

Result<std::int64_t> as_i64(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail("invalid value: integer `" + std::to_string(u) + "`, expected i64");
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) return fail("invalid type: floating point `" + json_number_text(value.get<double>()) + "`, expected i64");
  return fail("invalid type: " + kind_of(value) + ", expected i64");
}

Result<std::string> as_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return fail("invalid type: " + kind_of(value) + ", expected a string");
}

Result<Record> Record::open(const Json& value, std::string_view name, std::initializer_list<std::string_view> fields) {
  Record record;
  record.value_ = &value;
  record.name_ = std::string(name);
  record.fields_.assign(fields.begin(), fields.end());
  if (value.is_object()) return record;
  if (value.is_array()) {
    if (value.size() > record.fields_.size()) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct " + record.name_ + " with " +
                  std::to_string(record.fields_.size()) + " elements");
    }
    return record;
  }
  return fail("invalid type: " + kind_of(value) + ", expected struct " + record.name_);
}

const Json* Record::find(std::string_view key) const {
  if (value_->is_object()) {
    auto it = value_->find(key);
    return it == value_->end() ? nullptr : &*it;
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i] == key) return i < value_->size() ? &(*value_)[i] : nullptr;
  }
  return nullptr;
}

bool Record::present(std::string_view key) const {
  const Json* v = find(key);
  return v && !v->is_null();
}

Result<const Json*> Record::required(std::string_view key) const {
  const Json* v = find(key);
  if (v) return v;
  if (value_->is_array()) {
    return fail("invalid length " + std::to_string(value_->size()) + ", expected struct " + name_ + " with " +
                std::to_string(fields_.size()) + " elements");
  }
  return fail("missing field `" + std::string(key) + "`");
}

namespace {
template <class T>
Result<T> in_field(Result<T> value, std::string_view key) {
  if (!value) return fail(value.error() + " (field `" + std::string(key) + "`)");
  return value;
}
}  // namespace

Result<double> Record::f64(std::string_view key) const {
  auto v = required(key);
  if (!v) return fail(v.error());
  return in_field(as_f64(**v), key);
}

Result<std::optional<double>> Record::opt_f64(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<double>{};
  auto d = in_field(as_f64(*v), key);
  if (!d) return fail(d.error());
  return std::optional<double>(*d);
}

Result<std::int64_t> Record::i64(std::string_view key) const {
  auto v = required(key);
  if (!v) return fail(v.error());
  return in_field(as_i64(**v), key);
}

Result<std::optional<std::int64_t>> Record::opt_i64(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::int64_t>{};
  auto d = in_field(as_i64(*v), key);
  if (!d) return fail(d.error());
  return std::optional<std::int64_t>(*d);
}

Result<std::int32_t> Record::i32(std::string_view key) const {
  auto raw = required(key);
  if (!raw) return fail(raw.error());
  if (!(*raw)->is_number_integer()) {
    return fail("invalid type: " + kind_of(**raw) + ", expected i32 (field `" + std::string(key) + "`)");
  }
  auto v = i64(key);
  if (!v) return fail("invalid value: integer out of range, expected i32 (field `" + std::string(key) + "`)");
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    return fail("invalid value: integer `" + std::to_string(*v) + "`, expected i32 (field `" + std::string(key) + "`)");
  }
  return static_cast<std::int32_t>(*v);
}

Result<bool> Record::boolean(std::string_view key) const {
  auto v = required(key);
  if (!v) return fail(v.error());
  if (!(*v)->is_boolean()) {
    return fail("invalid type: " + kind_of(**v) + ", expected a boolean (field `" + std::string(key) + "`)");
  }
  return (*v)->get<bool>();
}

Result<std::string> Record::text(std::string_view key) const {
  auto v = required(key);
  if (!v) return fail(v.error());
  return in_field(as_text(**v), key);
}

Result<std::optional<std::string>> Record::opt_text(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  auto t = in_field(as_text(*v), key);
  if (!t) return fail(t.error());
  return std::optional<std::string>(std::move(*t));
}

Result<const Json*> Record::any(std::string_view key) const { return required(key); }

}  // namespace reply
}  // namespace quibrelle
