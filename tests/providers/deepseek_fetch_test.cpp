// DeepSeek snapshots against the loopback API endpoint and platform: every field of both modes,
// the messages of each failing step (and that later requests are not made), the fallbacks when the
// usage reports fail, and hostile replies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/providers/deepseek.hpp"
#include "fakes/fake_deepseek.hpp"

namespace quibrelle::providers::deepseek {
namespace {

using fakes::FakeDeepseek;
using fakes::FakeDeepseekAccount;
using fakes::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Both the fake's account and platform_station use this value, so the two must stay the same for
// the platform to know the token it is sent.
constexpr const char* kPlatformToken = "ptok-9b2e61d04c7a4f5e8d3c";
// 2026-01-04 23:30 UTC: 5 January 2026 at UTC+8.
constexpr std::int64_t kNow = 1767569400;
// A fixed clock pins the month and year in the report queries and the day row that counts as
// today. At UTC+8 this moment is 07:30 on 5 January, while the UTC date is still the 4th, so using
// the wrong zone would miss the "2026-01-05" rows.
const Clock kClock = [] { return kNow; };

const char* const kSummaryPath = "/api/v0/users/get_user_summary";
const char* const kAmountPath = "/api/v0/usage/amount";
const char* const kCostPath = "/api/v0/usage/cost";

// The API key travels in the cookie field. baseUrl points away from the fakes, so the successful
// fetches show that the origin comes from the endpoints and not from the station.
Station api_station(std::string key = FakeDeepseek::kDefaultApiKey) {
  Station s;
  s.id = "st-1";
  s.name = "我的 DeepSeek";
  s.baseUrl = "https://unrelated.example";
  s.cookie = std::move(key);
  s.newApiUser = "";
  s.authMode = "manual";
  s.stationType = "deepseek";
  return s;
}

// The "Bearer " prefix and the padded name are part of the input on purpose: the platform tests
// expect the bare token to be sent once with its scheme, and the name to come out as "Ann".
Station platform_station() {
  Station s = api_station(std::string("Bearer ") + kPlatformToken);
  s.authMode = "login";
  s.newApiUser = "  Ann  ";
  return s;
}

// GoogleTest builds a new fixture for each test, so queued replies, reports and request logs do
// not carry over between tests. Inside a loop over cases they do, which is why some loops clear
// the log or compare with the number of cases.
class DeepseekFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeDeepseekAccount account;
    account.email = "ann@example.com";
    account.password = "pw";
    account.platform_token = kPlatformToken;
    // Unlike the platform token, so the authorization checks would notice if the wrong one were
    // sent.
    account.chat_token = "ctok-chat-000000000001";
    fake.add_account(account);
  }

  // Counts requests to the platform server alone. The API server keeps its own log, so zero here
  // proves that API-key mode stayed away from the platform.
  std::size_t platform_requests() const { return fake.platform.requests().size(); }

  FakeDeepseek fake;
};

// ---- API-key mode ----

TEST_F(DeepseekFetch, ApiKeyModeFillsEveryField) {
  // The CNY entry wins although USD comes first, and " 12.50 " is trimmed before it is read as
  // 12.5.
  fake.set_balance_infos(Json::parse(
      R"([{"currency":"USD","total_balance":"3.00"},{"currency":"CNY","total_balance":" 12.50 ","granted_balance":"0.00"}])"));
  // Spaces, quotes and the scheme are wrapped around the key as a careless paste would leave them;
  // the authorization check below expects all of them gone and one "Bearer " put back.
  Station station = api_station(std::string("  'Bearer ") + FakeDeepseek::kDefaultApiKey + "'  ");
  station.newApiUser = "  Bo  ";
  auto snap = fetch(station, fake.endpoints(), kClock);
  ASSERT_TRUE(snap) << snap.error();

  // The whole snapshot is compared, so fields not set here must keep their defaults. In this mode
  // that covers the token, request, today and model figures.
  BalanceSnapshot expected;
  expected.stationId = "st-1";
  expected.stationName = "我的 DeepSeek";
  expected.username = "Bo";
  expected.currentBalance = 12.5;
  expected.quotaPerUnit = 1;
  expected.currency = "CNY";
  expected.fetchedAt = kNow;
  expected.status = "success";
  EXPECT_EQ(*snap, expected);

  const auto requests = fake.api.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/user/balance");
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + FakeDeepseek::kDefaultApiKey);
  EXPECT_FALSE(requests[0].has_header("origin"));
  EXPECT_FALSE(requests[0].has_header("cookie"));
  EXPECT_EQ(platform_requests(), 0u);
}

// The mode is compared without trimming or ignoring case: " login" and "Login" both fall back to
// the API key. The username shows the default used when newApiUser is empty.
TEST_F(DeepseekFetch, OnlyTheExactLoginModeReadsThePlatform) {
  for (const char* mode : {"manual", "", "Login", "LOGIN", " login"}) {
    SCOPED_TRACE(mode);
    Station s = api_station();
    s.authMode = mode;
    auto snap = fetch(s, fake.endpoints(), kClock);
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->username, "DeepSeek");
    EXPECT_DOUBLE_EQ(snap->currentBalance, 110);
  }
  EXPECT_EQ(platform_requests(), 0u);
}

// A token counts as blank after cleaning, so a pair of quotes, even with spaces between them, is
// the same as nothing. The message depends on the entry point: the fetch in login mode asks for a
// new login, while the direct platform calls name the missing token.
TEST_F(DeepseekFetch, BlankTokenFailsWithoutAnyRequest) {
  Station api = api_station("  \"\"  ");
  EXPECT_EQ(fetch(api, fake.endpoints()).error(), "缺少 DeepSeek API Key（Bearer Token）");
  Station platform = platform_station();
  platform.cookie = " '  ' ";
  EXPECT_EQ(fetch(platform, fake.endpoints()).error(), "缺少 DeepSeek 登录信息，请重新登录");
  EXPECT_EQ(fetch_platform_summary("  ", fake.endpoints()).error(), "缺少 DeepSeek 登录 Token");
  EXPECT_EQ(fetch_platform_usage_cost("amount", "''", 1, 2026, fake.endpoints()).error(), "缺少 DeepSeek 登录 Token");
  EXPECT_EQ(fetch_api_balance("", fake.endpoints()).error(), "缺少 DeepSeek API Key（Bearer Token）");
  // Both logs must be empty, which shows that the check comes before any network call.
  EXPECT_EQ(fake.api.requests().size(), 0u);
  EXPECT_EQ(platform_requests(), 0u);
}

// Failures fall into three stages with their own wording: the HTTP status, the shape of the JSON,
// and the text of total_balance. A JSON number 12.5 fails at the second stage, while "abc" reaches
// the third.
TEST_F(DeepseekFetch, ApiBalanceFailures) {
  struct Case {
    const char* name;
    Reply reply;
    std::string expected;  // exact message, or its start when prefix is set
    bool prefix;
  };
  const std::string url = fake.api.origin() + "/user/balance";
  // The hint for creating a key links to the platform's origin although the request went to the
  // API's.
  const std::string api_keys_page = fake.platform.origin() + "/api_keys";
  // A 401 becomes the friendly message only if its error envelope reads as text members. A missing
  // code gives empty brackets, but a null code or a numeric type falls back to the plain HTTP line
  // with the body. "1e999" is beyond the range of a double and is refused, as is "NaN".
  const std::vector<Case> cases = {
      {"empty list", Reply::json(R"({"balance_infos":[]})"), "DeepSeek 余额响应缺少 balance_infos", false},
      {"missing list", Reply::json(R"({"is_available":false})"), "DeepSeek 余额响应缺少 balance_infos", false},
      {"number instead of text", Reply::json(R"({"balance_infos":[{"currency":"CNY","total_balance":12.5}]})"),
       "解析 DeepSeek 余额失败: ", true},
      {"empty balance", Reply::json(R"({"balance_infos":[{"currency":"CNY","total_balance":""}]})"),
       "解析 DeepSeek total_balance 失败: cannot parse float from empty string", false},
      {"letters", Reply::json(R"({"balance_infos":[{"currency":"CNY","total_balance":"abc"}]})"),
       "解析 DeepSeek total_balance 失败: invalid float literal", false},
      {"infinite", Reply::json(R"({"balance_infos":[{"currency":"CNY","total_balance":"1e999"}]})"),
       "解析 DeepSeek total_balance 失败: ", true},
      {"not a number", Reply::json(R"({"balance_infos":[{"currency":"CNY","total_balance":"NaN"}]})"),
       "解析 DeepSeek total_balance 失败: ", true},
      {"not JSON", Reply::text("<html>gateway</html>"),
       "解析 DeepSeek 余额失败: ", true},
      {"401 with error envelope",
       Reply::json(R"({"error":{"message":"Authentication Fails","type":"authentication_error","code":"invalid_request_error"}})",
                   401),
       "DeepSeek API 鉴权失败：Authentication Fails（invalid_request_error）\n请在 DeepSeek 平台的 API Key 页面（" +
           api_keys_page + "）创建 API Key，并填入「手动凭证 / API Key」。",
       false},
      {"401 without code", Reply::json(R"({"error":{"message":"M"}})", 401),
       "DeepSeek API 鉴权失败：M（）\n", true},
      {"401 with null code", Reply::json(R"({"error":{"message":"M","code":null}})", 401),
       "HTTP 401 Unauthorized " + url + "\n" + R"({"error":{"message":"M","code":null}})", false},
      {"401 with numeric type", Reply::json(R"({"error":{"message":"M","type":5}})", 401),
       "HTTP 401 Unauthorized " + url + "\n", true},
      {"401 HTML", Reply::text("<html><body>401 Authorization Required</body></html>", 401),
       "HTTP 401 Unauthorized " + url + "\n<html><body>401 Authorization Required</body></html>", false},
      {"402", Reply::json(R"({"error":{"message":"Insufficient Balance"}})", 402),
       "HTTP 402 Payment Required " + url + "\n" + R"({"error":{"message":"Insufficient Balance"}})", false},
      {"503 empty", Reply::text("", 503), "HTTP 503 Service Unavailable " + url + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.api.queue("GET", "/user/balance", c.reply);
    auto r = fetch(api_station(), fake.endpoints(), kClock);
    ASSERT_FALSE(r);
    if (c.prefix) {
      EXPECT_THAT(r.error(), StartsWith(c.expected));
    } else {
      EXPECT_EQ(r.error(), c.expected);
    }
  }
  // One request per case: no failure, not even the 503, is tried again.
  EXPECT_EQ(fake.api.requests().size(), cases.size());
}

// The numeric total_balance makes the read fail, and the padding makes the body longer than the
// excerpt. The exact size shows that the token is masked before the cut: cutting first and then
// turning its 16 characters into *** would leave 187.
TEST_F(DeepseekFetch, ParseMessageQuotesACleanedExcerpt) {
  std::string body = R"({"balance_infos":[{"currency":"CNY","total_balance":1}],"token":"sk-leaked-secret","pad":")";
  body += std::string(400, 'x') + "\"}";
  fake.api.queue("GET", "/user/balance", Reply::json(body));
  auto r = fetch(api_station(), fake.endpoints(), kClock);
  ASSERT_FALSE(r);
  const std::string marker = "\n响应前200字符: ";
  const auto at = r.error().find(marker);
  ASSERT_NE(at, std::string::npos) << r.error();
  const std::string quoted = r.error().substr(at + marker.size());
  EXPECT_EQ(quoted.size(), 200u);
  // The whole message is searched, not just the excerpt, because the reader's description comes
  // before the marker.
  EXPECT_EQ(r.error().find("sk-leaked-secret"), std::string::npos);
  EXPECT_THAT(quoted, HasSubstr(R"("token":"***")"));
}

// The value is not quoted, so the body is not valid JSON and there is no string member to mask.
TEST_F(DeepseekFetch, ParseMessageDoesNotEchoTheReaderInput) {
  // The JSON reader's own description would quote what it last read; a token must not leak that way.
  fake.api.queue("GET", "/user/balance", Reply::text("{\"token\": sk-unquoted-secret-value}"));
  auto r = fetch(api_station(), fake.endpoints(), kClock);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("解析 DeepSeek 余额失败: "));
  EXPECT_EQ(r.error().find("sk-unquoted"), std::string::npos) << r.error();
  // The JSON library starts its own exception texts with this marker, so its absence shows that
  // they are not passed on.
  EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
}

// No reply is queued here, so the fake itself turns the unknown key down. The masked key in the
// message comes from the reply, as "sk-wrong" does not end in 8d90.
TEST_F(DeepseekFetch, TheRealApiKeyRefusalReadsAsTheAuthMessage) {
  auto r = fetch(api_station("sk-wrong"), fake.endpoints(), kClock);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("DeepSeek API 鉴权失败：Authentication Fails, Your api key: ****8d90 is invalid"
                                    "（invalid_request_error）\n"));
}

// ---- Platform mode ----

TEST_F(DeepseekFetch, PlatformModeFillsEveryField) {
  // The first argument holds the month's totals by model, the second the rows by day. Tokens add
  // up to 1000 + 2000 + 500 = 3500 for deepseek-chat, 10000 for deepseek-reasoner and 10 for
  // deepseek-coder, together 13510. The REQUEST entries are counted apart: 12 + 3 + 1 = 16.
  fake.set_usage_report(
      "amount",
      FakeDeepseek::usage_report(
          {{"deepseek-chat",
            {{"PROMPT_CACHE_HIT_TOKEN", "1000"}, {"PROMPT_CACHE_MISS_TOKEN", "2000"}, {"RESPONSE_TOKEN", "500"},
             {"REQUEST", "12"}}},
           {"deepseek-reasoner", {{"PROMPT_TOKEN", "4000"}, {"RESPONSE_TOKEN", "6000"}, {"REQUEST", "3"}}},
           {"deepseek-coder", {{"PROMPT_TOKEN", "10"}, {"REQUEST", "1"}}}},
          {{"2026-01-05",
            {{"deepseek-chat", {{"PROMPT_CACHE_HIT_TOKEN", "100"}, {"PROMPT_CACHE_MISS_TOKEN", "50"},
                                {"RESPONSE_TOKEN", "25"}, {"REQUEST", "2"}}},
             {"deepseek-reasoner", {{"PROMPT_TOKEN", "7"}, {"REQUEST", "1"}}}}}}));
  // The same layout, but with amounts of money. REQUEST must be left out of the sum: deepseek-chat
  // costs 0.10 + 0.40 + 0.50 = 1.0, not 13. With 0.5 for deepseek-reasoner the month comes to 1.5.
  // deepseek-coder has no cost row.
  fake.set_usage_report(
      "cost", FakeDeepseek::usage_report(
                  {{"deepseek-chat", {{"PROMPT_CACHE_HIT_TOKEN", "0.10"}, {"PROMPT_CACHE_MISS_TOKEN", "0.40"},
                                      {"RESPONSE_TOKEN", "0.50"}, {"REQUEST", "12"}}},
                   {"deepseek-reasoner", {{"PROMPT_TOKEN", "0.25"}, {"RESPONSE_TOKEN", "0.25"}}}},
                  {{"2026-01-05", {{"deepseek-chat", {{"PROMPT_CACHE_MISS_TOKEN", "0.75"}, {"REQUEST", "2"}}}}}}));

  auto snap = fetch(platform_station(), fake.endpoints(), kClock);
  ASSERT_TRUE(snap) << snap.error();

  BalanceSnapshot expected;
  expected.stationId = "st-1";
  expected.stationName = "我的 DeepSeek";
  expected.username = "Ann";
  expected.currentBalance = 98.5;  // 88.50 + 10.00
  expected.historicalConsumption = 1.5;
  expected.requestCount = 16;
  expected.statsCount = 3;
  expected.totalQuota = 1.5;
  expected.totalTokens = 13510;
  // Today's row gives 2 + 1 requests. Input is 100 + 50 + 7 = 157 tokens, since cache hits, cache
  // misses and plain prompt tokens all count as input, and 25 output tokens bring the total to
  // 182.
  expected.todayRequestCount = 3;
  expected.todayTokens = 182;
  expected.todayInputTokens = 157;
  expected.todayOutputTokens = 25;
  expected.todayActualCost = 0.75;
  expected.todayCost = 0.75;
  expected.quotaPerUnit = 1;
  expected.currency = "CNY";
  // After tokens and requests comes the cost, then the cost again and the cost per token. A model
  // without a cost row, such as deepseek-coder, shows its token count 10 in the first cost place
  // and zeros after it. The rows are not sorted by tokens, as 3500 stands before 10000.
  expected.models = {
      {"deepseek-chat", 3500, 12, 1.0, 1.0, 1.0 / 3500, 0},
      {"deepseek-reasoner", 10000, 3, 0.5, 0.5, 0.5 / 10000, 0},
      {"deepseek-coder", 10, 1, 10, 0, 0, 0},
  };
  expected.fetchedAt = kNow;
  expected.status = "success";
  EXPECT_EQ(*snap, expected);

  // Three requests, in order, each with the platform's browser headers and the cleaned token.
  const auto requests = fake.platform.requests();
  // The size has to be asserted before indexing, as a shorter list would be read past its end.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, kSummaryPath);
  EXPECT_EQ(requests[1].path, kAmountPath);
  EXPECT_EQ(requests[1].query, "month=1&year=2026");
  EXPECT_EQ(requests[2].path, kCostPath);
  EXPECT_EQ(requests[2].query, "month=1&year=2026");
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("accept"), "application/json");
    EXPECT_EQ(r.header("origin"), fake.platform.origin());
    EXPECT_EQ(r.header("referer"), fake.platform.origin() + "/usage");
    EXPECT_EQ(r.header("x-app-version"), "1.0.0");
    EXPECT_EQ(r.header("user-agent"),
              "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/148.0.0.0 Safari/537.36");
    EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kPlatformToken);
  }
  EXPECT_EQ(fake.api.requests().size(), 0u);
}

// Both queries must take month and year from the shifted date: 16:00 UTC plus eight hours is
// midnight on 1 January. The month is sent without a leading zero.
TEST_F(DeepseekFetch, ReportsAskForTheMonthAtUtcPlusEight) {
  // 2025-12-31 16:00 UTC is January 2026 in Beijing; one second earlier is still December 2025.
  ASSERT_TRUE(fetch(platform_station(), fake.endpoints(), [] { return std::int64_t{1767196800}; }));
  ASSERT_TRUE(fetch(platform_station(), fake.endpoints(), [] { return std::int64_t{1767196799}; }));
  // The log also holds the summary and cost requests of both fetches, so it is filtered by path;
  // what remains is in the order of the fetches.
  const auto amount = fake.platform.requests_to(kAmountPath);
  ASSERT_EQ(amount.size(), 2u);
  EXPECT_EQ(amount[0].param("month"), "1");
  EXPECT_EQ(amount[0].param("year"), "2026");
  EXPECT_EQ(amount[1].query, "month=12&year=2025");
}

// The usage reports are optional: when both fail the snapshot is still a success and keeps what
// the summary alone can give. Summary failures, by contrast, end the fetch, as
// SummaryFailuresStopTheFetch shows.
TEST_F(DeepseekFetch, FailedReportsLeaveTheSummaryFigures) {
  struct Case {
    const char* name;
    Reply amount;
    Reply cost;
  };
  // The pairs cover an HTTP error, an unreadable body, an error inside the envelope, and valid
  // JSON of the wrong shape. The last kind matters because it passes the parser and must be caught
  // when the rows are read.
  const std::vector<Case> cases = {
      {"server errors", Reply::text("", 500), Reply::text("", 502)},
      {"not JSON", Reply::text("<html></html>"), Reply::text("oops")},
      {"envelope errors", Reply::json(R"({"code":40003,"msg":"Authorization Failed","data":null})"),
       Reply::json(R"({"code":0,"data":{"biz_code":1,"biz_msg":"x","biz_data":null}})")},
      {"total not a list", Reply::json(R"({"data":{"biz_data":{"total":{}}}})"),
       Reply::json(R"({"data":{"biz_data":[]}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both reports need a reply, because a failed amount report does not stop the cost report from
    // being asked for.
    fake.platform.queue("GET", kAmountPath, c.amount);
    fake.platform.queue("GET", kCostPath, c.cost);
    auto snap = fetch(platform_station(), fake.endpoints(), kClock);
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->status, "success");
    EXPECT_DOUBLE_EQ(snap->currentBalance, 98.5);
    EXPECT_DOUBLE_EQ(snap->historicalConsumption, 12.34);
    EXPECT_DOUBLE_EQ(snap->totalQuota, 12.34);
    EXPECT_DOUBLE_EQ(snap->totalTokens, 2345678);  // monthly_token_usage
    // Requests, today's figures and the model rows come from the reports and have no substitute in
    // the summary, so they stay at zero or empty.
    EXPECT_DOUBLE_EQ(snap->requestCount, 0);
    EXPECT_DOUBLE_EQ(snap->todayTokens, 0);
    EXPECT_DOUBLE_EQ(snap->todayCost, 0);
    EXPECT_TRUE(snap->models.empty());
    EXPECT_EQ(snap->statsCount, 0u);
  }
}

// A monthly_token_usage of "0" counts as absent, so " 777 " from monthly_usage is trimmed and
// used. The balance and currency come from the bonus wallet because the normal list is empty.
TEST_F(DeepseekFetch, MonthTokensFallBackToMonthlyUsage) {
  Json summary = Json::parse(R"({"monthly_usage":" 777 ","monthly_token_usage":"0",
      "normal_wallets":[],"bonus_wallets":[{"currency":"CNY","balance":"5"}],"monthly_costs":[]})");
  fake.set_summary(summary);
  auto snap = fetch(platform_station(), fake.endpoints(), kClock);
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_DOUBLE_EQ(snap->totalTokens, 777);
  EXPECT_EQ(snap->currency, "CNY");
  EXPECT_DOUBLE_EQ(snap->currentBalance, 5);
  EXPECT_DOUBLE_EQ(snap->historicalConsumption, 0);

  // Neither value is usable now: "-5" is not positive and "junk" is not a number. The result is 0,
  // neither a negative count nor an error.
  summary["monthly_token_usage"] = "-5";
  summary["monthly_usage"] = "junk";
  fake.set_summary(summary);
  snap = fetch(platform_station(), fake.endpoints(), kClock);
  ASSERT_TRUE(snap);
  EXPECT_DOUBLE_EQ(snap->totalTokens, 0);
}

TEST_F(DeepseekFetch, CostReportOnlyReplacesPositiveCosts) {
  // Amount fails; the cost report alone still gives the month's and today's cost.
  fake.platform.queue("GET", kAmountPath, Reply::text("", 500));
  // 3.5 replaces the summary's 12.34 as the month's cost. The day row carries the UTC+8 date of
  // kClock, otherwise today's cost would be 0.
  fake.set_usage_report("cost", FakeDeepseek::usage_report({{"m", {{"PROMPT_TOKEN", "3.5"}}}},
                                                           {{"2026-01-05", {{"m", {{"PROMPT_TOKEN", "0.5"}}}}}}));
  auto snap = fetch(platform_station(), fake.endpoints(), kClock);
  ASSERT_TRUE(snap);
  EXPECT_DOUBLE_EQ(snap->historicalConsumption, 3.5);
  EXPECT_DOUBLE_EQ(snap->todayActualCost, 0.5);
  EXPECT_TRUE(snap->models.empty());  // no rows to put costs into

  // A zero cost month keeps the summary's first monthly cost.
  fake.set_usage_report("cost", FakeDeepseek::usage_report({{"m", {{"PROMPT_TOKEN", "0"}}}}, {}));
  // The queued 500 was spent by the first fetch, so here the amount report is answered by the fake
  // as usual.
  snap = fetch(platform_station(), fake.endpoints(), kClock);
  ASSERT_TRUE(snap);
  EXPECT_DOUBLE_EQ(snap->historicalConsumption, 12.34);
  // The second report has no day rows, so nothing of the 0.5 from the earlier fetch may remain.
  EXPECT_DOUBLE_EQ(snap->todayCost, 0);
}

// Balances of both lists are added together whatever their currency, and the currency is that of
// the first wallet, normal ones before bonus ones.
TEST_F(DeepseekFetch, WalletsGiveBalanceAndCurrency) {
  struct Case {
    const char* summary;
    double balance;
    const char* currency;
  };
  // In the second case 10 + 2.5 = 12.5 is reported as USD, and the unreadable "x" adds nothing.
  // Without wallets the currency defaults to CNY, but a first wallet that has none leaves it
  // empty, even if a later one says USD. Values that are not finite, "1e999" and "inf", add 0.
  const Case cases[] = {
      {R"({"bonus_wallets":[{"currency":"CNY","balance":"5"}]})", 5, "CNY"},
      {R"({"normal_wallets":[{"currency":"USD","balance":"10"},{"currency":"CNY","balance":"x"}],
           "bonus_wallets":[{"currency":"CNY","balance":"2.5"}]})", 12.5, "USD"},
      {R"({})", 0, "CNY"},
      {R"({"normal_wallets":[{"balance":"1"}],"bonus_wallets":[{"currency":"USD","balance":"1"}]})", 2, ""},
      {R"({"normal_wallets":[{"currency":"CNY","balance":"1e999"},{"currency":"CNY","balance":"inf"}]})", 0, "CNY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    fake.set_summary(Json::parse(c.summary));
    auto snap = fetch(platform_station(), fake.endpoints(), kClock);
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_DOUBLE_EQ(snap->currentBalance, c.balance);
    EXPECT_EQ(snap->currency, c.currency);
  }
}

// Each input here fits a double, whose limit is about 1.8e308, but sums such as 1e308 + 1e308 do
// not and would become infinite. REQUEST appears twice for model m so that the request count runs
// over as well.
TEST_F(DeepseekFetch, EveryFigureIsFiniteEvenWhenSumsRunOver) {
  fake.set_summary(Json::parse(R"({"normal_wallets":[{"currency":"CNY","balance":"1e308"},{"currency":"CNY","balance":"1e308"}],
      "monthly_costs":[{"currency":"CNY","amount":"1.7e308"}]})"));
  fake.set_usage_report("amount", FakeDeepseek::usage_report(
      {{"m", {{"PROMPT_TOKEN", "1e308"}, {"RESPONSE_TOKEN", "1e308"}, {"REQUEST", "1e308"}, {"REQUEST", "1e308"}}},
       {"n", {{"PROMPT_TOKEN", "-1e308"}, {"PROMPT_CACHE_HIT_TOKEN", "-1e308"}}}},
      {{"2026-01-05", {{"m", {{"RESPONSE_TOKEN", "1e308"}, {"PROMPT_TOKEN", "1e308"}}}}}}));
  // The tiny cost 1e-320 exercises the other end of the range, next to a token total of huge
  // negative size in the same model row.
  fake.set_usage_report("cost", FakeDeepseek::usage_report(
      {{"m", {{"PROMPT_TOKEN", "1e308"}, {"RESPONSE_TOKEN", "1e308"}}}, {"n", {{"PROMPT_TOKEN", "1e-320"}}}},
      {{"2026-01-05", {{"m", {{"RESPONSE_TOKEN", "1e308"}, {"PROMPT_TOKEN", "1e308"}}}}}}));
  auto snap = fetch(platform_station(), fake.endpoints(), kClock);
  ASSERT_TRUE(snap) << snap.error();
  for (double v : {snap->currentBalance, snap->historicalConsumption, snap->requestCount, snap->totalQuota,
                   snap->totalTokens, snap->todayRequestCount, snap->todayTokens, snap->todayInputTokens,
                   snap->todayOutputTokens, snap->todayActualCost, snap->todayCost}) {
    EXPECT_TRUE(std::isfinite(v)) << v;
  }
  // Asserted before models[1] is read below.
  ASSERT_EQ(snap->models.size(), 2u);
  for (const auto& m : snap->models) {
    for (double v : {m.tokenUsed, m.count, m.quota, m.quotaUsd, m.ratio}) EXPECT_TRUE(std::isfinite(v)) << m.modelName;
  }
  // Being finite is not enough: resetting to 0 would pass the loops above. The balance must stay
  // above 1e308, and the token total of model n, -1e308 twice, must stay below -1e308.
  EXPECT_GT(snap->currentBalance, 1e308);
  EXPECT_LT(snap->models[1].tokenUsed, -1e308);
}

// The summary is the one platform request that the snapshot cannot do without, so any failure in
// it must come back as the fetch's error.
TEST_F(DeepseekFetch, SummaryFailuresStopTheFetch) {
  struct Case {
    const char* name;
    Reply reply;
    std::string expected;
    bool prefix;
  };
  const std::string url = fake.platform.origin() + kSummaryPath;
  // Added when biz_msg contains "authorization failed" or "invalid token", in any mix of upper and
  // lower case. The HTTP 401 case holds both phrases in its body and still gets no hint, because
  // the status is reported before the envelope is looked at.
  const std::string relogin = "\n请在站点里重新登录（平台登录），或切换为 API Key 模式。";
  // A message is passed on with its outer spaces, but one made of spaces alone is replaced by the
  // default text. The 100000 nested brackets must end as a read error and not exhaust the stack.
  const std::vector<Case> cases = {
      {"code with message", Reply::json(R"({"code":40002,"msg":" 登录已过期 ","data":null})"), " 登录已过期 ", false},
      {"code with blank message", Reply::json(R"({"code":1,"msg":"   "})"), "DeepSeek 平台请求失败", false},
      {"no data", Reply::json(R"({"code":0,"msg":""})"), "DeepSeek 平台响应缺少 data", false},
      {"biz_code with authorization failed",
       Reply::json(R"({"code":0,"data":{"biz_code":40003,"biz_msg":"AuThOrIzAtIoN FaIlEd","biz_data":null}})"),
       "AuThOrIzAtIoN FaIlEd" + relogin, false},
      {"biz_code with invalid token",
       Reply::json(R"({"code":0,"data":{"biz_code":40003,"biz_msg":"Invalid Token!","biz_data":null}})"),
       "Invalid Token!" + relogin, false},
      {"biz_code with other message", Reply::json(R"({"code":0,"data":{"biz_code":5,"biz_msg":"busy"}})"), "busy",
       false},
      {"biz_code with blank message", Reply::json(R"({"code":0,"data":{"biz_code":5,"biz_msg":"  "}})"),
       "DeepSeek 平台请求失败", false},
      {"null biz_data", Reply::json(R"({"code":0,"msg":"","data":{"biz_code":0,"biz_msg":"","biz_data":null}})"),
       "DeepSeek 平台响应缺少 biz_data", false},
      {"not JSON", Reply::text("<html>502</html>"), "解析 DeepSeek 平台用户汇总失败: ", true},
      {"bare string", Reply::json(R"("x")"), "解析 DeepSeek 平台用户汇总失败: invalid type: string, expected struct DeepSeekPlatformEnvelope\n响应前200字符: \"x\"", false},
      {"wrong member kind", Reply::json(R"({"code":0,"data":{"biz_data":{"monthly_usage":5}}})"),
       "解析 DeepSeek 平台用户汇总失败: invalid type: integer `5`, expected a string\n", true},
      {"deep nesting", Reply::json(std::string(100000, '[') + std::string(100000, ']')),
       "解析 DeepSeek 平台用户汇总失败: ", true},
      {"HTTP 401", Reply::json(R"j({"code":40003,"msg":"Authorization Failed (invalid token)","data":null})j", 401),
       "HTTP 401 Unauthorized " + url + "\n" + R"j({"code":40003,"msg":"Authorization Failed (invalid token)","data":null})j",
       false},
      {"HTTP 500", Reply::text("", 500), "HTTP 500 Internal Server Error " + url + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case so that the count of one at the end of the loop belongs to this fetch.
    fake.platform.clear_requests();
    fake.platform.queue("GET", kSummaryPath, c.reply);
    auto r = fetch(platform_station(), fake.endpoints(), kClock);
    ASSERT_FALSE(r);
    if (c.prefix) {
      EXPECT_THAT(r.error(), StartsWith(c.expected));
    } else {
      EXPECT_EQ(r.error(), c.expected);
    }
    // Nothing after the summary is asked for.
    EXPECT_EQ(platform_requests(), 1u);
  }
}

// Called directly, a report returns the failures that the full fetch would drop. The first
// argument chooses the path and is also named in the message.
TEST_F(DeepseekFetch, UsageFetchMessages) {
  const auto e = fake.endpoints();
  fake.platform.queue("GET", kAmountPath, Reply::text("not json"));
  auto amount = fetch_platform_usage_cost("amount", kPlatformToken, 3, 2026, e);
  ASSERT_FALSE(amount);
  EXPECT_THAT(amount.error(), StartsWith("解析 DeepSeek 用量 amount 失败: "));
  EXPECT_THAT(amount.error(), HasSubstr("\n响应前200字符: not json"));
  fake.platform.queue("GET", kCostPath, Reply::text("", 404));
  auto cost = fetch_platform_usage_cost("cost", kPlatformToken, 3, 2026, e);
  ASSERT_FALSE(cost);
  // Month and year are part of the URL in the message, and the line break stays even though the
  // body is empty.
  EXPECT_EQ(cost.error(), "HTTP 404 Not Found " + fake.platform.origin() + "/api/v0/usage/cost?month=3&year=2026\n");
  // The queued 404 was used up by the call before, so this one succeeds. The result still has the
  // outer "data" member, so the reply's envelope is not unwrapped here.
  auto ok = fetch_platform_usage_cost("cost", kPlatformToken, 3, 2026, e);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->contains("data"));
}

// ---- Hostile replies and broken connections ----

TEST_F(DeepseekFetch, HostileRepliesEndWithAMessage) {
  // A body over the cap.
  Reply huge;
  huge.stream_bytes = 9 * 1024 * 1024;
  fake.api.queue("GET", "/user/balance", huge);
  auto big = fetch(api_station(), fake.endpoints(), kClock);
  ASSERT_FALSE(big);
  EXPECT_FALSE(big.error().empty());

  // Invalid UTF-8 inside a string is replaced, so the figure still reads.
  fake.api.queue("GET", "/user/balance", Reply::json("{\"balance_infos\":[{\"currency\":\"C\xFFY\",\"total_balance\":\"1\"}]}"));
  auto replaced = fetch(api_station(), fake.endpoints(), kClock);
  ASSERT_TRUE(replaced) << replaced.error();
  // The single byte FF becomes the three bytes EF BF BD, the UTF-8 form of U+FFFD. The currency no
  // longer equals CNY, yet the entry is used because the list holds no CNY entry.
  EXPECT_EQ(replaced->currency, "C\xEF\xBF\xBDY");

  // A stalled reply ends at the time-out.
  Reply stall;
  stall.stall = true;
  fake.platform.queue("GET", kSummaryPath, stall);
  // The short time-out keeps the test quick, as the stalled reply would otherwise hold the fetch
  // for the fake's usual limit.
  auto stalled = fetch(platform_station(), fake.endpoints(std::chrono::milliseconds(300)), kClock);
  ASSERT_FALSE(stalled);
  EXPECT_FALSE(stalled.error().empty());
  EXPECT_EQ(fake.platform.count(kAmountPath), 0u);
}

// Written without the fixture because no fake server is needed.
TEST(DeepseekFetchOffline, UnreachableEndpointGivesTheClientText) {
  // Nothing listens on port 1 of the loopback address: every connection is refused at once.
  DeepseekEndpoints e;
  e.api_origin = e.platform_origin = e.chat_origin = "http://127.0.0.1:1";
  e.timeout = std::chrono::milliseconds(2000);
  Station s = api_station();
  auto r = fetch(s, e);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // The station still carries its API key, which is not blank, so login mode also gets past the
  // token check and fails at the connection.
  s.authMode = "login";
  EXPECT_FALSE(fetch(s, e));
}

// The override is shared by the whole process and is what a fetch called without endpoints picks
// up.
TEST_F(DeepseekFetch, EndpointsOverrideReachesDefaultCallers) {
  set_endpoints_for_testing(fake.endpoints());
  auto snap = fetch(api_station());
  // Removed before the first ASSERT: a failed one returns from the test at once and would leave
  // later tests pointing at a server that is gone.
  set_endpoints_for_testing(std::nullopt);
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_DOUBLE_EQ(snap->currentBalance, 110);
  // Confirms that the removal took effect, since the defaults must not lead to the fake.
  EXPECT_NE(current_endpoints().api_origin, fake.api.origin());
}

}  // namespace
}  // namespace quibrelle::providers::deepseek
