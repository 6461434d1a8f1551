/*
 * Signs in to New API stations and builds a balance snapshot from three replies: the user's
 * account, the site's status and the usage rows of a time window. The read_* functions turn JSON
 * into typed records and stop at the first field that fails. Usage rows pass through
 * UsageRowStream into a UsageTally, which keeps running totals and one group per model instead of
 * the rows. The fetch then converts quota units into the currency the site shows, while the
 * per-model figures stay in dollars. Login is separate: it returns a session cookie and user id,
 * and the fetch never calls it.
 */
#include "core/providers/newapi.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/store/data_rules.hpp"
#include "core/net/http_client.hpp"
#include "core/providers/model_order.hpp"

namespace quibrelle::providers::newapi {
namespace {

// Returns from the enclosing function on error, so it fits only functions whose return type
// accepts fail(). `expr` is evaluated once, and the do/while makes the whole a single statement,
// which lets it follow an `if` without braces.
#define TRY_ASSIGN(target, expr)                   \
  do {                                             \
    auto try_value_ = (expr);                      \
    if (!try_value_) return fail(try_value_.error()); \
    target = std::move(*try_value_);               \
  } while (0)

// The id is required, because login turns it into newApiUser; both names may be missing.
Result<LoginData> read_login_data(const Json& value) {
  auto record = reply::Record::open(value, "LoginData", {"id", "username", "display_name"});
  if (!record) return fail(record.error());
  LoginData data;
  TRY_ASSIGN(data.id, record->i64("id"));
  TRY_ASSIGN(data.username, record->opt_text("username"));
  TRY_ASSIGN(data.display_name, record->opt_text("display_name"));
  return data;
}

// The cookie jar is off, so a cookie set by one reply is not sent along with the next request by
// itself. Login reads the session cookie from the response headers instead.
Result<http::Client> make_client(const StationRequestOptions& options) {
  http::ClientOptions client;
  client.timeout = options.effective_timeout();
  client.max_redirects = http::kMaxRedirects;
  client.cookie_jar = false;
  return http::Client::create(client);
}

// Tab is allowed, other control bytes and DEL are not. The loop variable is unsigned so that bytes
// from 0x80 up compare as large numbers and are refused, rather than as negative ones where char
// is signed.
bool visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Reads the rows of a usage reply's `data` (the envelope's member, or the single element of its
// array form) one at a time into their tally. A faulty row stops the tally; the fault is told once
// the envelope has been judged, as it would be had the whole list been read then.
class UsageRowStream : public JsonArrayStream {
 public:
  bool takes(JsonPath path) const override { return path.size() == 1 && (path[0].is("data") || path[0].is(0)); }

  // Returns the size of the whole tally so far, not of this element. It grows with the number of
  // distinct models, not with the number of rows.
  std::size_t take(JsonPath, const Json& element) override {
    if (!fault_) {
      auto row = read_model_usage(element);
      if (row) {
        tally_.add(*row);
      } else {
        fault_ = std::move(row.error());
      }
    }
    return tally_.memory();
  }

  // The envelope's `data`, as it stands in the document once the rows have been taken.
  Status read(const Json& data) {
    if (!data.is_array()) return fail(read_usage_rows(data).error());
    if (fault_) return fail(*fault_);
    // Rows already taken must be gone from `data` by now, or they would be added twice.
    for (const Json& element : data) take({}, element);  // rows not taken on the way, if any
    if (fault_) return fail(*fault_);
    return {};
  }

  UsageTally& tally() { return tally_; }

 private:
  UsageTally tally_;
  // The first faulty row's error; once it is set, take() adds nothing more.
  std::optional<std::string> fault_;
};

// The result is a view into the caller's text and lives no longer than it. Text made up of blanks
// gives an empty view.
std::string_view trim_ascii(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// `data` may be absent, so that a refusal carrying just a message still reads and login can pass
// that message on.
Result<LoginEnvelope> read_login_envelope(const Json& value) {
  auto record = reply::Record::open(value, "LoginEnvelope", {"success", "message", "data"});
  if (!record) return fail(record.error());
  LoginEnvelope envelope;
  TRY_ASSIGN(envelope.success, record->boolean("success"));
  TRY_ASSIGN(envelope.message, record->text("message"));
  if (record->present("data")) TRY_ASSIGN(envelope.data, read_login_data(*record->find("data")));
  return envelope;
}

Result<UserData> read_user_data(const Json& value) {
  auto record = reply::Record::open(value, "UserData", {"username", "display_name", "quota", "used_quota", "request_count"});
  if (!record) return fail(record.error());
  UserData user;
  TRY_ASSIGN(user.username, record->opt_text("username"));
  TRY_ASSIGN(user.display_name, record->opt_text("display_name"));
  TRY_ASSIGN(user.quota, record->f64("quota"));
  TRY_ASSIGN(user.used_quota, record->f64("used_quota"));
  TRY_ASSIGN(user.request_count, record->f64("request_count"));
  return user;
}

// A faulty quota_per_unit fails the read, since every amount is divided by it. A faulty exchange
// rate is dropped, and display_money then falls back to dollars.
Result<StatusData> read_status_data(const Json& value) {
  auto record = reply::Record::open(value, "StatusData",
                                    {"quota_per_unit", "quota_display_type", "custom_currency_symbol", "system_name",
                                     "usd_exchange_rate", "custom_currency_exchange_rate"});
  if (!record) return fail(record.error());
  StatusData status;
  TRY_ASSIGN(status.quota_per_unit, record->opt_f64("quota_per_unit"));
  TRY_ASSIGN(status.quota_display_type, record->opt_text("quota_display_type"));
  TRY_ASSIGN(status.custom_currency_symbol, record->opt_text("custom_currency_symbol"));
  TRY_ASSIGN(status.system_name, record->opt_text("system_name"));
  // The rates only change how money is shown; a rate of another kind is as good as none.
  auto rate = [&](std::string_view key) -> std::optional<double> {
    auto read = record->opt_f64(key);
    // Two layers are undone here: a failed read and a missing field both end as nullopt.
    return read ? *read : std::nullopt;
  };
  status.usd_exchange_rate = rate("usd_exchange_rate");
  status.custom_currency_exchange_rate = rate("custom_currency_exchange_rate");
  return status;
}

// All five fields are required. The same reader serves rows taken one at a time and whole lists,
// so both judge a row alike.
Result<NewApiModelUsage> read_model_usage(const Json& value) {
  auto record =
      reply::Record::open(value, "NewApiModelUsage", {"model_name", "token_used", "count", "quota", "created_at"});
  if (!record) return fail(record.error());
  NewApiModelUsage row;
  TRY_ASSIGN(row.model_name, record->text("model_name"));
  TRY_ASSIGN(row.token_used, record->f64("token_used"));
  TRY_ASSIGN(row.count, record->f64("count"));
  TRY_ASSIGN(row.quota, record->f64("quota"));
  TRY_ASSIGN(row.created_at, record->i64("created_at"));
  return row;
}

Result<std::vector<NewApiModelUsage>> read_usage_rows(const Json& value) {
  return reply::as_list<NewApiModelUsage>(value, read_model_usage);
}

// Gives the name and value together, without attributes: "session=abc; Path=/; HttpOnly" yields
// "session=abc". Headers are tried in order and the first match wins. A header with bytes outside
// visible ASCII fails the search if it comes before the match; later ones are not looked at.
Result<std::string> extract_session_cookie(const std::vector<std::string>& set_cookie_values) {
  for (const auto& value : set_cookie_values) {
    if (!visible_ascii(value)) return fail("failed to convert header to a str");
    std::string_view rest(value);
    while (true) {
      const auto semicolon = rest.find(';');
      // With no semicolon left, substr(0, npos) is the whole rest, so the last piece is still
      // checked before the loop ends.
      std::string_view piece = rest.substr(0, semicolon);
      std::string_view lead = piece;
      while (!lead.empty() && (lead.front() == ' ' || lead.front() == '\t')) lead.remove_prefix(1);
      if (lead.starts_with("session=")) return std::string(trim_ascii(piece));
      if (semicolon == std::string_view::npos) break;
      rest.remove_prefix(semicolon + 1);
    }
  }
  return fail("登录成功但未返回 session cookie");
}

LoginResult<NewApiLoginOutput> login(std::string_view base_url, std::string_view username,
                                     std::string_view password, const StationRequestOptions& options) {
  const std::string base = normalize_url(base_url);
  const std::string url = base + "/api/user/login?turnstile=";
  auto client = make_client(options);
  if (!client) return fail(client.error());

  // Keys in sorted order, as the site's login page sends them.
  Json body = Json::object();
  body["password"] = std::string(password);
  // Blanks around the username are dropped, but the password is sent exactly as given, since
  // blanks may belong to it.
  body["username"] = std::string(trim_white_space(username));

  http::Request request;
  request.method = "POST";
  request.url = url;
  // The body holds the password, so a redirect must not carry it to another origin.
  request.same_origin_redirects_only = true;
  request.header("accept", std::string(kAcceptJson))
      .header("accept-language", std::string(kBrowserAcceptLanguage))
      .header("cache-control", "no-store")
      .header("pragma", "no-cache")
      .header("origin", base)
      .header("referer", base + "/login")
      .header("content-type", "application/json")
      .header("user-agent", std::string(kBrowserUserAgent));
  // The replace handler swaps invalid UTF-8 for U+FFFD; with the default one, dump would throw on
  // such a username or password.
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);

  auto sent = send_login_for_json(*client, request);
  if (!sent) return std::unexpected(std::move(sent.error()));
  const http::Response& response = sent->response;
  // An account with two-step verification gets {"success":true,"data":{"require_2fa":true}} and a
  // session that is not signed in until the second step, which only the site's page can take.
  if (sent->json.is_object()) {
    // This must come before read_login_envelope: a two-step reply has no `id`, so it would be
    // reported there as a malformed reply instead.
    auto data = sent->json.find("data");
    if (data != sent->json.end() && data->is_object()) {
      auto two_step = data->find("require_2fa");
      if (two_step != data->end() && *two_step == true) return refuse(std::string(kTwoStepRequired));
    }
  }
  auto envelope = read_login_envelope(sent->json);
  if (!envelope) return refuse(login_parse_error(envelope.error(), response.body));

  if (!envelope->success) {
    if (mentions_captcha(envelope->message)) return refuse(std::string(kCaptchaRequired));
    return refuse(login_refusal(envelope->message));
  }
  // Guards the dereference of envelope->data below.
  if (!envelope->data) return refuse("登录成功但响应缺少用户信息");
  auto cookie = extract_session_cookie(response.set_cookies());
  if (!cookie) return refuse(std::move(cookie.error()));

  const LoginData& data = *envelope->data;
  NewApiLoginOutput out;
  out.cookie = std::move(*cookie);
  out.newApiUser = std::to_string(data.id);
  // The shown name is the first of display name, username and id. An account with id 42 and
  // neither name is shown as "42".
  if (data.display_name && !data.display_name->empty()) {
    out.username = *data.display_name;
  } else if (data.username) {
    out.username = *data.username;
  } else {
    out.username = out.newApiUser;
  }
  return out;
}

// Never gives zero, a negative number or NaN, so callers may divide by it. A missing value counts
// as 500000; 0, 0.5 or -3 become 1.
double quota_per_unit(const StatusData& status) {
  if (!status.quota_per_unit) return 500000;
  const double qpu = *status.quota_per_unit;
  // NaN < 1 is false, so NaN needs the second test: it is the one value that differs from itself.
  return qpu < 1 || qpu != qpu ? 1 : qpu;
}

DisplayMoney display_money(const StatusData& status) {
  auto usable = [](const std::optional<double>& rate) { return rate && std::isfinite(*rate) && *rate > 0; };
  const std::string_view type = status.quota_display_type ? trim_white_space(*status.quota_display_type) : "";
  if (type == "CNY" && usable(status.usd_exchange_rate)) return {*status.usd_exchange_rate, "\u00A5"};
  if (type == "CUSTOM" && usable(status.custom_currency_exchange_rate)) {
    const std::string_view symbol =
        status.custom_currency_symbol ? trim_white_space(*status.custom_currency_symbol) : "";
    return {*status.custom_currency_exchange_rate, symbol.empty() ? "\u00A4" : std::string(symbol)};
  }
  return {1, "$"};
}

// Works byte by byte, so a UTF-8 character becomes several escapes: "a b" gives "a%20b" and "é"
// gives "%C3%A9". The unsigned loop variable keeps c >> 4 within the 16 hex digits.
std::string encode_query_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// The timestamps are plain decimal numbers; default_time is free text from the settings, so it is
// escaped to keep it from adding or cutting parameters.
std::string usage_url(std::string_view base, std::int64_t start, std::int64_t end, std::string_view default_time) {
  return std::string(base) + "/api/data/self?start_timestamp=" + std::to_string(start) +
         "&end_timestamp=" + std::to_string(end) + "&default_time=" + encode_query_value(default_time);
}

// For an end of 1700000000 and 24 hours the span is 86400 seconds and the start 1699913600.
std::int64_t window_start(std::int64_t end, std::uint64_t stats_range_hours) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The hours are capped before the multiplication, so a huge setting cannot overflow the product.
  const std::uint64_t span = std::min<std::uint64_t>(stats_range_hours, kMaxUsageWindowSec / 3600) * 3600;
  // end - span without leaving the signed 64-bit range.
  const __int128 start = static_cast<__int128>(end) - static_cast<__int128>(span);
  // Just the lower bound needs a check, as the span is never negative and the start cannot pass
  // `end`.
  return start < static_cast<__int128>(kMin) ? kMin : static_cast<std::int64_t>(start);
}

// Adds a row to the totals and to its model's group. Groups stay in the order in which models
// first appear; index_ is an open-addressing hash table over them, holding group number plus one,
// with 0 for a free slot. Its size is a power of two, which lets a mask replace the modulo.
void UsageTally::add(const NewApiModelUsage& row) {
  ++rows_;
  quota_ += row.quota;
  tokens_ += row.token_used;
  requests_ += row.count;

  const std::hash<std::string_view> hash;
  std::size_t slot = 0;
  std::uint32_t found = 0;
  if (!index_.empty()) {
    const std::size_t mask = index_.size() - 1;
    // Ends at the name or at a free slot. There is always a free one, because the table is kept at
    // most half full.
    for (slot = hash(row.model_name) & mask; index_[slot] != 0; slot = (slot + 1) & mask) {
      if (groups_[index_[slot] - 1].modelName == row.model_name) {
        found = index_[slot];
        break;
      }
    }
  }
  if (found == 0) {
    if (groups_.size() == groups_.capacity()) groups_.reserve(std::max<std::size_t>(8, groups_.capacity() * 2));
    ModelUsageSummary group;
    group.modelName = row.model_name;
    group.lastUsedAt = row.created_at;
    groups_.push_back(std::move(group));
    // Longer names are counted as a heap block of their own, with a byte for the terminator;
    // shorter ones are taken to fit inside the string object, which memory() counts with the
    // group.
    if (row.model_name.size() >= 16) name_bytes_ += allocation_size(row.model_name.size() + 1);
    found = static_cast<std::uint32_t>(groups_.size());
    // Kept at most half full.
    if (groups_.size() * 2 > index_.size()) {
      // The first model creates 64 slots; the 33rd makes 66 > 64 and doubles them to 128. Slots
      // depend on the mask, so all groups are placed again, the new one included, and the slot
      // found above is no longer used.
      std::vector<std::uint32_t> wider(std::max<std::size_t>(64, index_.size() * 2), 0);
      const std::size_t mask = wider.size() - 1;
      for (std::size_t i = 0; i < groups_.size(); ++i) {
        std::size_t at = hash(groups_[i].modelName) & mask;
        while (wider[at] != 0) at = (at + 1) & mask;
        wider[at] = static_cast<std::uint32_t>(i + 1);
      }
      index_ = std::move(wider);
    } else {
      index_[slot] = found;
    }
  }
  // Taken after the insertion, since growing groups_ would leave an earlier reference dangling.
  ModelUsageSummary& group = groups_[found - 1];
  group.tokenUsed += row.token_used;
  group.count += row.count;
  group.quota += row.quota;
  if (row.created_at > group.lastUsedAt) group.lastUsedAt = row.created_at;
}

// Hands the groups over and empties the index with them, as its numbers would otherwise point at
// groups that are gone. The running totals are kept. `qpu` must not be zero. With 500000, a quota
// of 1000000 over 4000 tokens gives 2 dollars and a ratio of 250.
std::vector<ModelUsageSummary> UsageTally::take_groups(double qpu) {
  std::vector<ModelUsageSummary> groups = std::move(groups_);
  groups_.clear();
  index_.clear();
  name_bytes_ = 0;
  for (auto& group : groups) {
    group.quotaUsd = group.quota / qpu;
    group.ratio = group.tokenUsed > 0 ? group.quota / group.tokenUsed : 0;
  }
  sort_models(groups, ModelOrderKey::quota);
  return groups;
}

// An estimate built from capacities, not sizes, so room reserved ahead counts too. The index
// counts as at least 32 slots even before the first row.
std::size_t UsageTally::memory() const {
  return vector_cost(groups_.capacity(), sizeof(ModelUsageSummary)) +
         vector_cost(std::max<std::size_t>(32, index_.capacity()), sizeof(std::uint32_t)) + name_bytes_;
}

std::vector<ModelUsageSummary> group_usage(const std::vector<NewApiModelUsage>& rows, double qpu) {
  UsageTally tally;
  for (const auto& row : rows) tally.add(row);
  return tally.take_groups(qpu);
}

// Rows are tallied during parsing, yet a faulty one is reported after a syntax error or a bad
// envelope, because its error surfaces in rows.read().
Result<UsageTally> read_usage_reply(const std::string& url, std::string_view body) {
  UsageRowStream rows;
  auto parsed = parse_reply(body, &rows);
  if (!parsed) return fail(parse_error(url, parsed.error(), body));
  auto read = read_envelope_data(url, *parsed, body, [&](const Json& data) { return rows.read(data); });
  if (!read) return fail(std::move(read.error()));
  return std::move(rows.tally());
}

// Three requests run one after another, and a failure in any of them ends the fetch with that
// error; there is no partial snapshot.
Result<BalanceSnapshot> fetch(const Station& station, const AppSettings& settings, const StationRequestOptions& options) {
  auto client = make_client(options);
  if (!client) return fail(client.error());
  const std::string base = normalize_url(station.baseUrl);
  // Read once, so the window requested and the minutes used for the averages agree.
  const std::int64_t end = options.now_seconds();
  const std::int64_t start = window_start(end, settings.statsRangeHours);

  auto user = fetch_json<UserData>(*client, base + "/api/user/self", station, read_user_data);
  if (!user) return fail(user.error());
  auto status = fetch_json<StatusData>(*client, base + "/api/status", station, read_status_data);
  if (!status) return fail(status.error());
  // A heavy user's reply holds tens of thousands of rows: they are read one at a time into what the
  // snapshot keeps of them.
  UsageRowStream rows;
  // `rows` goes in twice: as the stream that takes rows during parsing, and in the callback that
  // checks for faults afterwards.
  auto read = fetch_json_with(*client, usage_url(base, start, end, settings.defaultTime), station,
                              [&](const Json& data) { return rows.read(data); }, &rows);
  if (!read) return fail(read.error());
  UsageTally& usage = rows.tally();

  const double qpu = quota_per_unit(*status);
  const double total_quota = usage.total_quota(), total_tokens = usage.total_tokens();
  const double total_requests = usage.total_requests();
  // Averages over the window asked for, which is at most the site's 30 days.
  const double minutes = std::max(1.0, (static_cast<double>(end) - static_cast<double>(start)) / 60.0);
  const DisplayMoney money = display_money(*status);
  // At 500000 units per dollar and a rate of 8, one shown unit is 62500 quota units, so a quota of
  // 1000000 shows as 16.
  const double per_unit = qpu / money.per_dollar;  // quota units per unit of the shown currency

  BalanceSnapshot snapshot;
  snapshot.stationId = station.id;
  snapshot.stationName = station.name;
  if (user->display_name && !user->display_name->empty()) {
    snapshot.username = *user->display_name;
  } else if (user->username) {
    snapshot.username = *user->username;
  } else {
    snapshot.username = "NewAPI 用户";
  }
  snapshot.currentBalance = user->quota / per_unit;
  snapshot.historicalConsumption = user->used_quota / per_unit;
  snapshot.requestCount = user->request_count;
  snapshot.statsCount = usage.rows();
  snapshot.totalQuota = total_quota / per_unit;
  snapshot.totalTokens = total_tokens;
  snapshot.averageRpm = total_requests / minutes;
  snapshot.averageTpm = total_tokens / minutes;
  snapshot.quotaPerUnit = per_unit;
  snapshot.currency = money.currency;
  // Uses qpu and not per_unit, so quotaUsd is in dollars whatever currency the rest of the
  // snapshot shows.
  snapshot.models = usage.take_groups(qpu);
  // The clock is read again, so this is the time after the replies came in, not the end of the
  // window.
  snapshot.fetchedAt = options.now_seconds();
  snapshot.status = "success";
  if (status->system_name && !status->system_name->empty()) snapshot.apiStationName = *status->system_name;
  // Runs after all the figures are set, so that none of the divisions above is missed.
  make_finite(snapshot);
  return snapshot;
}

}  // namespace quibrelle::providers::newapi
