/*
 * Sends requests to stations, checks and parses the replies, and turns each failure into a message
 * fit to show. A data fetch runs from auth_headers through send_for_json and parse_reply to
 * read_envelope_data, which hands the "data" member to the caller's reader; logins take a separate
 * path that tells failures from refusals. Error texts quote the reply through body_excerpt, which
 * masks secret-looking members and limits the length. Readers use reply::Record to take typed
 * fields from an object or from its positional array form, with errors that name the field.
 */
#include "core/net/data_request.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "core/store/data_rules.hpp"

namespace quibrelle {
namespace {

// Judges by the lead byte alone; whether the following bytes fit is left to decode_at.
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
  // Limited to what is left, so a character cut by the end of the text is not read past it.
  length = std::min(utf8_length(s[0]), text.size());
  if (length == 1) return s[0] < 0x80 ? s[0] : 0xFFFD;
  // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. E2 82 AC gives 0x2, then 0x82, then 0x20AC.
  char32_t cp = s[0] & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) {
    if ((s[k] & 0xC0) != 0x80) {
      // Only the bytes before the offending one are consumed, so that byte is decoded afresh: C3
      // followed by a quote gives U+FFFD and then the quote.
      length = k;
      return 0xFFFD;
    }
    cp = (cp << 6) | (s[k] & 0x3F);
  }
  return cp;
}

// Covers line breaks and tabs too, so text passed through an Excerpt stays on one line.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Matches a word anywhere in the name, whatever its case: "Access_Token" and "sessionId" count,
// and so does "total_tokens". Such broad hits cost little because mask_value leaves numbers
// readable.
bool secret_key(std::string_view key) {
  std::string low(key);
  std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view word : {"token", "password", "secret", "session", "cookie", "key", "authorization", "jwt"}) {
    if (low.find(word) != std::string::npos) return true;
  }
  return false;
}

// End of the JSON string that opens at `start` (just past its closing quote), or the text's end.
std::size_t string_end(std::string_view text, std::size_t start) {
  for (std::size_t i = start + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Steps over the escaped character, so \" does not end the string. A backslash at the very
      // end moves past the text and the function returns its size.
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// A member name: a short JSON string opening at `start`, decoded (escapes resolved, so
// "to\u006ben" reads as token), and where it ends (just past its closing quote).
struct KeyText {
  std::string name;
  std::size_t end = 0;
};

// Bytes read_key looks at after the opening quote, the closing quote included. body_excerpt tries
// a name at every quote, so without a bound each try could scan the rest of a large body.
constexpr std::size_t kMaxKeyBytes = 256;

std::optional<KeyText> read_key(std::string_view text, std::size_t start) {
  const std::size_t limit = std::min(text.size(), start + 1 + kMaxKeyBytes);
  // The view is cut at the end only, so `start` and the returned offset still count from the
  // beginning of `text`.
  const std::size_t end = string_end(text.substr(0, limit), start);
  // string_end also returns the end of the view when no quote closes the string, hence the look at
  // the last byte. The length test keeps a lone opening quote from passing as its own closing one.
  if (end > limit || text[end - 1] != '"' || end - start < 2) return std::nullopt;
  const std::string_view quoted = text.substr(start, end - start);
  KeyText key;
  key.end = end;
  // With exceptions off, a bad string gives a discarded value, which is not a string and falls to
  // the lenient branch.
  const Json decoded = Json::parse(quoted, nullptr, false);
  if (decoded.is_string()) {
    key.name = decoded.get<std::string>();
  } else {
    // Not valid JSON (a stray escape): read it leniently, escapes dropped, so it is still tested.
    for (char c : quoted.substr(1, quoted.size() - 2)) {
      if (c != '\\') key.name += c;
    }
  }
  return key;
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && json_space(text[at])) ++at;
  return at;
}

// A bare JSON word that is not secret by nature: a number, true, false or null.
bool plain_literal(std::string_view word) {
  if (word == "true" || word == "false" || word == "null") return true;
  if (word.empty()) return false;
  // Looks at the characters, not at number grammar: -1.5e3 passes, 12ab does not.
  return std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  });
}

// Returns `at` itself when it already stands on a delimiter, so callers that loop must step on by
// at least one.
std::size_t word_end(std::string_view text, std::size_t at) {
  while (at < text.size() && std::string_view(",:{}[]\" \t\r\n").find(text[at]) == std::string_view::npos) ++at;
  return at;
}


// Collects at most `limit` characters, dropping control characters.
struct Excerpt {
  explicit Excerpt(std::size_t max_chars) : limit(max_chars) {}

  std::size_t limit;
  std::size_t count = 0;
  std::string out;
  bool cut = false;  // text was left out for want of room

  // The limit counts decoded characters, not bytes, so multi-byte text is not split in the middle
  // of a character.
  bool full() const { return count >= limit; }
  void add(std::string_view text) {
    // Text offered after the limit was reached also marks the excerpt as cut; an empty piece does
    // not.
    if (full() && !text.empty()) cut = true;
    while (!text.empty() && !full()) {
      std::size_t n = 0;
      char32_t c = decode_at(text, n);
      if (!is_control(c)) {
        if (c == 0xFFFD) {
          out.append("\xEF\xBF\xBD");  // also stands for any invalid bytes
        } else {
          out.append(text.substr(0, n));
        }
        // Dropped control characters use up no room, since only written ones are counted.
        ++count;
      }
      text.remove_prefix(n);
      // With a limit of 3, "abcd" leaves "abc" in `out` and sets `cut`; "abc" fills it exactly and
      // does not.
      if (full() && !text.empty()) cut = true;
    }
  }
};

// Adds the value of a secret-looking member that starts at `at` with its texts masked, and returns
// where it ends. Numbers, true, false and null stay readable (a "total_tokens" count is no secret);
// a string becomes "***"; inside an object or array every string that is not a member name does.
// A nested value that never closes (a cut or malformed body) is masked to the end.
std::size_t mask_value(std::string_view body, std::size_t at, Excerpt& excerpt) {
  if (at >= body.size()) return at;
  const char first = body[at];
  if (first == '"') {
    excerpt.add("\"***\"");
    return string_end(body, at);
  }
  if (first != '{' && first != '[') {
    const std::size_t end = word_end(body, at);
    const std::string_view word = body.substr(at, end - at);
    excerpt.add(plain_literal(word) ? word : std::string_view("***"));
    // At a delimiter the word is empty, so one byte is taken anyway; otherwise the caller could
    // stay at the same place.
    return std::max(end, at + 1);
  }
  // The opening bracket at `at` is handled inside the loop and raises this to 1, so 0 is reached
  // again only at the bracket that closes the value.
  int depth = 0;
  std::size_t i = at;
  while (i < body.size() && !excerpt.full()) {
    const char c = body[i];
    if (c == '"') {
      const std::size_t end = string_end(body, i);
      const std::size_t after = skip_space(body, end);
      // A string followed by a colon is a member name and stays readable: {"a":"x","n":5} comes
      // out as {"a":"***","n":5}.
      const bool name = after < body.size() && body[after] == ':';
      excerpt.add(name ? body.substr(i, end - i) : std::string_view("\"***\""));
      i = end;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (!json_space(c) && c != ',' && c != ':') {
      const std::size_t end = word_end(body, i);
      const std::string_view word = body.substr(i, end - i);
      excerpt.add(plain_literal(word) ? word : std::string_view("***"));
      i = std::max(end, i + 1);
      continue;
    }
    excerpt.add(body.substr(i, 1));
    ++i;
    // Strings and bare words continue the loop before this line, so only a single structural or
    // space character can end it. Either kind of closing bracket lowers the depth.
    if (depth == 0) break;
  }
  return i;
}

// The one place where status messages are put together, so the URL is redacted and the body masked
// for data and login errors alike.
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

// The JSON writer keeps a fraction on whole floats, so 1.0 reads as "1.0" in an error and not as
// an integer.
std::string json_number_text(double value) {
  Json j = value;
  return j.dump();
}

}  // namespace

// Gives the request the headers of a same-origin fetch made from the station's /console page, then
// the station's own identity. The platform header is fixed, whatever system the app runs on.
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
  // A blank user or cookie leaves its header out altogether instead of sending it empty.
  if (!user.empty()) request.header("new-api-user", std::string(user));
  const std::string cookie = sanitize_cookie(station.cookie);
  if (!cookie.empty()) request.header("cookie", cookie);
}

// Copies the body up to each quote, then decides whether that quote opens a member name. In `"hi"
// "token": "abc"` neither quote of hi leads to a colon, so both are copied as they are; the third
// opens token, and the result ends in `"token": "***"`.
std::string body_excerpt(std::string_view body, std::size_t max_chars) {
  Excerpt excerpt(max_chars);
  // Every quote may open a member name, whatever came before it: the body need not be JSON, and
  // one stray quote must not make a later "token": "…" look like the inside of a string.
  std::size_t i = 0;
  while (i < body.size() && !excerpt.full()) {
    const std::size_t quote = body.find('"', i);
    if (quote == std::string_view::npos) {
      excerpt.add(body.substr(i));
      break;
    }
    excerpt.add(body.substr(i, quote - i));
    const auto key = read_key(body, quote);
    const std::size_t colon = key ? skip_space(body, key->end) : body.size();
    if (!key || colon >= body.size() || body[colon] != ':') {
      // Copies only the quote and moves one byte on, so the text after it is searched again for
      // names.
      excerpt.add("\"");
      i = quote + 1;
      continue;
    }
    if (!secret_key(key->name)) {
      excerpt.add(body.substr(quote, key->end - quote));
      // Stops after the name, not after its value, so secret members nested inside that value are
      // still found.
      i = key->end;
      continue;
    }
    const std::size_t value = skip_space(body, colon + 1);
    excerpt.add(body.substr(quote, value - quote));
    // The name and colon are already copied; mask_value adds the masked value and gives the offset
    // where copying resumes.
    i = mask_value(body, value, excerpt);
  }
  return std::move(excerpt.out);
}

std::string status_error(int status, std::string_view url, std::string_view body) {
  return format_status("", status, url, body);
}

std::string login_status_error(int status, std::string_view url, std::string_view body) {
  return format_status("登录失败 ", status, url, body);
}

// Takes a parser message down to its middle: the exception tag goes from the front and the echoed
// input from the back, before the length limit is applied. Descriptions without those parts, such
// as the envelope errors, keep their wording.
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

// Repeated keys are let through here because a repeat matters only for members that get read;
// read_envelope_data and Record::open look for those with repeated_key.
Result<Json> parse_reply(std::string_view body, JsonArrayStream* stream) {
  const JsonParseOptions options{
      .max_depth = 128, .repeated_keys = RepeatedKeys::keep_all, .max_cost_bytes = kMaxReplyDocumentBytes};
  return stream ? parse_json(body, options, *stream) : parse_json(body, options);
}

// JSON has no NaN or infinity, and the writer would turn them into null. NaN becomes 0 and an
// infinity the largest finite double of its sign.
double finite_or_clamp(double value) {
  if (std::isnan(value)) return 0;
  if (std::isinf(value)) return value > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
  return value;
}

std::int64_t StationRequestOptions::now_ms() const {
  // A clock set in the options replaces the system clock, for now_seconds too.
  if (clock_ms) return clock_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t StationRequestOptions::now_seconds() const {
  const std::int64_t ms = now_ms();
  // Rounds down for times before the epoch as well: -1 and -1000 ms give -1, -1001 gives -2, where
  // plain division would give 0 for -1. Adding 1 before negating keeps the lowest int64 from
  // overflowing.
  return ms >= 0 ? ms / 1000 : -((-(ms + 1)) / 1000) - 1;
}

// Works from lists of field addresses, so a figure added to the snapshot or its model rows is
// clamped only once it is listed here.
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

}  // namespace

Result<JsonReply> send_for_json(http::Client& client, const http::Request& request, JsonArrayStream* stream) {
  const std::string& url = request.url;
  auto response = client.send(request);
  if (!response) return fail(std::move(response.error()));
  // Redirect codes that reach this point count as errors too; the body is parsed only after a 2xx
  // status.
  if (response->status < 200 || response->status > 299) {
    return fail(status_error(response->status, url, response->body));
  }
  auto parsed = parse_reply(response->body, stream);
  if (!parsed) return fail(parse_error(url, parsed.error(), response->body));
  // The response is moved last, since the error texts above still read its body. It travels with
  // the parsed JSON so that later errors can quote it.
  return JsonReply{std::move(*response), std::move(*parsed)};
}

// Trims first, so blank edges take no room. The ellipsis comes on top of the limit: with 3
// characters allowed, "abcd" becomes "abc…".
std::string quote_site_message(std::string_view message, std::size_t max_chars) {
  const std::string_view trimmed = trim_white_space(message);
  Excerpt words(max_chars);
  words.add(trimmed);
  std::string out = std::move(words.out);
  if (words.cut) out += "\u2026";
  return out;
}

std::string login_refusal(std::string_view site_words) {
  const std::string words = quote_site_message(site_words, kLoginWordsMaxChars);
  // A message left empty by trimming and dropping control characters gives the bare text without a
  // colon.
  return words.empty() ? std::string("登录失败") : "登录失败：" + words;
}

bool mentions_captcha(std::string_view text) {
  std::string low(text);
  std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
  return low.find("turnstile") != std::string::npos || low.find("captcha") != std::string::npos ||
         low.find("人机验证") != std::string::npos;
}

namespace {

// The words a site put into the body of a refused login: its "message", or a fixed text for a
// captcha that the site requires.
std::optional<std::string> refusal_words(std::string_view body) {
  // A body that is not a JSON object, or has no usable message, gives nullopt, and the caller
  // falls back to a text made from the status.
  auto parsed = parse_reply(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // Tested before the message, so a captcha reason decides even when the message says something
  // else or is missing.
  if (auto reason = parsed->find("reason"); reason != parsed->end() && reason->is_string() &&
                                            mentions_captcha(reason->get_ref<const std::string&>())) {
    return std::string(kCaptchaRequired);
  }
  auto message = parsed->find("message");
  if (message == parsed->end() || !message->is_string()) return std::nullopt;
  const std::string& text = message->get_ref<const std::string&>();
  if (trim_white_space(text).empty()) return std::nullopt;
  if (mentions_captcha(text)) return std::string(kCaptchaRequired);
  return login_refusal(text);
}

}  // namespace

// Answers on two channels: transport errors and 5xx statuses come back through fail, every other
// bad answer through refuse, so the caller can tell a site in trouble from a rejected login.
LoginResult<JsonReply> send_login_for_json(http::Client& client, const http::Request& request) {
  const std::string& url = request.url;
  auto response = client.send(request);
  if (!response) return fail(std::move(response.error()));
  const int status = response->status;
  if (status >= 500) return fail(login_status_error(status, url, response->body));
  if (status == 400 || status == 401 || status == 403 || status == 429) {
    // The site's own words win over the fixed texts below: a 401 with the message "bad password"
    // gives "登录失败：bad password", and a 429 with a message does not show the rate-limit text.
    if (auto words = refusal_words(response->body)) return refuse(std::move(*words));
    if (status == 429) return refuse("登录失败：登录请求过于频繁（HTTP 429），请稍后手动刷新");
    return refuse("登录失败：HTTP " + http::status_text(status));
  }
  if (status < 200 || status > 299) return refuse(login_status_error(status, url, response->body));
  auto parsed = parse_reply(response->body);
  // A 2xx reply that cannot be parsed is also a refusal, with a masked excerpt of the body.
  if (!parsed) return refuse(login_parse_error(parsed.error(), response->body));
  return JsonReply{std::move(*response), std::move(*parsed)};
}

Result<void> fetch_json_with(http::Client& client, const std::string& url, const Station& station,
                             const std::function<Status(const Json& data)>& read, JsonArrayStream* stream) {
  http::Request request;
  request.method = "GET";
  request.url = url;
  auth_headers(request, station);
  auto sent = send_for_json(client, request, stream);
  if (!sent) return fail(std::move(sent.error()));
  // `read` gets a reference into `sent`, which ends with this call, so the reader must copy
  // whatever it keeps.
  return read_envelope_data(url, sent->json, sent->response.body, read);
}

Status read_envelope_data(const std::string& url, const Json& parsed, std::string_view body,
                          const std::function<Status(const Json& data)>& read) {
  // The New API envelope: only "data" is read; [data] is accepted as its array form.
  const Json* data = nullptr;
  if (parsed.is_object()) {
    // A refusal ({"success":false,"message":…}, with no data) is told in the site's own words.
    if (auto success = parsed.find("success"); success != parsed.end() && *success == false) {
      // Reached only for the JSON value false; a "success" of 0 or "false" does not compare equal
      // and goes on to "data".
      auto message = parsed.find("message");
      std::string words = message != parsed.end() && message->is_string()
                              ? quote_site_message(message->get_ref<const std::string&>())
                              : std::string();
      // Without usable words the message names only the redacted URL, not the body.
      if (words.empty()) return fail("请求失败: " + http::redact_url(url));
      return fail(std::move(words));
    }
    auto it = parsed.find("data");
    // Only a missing member is an error here; "data": null is found and handed to the reader,
    // which decides about it.
    if (it == parsed.end()) return fail(parse_error(url, "missing field `data`", body));
    // Members other than "data" are skipped unread, repeated or not.
    static constexpr std::string_view kData[] = {"data"};
    // A lookup yields a single member and would hide a second one, so repeats are searched for
    // separately.
    if (repeated_key(parsed, kData)) return fail(parse_error(url, "duplicate field `data`", body));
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
  // The reader's error is short, such as a missing field; the URL and body excerpt are added here.
  if (!status) return fail(parse_error(url, status.error(), body));
  return {};
}

Result<Json> fetch_json(http::Client& client, const std::string& url, const Station& station) {
  // Returns a copy of the data, which therefore outlives the parsed reply it came from.
  return fetch_json<Json>(client, url, station, ReplyReader<Json>([](const Json& data) -> Result<Json> { return data; }));
}

namespace reply {

// Gives the type names used in error texts; signed and unsigned numbers share one name, and binary
// or discarded values fall to the default.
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
  // Text is not converted: "12" in quotes fails as a string.
  return fail("invalid type: " + kind_of(value) + ", expected f64");
}

Result<std::int64_t> as_i64(const Json& value) {
  // is_number_integer is true for unsigned values as well, so they are excluded here and get their
  // own range check.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // 9223372036854775808, one above the int64 maximum, is refused instead of wrapping to a
    // negative number.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail("invalid value: integer `" + std::to_string(u) + "`, expected i64");
    }
    return static_cast<std::int64_t>(u);
  }
  // Floats are refused even when whole: 1.0 fails and is not shortened to 1.
  if (value.is_number_float()) return fail("invalid type: floating point `" + json_number_text(value.get<double>()) + "`, expected i64");
  return fail("invalid type: " + kind_of(value) + ", expected i64");
}

Result<std::string> as_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return fail("invalid type: " + kind_of(value) + ", expected a string");
}

// Accepts an object, or an array whose elements stand for `fields` in the order given, so
// reordering that list changes the meaning of array replies.
Result<Record> Record::open(const Json& value, std::string_view name, std::initializer_list<std::string_view> fields) {
  Record record;
  // Keeps the address, not a copy: the JSON value must outlive the record and every pointer taken
  // from it.
  record.value_ = &value;
  record.name_ = std::string(name);
  record.fields_.assign(fields.begin(), fields.end());
  if (value.is_object()) {
    // Members the record does not declare are skipped, repeated or not; its own may occur once.
    if (auto twice = repeated_key(value, record.fields_)) return fail("duplicate field `" + std::string(*twice) + "`");
    return record;
  }
  if (value.is_array()) {
    // Only a longer array fails at this point. A shorter one opens, and its absent tail is
    // reported when a required field is asked for.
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
    // With fields a, b, c and the array [1,2], b is element 1 and c gives null. A key outside the
    // list gives null as well.
    if (fields_[i] == key) return i < value_->size() ? &(*value_)[i] : nullptr;
  }
  return nullptr;
}

// Treats null like an absent member, unlike required, which accepts null as found.
bool Record::present(std::string_view key) const {
  const Json* v = find(key);
  return v && !v->is_null();
}

// A null value passes here, so the typed getters report it as a wrong type and not as a missing
// field.
Result<const Json*> Record::required(std::string_view key) const {
  const Json* v = find(key);
  if (v) return v;
  // An array has no names to miss, so the error speaks of its length.
  if (value_->is_array()) {
    return fail("invalid length " + std::to_string(value_->size()) + ", expected struct " + name_ + " with " +
                std::to_string(fields_.size()) + " elements");
  }
  return fail("missing field `" + std::string(key) + "`");
}

namespace {
// Passes a good value through and adds the field name to an error, which the as_ converters do not
// know.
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

// Absent and null both give an empty optional, but a value of the wrong type is still an error;
// opt_i64 and opt_text follow the same rule.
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
  // Checked before calling i64 so that text or a float is reported against i32 and not i64.
  if (!(*raw)->is_number_integer()) {
    return fail("invalid type: " + kind_of(**raw) + ", expected i32 (field `" + std::string(key) + "`)");
  }
  auto v = i64(key);
  // The value is known to be an integer by now, so i64 can fail only when it exceeds the int64
  // range.
  if (!v) return fail("invalid value: integer out of range, expected i32 (field `" + std::string(key) + "`)");
  // 3000000000 fits in int64 and is refused here instead of being cut to 32 bits.
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    return fail("invalid value: integer `" + std::to_string(*v) + "`, expected i32 (field `" + std::string(key) + "`)");
  }
  return static_cast<std::int32_t>(*v);
}

Result<bool> Record::boolean(std::string_view key) const {
  auto v = required(key);
  if (!v) return fail(v.error());
  // 0, 1 and "true" are not taken as booleans.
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

// Leaves the type to the caller, who may get a JSON null. The pointer refers into the value the
// record was opened on.
Result<const Json*> Record::any(std::string_view key) const { return required(key); }

}  // namespace reply
}  // namespace quibrelle
