// Sub2API sites: login and token expiry, the bearer-signed envelope, and the snapshot.
#include "core/providers/sub2api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/providers/mod.hpp"
#include "fakes/fake_sub2api.hpp"
#include "raw_server.hpp"

namespace quibrelle::providers::sub2api {
namespace {

using fakes::base64url;
using fakes::FakeSub2Api;
using fakes::Reply;
using fakes::Sub2ApiAccount;
using fakes::Sub2ApiModelRow;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// 2025-01-01 16:30:00.750 UTC, which is 2025-01-02 00:30 in UTC+8.
constexpr std::int64_t kNowMs = 1'735'749'000'750;

// Every request a fake answers may take as long as a busy machine needs (the tests that time out a
// request on purpose give their own limit).
StationRequestOptions patient() {
  StationRequestOptions options;
  options.timeout = fakes::kPatientTimeout;
  return options;
}

// Builds on patient(), so the clock is pinned while the long timeout stays. Expected dates,
// fetchedAt and token expiry can then be written as exact values derived from kNowMs.
StationRequestOptions fixed_clock() {
  StationRequestOptions options = patient();
  options.clock_ms = [] { return kNowMs; };
  return options;
}

// The payload is the one part that varies. The header and "sig" are fixed text, which is enough
// because the expiry tests look at the middle segment alone.
std::string jwt(std::string_view payload) { return "eyJhbGciOiJIUzI1NiJ9." + base64url(payload) + ".sig"; }

// Each test gets its own site with one account, bob, and a token for him, so changes to the site
// or to `settings` do not reach the next test. Within one test those changes last until they are
// undone.
class Sub2Api : public ::testing::Test {
 protected:
  Sub2Api() {
    Sub2ApiAccount bob;
    bob.email = "bob@example.com";
    // The surrounding spaces are deliberate: LoginSendsTheCredentialsAndReturnsEverything checks
    // that a password goes out untrimmed, unlike the e-mail address.
    bob.password = " pw ";
    bob.username = "bob";
    bob.balance = 12.5;
    // Filled by position, and no two numbers are equal, so a swapped field shows up in
    // SnapshotMapsEveryField. In order: total requests, tokens, cost and actual cost; today's
    // requests, tokens, input, output, cost and actual cost; then response time, requests per
    // minute and tokens per minute.
    bob.stats = {1000, 20000, 3.5, 3.25, 10, 200, 150, 50, 0.5, 0.25, 812.5, 1.5, 300};
    // Per model: name, requests, tokens, cost, actual cost. A and C have equal actual cost to
    // exercise the tie in the sort, and C has zero tokens to exercise the price division.
    bob.models = {{"A", 1, 1000, 2, 1}, {"B", 2, 3000, 4, 3}, {"C", 3, 0, 1, 1}};
    site.add_account(bob);
    token = site.token_for("bob@example.com");
  }

  Station station() {
    Station s;
    s.id = "s2";
    s.name = "Relay";
    // The extra path must be dropped: the requests are expected at /api/v1/..., without /x in
    // front.
    s.baseUrl = site.origin() + "/x/";
    // Stored with its prefix, while the header is expected to carry "Bearer " once.
    // LoginSendsTheCredentialsAndReturnsEverything covers the bare token.
    s.cookie = "Bearer " + token;
    s.stationType = "sub2api";
    return s;
  }

  FakeSub2Api site;
  std::string token;
  AppSettings settings;
};

// Compares the whole snapshot at once, so a field left out of `expected` must still hold its
// default value.
TEST_F(Sub2Api, SnapshotMapsEveryField) {
  auto snapshot = fetch(station(), settings, fixed_clock());
  ASSERT_TRUE(snapshot) << snapshot.error();
  BalanceSnapshot expected;
  expected.stationId = "s2";
  expected.stationName = "Relay";
  expected.username = "bob";
  expected.currentBalance = 12.5;
  // The actual cost (3.25) counts as consumption, while the plain cost (3.5) ends up in totalQuota
  // below.
  expected.historicalConsumption = 3.25;
  expected.requestCount = 1000;
  // The number of models, not of requests; it drops to 0 when the model list is empty.
  expected.statsCount = 3;
  expected.totalQuota = 3.5;
  expected.totalTokens = 20000;
  expected.averageRpm = 1.5;
  expected.averageTpm = 300;
  expected.todayRequestCount = 10;
  expected.todayTokens = 200;
  expected.todayInputTokens = 150;
  expected.todayOutputTokens = 50;
  expected.todayActualCost = 0.25;
  expected.todayCost = 0.5;
  expected.averageResponseMs = 812.5;
  // A unit of 1 means the site's amounts are already in dollars: the balance of 12.5 comes through
  // undivided.
  expected.quotaPerUnit = 1.0;
  expected.currency = "USD";
  // By actual cost, largest first; A and C tie and keep their order.
  expected.models = {{"B", 3000, 2, 4, 3, 0.001, 0}, {"A", 1000, 1, 2, 1, 0.001, 0}, {"C", 0, 3, 1, 1, 0, 0}};
  // Whole seconds, with the 750 ms cut off: 1735749000750 becomes 1735749000. The odd milliseconds
  // in kNowMs would expose rounding up or a missing division.
  expected.fetchedAt = kNowMs / 1000;
  expected.status = "success";
  // This is the name the site itself reports, not a fallback: UserNameAndSiteNameRules expects no
  // value when the site has none.
  expected.apiStationName = "Sub2API";
  EXPECT_EQ(*snapshot, expected);
}

// The fake records requests as they arrive, so comparing by index fixes the order as well as the
// content. EachFailedRequestEndsTheFetch relies on the same order for its counts.
TEST_F(Sub2Api, SignsFourRequestsInOrder) {
  ASSERT_TRUE(fetch(station(), settings, fixed_clock()));
  auto seen = site.server().requests();
  // Must stop the test on a mismatch, since the loop below indexes four entries.
  ASSERT_EQ(seen.size(), 4u);
  const std::pair<const char*, const char*> expected[] = {
      {"/api/v1/auth/me", "timezone=Asia%2FShanghai"},
      {"/api/v1/usage/dashboard/stats", "timezone=Asia%2FShanghai"},
      {"/api/v1/settings/public", "timezone=Asia%2FShanghai"},
      // 00:30 in UTC+8 minus 25 hours is the day before yesterday.
      {"/api/v1/usage/dashboard/models", "start_date=2024-12-31&end_date=2025-01-02&timezone=Asia%2FShanghai"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[i].path, expected[i].first);
    EXPECT_EQ(seen[i].query, expected[i].second);
    EXPECT_EQ(seen[i].header("authorization"), "Bearer " + token);
    EXPECT_EQ(seen[i].header("accept"), "application/json, text/plain, */*");
    EXPECT_EQ(seen[i].header("accept-language"), "zh");
  }
}

// Each of these cookies is empty once blanks, quotes and backslashes are stripped; the last one is
// two backslashes between spaces. They must fail just like an absent token.
TEST_F(Sub2Api, MissingTokenAsksNothing) {
  for (const char* cookie : {"", "   ", "''", "\"\"", " \\\\ "}) {
    Station s = station();
    s.cookie = cookie;
    EXPECT_EQ(fetch(s, settings).error(), "缺少 Sub2API Bearer Token，请重新登录或手动填写") << cookie;
  }
  // The check has to come before the first request, so not even the profile call may reach the
  // site.
  EXPECT_TRUE(site.server().requests().empty());
}

// Breaks one of the four calls at a time and checks both the message and that no later call is
// made.
TEST_F(Sub2Api, EachFailedRequestEndsTheFetch) {
  const std::string o = site.origin();
  struct Case {
    std::string path;
    Reply reply;
    // Only the start is compared, because some messages go on with the date range or with parser
    // details.
    std::string message_start;
    // Requests seen, counting the failing one: 2 when the second call, the stats, goes wrong.
    std::size_t made;
  };
  // A non-zero code wins over whatever `data` holds, even a usable balance or nothing at all. Its
  // message is shown trimmed, and a blank one is replaced by a text with the URL. A code that is
  // not an integer is a parse error instead, so its message is not shown as the site's words.
  const Case cases[] = {
      {"/api/v1/auth/me", Reply::json(R"({"code":0,"message":"ok","data":{"username":"x"}})"),
       "解析 " + o + "/api/v1/auth/me?timezone=Asia%2FShanghai 失败: missing field `balance`", 1},
      {"/api/v1/usage/dashboard/stats", Reply::json(R"({"code":0,"message":"","data":{"total_requests":1}})"),
       "解析 " + o + "/api/v1/usage/dashboard/stats?timezone=Asia%2FShanghai 失败: missing field `total_tokens`", 2},
      {"/api/v1/settings/public", Reply::text("gone", 404),
       "HTTP 404 Not Found " + o + "/api/v1/settings/public?timezone=Asia%2FShanghai\ngone", 3},
      {"/api/v1/usage/dashboard/models", Reply::json(R"({"code":0,"message":"","data":{"models":{}}})"),
       "解析 " + o + "/api/v1/usage/dashboard/models?start_date=", 4},
      // A failure needs no data: the site's words say what went wrong.
      {"/api/v1/auth/me", Reply::json(R"({"code":401,"message":"","data":{}})"),
       "请求失败: " + o + "/api/v1/auth/me?timezone=Asia%2FShanghai", 1},
      {"/api/v1/auth/me", Reply::json(R"({"code":500,"message":" 服务繁忙 "})"), "服务繁忙", 1},
      {"/api/v1/auth/me", Reply::json(R"({"code":401,"message":" ","data":{"balance":1}})"),
       "请求失败: " + o + "/api/v1/auth/me?timezone=Asia%2FShanghai", 1},
      {"/api/v1/auth/me", Reply::json(R"({"code":403,"message":"账号已禁用","data":{"balance":1}})"), "账号已禁用", 1},
      {"/api/v1/auth/me", Reply::json(R"({"code":"TOKEN_EXPIRED","message":"Token has expired"})"),
       "解析 " + o + "/api/v1/auth/me?timezone=Asia%2FShanghai 失败: invalid type: string, expected i32", 1},
  };
  for (const auto& c : cases) {
    // The site lives through the whole table, so the count must start again from zero for each
    // case.
    site.server().clear_requests();
    // Replaces the answer for this path alone; the calls before it get the fake's normal replies.
    // Since the fetch ends at this path, the queued reply is used up before the next case.
    site.server().queue("GET", c.path, c.reply);
    auto result = fetch(station(), settings, fixed_clock());
    ASSERT_FALSE(result) << c.path;
    EXPECT_THAT(result.error(), StartsWith(c.message_start)) << c.path;
    EXPECT_EQ(site.server().requests().size(), c.made) << c.path;
  }
}

// The HTTP status is judged before the envelope. The body has a text code, which would otherwise
// give the "invalid type" parse error seen in the table above; here the status line and the raw
// body are reported.
TEST_F(Sub2Api, ExpiredTokenGetsTheSitesStatusMessage) {
  site.expire_tokens();
  auto result = fetch(station(), settings, fixed_clock());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "HTTP 401 Unauthorized " + site.origin() + "/api/v1/auth/me?timezone=Asia%2FShanghai\n" +
                                R"({"code":"TOKEN_EXPIRED","message":"Token has expired"})");
}

TEST_F(Sub2Api, UserNameAndSiteNameRules) {
  struct Case {
    Json user;
    std::string expected;
  };
  // A blank user name gives way to the e-mail address, which is taken as it is, even when empty.
  // The default name appears only if the address is null or absent. Chosen values keep their
  // spaces, unlike the name returned by login, which is trimmed.
  const Case cases[] = {
      {Json::parse(R"({"username":"  ","email":"","balance":1})"), ""},
      {Json::parse(R"({"username":null,"email":null,"balance":1})"), "Sub2API 用户"},
      {Json::parse(R"({"balance":1})"), "Sub2API 用户"},
      {Json::parse(R"({"username":" bo ","email":"e","balance":1})"), " bo "},
      {Json::parse(R"({"username":"","email":" e@x ","balance":1})"), " e@x "},
  };
  for (const auto& c : cases) {
    Json body = {{"code", 0}, {"message", "ok"}, {"data", c.user}};
    site.server().queue("GET", "/api/v1/auth/me", Reply::json(body.dump()));
    auto snapshot = fetch(station(), settings, fixed_clock());
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->username, c.expected);
  }
  // A blank site name counts as none, but a name with text in it keeps its outer spaces.
  const std::pair<std::optional<std::string>, std::optional<std::string>> names[] = {
      {std::nullopt, std::nullopt}, {"  ", std::nullopt}, {" Hub ", " Hub "}};
  for (const auto& [name, expected] : names) {
    site.set_site_name(name);
    auto snapshot = fetch(station(), settings, fixed_clock());
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->apiStationName, expected);
  }
}

TEST_F(Sub2Api, EmptyModelListAndZeroHourRange) {
  site.update_account("bob@example.com", [](Sub2ApiAccount& a) { a.models.clear(); });
  // Zero hours back from 00:30 is the same moment, so the range starts on the current day,
  // 2025-01-02, and not on an earlier one.
  settings.statsRangeHours = 0;
  auto snapshot = fetch(station(), settings, fixed_clock());
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_TRUE(snapshot->models.empty());
  EXPECT_EQ(snapshot->statsCount, 0u);
  EXPECT_EQ(site.server().requests_to("/api/v1/usage/dashboard/models")[0].param("start_date"), "2025-01-02");
}

// The clock here is in seconds, unlike kNowMs, and both dates are calendar days in UTC+8.
TEST(Sub2ApiDates, ShanghaiDateRange) {
  struct Case {
    std::int64_t now;
    std::uint64_t hours;
    const char* start;
    const char* end;
  };
  // The first two rows sit on either side of midnight: 25 hours before 00:30 is 23:30 two dates
  // back, while 25 hours before 01:00 is exactly 00:00 on January 1. The largest hour count would
  // overflow if turned into seconds, so the start is held at year 1.
  const Case cases[] = {
      {1'735'749'000, 25, "2024-12-31", "2025-01-02"},  // 00:30 in UTC+8
      {1'735'750'800, 25, "2025-01-01", "2025-01-02"},  // 01:00 in UTC+8
      {1'735'749'000, 0, "2025-01-02", "2025-01-02"},
      {1'709'136'000, 24, "2024-02-28", "2024-02-29"},  // a leap day
      {0, 1, "1970-01-01", "1970-01-01"},
      {1'735'749'000, std::numeric_limits<std::uint64_t>::max(), "0001-01-01", "2025-01-02"},
  };
  for (const auto& c : cases) {
    auto [start, end] = shanghai_date_range(c.hours, c.now);
    EXPECT_EQ(start, c.start) << c.now << " " << c.hours;
    EXPECT_EQ(end, c.end) << c.now << " " << c.hours;
  }
}

// ---- Login and expiry -------------------------------------------------------------------------

TEST_F(Sub2Api, LoginSendsTheCredentialsAndReturnsEverything) {
  // The lifetime is in seconds and the expiry in milliseconds, so 7200 must add 7,200,000 to the
  // clock.
  site.set_token_lifetime(7200);
  // The page path is cut from the address and the e-mail is trimmed, but the password keeps its
  // spaces, which may be part of it.
  auto result = login(site.origin() + "/login", "  bob@example.com ", " pw ", fixed_clock());
  ASSERT_TRUE(result) << result.error();
  EXPECT_THAT(result->access_token, StartsWith("eyJ"));
  EXPECT_EQ(result->username, "bob");
  EXPECT_THAT(result->refresh_token, StartsWith("rt_"));
  // The user record is kept as compact JSON text with its keys in alphabetical order, including
  // fields that login does not interpret.
  EXPECT_EQ(result->user_json,
            R"({"balance":12.5,"concurrency":5,"email":"bob@example.com","id":7,"role":"user","status":"active","username":"bob"})");
  EXPECT_EQ(result->token_expires_at, kNowMs + 7200 * 1000);

  auto seen = site.server().requests_to("/api/v1/auth/login");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "");
  EXPECT_EQ(seen[0].body, R"({"email":"bob@example.com","password":" pw "})");
  EXPECT_EQ(seen[0].header("accept"), "application/json, text/plain, */*");
  EXPECT_EQ(seen[0].header("accept-language"), "zh");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // Headers added by the HTTP library, such as a user agent, would fail here, and so would an
  // authorization header.
  for (const auto& [name, value] : seen[0].headers) {
    EXPECT_TRUE(name == "Host" || name == "Content-Length" || name == "accept" || name == "accept-language" ||
                name == "content-type")
        << "unexpected header " << name;
  }

  // The token works for the snapshot.
  Station s = station();
  // A bare token, without "Bearer " in front, must work as the station's cookie too.
  s.cookie = result->access_token;
  EXPECT_TRUE(fetch(s, AppSettings{}, fixed_clock()));
}

// Uses RawServer because the check is on the literal bytes, including header order and the
// spelling of names. A change of HTTP library or of the order in which headers are set will show
// up here.
TEST(Sub2ApiLoginBytes, RequestIsExactlyWhatTheSiteExpects) {
  const std::string reply_body = R"({"code":0,"message":"success","data":{"access_token":"tok","user":null}})";
  testsupport::RawServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply_body.size()) +
                                "\r\nConnection: close\r\n\r\n" + reply_body);
  // The slash at the end of the origin must not be doubled in the path, and the quote in the
  // password must be escaped in the JSON body.
  auto out = login_sub2api(server.origin() + "/", " a@b.c ", " p\"w ", patient());
  ASSERT_TRUE(out) << out.error();
  const std::string body = R"({"email":"a@b.c","password":" p\"w "})";
  // No waiting is needed: RawServer stores the request before it sends the reply, so it is in the
  // list by the time the login returns.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], "POST /api/v1/auth/login HTTP/1.1\r\n"
                                  "Host: " + server.origin().substr(7) + "\r\n"
                                  "accept: application/json, text/plain, */*\r\n"
                                  "accept-language: zh\r\n"
                                  "content-type: application/json\r\n"
                                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Every answer of the real site that does not sign in is a refusal, told in the site's words.
TEST_F(Sub2Api, LoginRefusals) {
  // `arrange` changes the shared site, and its effect carries over to the following cases, so the
  // order of the table matters.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string password, message;
  };
  // The captcha case runs with the account still disabled by the case before, so it also shows
  // that the captcha demand comes first. Likewise the limiter answers while two-step verification
  // is still switched on.
  const Case cases[] = {
      {"wrong password", [] {}, "nope", "登录失败：invalid email or password"},
      {"disabled account", [this] { site.update_account("bob@example.com", [](Sub2ApiAccount& a) { a.active = false; }); },
       " pw ", "登录失败：user is not active"},
      {"captcha", [this] { site.set_turnstile_required(true); }, " pw ", std::string(kCaptchaRequired)},
      {"two-step verification",
       [this] {
         // Clears what the two cases before left behind; otherwise the captcha would hide the
         // two-step answer.
         site.set_turnstile_required(false);
         site.update_account("bob@example.com", [](Sub2ApiAccount& a) {
           a.active = true;
           a.require_2fa = true;
         });
       },
       " pw ", std::string(kTwoStepRequired)},
      {"login limiter", [this] { site.set_login_rate_limited(true); }, " pw ",
       "登录失败：Too many requests, please try again later"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto out = login(site.origin(), "bob@example.com", c.password, patient());
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error(), c.message) << c.what;
    // `refused` separates a verdict of the site from a failure to get one; the next test covers
    // the other side.
    EXPECT_TRUE(out.error().refused) << c.what;
  }
  // With the last two obstacles removed the same credentials sign in again, so the refusals came
  // from the arranged state and not from the request.
  site.set_login_rate_limited(false);
  site.update_account("bob@example.com", [](Sub2ApiAccount& a) { a.require_2fa = false; });
  EXPECT_TRUE(login_sub2api(site.origin(), "bob@example.com", " pw ", patient()));
}

TEST(Sub2ApiLogin, TransportErrorsAndServerErrorsAreNotRefusals) {
  fakes::FakeServer server;
  server.queue("POST", "/api/v1/auth/login", Reply::text("upstream down", 503));
  auto down = login(server.origin(), "u", "p", patient());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), "登录失败 HTTP 503 Service Unavailable " + server.origin() + "/api/v1/auth/login\nupstream down");
  EXPECT_FALSE(down.error().refused);
  // Copied before the stop, so that the second login aims at an address where the server no longer
  // answers.
  const std::string origin = server.origin();
  server.stop();
  auto gone = login(origin, "u", "p");
  ASSERT_FALSE(gone);
  EXPECT_FALSE(gone.error().refused);
}

// Releases before early 2026: no rpm and tpm, "models": null for a range without usage, and a
// login reply without refresh_token and expires_in.
TEST_F(Sub2Api, OlderReleaseShapes) {
  // Affects both the login reply and the stats, so the whole path from sign-in to snapshot runs on
  // the older shapes.
  site.set_older_release(true);
  auto out = login(site.origin(), "bob@example.com", " pw ", fixed_clock());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->refresh_token, "");
  EXPECT_GT(out->token_expires_at, kNowMs);  // from the token's own "exp"

  Station s = station();
  s.cookie = out->access_token;
  auto snapshot = fetch(s, settings, fixed_clock());
  ASSERT_TRUE(snapshot) << snapshot.error();
  // Missing rates become 0, whereas a missing total_tokens ends the fetch with a parse error.
  EXPECT_EQ(snapshot->averageRpm, 0);
  EXPECT_EQ(snapshot->averageTpm, 0);
  EXPECT_EQ(snapshot->totalTokens, 20000);
  EXPECT_EQ(snapshot->models.size(), 3u);

  site.update_account("bob@example.com", [](Sub2ApiAccount& a) { a.models.clear(); });
  auto client = build_client();
  ASSERT_TRUE(client);
  // Asks the endpoint directly to prove that the fake really sends null here. Without this check
  // the snapshot below could pass on an empty array and the null case would go untested.
  auto raw = fetch_with_bearer(*client, site.origin() + "/api/v1/usage/dashboard/models", out->access_token);
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_TRUE((*raw)["models"].is_null());
  snapshot = fetch(s, settings, fixed_clock());
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_TRUE(snapshot->models.empty());
  EXPECT_EQ(snapshot->statsCount, 0u);
}

TEST(Sub2ApiLogin, ReplyCases) {
  fakes::FakeServer server;
  const std::string url = server.origin() + "/api/v1/auth/login";
  struct Case {
    const char* what;
    std::string body;
    std::string expected;  // error start, or "=" + user name
  };
  // `user` may be null but must be present, while refresh_token may be absent but not null. The
  // code must be written as an integer, so 0.0 is rejected. Names are trimmed here, and a token of
  // nothing but quotes and blanks counts as missing.
  const Case cases[] = {
      {"code 1 and null data", R"({"code":1,"message":"bad","data":null})", "登录失败：bad"},
      {"code 1 blank message", R"({"code":1,"message":" ","data":{"access_token":"t","user":null}})", "登录失败"},
      {"code 1 with message", R"({"code":1,"message":"太频繁","data":{"access_token":"t","user":null}})", "登录失败：太频繁"},
      {"bearer prefix removed", R"({"code":0,"message":"","data":{"access_token":"Bearer abc","user":{"username":" u "}}})", "=u"},
      {"blank token", R"({"code":0,"message":"","data":{"access_token":" '' ","user":null}})", "登录成功但未返回 access token"},
      {"null user", R"({"code":0,"message":"","data":{"access_token":"t","user":null}})", "=Sub2API 用户"},
      {"blank name, e-mail used", R"({"code":0,"message":"","data":{"access_token":"t","user":{"username":"","email":" e "}}})", "=e"},
      {"null refresh token", R"({"code":0,"message":"","data":{"access_token":"t","refresh_token":null,"user":1}})",
       "解析登录响应失败: "},
      {"code with a fraction", R"({"code":0.0,"message":"","data":{"access_token":"t","user":1}})", "解析登录响应失败: "},
      {"no user", R"({"code":0,"message":"","data":{"access_token":"t"}})", "解析登录响应失败: missing field `user`"},
  };
  for (const auto& c : cases) {
    server.queue("POST", "/api/v1/auth/login", Reply::json(c.body));
    auto out = login(server.origin(), "u", "p", fixed_clock());
    // The "=" marks a case that must sign in; the rest of the text is the user name to expect.
    if (c.expected.starts_with("=")) {
      ASSERT_TRUE(out) << c.what << ": " << out.error();
      EXPECT_EQ(out->username, c.expected.substr(1)) << c.what;
    } else {
      ASSERT_FALSE(out) << c.what;
      EXPECT_THAT(out.error().message, StartsWith(c.expected)) << c.what;
      // Even a reply that cannot be parsed counts as refused, because the site did answer; compare
      // the 503 and the stopped server above.
      EXPECT_TRUE(out.error().refused) << c.what;
    }
  }
  // The parse message quotes the reply with its token masked.
  server.queue("POST", "/api/v1/auth/login",
               Reply::json(R"({"code":0,"message":"","data":{"access_token":"eyJsecret","refresh_token":"rt-secret"}})"));
  // The reply has no user, so parsing fails and its text is quoted. Both tokens contain "secret",
  // so finding that word would mean that either of them got through.
  auto masked = login(server.origin(), "u", "p", patient());
  ASSERT_FALSE(masked);
  EXPECT_THAT(masked.error().message, Not(HasSubstr("secret")));
  EXPECT_THAT(masked.error().message, HasSubstr(R"("access_token":"***")"));
}

// The sources are tried in order: a positive expires_in, then the token's exp claim, then the
// current time. A lifetime of 0 or -5 is passed over rather than taken as already expired.
TEST(Sub2ApiLogin, ExpiryFromLifetimeTokenOrNow) {
  fakes::FakeServer server;
  struct Case {
    const char* what;
    std::string expires_in;  // JSON text, or empty for absent
    std::string token;
    std::int64_t expected;
  };
  const std::string with_exp = jwt(R"({"exp":1800000000})");
  const Case cases[] = {
      {"lifetime wins", "7200", with_exp, kNowMs + 7'200'000},
      {"no lifetime: the token's exp", "", with_exp, 1'800'000'000'000},
      {"zero lifetime", "0", with_exp, 1'800'000'000'000},
      {"negative lifetime", "-5", with_exp, 1'800'000'000'000},
      {"no exp anywhere: now", "", "plain-token", kNowMs},
      {"huge lifetime saturates", "9223372036854775807", "t", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    Json data = {{"access_token", c.token}, {"user", nullptr}};
    // An empty text leaves the key out altogether, which is how older releases reply.
    if (!c.expires_in.empty()) data["expires_in"] = Json::parse(c.expires_in);
    Json body = {{"code", 0}, {"message", ""}, {"data", data}};
    server.queue("POST", "/api/v1/auth/login", Reply::json(body.dump()));
    auto out = login(server.origin(), "u", "p", fixed_clock());
    ASSERT_TRUE(out) << c.what << ": " << out.error();
    EXPECT_EQ(out->token_expires_at, c.expected) << c.what;
  }
}

TEST(Sub2ApiToken, ExpiryFromTheJwtPayload) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* what;
    std::string token;
    std::optional<std::int64_t> expected;
  };
  // The claim is in seconds and the result in milliseconds, held at the limits of 64 bits. The
  // payload must be unpadded URL-safe base64. Five characters cannot be whole bytes. Fourteen hold
  // 84 bits, ten bytes and 4 spare bits: a final A leaves those at zero, a final B sets one and is
  // rejected.
  const Case cases[] = {
      {"exp claim", jwt(R"({"sub":"1","exp":1700000000})"), 1'700'000'000'000},
      {"white space around", jwt(" {\"exp\":5} "), 5000},
      {"negative exp", jwt(R"({"exp":-2})"), -2000},
      {"exp beyond the millisecond range saturates", jwt(R"({"exp":9223372036854775807})"), kMax},
      {"very negative exp saturates", jwt(R"({"exp":-9223372036854775808})"), kMin},
      {"exp beyond i64", jwt(R"({"exp":9223372036854775808})"), std::nullopt},
      {"fractional exp", jwt(R"({"exp":1.5})"), std::nullopt},
      {"exponent exp", jwt(R"({"exp":1e3})"), std::nullopt},
      {"text exp", jwt(R"({"exp":"5"})"), std::nullopt},
      {"no exp", jwt(R"({"sub":"x"})"), std::nullopt},
      {"not JSON", jwt("nope"), std::nullopt},
      {"no dot", "abcdef", std::nullopt},
      {"padded payload", "h." + base64url(R"({"exp":5})") + "==.s", std::nullopt},
      {"standard alphabet", "h.+/.s", std::nullopt},
      {"impossible length", "h.abcde.s", std::nullopt},
      {"leftover bits zero", "h.eyJleHAiOjV9IA.s", 5000},
      {"leftover bits set", "h.eyJleHAiOjV9IB.s", std::nullopt},
      {"payload only", "h." + base64url(R"({"exp":7})"), 7000},
  };
  for (const auto& c : cases) EXPECT_EQ(token_expires_at_from_jwt(c.token), c.expected) << c.what;
}

// A negative lifetime is treated as zero, giving the current time, and a huge one stops at the
// largest value instead of wrapping into the past.
TEST(Sub2ApiToken, ExpiryFromNow) {
  const auto options = fixed_clock();
  EXPECT_EQ(token_expires_at_from_now(10, options), kNowMs + 10'000);
  EXPECT_EQ(token_expires_at_from_now(-10, options), kNowMs);
  EXPECT_EQ(token_expires_at_from_now(std::numeric_limits<std::int64_t>::max(), options),
            std::numeric_limits<std::int64_t>::max());
}

// A value that is not text, such as 5, is skipped like a blank one, and a user record that is not
// an object gives the default name.
TEST(Sub2ApiUserName, FromTheUserRecord) {
  EXPECT_EQ(extract_login_username(Json::parse(R"({"username":" a ","email":"e"})")), "a");
  EXPECT_EQ(extract_login_username(Json::parse(R"({"username":"  ","email":" e "})")), "e");
  EXPECT_EQ(extract_login_username(Json::parse(R"({"username":5,"email":null})")), "Sub2API 用户");
  EXPECT_EQ(extract_login_username(Json::parse(R"("bob")")), "Sub2API 用户");
  EXPECT_EQ(extract_login_username(Json()), "Sub2API 用户");
}

// fetch_with_bearer hands back `data` without interpreting it, so null is a valid result here,
// although the snapshot needs a profile with a balance. The token is passed bare and gets its
// prefix on the way out.
TEST(Sub2ApiBearer, AnyDataValueForTheConsole) {
  fakes::FakeServer server;
  server.on("GET", "/api/v1/auth/me", Reply::json(R"({"code":0,"message":"","data":null})"));
  auto client = build_client();
  ASSERT_TRUE(client);
  auto data = fetch_with_bearer(*client, server.origin() + "/api/v1/auth/me", "tok");
  ASSERT_TRUE(data) << data.error();
  EXPECT_TRUE(data->is_null());
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer tok");
}

}  // namespace
}  // namespace quibrelle::providers::sub2api
