/*
 * Turns Sub2API replies into a login result or a balance snapshot. Every reply passes through
 * read_head, which separates the site's own failure code from a malformed envelope, and then a
 * strict reader checks `data` field by field and hands the first error up through TRY_ASSIGN.
 * login posts the credentials, rules out captcha and two-step cases, and works out the token's
 * expiry. fetch sends four bearer-signed GETs one after another and gives up at the first that
 * fails, so a snapshot is complete or absent. The model list goes through ModelRowStream, which
 * collects rows while the reply is parsed and must then be asked for its verdict before its rows
 * are taken.
 */
#include "core/providers/sub2api.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <limits>

#include "core/store/data_rules.hpp"
#include "core/providers/model_order.hpp"

namespace quibrelle::providers::sub2api {
namespace {

// Works just in functions whose result can be built from fail(...), since it returns from the
// enclosing function on error. `expr` is evaluated once, and the do/while wrapper makes the whole
// a single statement, so it can follow an unbraced `if`, as read_login_data does.
#define TRY_ASSIGN(target, expr)                      \
  do {                                                \
    auto try_value_ = (expr);                         \
    if (!try_value_) return fail(try_value_.error()); \
    target = std::move(*try_value_);                  \
  } while (0)

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Clamps to the signed 64-bit range. Callers do their sums and multiplications in 128 bits first;
// done in 64 bits they could overflow before the clamp saw them.
std::int64_t saturate(__int128 value) {
  if (value > static_cast<__int128>(kI64Max)) return kI64Max;
  if (value < static_cast<__int128>(kI64Min)) return kI64Min;
  return static_cast<std::int64_t>(value);
}

// Strict base64url without padding: the alphabet with "-" and "_", no "=", no impossible length,
// and no set bits left over in the last character.
std::optional<std::string> decode_base64url(std::string_view text) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // Each character carries 6 bits, so a lone last character can't fill a byte. Remainders of 2 and
  // 3 characters give 1 and 2 more bytes.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = value_of(c);
    if (v < 0) return std::nullopt;
    // At most 12 unread bits are pending here (6 left over plus 6 new), so older bits pushed out
    // of the 32-bit word have already been written.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // With "TWE" the values 19, 22, 4 give 18 bits: the bytes "Ma" and two spare zero bits. "TWF"
  // ends in 5, whose low bits are 01, so it is rejected; otherwise two texts would decode to the
  // same bytes.
  if (count > 0 && (bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. Years counted from March have the leap day at their end, so month
  // lengths follow one formula. Example for z = 0: 719468 gives era 4, doe 135080, yoe 369, doy
  // 306, mp 10, hence day 1, month 1 and, after the January/February correction, year 1970.
  z += 719468;
  // Rounds towards minus infinity, so that `doe` stays within 0..146096 for dates before year 0 as
  // well; 146097 is the number of days in 400 Gregorian years.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began the calendar year before.
  if (m <= 2) ++y;
}

std::string date_text(std::int64_t seconds) {
  // Floors to whole days, where plain division would round negative times up to the next day: -1
  // gives day -1, -86400 also -1, and -86401 gives -2. Adding 1 before negating keeps the lowest
  // 64-bit value from overflowing.
  const std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-(seconds + 1)) / 86400) - 1;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  return buffer;
}

// Object members in ascending byte order of their keys, at every depth.
Json sorted(const Json& value) {
  if (value.is_object()) {
    // Holds pointers into `value`, which stays unchanged during the call, so the members are
    // copied once, by the recursion. Inserting them in order gives the sorted result even if the
    // Json type keeps insertion order. Arrays keep their order, since it carries meaning.
    std::vector<std::pair<std::string, const Json*>> members;
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    for (const auto& [key, member] : members) out[key] = sorted(*member);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(sorted(element));
    return out;
  }
  return value;
}

// Shared by the whole-list reader and the row stream, so both accept and refuse the same rows. The
// first unreadable field ends the row; no partly filled model is returned.
Result<DashboardModel> read_dashboard_model(const Json& value) {
  auto record = reply::Record::open(value, "DashboardModel", {"model", "requests", "total_tokens", "cost", "actual_cost"});
  if (!record) return fail(record.error());
  DashboardModel model;
  TRY_ASSIGN(model.model, record->text("model"));
  TRY_ASSIGN(model.requests, record->f64("requests"));
  TRY_ASSIGN(model.total_tokens, record->f64("total_tokens"));
  TRY_ASSIGN(model.cost, record->f64("cost"));
  TRY_ASSIGN(model.actual_cost, record->f64("actual_cost"));
  return model;
}

// `data` points into the parsed reply, which must outlive this head. It stays null when `code` is
// not 0, so callers test `code` before following it.
struct EnvelopeHead {
  std::int32_t code = 0;
  std::string message;
  const Json* data = nullptr;
};

// Reads code and message and finds data. A failure ({"code": not 0, "message": …}) needs no data:
// the site's message says what went wrong. A success must carry data.
Result<EnvelopeHead> read_head(const Json& value) {
  auto record = reply::Record::open(value, "ApiEnvelope", {"code", "message", "data"});
  if (!record) return fail(record.error());
  EnvelopeHead head;
  TRY_ASSIGN(head.code, record->i32("code"));
  TRY_ASSIGN(head.message, record->text("message"));
  if (head.code != 0) return head;
  TRY_ASSIGN(head.data, record->any("data"));
  return head;
}

// A snapshot's per-model row from the site's.
ModelUsageSummary summary_of(const DashboardModel& model) {
  ModelUsageSummary row;
  row.modelName = model.model;
  row.tokenUsed = model.total_tokens;
  row.count = model.requests;
  row.quota = model.cost;
  row.quotaUsd = model.actual_cost;
  // Actual cost per token, e.g. 0.5 over 1000 tokens is 0.0005. A model without tokens gets 0
  // instead of a division by zero. `quota` above takes the plain cost, while `quotaUsd` and this
  // ratio use the actual cost.
  row.ratio = model.total_tokens > 0 ? model.actual_cost / model.total_tokens : 0;
  row.lastUsedAt = 0;
  return row;
}

// Reads the rows of the per-model reply's `models` (in `data` or its array forms) one at a time into
// the snapshot's rows. A faulty row stops the reading; the fault is told once the envelope and
// `data` have been judged, as it would be had the whole list been read then.
class ModelRowStream : public JsonArrayStream {
 public:
  // Positions 2 and 0 are the places of `data` and `models` in the field lists given to
  // Record::open in read_head and in read below. Reordering either list means changing this test
  // too.
  bool takes(JsonPath path) const override {
    return path.size() == 2 && (path[0].is("data") || path[0].is(2)) && (path[1].is("models") || path[1].is(0));
  }

  std::size_t take(JsonPath, const Json& element) override {
    // After the first fault later rows are ignored, so the first faulty row is the one reported.
    // The size is still returned for each element.
    if (!fault_) {
      auto model = read_dashboard_model(element);
      if (model) {
        // Grows by explicit doubling (8, 16, 32, ...), so the capacity behind the returned size
        // follows a known pattern and appending stays cheap.
        if (rows_.size() == rows_.capacity()) rows_.reserve(std::max<std::size_t>(8, rows_.capacity() * 2));
        rows_.push_back(summary_of(*model));
        // Counts the heap block of long names, with their terminating zero. Shorter names are
        // taken to sit inside the string object, which sizeof already covers.
        if (model->model.size() >= 16) name_bytes_ += allocation_size(model->model.size() + 1);
      } else {
        fault_ = std::move(model.error());
      }
    }
    // Based on capacity, not on the number of rows, because the vector holds the unused slots as
    // well.
    return vector_cost(rows_.capacity(), sizeof(ModelUsageSummary)) + name_bytes_;
  }

  // The envelope's `data`, as it stands in the document once the rows have been taken.
  Status read(const Json& data) {
    auto record = reply::Record::open(data, "DashboardModelsResponse", {"models"});
    if (!record) return fail(record.error());
    const Json* models = nullptr;
    TRY_ASSIGN(models, record->any("models"));
    if (models->is_null()) return {};  // older releases: a range without usage has "models": null
    // Neither null nor a list: the whole-list reader is run for its error, so both ways of reading
    // word this fault alike.
    if (!models->is_array()) return fail(read_dashboard_models(data).error());
    // take ignores its path, so an empty one will do here. These rows join those collected during
    // parsing and pass the same checks.
    for (const Json& element : *models) take({}, element);  // rows not taken on the way, if any
    if (fault_) return fail(*fault_ + " (field `models`)");
    return {};
  }

  // Call it once, after read has succeeded: it sorts in place and then moves the rows out of the
  // stream.
  std::vector<ModelUsageSummary> take_rows() {
    sort_models(rows_, ModelOrderKey::quotaUsd);
    return std::move(rows_);
  }

 private:
  std::vector<ModelUsageSummary> rows_;
  std::size_t name_bytes_ = 0;
  std::optional<std::string> fault_;
};

// The bearer envelope of a parsed reply: its `data` handed to `read` when `code` is 0, the site's
// words when it is not.
Status read_bearer_reply(const std::string& url, const Json& parsed, std::string_view body,
                         const std::function<Status(const Json& data)>& read) {
  auto head = read_head(parsed);
  if (!head) return fail(parse_error(url, head.error(), body));
  if (head->code != 0) {
    std::string words = quote_site_message(head->message);
    // Without usable words from the site the error names the request instead, with the URL
    // redacted before it is shown.
    if (words.empty()) return fail("请求失败: " + http::redact_url(url));
    return fail(std::move(words));
  }
  if (auto status = read(*head->data); !status) {
    return fail(parse_error(url, status.error() + " (field `data`)", body));
  }
  return {};
}

}  // namespace

Result<LoginData> read_login_data(const Json& value) {
  auto record = reply::Record::open(value, "LoginData", {"access_token", "refresh_token", "expires_in", "user"});
  if (!record) return fail(record.error());
  LoginData data;
  TRY_ASSIGN(data.access_token, record->text("access_token"));
  // Looked up first, so a missing field keeps its default (an empty text, or 0 for `expires_in`
  // below) while one that is present must still read correctly. login takes an `expires_in` of 0
  // as no stated lifetime.
  if (record->find("refresh_token")) TRY_ASSIGN(data.refresh_token, record->text("refresh_token"));
  if (record->find("expires_in")) TRY_ASSIGN(data.expires_in, record->i64("expires_in"));
  const Json* user = nullptr;
  TRY_ASSIGN(user, record->any("user"));
  // Copied, so the record remains valid after the parsed reply is gone.
  data.user = *user;
  return data;
}

// Both names may be missing, and fetch then chooses a fallback; the balance is read as a required
// number, so a reply without it gives an error, not a balance of 0.
Result<Sub2ApiUser> read_user(const Json& value) {
  auto record = reply::Record::open(value, "Sub2ApiUser", {"username", "email", "balance"});
  if (!record) return fail(record.error());
  Sub2ApiUser user;
  TRY_ASSIGN(user.username, record->opt_text("username"));
  TRY_ASSIGN(user.email, record->opt_text("email"));
  TRY_ASSIGN(user.balance, record->f64("balance"));
  return user;
}

Result<DashboardStats> read_dashboard_stats(const Json& value) {
  auto record = reply::Record::open(
      value, "DashboardStats",
      {"total_requests", "total_tokens", "total_cost", "total_actual_cost", "today_requests", "today_tokens",
       "today_input_tokens", "today_output_tokens", "today_cost", "today_actual_cost", "average_duration_ms", "rpm",
       "tpm"});
  if (!record) return fail(record.error());
  DashboardStats s;
  TRY_ASSIGN(s.total_requests, record->f64("total_requests"));
  TRY_ASSIGN(s.total_tokens, record->f64("total_tokens"));
  TRY_ASSIGN(s.total_cost, record->f64("total_cost"));
  TRY_ASSIGN(s.total_actual_cost, record->f64("total_actual_cost"));
  TRY_ASSIGN(s.today_requests, record->f64("today_requests"));
  TRY_ASSIGN(s.today_tokens, record->f64("today_tokens"));
  TRY_ASSIGN(s.today_input_tokens, record->f64("today_input_tokens"));
  TRY_ASSIGN(s.today_output_tokens, record->f64("today_output_tokens"));
  TRY_ASSIGN(s.today_cost, record->f64("today_cost"));
  TRY_ASSIGN(s.today_actual_cost, record->f64("today_actual_cost"));
  TRY_ASSIGN(s.average_duration_ms, record->f64("average_duration_ms"));
  // Releases before early 2026 send no rpm and tpm.
  std::optional<double> rpm, tpm;
  TRY_ASSIGN(rpm, record->opt_f64("rpm"));
  TRY_ASSIGN(tpm, record->opt_f64("tpm"));
  // A missing rate becomes 0, which the snapshot can't tell from a real rate of 0.
  s.rpm = rpm.value_or(0);
  s.tpm = tpm.value_or(0);
  return s;
}

Result<PublicSettings> read_public_settings(const Json& value) {
  auto record = reply::Record::open(value, "PublicSettings", {"site_name"});
  if (!record) return fail(record.error());
  PublicSettings settings;
  TRY_ASSIGN(settings.site_name, record->opt_text("site_name"));
  return settings;
}

// Reads the list in one go. ModelRowStream::read applies the same null rule and the same field
// wording; keep the two in step.
Result<DashboardModelsResponse> read_dashboard_models(const Json& value) {
  auto record = reply::Record::open(value, "DashboardModelsResponse", {"models"});
  if (!record) return fail(record.error());
  const Json* models = nullptr;
  TRY_ASSIGN(models, record->any("models"));
  DashboardModelsResponse out;
  if (models->is_null()) return out;  // older releases: a range without usage has "models": null
  auto list = reply::as_list<DashboardModel>(*models, read_dashboard_model);
  if (!list) return fail(list.error() + " (field `models`)");
  out.models = std::move(*list);
  return out;
}

// Copies `data` out of the parsed reply, so the envelope owns what it holds. A non-zero `code` is
// a result here, not an error.
Result<ApiEnvelope<Json>> read_envelope(const Json& value) {
  auto head = read_head(value);
  if (!head) return fail(head.error());
  // A failure carries no data to read (read_head leaves it unlooked-for).
  return ApiEnvelope<Json>{head->code, std::move(head->message), head->data ? *head->data : Json(nullptr)};
}

Result<http::Client> build_client(const StationRequestOptions& options) {
  http::ClientOptions client;
  client.timeout = options.effective_timeout();
  // Requests are signed by the authorization header alone; cookies set by one reply are not
  // carried into the next request.
  client.cookie_jar = false;
  return http::Client::create(client);
}

std::string extract_login_username(const Json& user) {
  if (user.is_object()) {
    for (const char* key : {"username", "email"}) {
      auto it = user.find(key);
      // A username of another type, such as a number or null, is passed over like a blank one, and
      // the e-mail is tried next.
      if (it != user.end() && it->is_string()) {
        const std::string_view trimmed = trim_white_space(it->get_ref<const std::string&>());
        // `trimmed` is a view into the user record, so the text is copied before it is returned.
        if (!trimmed.empty()) return std::string(trimmed);
      }
    }
  }
  return "Sub2API 用户";
}

std::optional<std::int64_t> token_expires_at_from_jwt(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  // When there is no second dot, find returns npos and substr keeps the whole rest, so a token of
  // two parts is read too.
  payload = payload.substr(0, payload.find('.'));
  auto bytes = decode_base64url(payload);
  if (!bytes) return std::nullopt;
  auto claims = parse_json(*bytes, JsonParseOptions{.max_depth = 64});
  if (!claims || !claims->is_object()) return std::nullopt;
  auto exp = claims->find("exp");
  if (exp == claims->end()) return std::nullopt;
  std::int64_t seconds = 0;
  // Tested before is_number_integer, which is also true for unsigned numbers. Values above the
  // signed range are refused here, before the cast could turn them negative. A fractional or
  // exponent form such as 1.7e9 is a float and yields no expiry.
  if (exp->is_number_unsigned()) {
    const auto u = exp->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kI64Max)) return std::nullopt;
    seconds = static_cast<std::int64_t>(u);
  } else if (exp->is_number_integer()) {
    seconds = exp->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  // From seconds to milliseconds: 1700000000 becomes 1700000000000. A huge claim ends at the
  // 64-bit limit instead of wrapping into the past.
  return saturate(static_cast<__int128>(seconds) * 1000);
}

std::int64_t token_expires_at_from_now(std::int64_t seconds, const StationRequestOptions& options) {
  const std::int64_t now_ms = options.now_ms();
  const std::int64_t lifetime = seconds < 0 ? 0 : seconds;
  // With now at 1000000 ms, a lifetime of 3600 s gives 4600000, and one of -5 s gives 1000000.
  return saturate(static_cast<__int128>(now_ms) + static_cast<__int128>(lifetime) * 1000);
}

LoginResult<Sub2ApiLoginResult> login(std::string_view base_url, std::string_view username,
                                      std::string_view password, const StationRequestOptions& options) {
  const std::string url = normalize_url(base_url) + "/api/v1/auth/login";
  auto client = build_client(options);
  if (!client) return fail(client.error());

  Json body = Json::object();
  // The account name loses surrounding white space; the password is sent exactly as given, since
  // spaces may belong to it.
  body["email"] = std::string(trim_white_space(username));
  body["password"] = std::string(password);

  http::Request request;
  request.method = "POST";
  request.url = url;
  // The body carries the password, so it must not be resent to another origin.
  request.same_origin_redirects_only = true;
  request.header("accept", std::string(kAcceptJson)).header("accept-language", "zh").header("content-type", "application/json");
  // Invalid UTF-8 in the input is replaced by U+FFFD; the strict handler would throw here.
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);

  auto sent = send_login_for_json(*client, request);
  // The error is passed on unchanged, keeping whatever mark send_login_for_json gave it. From here
  // on the site has answered, and failures are returned through refuse.
  if (!sent) return std::unexpected(std::move(sent.error()));
  const http::Response& response = sent->response;
  auto head = read_head(sent->json);
  if (!head) return refuse(login_parse_error(head.error(), response.body));
  if (head->code != 0) {
    // Checked before the general refusal, so that a captcha demand gets its own fixed text.
    if (mentions_captcha(head->message)) return refuse(std::string(kCaptchaRequired));
    return refuse(login_refusal(head->message));
  }
  // An account with two-step verification gets {"requires_2fa":true,"temp_token":…} and no token;
  // the second step belongs to the site's own page.
  if (head->data->is_object()) {
    auto two_step = head->data->find("requires_2fa");
    // Just the JSON value true matches, not 1 or "true". This has to come before read_login_data,
    // which would report the missing token as a malformed reply.
    if (two_step != head->data->end() && *two_step == true) return refuse(std::string(kTwoStepRequired));
  }
  auto data = read_login_data(*head->data);
  if (!data) return refuse(login_parse_error(data.error() + " (field `data`)", response.body));

  Sub2ApiLoginResult result;
  result.access_token = normalize_bearer_token(data->access_token);
  // Tested after normalizing, so a token with nothing left in it is refused as well.
  if (result.access_token.empty()) return refuse("登录成功但未返回 access token");
  result.username = extract_login_username(data->user);
  result.refresh_token = data->refresh_token;
  try {
    // Sorted keys give the same text for the same record, whatever order the site sends. Strict
    // mode throws on invalid UTF-8, and the handler below turns that into a refused login instead
    // of storing altered text.
    result.user_json = sorted(data->user).dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return refuse(std::string("序列化 Sub2API 登录用户失败: ") + e.what());
  }
  // The stated lifetime wins, then the token's own `exp`. With neither, the expiry is the present
  // moment, so the token counts as due at once instead of lasting for an unknown time.
  if (data->expires_in >= 1) {
    result.token_expires_at = token_expires_at_from_now(data->expires_in, options);
  } else if (auto from_jwt = token_expires_at_from_jwt(result.access_token)) {
    result.token_expires_at = *from_jwt;
  } else {
    result.token_expires_at = options.now_ms();
  }
  return result;
}

Result<void> fetch_with_bearer_with(http::Client& client, const std::string& url, std::string_view token,
                                    const std::function<Status(const Json& data)>& read, JsonArrayStream* stream) {
  http::Request request;
  request.method = "GET";
  request.url = url;
  request.header("accept", std::string(kAcceptJson))
      .header("accept-language", "zh")
      .header("authorization", "Bearer " + std::string(token));
  // By the time this returns, `stream` has been offered the reply's arrays; `read` then judges
  // what is left of `data`. Passing the same object as both keeps the two steps together, as fetch
  // does for the models.
  auto sent = send_for_json(client, request, stream);
  if (!sent) return fail(sent.error());
  return read_bearer_reply(url, sent->json, sent->response.body, read);
}

Result<std::vector<ModelUsageSummary>> read_models_reply(const std::string& url, std::string_view body) {
  ModelRowStream rows;
  // Parsing fills `rows` as a side effect, so it must come before rows.read, which reports any
  // fault met on the way, and before take_rows.
  auto parsed = parse_reply(body, &rows);
  if (!parsed) return fail(parse_error(url, parsed.error(), body));
  auto read = read_bearer_reply(url, *parsed, body, [&](const Json& data) { return rows.read(data); });
  if (!read) return fail(std::move(read.error()));
  return rows.take_rows();
}

Result<Json> fetch_with_bearer(http::Client& client, const std::string& url, std::string_view token) {
  // The reader returns a copy, because the parsed reply lives only as long as the request's
  // result. The template argument selects the overload that takes a reader.
  return fetch_with_bearer<Json>(client, url, token, ReplyReader<Json>([](const Json& data) -> Result<Json> { return data; }));
}

std::pair<std::string, std::string> shanghai_date_range(std::uint64_t hours, std::int64_t now_seconds) {
  // No date before year 1 is asked for: a range reaching further back is cut there.
  constexpr std::int64_t kYearOne = -62135596800;
  // A fixed shift of eight hours, so that date_text, which knows no time zones, yields the local
  // date.
  const std::int64_t local = saturate(static_cast<__int128>(now_seconds) + 8 * 3600);
  // In 128 bits even the largest `hours` can't overflow, and the cut at year 1 is made before
  // narrowing. For now = 0 and 24 hours, local is 28800 and start -57600, giving 1969-12-31 and
  // 1970-01-01: the range is widened to whole days.
  const __int128 start = static_cast<__int128>(local) - static_cast<__int128>(hours) * 3600;
  const std::int64_t start_seconds = start < kYearOne ? kYearOne : static_cast<std::int64_t>(start);
  return {date_text(start_seconds), date_text(local)};
}

Result<BalanceSnapshot> fetch(const Station& station, const AppSettings& settings, const StationRequestOptions& options) {
  // For these stations the `cookie` field holds the bearer token. It is checked before any request
  // is made.
  const std::string token = normalize_bearer_token(station.cookie);
  if (token.empty()) return fail("缺少 Sub2API Bearer Token，请重新登录或手动填写");
  auto client = build_client(options);
  if (!client) return fail(client.error());
  const std::string base = normalize_url(station.baseUrl);
  const auto [start_date, end_date] = shanghai_date_range(settings.statsRangeHours, options.now_seconds());

  const std::string me_url = base + "/api/v1/auth/me?timezone=Asia%2FShanghai";
  const std::string stats_url = base + "/api/v1/usage/dashboard/stats?timezone=Asia%2FShanghai";
  const std::string settings_url = base + "/api/v1/settings/public?timezone=Asia%2FShanghai";
  const std::string models_url =
      base + "/api/v1/usage/dashboard/models?start_date=" + start_date + "&end_date=" + end_date + "&timezone=Asia%2FShanghai";

  auto user = fetch_with_bearer<Sub2ApiUser>(*client, me_url, token, read_user);
  if (!user) return fail(user.error());
  auto stats = fetch_with_bearer<DashboardStats>(*client, stats_url, token, read_dashboard_stats);
  if (!stats) return fail(stats.error());
  auto site = fetch_with_bearer<PublicSettings>(*client, settings_url, token, read_public_settings);
  if (!site) return fail(site.error());
  // A busy site's list of models is read one row at a time into the snapshot's rows.
  ModelRowStream models;
  // `models` serves twice: as the stream it collects rows during parsing, and through the lambda
  // it gives the verdict on them. Without the second step a faulty row would go unnoticed and the
  // list would merely end early.
  auto read = fetch_with_bearer_with(*client, models_url, token, [&](const Json& data) { return models.read(data); },
                                     &models);
  if (!read) return fail(read.error());
  std::vector<ModelUsageSummary> rows = models.take_rows();

  BalanceSnapshot snapshot;
  snapshot.stationId = station.id;
  snapshot.stationName = station.name;
  if (user->username && !trim_white_space(*user->username).empty()) {
    snapshot.username = *user->username;
  } else if (user->email) {
    snapshot.username = *user->email;
  } else {
    snapshot.username = "Sub2API 用户";
  }
  snapshot.currentBalance = user->balance;
  snapshot.historicalConsumption = stats->total_actual_cost;
  snapshot.requestCount = stats->total_requests;
  // Counts models, not requests. It must be read before `rows` is moved into the snapshot below.
  snapshot.statsCount = rows.size();
  // The plain cost goes here, while historicalConsumption takes the actual cost; today's two costs
  // are kept apart in the same way.
  snapshot.totalQuota = stats->total_cost;
  snapshot.totalTokens = stats->total_tokens;
  snapshot.averageRpm = stats->rpm;
  snapshot.averageTpm = stats->tpm;
  snapshot.todayRequestCount = stats->today_requests;
  snapshot.todayTokens = stats->today_tokens;
  snapshot.todayInputTokens = stats->today_input_tokens;
  snapshot.todayOutputTokens = stats->today_output_tokens;
  snapshot.todayActualCost = stats->today_actual_cost;
  snapshot.todayCost = stats->today_cost;
  snapshot.averageResponseMs = stats->average_duration_ms;
  // The site reports money, not raw quota units, so no conversion applies.
  snapshot.quotaPerUnit = 1.0;
  snapshot.currency = "USD";
  snapshot.models = std::move(rows);
  snapshot.fetchedAt = options.now_seconds();
  snapshot.status = "success";
  if (site->site_name && !trim_white_space(*site->site_name).empty()) snapshot.apiStationName = *site->site_name;
  // Runs after all figures and model rows are in place; a number assigned later would miss it.
  make_finite(snapshot);
  return snapshot;
}

}  // namespace quibrelle::providers::sub2api
