// New API sites: the login, the snapshot, and what real deployments answer when things go wrong.
#include "core/providers/newapi.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/providers/mod.hpp"
#include "fakes/fake_newapi.hpp"
#include "raw_server.hpp"

namespace quibrelle::providers::newapi {
namespace {

using fakes::FakeNewApi;
using fakes::NewApiAccount;
using fakes::NewApiSiteStatus;
using fakes::NewApiUsageRow;
using fakes::Reply;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::int64_t kNow = 1'735'700'000;  // whole seconds, the injected clock

StationRequestOptions fixed_clock() {
  StationRequestOptions options;
  options.clock_ms = [] { return kNow * 1000 + 250; };
  return options;
}

class NewApi : public ::testing::Test {
 protected:
  NewApi() {
    NewApiAccount alice;
    alice.username = "alice";
    alice.password = "pa ss";
    alice.id = 42;
    alice.display_name = "Alice";
    alice.quota = 1'000'000;
    alice.used_quota = 250'000;
    alice.request_count = 17;
    alice.usage = {
        {"gpt-4o", 100, 1, 50, kNow - 100},
        {"claude", 10, 1, 400, kNow - 50},
        {"gpt-4o", 300, 2, 150, kNow - 200},
        {"old", 5, 1, 5, kNow - 90'001},  // outside the 25-hour window
    };
    site.add_account(alice);
  }

  Station station() const {
    Station s;
    s.id = "st-1";
    s.name = "My station";
    s.baseUrl = site.origin() + "/some/path/";
    s.cookie = session;
    s.newApiUser = "42";
    s.stationType = "newapi";
    return s;
  }

  FakeNewApi site;
  std::string session = site.session_for("alice");
  AppSettings settings;
};

TEST_F(NewApi, SnapshotMapsEveryField) {
  auto snapshot = fetch(station(), settings, fixed_clock());
  ASSERT_TRUE(snapshot) << snapshot.error();

  BalanceSnapshot expected;
  expected.stationId = "st-1";
  expected.stationName = "My station";
  expected.username = "Alice";
  expected.currentBalance = 2.0;
  expected.historicalConsumption = 0.5;
  expected.requestCount = 17;
  expected.statsCount = 3;
  expected.totalQuota = 600.0 / 500000;
  expected.totalTokens = 410;
  expected.averageRpm = 4.0 / 1500;
  expected.averageTpm = 410.0 / 1500;
  expected.quotaPerUnit = 500000;
  expected.currency = "$";
  expected.models = {
      {"claude", 10, 1, 400, 400.0 / 500000, 40, kNow - 50},
      {"gpt-4o", 400, 3, 200, 200.0 / 500000, 0.5, kNow - 100},
  };
  expected.fetchedAt = kNow;
  expected.status = "success";
  expected.apiStationName = "New API";
  EXPECT_EQ(*snapshot, expected);
}

TEST_F(NewApi, AsksForTheWindowWithTheStationHeadersInThisOrder) {
  settings.defaultTime = "day";
  ASSERT_TRUE(fetch(station(), settings, fixed_clock()));
  auto seen = site.server().requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/api/user/self");
  EXPECT_EQ(seen[1].path, "/api/status");
  EXPECT_EQ(seen[2].path, "/api/data/self");
  EXPECT_EQ(seen[2].query, "start_timestamp=" + std::to_string(kNow - 90'000) + "&end_timestamp=" +
                               std::to_string(kNow) + "&default_time=day");
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("cookie"), session);
    EXPECT_EQ(r.header("new-api-user"), "42");
    EXPECT_EQ(r.header("origin"), site.origin());
    EXPECT_EQ(r.header("referer"), site.origin() + "/console");
    EXPECT_EQ(r.header("sec-fetch-site"), "same-origin");
  }
}

TEST_F(NewApi, DefaultTimeIsEncodedAsAQueryValue) {
  EXPECT_EQ(usage_url("https://s", 1, 2, "hour"), "https://s/api/data/self?start_timestamp=1&end_timestamp=2&default_time=hour");
  EXPECT_EQ(usage_url("https://s", 1, 2, "day&x=1 #"),
            "https://s/api/data/self?start_timestamp=1&end_timestamp=2&default_time=day%26x%3D1%20%23");
  settings.defaultTime = "week&admin=1";
  ASSERT_TRUE(fetch(station(), settings, fixed_clock()));
  auto usage = site.server().requests_to("/api/data/self");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].param("default_time"), "week&admin=1");
  EXPECT_EQ(usage[0].param("admin"), "");
}

TEST_F(NewApi, WindowOfZeroHoursCountsAsOneMinute) {
  settings.statsRangeHours = 0;
  site.update_account("alice", [](NewApiAccount& a) { a.usage = {{"m", 60, 6, 1, kNow}}; });
  auto snapshot = fetch(station(), settings, fixed_clock());
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->averageRpm, 6);
  EXPECT_EQ(snapshot->averageTpm, 60);
  EXPECT_EQ(site.server().requests_to("/api/data/self")[0].param("start_timestamp"), std::to_string(kNow));
  EXPECT_EQ(window_start(kNow, std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::int64_t>::min());
}

TEST_F(NewApi, EmptyUsageStillSucceeds) {
  site.update_account("alice", [](NewApiAccount& a) { a.usage.clear(); });
  auto snapshot = fetch(station(), settings, fixed_clock());
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->statsCount, 0u);
  EXPECT_EQ(snapshot->totalQuota, 0);
  EXPECT_EQ(snapshot->averageRpm, 0);
  EXPECT_TRUE(snapshot->models.empty());
}

TEST_F(NewApi, UserNameAndSiteNameRules) {
  struct Case {
    std::optional<std::string> display_name;
    std::string expected;
  };
  // The site always sends "username"; "display_name" may be absent, empty or blank.
  const Case cases[] = {{std::nullopt, "alice"}, {"", "alice"}, {" ", " "}, {"Al", "Al"}};
  for (const auto& c : cases) {
    site.update_account("alice", [&](NewApiAccount& a) { a.display_name = c.display_name; });
    auto snapshot = fetch(station(), settings, fixed_clock());
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->username, c.expected);
  }
  for (auto [name, expected] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {std::nullopt, std::nullopt}, {"", std::nullopt}, {" Hub ", " Hub "}}) {
    NewApiSiteStatus status;
    status.system_name = name;
    site.set_status(status);
    auto snapshot = fetch(station(), settings, fixed_clock());
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->apiStationName, expected);
  }
}

TEST(NewApiUser, NamelessUserGetsTheFixedName) {
  fakes::FakeServer server;
  server.on("GET", "/api/user/self", Reply::json(R"({"data":{"quota":0,"used_quota":0,"request_count":0}})"));
  server.on("GET", "/api/status", Reply::json(R"({"data":{}})"));
  server.on("GET", "/api/data/self", Reply::json(R"({"data":[]})"));
  Station station;
  station.baseUrl = server.origin();
  auto snapshot = fetch(station, AppSettings{});
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->username, "NewAPI 用户");
  EXPECT_EQ(snapshot->currency, "$");
  EXPECT_EQ(snapshot->quotaPerUnit, 500000);
  // Neither a cookie nor a user id was sent, and nothing was checked before asking.
  EXPECT_FALSE(server.requests()[0].has_header("cookie"));
  EXPECT_FALSE(server.requests()[0].has_header("new-api-user"));
}

TEST(NewApiCurrency, SymbolCodeAndDisplayTypeTable) {
  struct Case {
    std::optional<std::string> symbol, display_type;
    std::string currency;
  };
  const Case cases[] = {
      {"\u00A4", "CNY", "\u00A5"}, {"  ", "CNY", "\u00A5"},   {"USD", std::nullopt, "$"},
      {"\u20AC", "USD", "\u20AC"}, {std::nullopt, std::nullopt, "$"}, {std::nullopt, "TOKENS", "TOKENS"},
      {std::nullopt, "  ", ""},    {std::nullopt, "usd", "usd"}, {" RMB ", std::nullopt, "\u00A5"},
      {"EUR", "CNY", "\u20AC"},    {"\u00A4", std::nullopt, "$"}, {std::nullopt, " CNY\u3000", "\u00A5"},
  };
  for (const auto& c : cases) {
    StatusData status;
    status.custom_currency_symbol = c.symbol;
    status.quota_display_type = c.display_type;
    EXPECT_EQ(currency_of(status), c.currency) << c.symbol.value_or("<none>") << " / " << c.display_type.value_or("<none>");
  }
}

TEST(NewApiQuotaUnit, RaisedToOneAndDefaultedWhenAbsent) {
  const std::pair<std::optional<double>, double> cases[] = {
      {0.5, 1}, {0, 1}, {-3, 1}, {std::nullopt, 500000}, {1, 1}, {7.5, 7.5}, {500000, 500000}};
  for (const auto& [given, qpu] : cases) {
    StatusData status;
    status.quota_per_unit = given;
    EXPECT_EQ(quota_per_unit(status), qpu);
  }
}

TEST(NewApiGrouping, SumsPerExactNameAndKeepsFirstAppearanceForTies) {
  const std::vector<NewApiModelUsage> rows = {
      {"b", 1, 1, 10, 5}, {"A", 0, 1, 5, 1}, {"a", 0, 1, 10, 9}, {"a ", 1, 1, 10, 2}, {"", 2, 1, 1, 3},
      {"b", 1, 1, 0, 4},
  };
  auto groups = group_usage(rows, 10);
  std::vector<std::string> names;
  for (const auto& g : groups) names.push_back(g.modelName);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "a ", "A", ""}));
  EXPECT_EQ(groups[0].tokenUsed, 2);
  EXPECT_EQ(groups[0].count, 2);
  EXPECT_EQ(groups[0].lastUsedAt, 5);
  EXPECT_EQ(groups[0].quotaUsd, 1);
  EXPECT_EQ(groups[1].ratio, 0);  // no tokens: no ratio
  EXPECT_EQ(groups[4].ratio, 0.5);
}

TEST(NewApiGrouping, SpecExampleTwoRowsOfOneModel) {
  auto groups = group_usage({{"m", 100, 1, 50, 10}, {"m", 300, 2, 150, 5}}, 500000);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0], (ModelUsageSummary{"m", 400, 3, 200, 0.0004, 0.5, 10}));
}

// ---- Failures at each request -----------------------------------------------------------------

TEST_F(NewApi, EachFailedRequestEndsTheFetchAndLaterOnesAreNotMade) {
  struct Case {
    std::string failing_path;
    Reply reply;
    std::string message_start;
    std::size_t requests_made;
  };
  const std::string o = site.origin();
  const std::string usage = "/api/data/self?start_timestamp=" + std::to_string(kNow - 90'000) +
                            "&end_timestamp=" + std::to_string(kNow) + "&default_time=hour";
  const Case cases[] = {
      {"/api/user/self", Reply::json(R"({"success":false,"message":"no"})", 401),
       "HTTP 401 Unauthorized " + o + "/api/user/self\n{\"success\":false,\"message\":\"no\"}", 1},
      {"/api/user/self", Reply::json(R"({"data":{"quota":1,"used_quota":1}})"),
       "解析 " + o + "/api/user/self 失败: missing field `request_count`", 1},
      {"/api/status", Reply::text("<html>bad gateway</html>", 502), "HTTP 502 Bad Gateway " + o + "/api/status\n<html>", 2},
      {"/api/status", Reply::json(R"({"data":null})"), "解析 " + o + "/api/status 失败: invalid type: null, expected struct StatusData", 2},
      {"/api/data/self", Reply::json(R"({"data":[{"model_name":"m","token_used":1,"count":1,"quota":1}]})"),
       "解析 " + o + usage + " 失败: missing field `created_at`", 3},
      {"/api/data/self", Reply::json(R"({"data":[{"model_name":"m","token_used":"1","count":1,"quota":1,"created_at":1}]})"),
       "解析 " + o + usage + " 失败: invalid type: string, expected f64", 3},
  };
  for (const auto& c : cases) {
    site.server().clear_requests();
    site.server().queue("GET", c.failing_path, c.reply);
    auto result = fetch(station(), settings, fixed_clock());
    ASSERT_FALSE(result) << c.failing_path;
    EXPECT_THAT(result.error(), StartsWith(c.message_start));
    EXPECT_EQ(site.server().requests().size(), c.requests_made) << c.failing_path;
  }
}

TEST_F(NewApi, RealRefusalsOfTheSite) {
  // Without the user id header the site refuses with 401 and says why.
  Station no_user = station();
  no_user.newApiUser = "";
  auto missing = fetch(no_user, settings, fixed_clock());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "HTTP 401 Unauthorized " + site.origin() + "/api/user/self\n" +
                                 R"({"message":"无权进行此操作，未提供 New-Api-User","success":false})");

  // An expired session.
  site.expire_sessions();
  auto expired = fetch(station(), settings, fixed_clock());
  ASSERT_FALSE(expired);
  EXPECT_THAT(expired.error(), StartsWith("HTTP 401 Unauthorized "));
  EXPECT_THAT(expired.error(), HasSubstr("未登录"));

  // Rate limited: 429 with an empty body.
  site.set_rate_limited(true);
  auto limited = fetch(station(), settings, fixed_clock());
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), "HTTP 429 Too Many Requests " + site.origin() + "/api/user/self\n");
}

TEST_F(NewApi, NonFiniteFiguresNeverReachTheSnapshot) {
  site.update_account("alice", [](NewApiAccount& a) {
    a.quota = 1.7e308;
    a.usage = {{"m", 1.7e308, 1, 1.7e308, kNow}, {"m", 1.7e308, 1, 1.7e308, kNow}};
  });
  NewApiSiteStatus status;
  status.quota_per_unit = 1;
  site.set_status(status);
  auto snapshot = fetch(station(), settings, fixed_clock());
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_TRUE(std::isfinite(snapshot->totalQuota));
  EXPECT_TRUE(std::isfinite(snapshot->totalTokens));
  EXPECT_TRUE(std::isfinite(snapshot->averageTpm));
  ASSERT_EQ(snapshot->models.size(), 1u);
  EXPECT_TRUE(std::isfinite(snapshot->models[0].quota));
  EXPECT_TRUE(std::isfinite(snapshot->models[0].ratio));
}

// ---- Login ------------------------------------------------------------------------------------

TEST_F(NewApi, LoginSendsTheLoginPageRequestAndReturnsTheSession) {
  auto out = login(site.origin() + "/login/", "  alice  ", "pa ss", fixed_clock());
  ASSERT_TRUE(out) << out.error();
  EXPECT_THAT(out->cookie, StartsWith("session=MTcz"));
  EXPECT_THAT(out->cookie, Not(HasSubstr(";")));
  EXPECT_EQ(out->newApiUser, "42");
  EXPECT_EQ(out->username, "Alice");

  auto seen = site.server().requests_to("/api/user/login");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].query, "turnstile=");
  EXPECT_EQ(seen[0].body, R"({"password":"pa ss","username":"alice"})");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"accept", "application/json, text/plain, */*"},
      {"accept-language", "zh-CN,zh;q=0.9,en;q=0.8,en-GB;q=0.7,en-US;q=0.6"},
      {"cache-control", "no-store"},
      {"pragma", "no-cache"},
      {"origin", site.origin()},
      {"referer", site.origin() + "/login"},
      {"content-type", "application/json"},
      {"user-agent",
       "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/148.0.0.0 Safari/537.36 Edg/148.0.0.0"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(seen[0].header(name), value) << name;
  // Nothing else of the program's own: only the transport's Host and Content-Length besides.
  for (const auto& [name, value] : seen[0].headers) {
    const bool known = name == "Host" || name == "Content-Length" ||
                       std::any_of(expected.begin(), expected.end(), [&](const auto& e) { return e.first == name; });
    EXPECT_TRUE(known) << "unexpected header " << name;
  }

  // The session works for the snapshot.
  Station logged_in = station();
  logged_in.cookie = out->cookie;
  logged_in.newApiUser = out->newApiUser;
  EXPECT_TRUE(fetch(logged_in, settings, fixed_clock()));
}

TEST(NewApiLoginBytes, RequestIsExactlyWhatTheLoginPageSends) {
  const std::string reply_body = R"({"success":true,"message":"","data":{"id":3,"username":"u"}})";
  testsupport::RawServer server("HTTP/1.1 200 OK\r\nSet-Cookie: session=abc; Path=/; HttpOnly\r\nContent-Length: " +
                                std::to_string(reply_body.size()) + "\r\nConnection: close\r\n\r\n" + reply_body);
  auto out = login(server.origin(), " alice\t", "p w");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->cookie, "session=abc");
  const std::string body = R"({"password":"p w","username":"alice"})";
  const std::string o = server.origin();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0],
            "POST /api/user/login?turnstile= HTTP/1.1\r\n"
            "Host: " + o.substr(7) + "\r\n"
            "accept: application/json, text/plain, */*\r\n"
            "accept-language: zh-CN,zh;q=0.9,en;q=0.8,en-GB;q=0.7,en-US;q=0.6\r\n"
            "cache-control: no-store\r\n"
            "pragma: no-cache\r\n"
            "origin: " + o + "\r\n"
            "referer: " + o + "/login\r\n"
            "content-type: application/json\r\n"
            "user-agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/148.0.0.0 Safari/537.36 Edg/148.0.0.0\r\n"
            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST_F(NewApi, LoginThroughTheEntryPointNeedsNoClock) {
  auto out = login_newapi(site.origin(), "alice", "pa ss");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->newApiUser, "42");
}

TEST_F(NewApi, RealLoginRefusals) {
  EXPECT_EQ(login(site.origin(), "alice", "wrong").error(), "用户名或密码错误，或用户已被封禁");
  EXPECT_EQ(login(site.origin(), "", "").error(), "无效的参数");

  site.set_turnstile_required(true);
  EXPECT_EQ(login(site.origin(), "alice", "pa ss").error(), "Turnstile token 为空");
  site.set_turnstile_required(false);

  // Two-step verification: success, but the data holds no user id.
  site.update_account("alice", [](NewApiAccount& a) { a.require_2fa = true; });
  auto two_factor = login(site.origin(), "alice", "pa ss");
  ASSERT_FALSE(two_factor);
  EXPECT_EQ(two_factor.error(),
            "解析登录响应失败: missing field `id`\n响应前200字符: "
            R"({"data":{"require_2fa":true},"message":"请输入两步验证码","success":true})");

  site.set_rate_limited(true);
  EXPECT_EQ(login(site.origin(), "alice", "pa ss").error(),
            "登录失败 HTTP 429 Too Many Requests " + site.origin() + "/api/user/login?turnstile=\n");
}

TEST(NewApiLogin, ReplyCases) {
  fakes::FakeServer server;
  const std::string url = server.origin() + "/api/user/login?turnstile=";
  const std::string page(5000, 'h');
  struct Case {
    const char* what;
    Reply reply;
    std::string expected;  // the error, or "=" + the user name for a success
  };
  auto with_cookies = [](Reply r, std::vector<std::string> cookies) {
    for (auto& c : cookies) r.headers.emplace_back("Set-Cookie", c);
    return r;
  };
  const std::string ok42 = R"({"success":true,"message":"","data":{"id":42,"username":"alice","display_name":""}})";
  const Case cases[] = {
      {"blank message", Reply::json(R"({"success":false,"message":"   "})"), "登录失败"},
      {"message kept with its blanks", Reply::json(R"({"success":false,"message":" no way "})"), " no way "},
      {"null data", with_cookies(Reply::json(R"({"success":true,"message":"","data":null})"), {"session=a"}),
       "登录成功但响应缺少用户信息"},
      {"no message key", Reply::json(R"({"success":true,"data":{"id":1}})"),
       "解析登录响应失败: missing field `message`\n响应前200字符: {\"success\":true,\"data\":{\"id\":1}}"},
      {"401", Reply::text("nope", 401), "登录失败 HTTP 401 Unauthorized " + url + "\nnope"},
      {"502 page quoted by its start", Reply::text(page, 502), "登录失败 HTTP 502 Bad Gateway " + url + "\n" + page.substr(0, 200)},
      {"200 page", Reply::text(page, 200), "解析登录响应失败: "},
      {"id with a fraction", Reply::json(R"({"success":true,"message":"","data":{"id":1.5}})"), "解析登录响应失败: "},
      {"no session cookie", with_cookies(Reply::json(ok42), {"sessionid=x", "Session=y"}), "登录成功但未返回 session cookie"},
      {"non-ASCII cookie first", with_cookies(Reply::json(ok42), {"n=\xE4\xB8\xAD", "session=abc"}),
       "failed to convert header to a str"},
      {"session among others", with_cookies(Reply::json(ok42), {"a=1; Path=/", "session=xyz; HttpOnly"}), "=alice"},
      {"session pair later in a value", with_cookies(Reply::json(ok42), {"theme=dark; session=abc"}), "=alice"},
      {"names fall back to the id",
       with_cookies(Reply::json(R"({"success":true,"message":"","data":{"id":-7}})"), {"session="}), "=-7"},
      {"empty user name wins over the id",
       with_cookies(Reply::json(R"({"success":true,"message":"","data":{"id":7,"username":""}})"), {"session=s"}), "="},
  };
  for (const auto& c : cases) {
    server.queue("POST", "/api/user/login", c.reply);
    auto out = login(server.origin(), "u", "p");
    if (c.expected.starts_with("=")) {
      ASSERT_TRUE(out) << c.what << ": " << out.error();
      EXPECT_EQ(out->username, c.expected.substr(1)) << c.what;
    } else {
      ASSERT_FALSE(out) << c.what;
      EXPECT_THAT(out.error(), StartsWith(c.expected)) << c.what;
    }
  }
}

TEST(NewApiLogin, SessionCookieExtraction) {
  EXPECT_EQ(*extract_session_cookie({"session=abc; Path=/; HttpOnly"}), "session=abc");
  EXPECT_EQ(*extract_session_cookie({"theme=dark; session=abc"}), "session=abc");
  EXPECT_EQ(*extract_session_cookie({"a=b; Path=/", "session=xyz; HttpOnly"}), "session=xyz");
  EXPECT_EQ(*extract_session_cookie({"session="}), "session=");
  EXPECT_EQ(*extract_session_cookie({"x=1;\tsession=t\t"}), "session=t");
  EXPECT_EQ(extract_session_cookie({"sessionid=1", "Session=2"}).error(), "登录成功但未返回 session cookie");
  EXPECT_EQ(extract_session_cookie({"a=\x01", "session=1"}).error(), "failed to convert header to a str");
  EXPECT_EQ(extract_session_cookie({}).error(), "登录成功但未返回 session cookie");
}

TEST(NewApiLogin, StalledSiteEndsAtTheTimeOut) {
  fakes::FakeServer server;
  Reply stall;
  stall.stall = true;
  server.on("POST", "/api/user/login", stall);
  StationRequestOptions options;
  options.timeout = std::chrono::milliseconds(200);
  auto out = login(server.origin(), "u", "p", options);
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error(), HasSubstr("timed out"));
}

}  // namespace
}  // namespace quibrelle::providers::newapi
