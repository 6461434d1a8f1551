#pragma once
// Requests to stations: the browser-like header set of a New API site's own console, the JSON GET
// that reads the `data` of a reply envelope, the messages that tell the user why a reply was not
// usable, and small strict readers for the records inside replies.
//
// Error texts that quote a reply body never quote it whole: `body_excerpt` keeps its first 200
// characters, drops control characters and masks the values of secret-looking JSON keys, because
// these texts end up in snapshots on disk and on screen, and login replies carry tokens.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/http_client.hpp"
#include "core/net/login_failure.hpp"
#include "core/base/json.hpp"
#include "core/store/models.hpp"
#include "core/base/result.hpp"

namespace quibrelle {

// How long each station request may take and what time it is; tests inject both.
struct StationRequestOptions {
  std::optional<std::chrono::milliseconds> timeout;  // none: the 20-second default
  std::function<std::int64_t()> clock_ms;              // milliseconds since the Unix epoch; empty: system clock

  std::chrono::milliseconds effective_timeout() const { return timeout.value_or(http::kDefaultTimeout); }
  std::int64_t now_ms() const;
  std::int64_t now_seconds() const;  // whole seconds, rounded down
};

inline constexpr std::string_view kAcceptJson = "application/json, text/plain, */*";
inline constexpr std::string_view kBrowserAcceptLanguage = "zh-CN,zh;q=0.9,en;q=0.8,en-GB;q=0.7,en-US;q=0.6";
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/148.0.0.0 Safari/537.36 Edg/148.0.0.0";
inline constexpr std::string_view kBrowserSecChUa =
    R"("Chromium";v="148", "Microsoft Edge";v="148", "Not/A)Brand";v="99")";

// Adds the console's header set, the station's origin and referer, and its user id and session
// cookie (each only when not empty) to the request, after the headers it already has.
void auth_headers(http::Request& request, const Station& station);

// At most the first `max_chars` characters (Unicode scalar values) of a reply body, without control
// characters, with the texts held by JSON keys that look secret (token, password, secret, session,
// cookie, key, authorization, jwt; any case, escapes resolved) replaced by "***". Numbers stay
// readable. Works on any body: every quote is tried as the start of a member name.
std::string body_excerpt(std::string_view body, std::size_t max_chars = 200);

// "HTTP 404 Not Found <url>\n<excerpt>"
std::string status_error(int status, std::string_view url, std::string_view body);
// "登录失败 HTTP 401 Unauthorized <url>\n<excerpt>"
std::string login_status_error(int status, std::string_view url, std::string_view body);
// "解析 <url> 失败: <description>\n响应前200字符: <excerpt>"
std::string parse_error(std::string_view url, std::string_view description, std::string_view body);
// "解析登录响应失败: <description>\n响应前200字符: <excerpt>"
std::string login_parse_error(std::string_view description, std::string_view body);
// A reply with a 2xx status whose body parse_reply() read, and the response it came in.
struct JsonReply {
  http::Response response;
  Json json;
};
// Sends `request`: a failed transfer is the client's error, a status outside 2xx status_error(), and
// a body that is not JSON parse_error(). The arrays `stream` takes are read element by element.
Result<JsonReply> send_for_json(http::Client& client, const http::Request& request, JsonArrayStream* stream = nullptr);
// The same for a login request. A transport error or a 5xx status is a plain failure (worth another
// try); every other reply that does not sign in is a refusal: 400, 401, 403 and 429 in the site's
// own words (login_refusal(), or kCaptchaRequired), other statuses with login_status_error(), a
// body that is not JSON with login_parse_error().
LoginResult<JsonReply> send_login_for_json(http::Client& client, const http::Request& request);

// What a site says about a refused request, fit for a message: white space trimmed, control
// characters dropped, at most `max_chars` characters and "…" when cut.
std::string quote_site_message(std::string_view message, std::size_t max_chars = 200);
inline constexpr std::size_t kLoginWordsMaxChars = 80;
// "登录失败：<the site's words>", or "登录失败" when it said nothing.
std::string login_refusal(std::string_view site_words);
// Accounts a login cannot sign in without the person at the site's own page.
inline constexpr std::string_view kTwoStepRequired = "登录失败：该账号开启了两步验证，请改用手动凭证";
inline constexpr std::string_view kCaptchaRequired = "登录失败：站点开启了人机验证，请改用手动凭证";
// A site's words about a captcha (Turnstile and the like) it wants before it signs anyone in.
bool mentions_captcha(std::string_view text);

// The JSON reader's description cleaned for a message: no library prefix, no echo of the text read.
std::string reader_description(std::string_view description);

// Reads a station reply into a record; the error is the reader's description of the fault.
template <class T>
using ReplyReader = std::function<Result<T>(const Json&)>;

// Runs `fetch_with`, which hands a reply's `data` to the callback it is given, and returns what
// `read` made of that data; the error is the fetch's or the reader's.
template <class T, class FetchWith>
Result<T> read_fetched_data(const ReplyReader<T>& read, FetchWith&& fetch_with) {
  std::optional<T> out;
  auto done = fetch_with([&](const Json& data) -> Status {
    auto value = read(data);
    if (!value) return fail(std::move(value.error()));
    out = std::move(*value);
    return {};
  });
  if (!done) return fail(std::move(done.error()));
  return std::move(*out);
}

// One GET with the station's headers; the reply is the New API envelope and the result its `data`
// (any JSON value). The error tells the user what went wrong; a refusal ({"success":false,
// "message":…}) is told in the site's words.
Result<Json> fetch_json(http::Client& client, const std::string& url, const Station& station);

// Reads the New API envelope of a reply that `url` answered with `body` (parsed): its `data`
// handed to `read`. The errors are those of fetch_json.
Status read_envelope_data(const std::string& url, const Json& parsed, std::string_view body,
                          const std::function<Status(const Json& data)>& read);

// The same, with `data` read as a record (after `stream`, when given, has taken its arrays).
Result<void> fetch_json_with(http::Client& client, const std::string& url, const Station& station,
                             const std::function<Status(const Json& data)>& read, JsonArrayStream* stream = nullptr);
template <class T>
Result<T> fetch_json(http::Client& client, const std::string& url, const Station& station, const ReplyReader<T>& read) {
  return read_fetched_data(read, [&](const auto& take) { return fetch_json_with(client, url, station, take); });
}

// Parses a reply body as JSON the way every station reply is read: nesting and memory bounded,
// repeated keys kept for the records to judge (a record refuses its own keys twice, skips others).
// The arrays `stream` takes are read element by element (see JsonArrayStream).
Result<Json> parse_reply(std::string_view body, JsonArrayStream* stream = nullptr);

// A finite figure, or the largest finite value of its sign (0 for NaN): sums and quotients of a
// snapshot never leave the finite range.
double finite_or_clamp(double value);
// Applies finite_or_clamp to every figure of a snapshot and of its model rows.
void make_finite(BalanceSnapshot& snapshot);

namespace reply {

// JSON kind names for descriptions: "null", "boolean", "integer", "floating point", "string", "map",
// "sequence".
std::string kind_of(const Json& value);

// Reads the members of one record given as a JSON object, or as an array of its fields in
// declaration order. Messages follow the record readers of the store: "missing field `k`",
// "invalid type: string, expected f64", "invalid length 3, expected struct X with 5 elements".
class Record {
 public:
  static Result<Record> open(const Json& value, std::string_view name, std::initializer_list<std::string_view> fields);

  // nullptr when absent (or beyond the end of the array form).
  const Json* find(std::string_view key) const;
  bool present(std::string_view key) const;  // present and not null

  Result<double> f64(std::string_view key) const;
  Result<std::optional<double>> opt_f64(std::string_view key) const;
  Result<std::int64_t> i64(std::string_view key) const;
  Result<std::optional<std::int64_t>> opt_i64(std::string_view key) const;
  Result<std::int32_t> i32(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> opt_text(std::string_view key) const;
  // The member as it stands (required; null allowed).
  Result<const Json*> any(std::string_view key) const;

  const std::string& name() const { return name_; }

 private:
  Result<const Json*> required(std::string_view key) const;

  const Json* value_ = nullptr;
  std::string name_;
  std::vector<std::string_view> fields_;
};

// Value readers, usable for list elements as well.
Result<double> as_f64(const Json& value);
Result<std::int64_t> as_i64(const Json& value);
Result<std::string> as_text(const Json& value);
// A list of records; each element read by `read`.
template <class T>
Result<std::vector<T>> as_list(const Json& value, const std::function<Result<T>(const Json&)>& read) {
  if (!value.is_array()) return fail("invalid type: " + kind_of(value) + ", expected a sequence");
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto item = read(element);
    if (!item) return fail(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace reply
}  // namespace quibrelle
