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

// Every request a fake answers may take as long as a busy machine needs (the tests that time out a
// request on purpose give their own limit).
StationRequestOptions patient() {
  StationRequestOptions options;
  options.timeout = fakes::kPatientTimeout;
  return options;
}

StationRequestOptions fixed_clock() {
  StationRequestOptions options = patient();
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

// The site refuses a window longer than 30 days; a longer range asks for the last 30 days.
TEST_F(NewApi, UsageWindowIsAtMostThirtyDays) {
  site.update_account("alice", [](NewApiAccount& a) {
    a.usage = {{"recent", 10, 1, 100, kNow - 3600}, {"day 30", 20, 2, 200, kNow - 2'592'000},
               {"day 31", 40, 4, 400, kNow - 2'595'600}};
  });
  struct Case {
    std::uint64_t hours;
    std::int64_t span;
    double requests;
  };
  for (const Case c : {Case{720, 2'592'000, 3}, Case{721, 2'592'000, 3}, Case{100'000, 2'592'000, 3}, Case{24, 86'400, 1}}) {
    settings.statsRangeHours = c.hours;
    site.server().clear_requests();
    auto snapshot = fetch(station(), settings, fixed_clock());
    ASSERT_TRUE(snapshot) << c.hours << ": " << snapshot.error();
    const auto usage = site.server().requests_to("/api/data/self");
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].param("start_timestamp"), std::to_string(kNow - c.span)) << c.hours;
    EXPECT_EQ(snapshot->averageRpm, c.requests / (c.span / 60.0)) << c.hours;
  }
  // The site's own refusal, were the window longer, reads as the site's words.
  site.server().queue("GET", "/api/data/self", Reply::json(R"({"success":false,"message":"时间跨度不能超过 1 个月"})"));
  auto refused = fetch(station(), settings, fixed_clock());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "时间跨度不能超过 1 个月");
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
  EXPECT_EQ(window_start(kNow, std::numeric_limits<std::uint64_t>::max()), kNow - 2'592'000);
  EXPECT_EQ(window_start(std::numeric_limits<std::int64_t>::min() + 5, 1), std::numeric_limits<std::int64_t>::min());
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

TEST_F(NewApi, AHeavyUsersMonthOfRowsIsRead) {
  // 60 models every hour for 30 days: 43,200 rows, about 6 MB of reply, under the 8 MiB body cap.
  site.update_account("alice", [](NewApiAccount& a) {
    a.usage.clear();
    for (int hour = 0; hour < 720; ++hour) {
      for (int model = 0; model < 60; ++model) {
        a.usage.push_back({"gpt-4o-mini-2024-07-18-" + std::to_string(model), 1000, 2, 300, kNow - 3600 * hour});
      }
    }
  });
  settings.statsRangeHours = 720;
  auto snapshot = fetch(station(), settings, fixed_clock());
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->statsCount, 43'200u);
  EXPECT_EQ(snapshot->totalTokens, 43'200'000);
  ASSERT_EQ(snapshot->models.size(), 60u);
  EXPECT_EQ(snapshot->models[0].tokenUsed, 720'000);
  EXPECT_EQ(snapshot->models[0].count, 1440);
  EXPECT_EQ(snapshot->models[0].lastUsedAt, kNow);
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
  auto snapshot = fetch(station, AppSettings{}, patient());
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->username, "NewAPI 用户");
  EXPECT_EQ(snapshot->currency, "$");
  EXPECT_EQ(snapshot->quotaPerUnit, 500000);
  // Neither a cookie nor a user id was sent, and nothing was checked before asking.
  EXPECT_FALSE(server.requests()[0].has_header("cookie"));
  EXPECT_FALSE(server.requests()[0].has_header("new-api-user"));
}

// Money as the site's own pages show it: quota 1,000,000 at 500,000 per dollar is $2, ¥14.60 at the
// default rate of 7.3, or 2 × the custom rate with the custom symbol; every other case is dollars.
TEST_F(NewApi, MoneyIsShownAsTheSiteShowsIt) {
  struct Case {
    const char* what;
    NewApiSiteStatus status;
    double balance;
    std::string currency;
  };
  auto with = [](std::function<void(NewApiSiteStatus&)> change, NewApiSiteStatus status = {}) {
    change(status);
    return status;
  };
  const Case cases[] = {
      {"USD", {}, 2, "$"},
      {"CNY at the default rate", with([](auto& s) { s.quota_display_type = "CNY"; }), 14.6, "\u00A5"},
      {"CNY at another rate", with([](auto& s) { s.quota_display_type = "CNY"; s.usd_exchange_rate = 7.1; }), 14.2, "\u00A5"},
      {"CNY without a usable rate",
       with([](auto& s) { s.quota_display_type = "CNY"; s.usd_exchange_rate = 0; }), 2, "$"},
      {"CNY with a negative rate", with([](auto& s) { s.quota_display_type = "CNY"; s.usd_exchange_rate = -7.3; }), 2, "$"},
      {"CUSTOM",
       with([](auto& s) { s.quota_display_type = "CUSTOM"; s.custom_currency_symbol = " \u20BD "; s.custom_currency_exchange_rate = 90; }),
       180, "\u20BD"},
      {"CUSTOM with the default symbol", with([](auto& s) { s.quota_display_type = "CUSTOM"; s.custom_currency_exchange_rate = 3; }),
       6, "\u00A4"},
      {"CUSTOM without a rate", with([](auto& s) { s.quota_display_type = "CUSTOM"; s.custom_currency_exchange_rate.reset(); }),
       2, "$"},
      {"a custom symbol left over under USD", with([](auto& s) { s.custom_currency_symbol = "\u20AC"; s.custom_currency_exchange_rate = 0.9; }),
       2, "$"},
      {"TOKENS", with([](auto& s) { s.quota_display_type = "TOKENS"; }), 2, "$"},
      {"older release", NewApiSiteStatus::older_release(), 2, "$"},
      {"older release saying CNY", with([](auto& s) { s.quota_display_type = "CNY"; }, NewApiSiteStatus::older_release()),
       2, "$"},
  };
  for (const auto& c : cases) {
    site.set_status(c.status);
    auto snapshot = fetch(station(), settings, fixed_clock());
    ASSERT_TRUE(snapshot) << c.what << ": " << snapshot.error();
    EXPECT_NEAR(snapshot->currentBalance, c.balance, 1e-9) << c.what;
    EXPECT_NEAR(snapshot->historicalConsumption, c.balance / 4, 1e-9) << c.what;  // used quota 250,000
    EXPECT_NEAR(snapshot->totalQuota, c.balance * 600 / 1'000'000, 1e-12) << c.what;
    EXPECT_NEAR(snapshot->quotaPerUnit, 1'000'000 / c.balance, 1e-6) << c.what;
    EXPECT_EQ(snapshot->currency, c.currency) << c.what;
    // Per-model spend stays in dollars whatever the site shows.
    ASSERT_EQ(snapshot->models.size(), 2u) << c.what;
    EXPECT_DOUBLE_EQ(snapshot->models[0].quotaUsd, 400.0 / 500000) << c.what;
  }
}

TEST(NewApiCurrency, RatesOfAnotherKindAreIgnoredNotFatal) {
  auto status = read_status_data(Json::parse(R"({"quota_display_type":"CNY","usd_exchange_rate":"7.3"})"));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(display_money(*status).currency, "$");
  status = read_status_data(Json::parse(R"({"quota_display_type":" CNY ","usd_exchange_rate":7})"));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(display_money(*status).per_dollar, 7);
  EXPECT_EQ(display_money(*status).currency, "\u00A5");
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
      // A refusal in the envelope is told in the site's words, cleaned and cut, never as "missing field".
      {"/api/status", Reply::json(R"({"success":false,"message":"  站点维护中\r\n请稍后  "})"), "站点维护中请稍后", 2},
      {"/api/user/self", Reply::json(R"({"success":false,"message":" "})"), "请求失败: " + o + "/api/user/self", 1},
      {"/api/user/self", Reply::json(R"({"success":false,"message":")" + std::string(300, 'w') + R"("})"),
       std::string(200, 'w') + "\u2026", 1},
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
  auto out = login(server.origin(), " alice\t", "p w", patient());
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
  auto out = login_newapi(site.origin(), "alice", "pa ss", patient());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->newApiUser, "42");
}

// Every answer of the real site that does not sign in is a refusal, told in the site's words.
TEST_F(NewApi, RealLoginRefusals) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string user, password, message;
  };
  const Case cases[] = {
      {"wrong password", [] {}, "alice", "wrong", "登录失败：用户名或密码错误，或用户已被封禁"},
      {"empty fields", [] {}, "", "", "登录失败：无效的参数"},
      {"captcha", [this] { site.set_turnstile_required(true); }, "alice", "pa ss", std::string(kCaptchaRequired)},
      {"two-step verification",
       [this] {
         site.set_turnstile_required(false);
         site.update_account("alice", [](NewApiAccount& a) { a.require_2fa = true; });
       },
       "alice", "pa ss",
       std::string(kTwoStepRequired)},
      {"rate limited", [this] { site.set_rate_limited(true); }, "alice", "pa ss",
       "登录失败：登录请求过于频繁（HTTP 429），请稍后手动刷新"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto out = login(site.origin(), c.user, c.password, patient());
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error(), c.message) << c.what;
    EXPECT_TRUE(out.error().refused) << c.what;
  }
}

TEST(NewApiLoginLimiter, TwentyLoginsPerTwentyMinutesThen429WhateverThePassword) {
  FakeNewApi site;
  site.add_account(NewApiAccount{});
  std::int64_t now = 1'000'000;
  site.set_clock([&now] { return now; });
  for (int i = 0; i < fakes::kNewApiLoginLimit; ++i) {
    EXPECT_EQ(login(site.origin(), "alice", "wrong", patient()).error(), "登录失败：用户名或密码错误，或用户已被封禁") << i;
  }
  auto limited = login(site.origin(), "alice", "alice-password", patient());
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), "登录失败：登录请求过于频繁（HTTP 429），请稍后手动刷新");
  EXPECT_TRUE(limited.error().refused);
  now += fakes::kNewApiLoginWindowSec;
  EXPECT_TRUE(login(site.origin(), "alice", "alice-password"));
  EXPECT_EQ(site.login_limited_count(), 1);
}

TEST(NewApiLogin, ReplyCases) {
  fakes::FakeServer server;
  const std::string url = server.origin() + "/api/user/login?turnstile=";
  const std::string page(5000, 'h');
  struct Case {
    const char* what;
    Reply reply;
    std::string expected;  // the error, or "=" + the user name for a success
    bool refused = true;
  };
  auto with_cookies = [](Reply r, std::vector<std::string> cookies) {
    for (auto& c : cookies) r.headers.emplace_back("Set-Cookie", c);
    return r;
  };
  const std::string ok42 = R"({"success":true,"message":"","data":{"id":42,"username":"alice","display_name":""}})";
  const Case cases[] = {
      {"blank message", Reply::json(R"({"success":false,"message":"   "})"), "登录失败"},
      {"message in the site's words", Reply::json(R"({"success":false,"message":" no way "})"), "登录失败：no way"},
      {"captcha in other words", Reply::json(R"({"success":false,"message":"请先完成 Turnstile 验证"})"),
       std::string(kCaptchaRequired)},
      {"null data", with_cookies(Reply::json(R"({"success":true,"message":"","data":null})"), {"session=a"}),
       "登录成功但响应缺少用户信息"},
      {"no message key", Reply::json(R"({"success":true,"data":{"id":1}})"),
       "解析登录响应失败: missing field `message`\n响应前200字符: {\"success\":true,\"data\":{\"id\":1}}"},
      {"401 without words", Reply::text("nope", 401), "登录失败：HTTP 401 Unauthorized"},
      {"403 with words", Reply::json(R"({"success":false,"message":"管理员关闭了密码登录"})", 403), "登录失败：管理员关闭了密码登录"},
      {"404 is not the login", Reply::text("nope", 404), "登录失败 HTTP 404 Not Found " + url + "\nnope"},
      {"502 page quoted by its start", Reply::text(page, 502), "登录失败 HTTP 502 Bad Gateway " + url + "\n" + page.substr(0, 200),
       false},
      {"200 page", Reply::text(page, 200), "解析登录响应失败: "},
      {"id with a fraction", Reply::json(R"({"success":true,"message":"","data":{"id":1.5}})"), "解析登录响应失败: "},
      {"no session cookie", with_cookies(Reply::json(ok42), {"sessionid=x", "Session=y"}), "登录成功但未返回 session cookie"},
      {"non-ASCII cookie first", with_cookies(Reply::json(ok42), {"n=\xE4\xB8\xAD", "session=abc"}),
       "failed to convert header to a str"},
      {"session among others", with_cookies(Reply::json(ok42), {"a=1; Path=/", "session=xyz; HttpOnly"}), "=alice"},
      {"two-step verification", Reply::json(R"({"success":true,"message":"请输入两步验证码","data":{"require_2fa":true}})"),
       std::string(kTwoStepRequired)},
      {"session pair later in a value", with_cookies(Reply::json(ok42), {"theme=dark; session=abc"}), "=alice"},
      {"names fall back to the id",
       with_cookies(Reply::json(R"({"success":true,"message":"","data":{"id":-7}})"), {"session="}), "=-7"},
      {"empty user name wins over the id",
       with_cookies(Reply::json(R"({"success":true,"message":"","data":{"id":7,"username":""}})"), {"session=s"}), "="},
  };
  for (const auto& c : cases) {
    server.queue("POST", "/api/user/login", c.reply);
    auto out = login(server.origin(), "u", "p", patient());
    if (c.expected.starts_with("=")) {
      ASSERT_TRUE(out) << c.what << ": " << out.error();
      EXPECT_EQ(out->username, c.expected.substr(1)) << c.what;
    } else {
      ASSERT_FALSE(out) << c.what;
      EXPECT_THAT(out.error().message, StartsWith(c.expected)) << c.what;
      EXPECT_EQ(out.error().refused, c.refused) << c.what;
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
  EXPECT_THAT(out.error().message, HasSubstr("timed out"));
  EXPECT_FALSE(out.error().refused);
}

}  // namespace
}  // namespace quibrelle::providers::newapi
