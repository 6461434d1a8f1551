// DeepSeek snapshots: the API key's balance, or the platform's account summary with the month's
// usage and cost reports.
#include "core/providers/deepseek.hpp"

#include <mutex>
#include <string>
#include <utility>

#include "build_config.hpp"
#include "core/net/data_request.hpp"
#include "core/net/http_client.hpp"
#include "core/providers/deepseek_text.hpp"
#include "core/store/url.hpp"

namespace quibrelle::providers::deepseek {
namespace detail {

// Turns a station's stored credential into a BalanceSnapshot. In "login" mode fetch goes through
// fetch_platform, which needs the account summary and then adds what it can from the month's
// amount and cost reports; in other modes it asks fetch_api_balance for one figure. Requests go
// out through get_once, and failures travel upward as text inside a Result, so a snapshot exists
// only after a success. The one piece of shared state is the endpoints override, guarded by its
// mutex.
std::string parse_failure(std::string_view what, std::string_view description, std::string_view body) {
  return std::string(what) + reader_description(description) + "\n响应前200字符: " + body_excerpt(body);
}

// The search runs on a lower-cased copy, so "Invalid Token" matches too. Both
// fetch_platform_summary and login depend on it: the first to add advice to the message, the
// second to tell a refused chat token from other failures.
bool mentions_rejected_token(std::string_view text) {
  const std::string lower = ascii_lower(text);
  return lower.find("invalid token") != std::string::npos || lower.find("authorization failed") != std::string::npos;
}

// An origin that does not parse, or has no host, comes back whole, so an error text still names
// something.
std::string host_of(std::string_view origin) {
  auto parsed = parse_url(origin);
  if (parsed && parsed->host) return *parsed->host;
  return std::string(origin);
}

std::string trim_origin(std::string_view origin) {
  std::string_view s = trim_ws(origin);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The token is placed after "Bearer " as given, so callers run it through normalize_bearer_token
// first.
http::Headers platform_headers(const DeepseekEndpoints& endpoints, std::string_view token) {
  const std::string origin = detail::trim_origin(endpoints.platform_origin);
  return {
      {"accept", "application/json"},
      {"origin", origin},
      {"referer", origin + "/usage"},
      {"x-app-version", "1.0.0"},
      {"user-agent", std::string(kUserAgent)},
      {"authorization", "Bearer " + std::string(token)},
  };
}

}  // namespace detail

namespace {

// Held for reading as well as writing, since a test may replace the override while another thread
// asks for the endpoints.
std::mutex g_endpoints_mutex;
// Empty means the built-in origins apply.
std::optional<DeepseekEndpoints> g_endpoints_override;

// One GET with a client of its own; the error is the client's text.
Result<http::Response> get_once(const DeepseekEndpoints& endpoints, std::string url, http::Headers headers) {
  // The time-out covers one send with its redirects, not a whole snapshot: the three requests of a
  // platform snapshot may take up to 3 x 20 = 60 seconds with the default.
  auto client = http::Client::create(http::ClientOptions{.timeout = endpoints.timeout});
  if (!client) return fail(client.error());
  http::Request request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  return client->send(request);
}

// The client hands back a reply for any status, so each caller has to make this check before it
// reads the body.
bool is_success(int status) { return status >= 200 && status <= 299; }

// Text that is no number counts as 0, so one unreadable amount does not cost the user the whole
// snapshot.
double number_or_zero(std::string_view text) {
  auto parsed = parse_number_text(text);
  return parsed ? *parsed : 0;
}

// Holds what both modes share; the caller still sets the balance and the currency. The status can
// be "success" from the start because this is called only once the required reply has been read.
BalanceSnapshot base_snapshot(const Station& station, std::string username, std::int64_t now) {
  BalanceSnapshot s;
  s.stationId = station.id;
  s.stationName = station.name;
  s.username = std::move(username);
  s.quotaPerUnit = 1;
  s.fetchedAt = now;
  s.status = "success";
  return s;
}

// The text of a usage ("amount") or cost report of the month; errors as fetch_platform_usage_cost's.
Result<std::string> fetch_report_text(std::string_view kind, std::string_view token_text, int month, int year,
                                      const DeepseekEndpoints& endpoints) {
  // Normalised here as well, because fetch_platform_usage_cost passes on its caller's token
  // untouched.
  const std::string token = normalize_bearer_token(token_text);
  if (token.empty()) return fail("缺少 DeepSeek 登录 Token");
  // For "amount", month 3 and year 2025 the address ends in
  // /api/v0/usage/amount?month=3&year=2025; the month is not padded with a zero.
  const std::string url = detail::trim_origin(endpoints.platform_origin) + "/api/v0/usage/" + std::string(kind) +
                          "?month=" + std::to_string(month) + "&year=" + std::to_string(year);
  auto reply = get_once(endpoints, url, detail::platform_headers(endpoints, token));
  if (!reply) return fail(reply.error());
  if (!is_success(reply->status)) return fail(status_error(reply->status, url, reply->body));
  return std::move(reply->body);
}

// Only a failed summary fails this function. The figures then follow a fixed order: summary first,
// amount report next, cost report last, with the summary filling in where the reports gave
// nothing.
Result<BalanceSnapshot> fetch_platform(const Station& station, const std::string& token, std::string username,
                                       const DeepseekEndpoints& endpoints, std::int64_t now) {
  auto summary = fetch_platform_summary(token, endpoints);
  if (!summary) return fail(summary.error());

  BalanceSnapshot s = base_snapshot(station, std::move(username), now);
  // The first normal wallet names the currency; a bonus wallet is asked only when there is no
  // normal one, and "CNY" stands when there are no wallets.
  if (!summary->normal_wallets.empty()) {
    s.currency = summary->normal_wallets.front().currency;
  } else if (!summary->bonus_wallets.empty()) {
    s.currency = summary->bonus_wallets.front().currency;
  } else {
    s.currency = "CNY";
  }
  s.currentBalance = wallet_balance_total(*summary);
  // A starting value that the cost report replaces only with a positive figure.
  double month_cost = summary->monthly_costs.empty() ? 0 : number_or_zero(summary->monthly_costs.front().amount);
  double month_tokens = 0, month_requests = 0;
  double today_tokens = 0, today_input = 0, today_output = 0, today_requests = 0, today_cost = 0;
  std::vector<ModelUsageSummary> rows;

  // Both readers and the date below work from the same moment, so a day or month that ends between
  // the requests cannot split the figures.
  const Clock at_now = [now] { return now; };
  const detail::Utc8Date date = detail::utc8_date(now);

  // The two reports only add detail: when either cannot be had, the summary's figures stand. A
  // month of heavy use makes long lists: they are read one element at a time.
  auto amount = fetch_report_text("amount", token, date.month, date.year, endpoints);
  if (amount) {
    auto read = read_platform_usage_totals(*amount, at_now);
    // Two checks: the outer one fails when the text could not be read, the inner one when the
    // reply has no "total" list. In both cases the zeros stay, and the token fallbacks further
    // down take over.
    if (read && *read) {
      PlatformUsageReport& report = **read;
      const PlatformUsageTotals& m = report.month;
      const PlatformUsageTotals& t = report.today;
      // The four counts are added up: 100 prompt, 50 cache hit, 30 cache miss and 20 response
      // tokens make 200. Today's figures are built alike, with the first three (180) also kept as
      // input.
      month_tokens = m.prompt_tokens + m.prompt_cache_hit_tokens + m.prompt_cache_miss_tokens + m.response_tokens;
      month_requests = m.requests;
      today_input = t.prompt_tokens + t.prompt_cache_hit_tokens + t.prompt_cache_miss_tokens;
      today_tokens = today_input + t.response_tokens;
      today_output = t.response_tokens;
      today_requests = t.requests;
      rows = std::move(report.models);
    }
  }
  // Frees the amount text before the cost report is fetched, so the two long texts are not in
  // memory together.
  amount = Result<std::string>();  // the text is not needed any more
  if (auto cost = fetch_report_text("cost", token, date.month, date.year, endpoints)) {
    auto read = read_platform_cost_totals(*cost, at_now);
    if (read && *read) {
      const PlatformCostTotals& totals = **read;
      // A report total of 0 does not overwrite the summary: with 3.5 from the summary and 0 from
      // the report, 3.5 stays.
      if (totals.month_cost > 0) month_cost = totals.month_cost;
      if (totals.today_cost > 0) today_cost = totals.today_cost;
      // Has to follow the amount report, which supplies the rows that the costs are put into.
      merge_platform_costs(rows, totals);
    }
  }
  // Written as a negation so that a not-a-number sum also falls back. The order is amount report,
  // monthly_token_usage, monthly_usage; the request count has no such fallback and stays 0.
  if (!(month_tokens > 0)) month_tokens = number_or_zero(summary->monthly_token_usage);
  if (!(month_tokens > 0)) month_tokens = number_or_zero(summary->monthly_usage);

  s.historicalConsumption = month_cost;
  s.requestCount = month_requests;
  // Counted before the rows are moved into the snapshot below.
  s.statsCount = rows.size();
  s.totalQuota = month_cost;
  s.totalTokens = month_tokens;
  s.todayRequestCount = today_requests;
  s.todayTokens = today_tokens;
  s.todayInputTokens = today_input;
  s.todayOutputTokens = today_output;
  s.todayActualCost = today_cost;
  s.todayCost = today_cost;
  s.models = std::move(rows);
  return s;
}

}  // namespace

// DeepSeek is only spoken to over HTTPS; only a test build may point it at plain-http loopback fakes.
static_assert(build::kTesting || (build::kDeepseekApiOrigin.starts_with("https://") &&
                                  build::kDeepseekPlatformOrigin.starts_with("https://") &&
                                  build::kDeepseekChatOrigin.starts_with("https://")),
              "the DeepSeek origins must be https origins");

// The time-out is not set here and keeps the member's default of 20 seconds.
DeepseekEndpoints DeepseekEndpoints::from_build() {
  DeepseekEndpoints e;
  e.api_origin = std::string(build::kDeepseekApiOrigin);
  e.platform_origin = std::string(build::kDeepseekPlatformOrigin);
  e.chat_origin = std::string(build::kDeepseekChatOrigin);
  return e;
}

// Returns a copy made under the lock, so a later change of the override does not reach a request
// already under way. As a default argument it is evaluated anew at each call.
DeepseekEndpoints current_endpoints() {
  std::lock_guard lock(g_endpoints_mutex);
  // Outside a test build nothing may send DeepSeek credentials anywhere but the built-in origins.
  if (!build::kTesting || !g_endpoints_override) return DeepseekEndpoints::from_build();
  return *g_endpoints_override;
}

// Passing nullopt brings the built-in origins back.
void set_endpoints_for_testing(std::optional<DeepseekEndpoints> endpoints) {
  std::lock_guard lock(g_endpoints_mutex);
  g_endpoints_override = std::move(endpoints);
}

// Any authMode other than "login" is treated as an API key.
Result<BalanceSnapshot> fetch(const Station& station, const DeepseekEndpoints& endpoints, const Clock& clock) {
  const bool platform_mode = station.authMode == "login";
  // The cookie field carries the credential in both modes: the platform token or the API key.
  const std::string token = normalize_bearer_token(station.cookie);
  if (token.empty()) {
    return fail(platform_mode ? "缺少 DeepSeek 登录信息，请重新登录" : "缺少 DeepSeek API Key（Bearer Token）");
  }
  std::string username(detail::trim_ws(station.newApiUser));
  if (username.empty()) username = "DeepSeek";

  Result<BalanceSnapshot> result;
  if (platform_mode) {
    result = fetch_platform(station, token, std::move(username), endpoints, detail::now_seconds(clock));
  } else {
    auto balance = fetch_api_balance(token, endpoints);
    if (!balance) return fail(balance.error());
    BalanceSnapshot s = base_snapshot(station, std::move(username), detail::now_seconds(clock));
    s.currentBalance = balance->balance;
    s.currency = balance->currency;
    result = std::move(s);
  }
  // A sum that ran over the double range must not reach a snapshot.
  if (result) make_finite(*result);
  return result;
}

Result<ApiBalance> fetch_api_balance(std::string_view api_key, const DeepseekEndpoints& endpoints) {
  const std::string token = normalize_bearer_token(api_key);
  if (token.empty()) return fail("缺少 DeepSeek API Key（Bearer Token）");
  const std::string url = normalize_url(endpoints.api_origin) + "/user/balance";
  auto reply = get_once(endpoints, url, {{"accept", "application/json"}, {"authorization", "Bearer " + token}});
  if (!reply) return fail(reply.error());

  if (is_success(reply->status)) {
    auto parsed = read_balance_response(reply->body);
    if (!parsed) {
      return fail(detail::parse_failure("解析 DeepSeek 余额失败: ", parsed.error(), reply->body));
    }
    const DeepSeekBalanceInfo* info = pick_balance_info(parsed->balance_infos);
    // info points into parsed->balance_infos, so parsed has to stay alive until the currency has
    // been copied into the result.
    if (!info) return fail("DeepSeek 余额响应缺少 balance_infos");
    // Unlike the wallets, an unreadable balance is an error here: it is the only figure this mode
    // has, and a 0 would pass for a real one.
    auto balance = parse_number_text(info->total_balance);
    if (!balance) return fail("解析 DeepSeek total_balance 失败: " + balance.error());
    return ApiBalance{*balance, info->currency};
  }
  // Only a 401 whose body reads as an API error gets the advice on creating a key; any other goes
  // on to the general status text.
  if (reply->status == 401) {
    if (auto envelope = read_api_error_envelope(reply->body)) {
      return fail("DeepSeek API 鉴权失败：" + envelope->error.message + "（" + envelope->error.code + "）\n" +
                  "请在 DeepSeek 平台的 API Key 页面（" + detail::trim_origin(endpoints.platform_origin) +
                  "/api_keys）创建 API Key，并填入「手动凭证 / API Key」。");
    }
  }
  return fail(status_error(reply->status, url, reply->body));
}

// The pointer refers into infos and is valid only while that vector lives unchanged. USD then CNY
// gives the CNY entry; USD then EUR gives USD.
const DeepSeekBalanceInfo* pick_balance_info(const std::vector<DeepSeekBalanceInfo>& infos) {
  for (const auto& info : infos) {
    if (info.currency == "CNY") return &info;
  }
  return infos.empty() ? nullptr : &infos.front();
}

// Success is judged in layers, since a 2xx reply can still carry a failure: HTTP status, envelope
// code, data, biz_code, then biz_data.
Result<DeepSeekUserSummary> fetch_platform_summary(std::string_view token_text, const DeepseekEndpoints& endpoints) {
  const std::string token = normalize_bearer_token(token_text);
  if (token.empty()) return fail("缺少 DeepSeek 登录 Token");
  const std::string url = detail::trim_origin(endpoints.platform_origin) + "/api/v0/users/get_user_summary";
  auto reply = get_once(endpoints, url, detail::platform_headers(endpoints, token));
  if (!reply) return fail(reply.error());
  if (!is_success(reply->status)) return fail(status_error(reply->status, url, reply->body));

  auto envelope = read_platform_envelope(reply->body);
  if (!envelope) {
    return fail(detail::parse_failure("解析 DeepSeek 平台用户汇总失败: ", envelope.error(), reply->body));
  }
  if (envelope->code != 0) {
    if (!detail::trim_ws(envelope->msg).empty()) return fail(envelope->msg);
    return fail("DeepSeek 平台请求失败");
  }
  if (!envelope->data) return fail("DeepSeek 平台响应缺少 data");
  DeepSeekPlatformEnvelopeData& data = *envelope->data;
  if (data.biz_code != 0) {
    std::string text = detail::trim_ws(data.biz_msg).empty() ? std::string("DeepSeek 平台请求失败") : data.biz_msg;
    // The advice is appended and the original words stay, because login searches this same text
    // for them after a chat login.
    if (detail::mentions_rejected_token(text)) text += "\n请在站点里重新登录（平台登录），或切换为 API Key 模式。";
    return fail(std::move(text));
  }
  if (!data.biz_data) return fail("DeepSeek 平台响应缺少 biz_data");
  return std::move(*data.biz_data);
}

// Normal wallets of "10.5" and bonus wallets of "2" and "abc" give 12.5.
double wallet_balance_total(const DeepSeekUserSummary& summary) {
  double total = 0;
  for (const auto& w : summary.normal_wallets) total += number_or_zero(w.balance);
  for (const auto& w : summary.bonus_wallets) total += number_or_zero(w.balance);
  return total;
}

Result<Json> fetch_platform_usage_cost(std::string_view kind, std::string_view token, int month, int year,
                                       const DeepseekEndpoints& endpoints) {
  auto text = fetch_report_text(kind, token, month, year, endpoints);
  if (!text) return fail(std::move(text.error()));
  // Builds the whole report as one document, within a size limit; the snapshot reads the same text
  // through the element-by-element readers instead.
  auto parsed = parse_json(*text, JsonParseOptions{.max_cost_bytes = kMaxReplyDocumentBytes});
  if (!parsed) {
    return fail(detail::parse_failure("解析 DeepSeek 用量 " + std::string(kind) + " 失败: ", parsed.error(), *text));
  }
  return std::move(*parsed);
}

}  // namespace quibrelle::providers::deepseek
