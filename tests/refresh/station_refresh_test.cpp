// One station's refresh: who logs in, the login by type, the three tries with re-login and waits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/refresh/refresh.hpp"
#include "refresh_fakes.hpp"

namespace quibrelle::refresh {
namespace {

using namespace std::chrono_literals;
using testing::make_station;
using testing::ScriptedClient;
using testing::success_snapshot;

// By default there is no cookie and no user id, so the station must log in first; passing them
// gives one that starts with a fetch. The spaces around the password are there to show that it
// reaches the client untouched.
Station login_station(std::string type, std::string cookie = "", std::string user = "") {
  Station station = make_station("s1", std::move(type));
  station.authMode = "login";
  station.loginUsername = "alice";
  station.loginPassword = " secret ";
  station.cookie = std::move(cookie);
  station.newApiUser = std::move(user);
  return station;
}

// In each row needs is true only where uses is: a station that may not log in is not reported as
// lacking a login, even with no cookie.
struct LoginRuleCase {
  const char* label;
  std::string type, auth_mode, username, password, cookie, user;
  bool uses, needs;
};

class LoginRules : public ::testing::TestWithParam<LoginRuleCase> {};

// Both questions are answered from the station's fields alone; no client takes part.
TEST_P(LoginRules, DecideWhoLogsIn) {
  const auto& c = GetParam();
  Station station = make_station("s1", c.type);
  station.authMode = c.auth_mode;
  station.loginUsername = c.username;
  station.loginPassword = c.password;
  station.cookie = c.cookie;
  station.newApiUser = c.user;
  EXPECT_EQ(station_uses_login(station), c.uses);
  EXPECT_EQ(station_needs_login(station), c.needs);
}

// A login needs the exact mode "login", a known type, a username that is more than blanks and a
// password that is not empty, where a single space is enough. An empty type goes by the newapi
// rule, which asks for both cookie and user id, so "session=x" with a blank user still needs a
// login. The other two types ask just for a token. A token made of spaces and quotes cleans down
// to nothing and counts as missing.
INSTANTIATE_TEST_SUITE_P(
    Table, LoginRules,
    ::testing::Values(
        LoginRuleCase{"newapi_no_cookie", "newapi", "login", "a", "p", "", "7", true, true},
        LoginRuleCase{"blank_type_no_user", "", "login", "a", "p", "session=x", "  ", true, true},
        LoginRuleCase{"newapi_complete", "newapi", "login", "a", "p", "session=x", "7", true, false},
        LoginRuleCase{"manual_never", "newapi", "manual", "a", "p", "", "", false, false},
        LoginRuleCase{"mode_case_matters", "newapi", "Login", "a", "p", "", "", false, false},
        LoginRuleCase{"blank_username", "sub2api", "login", " \t", "p", "", "", false, false},
        LoginRuleCase{"empty_password", "deepseek", "login", "a", "", "", "", false, false},
        LoginRuleCase{"space_password_counts", "deepseek", "login", "a", " ", "", "", true, true},
        LoginRuleCase{"type_case_matters", "NewAPI", "login", "a", "p", "", "", false, false},
        LoginRuleCase{"type_spaces_matter", " sub2api", "login", "a", "p", "", "", false, false},
        LoginRuleCase{"unknown_type", "oneapi", "login", "a", "p", "", "", false, false},
        LoginRuleCase{"sub2api_token_only_quotes", "sub2api", "login", "a", "p", " \" \" ", "", true, true},
        LoginRuleCase{"sub2api_token", "sub2api", "login", "a", "p", "Bearer abc", "", true, false},
        LoginRuleCase{"deepseek_blank_token", "deepseek", "login", "a", "p", "  ", "name", true, true},
        LoginRuleCase{"deepseek_token", "deepseek", "login", "a", "p", "tok", "", true, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(RetryWithLogin, OnlyAfterAuthenticationLikeErrorsOnLoginStations) {
  // Has a complete session, so a true answer below comes from the error text and not from missing
  // credentials.
  const Station newapi = login_station("newapi", "session=x", "7");
  // Letter case does not matter, as "Http 403" and "got UNAUTHORIZED" show, and the words may
  // stand inside a longer text.
  for (std::string error : {"HTTP 401 Unauthorized", "Http 403", "got UNAUTHORIZED", "Forbidden", "Invalid Session",
                            "请登录", "登录已过期"}) {
    EXPECT_TRUE(should_retry_with_login(newapi, error)) << error;
  }
  // "http401" has no space before the number and is not taken for a status, and an empty error
  // gives no cause to log in either.
  for (std::string error : {"HTTP 500", "http401", "timeout", ""}) {
    EXPECT_FALSE(should_retry_with_login(newapi, error)) << error;
  }
  EXPECT_TRUE(should_retry_with_login(login_station("sub2api", "tok"), "HTTP 401"));
  // Same error as for sub2api one line above, opposite answer: for deepseek a rejected token does
  // not lead to a new login.
  EXPECT_FALSE(should_retry_with_login(login_station("deepseek", "tok"), "HTTP 401"));
  // The same station with only the mode changed, so the mode alone turns the answer.
  Station manual = newapi;
  manual.authMode = "manual";
  EXPECT_FALSE(should_retry_with_login(manual, "HTTP 401"));
}

// Follows one login per type from the raw outcome to the fields stored in the station. Each type
// cleans its credential in its own way, and the old cookie and user id must not survive.
TEST(StationLogin, WritesTheCredentialsOfEachType) {
  ScriptedClient client;
  client.on_login = [](const std::string&, const std::string&) -> Result<LoginOutcome> {
    return LoginOutcome{" \"Bearer tok-123\" ", " 42 ", "  Alice Display "};
  };

  Station newapi = login_station("newapi", "old", "9");
  // The path and the closing slash have to go. The cleaned address is both stored and handed to
  // the client, which the checks on baseUrl and on the recorded call confirm separately.
  newapi.baseUrl = "https://a.example/console/";
  newapi.name = "  ";
  client.on_login = [](const std::string&, const std::string&) -> Result<LoginOutcome> {
    // The text has the form of a Set-Cookie value. Only the part before the first semicolon is
    // kept, since the attributes after it do not belong in a request, and the user id " 42 " is
    // trimmed.
    return LoginOutcome{"session=abc; Path=/; HttpOnly", " 42 ", "alice-site"};
  };
  auto a = login_station_credentials(client, newapi);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->baseUrl, "https://a.example");
  EXPECT_EQ(a->cookie, "session=abc");
  EXPECT_EQ(a->newApiUser, "42");
  EXPECT_EQ(a->name, "alice-site");  // blank name takes the login's
  EXPECT_EQ(client.calls().back().base_url, "https://a.example");
  EXPECT_EQ(client.calls().back().password, " secret ");  // passwords are never trimmed

  Station sub = login_station("sub2api", "old", "9");
  client.on_login = [](const std::string&, const std::string&) -> Result<LoginOutcome> {
    // The word Bearer and the outer spaces are removed, leaving "tok-123". The login reports no
    // user id.
    return LoginOutcome{" Bearer tok-123 ", "", "bob"};
  };
  auto b = login_station_credentials(client, sub);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->cookie, "tok-123");
  // The "9" from before is cleared and not kept, because the new token need not belong to the same
  // account.
  EXPECT_EQ(b->newApiUser, "");
  EXPECT_EQ(b->name, sub.name);  // a named station keeps its name

  Station deep = login_station("deepseek");
  deep.name = "";
  client.on_login = [](const std::string&, const std::string&) -> Result<LoginOutcome> {
    // The single quotes around the token are removed like the spaces in the cases above.
    return LoginOutcome{"'ds-token'", "", "  深度用户 "};
  };
  auto c = login_station_credentials(client, deep);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->cookie, "ds-token");
  // For deepseek the reported name, trimmed, fills the user field. The station's name below takes
  // the same text with its spaces.
  EXPECT_EQ(c->newApiUser, "深度用户");
  EXPECT_EQ(c->name, "  深度用户 ");  // taken as the login returned it
  // One login per station and no fetch: writing credentials does not read a balance.
  EXPECT_EQ(client.kinds(), (std::vector<std::string>{"login_newapi", "login_sub2api", "login_deepseek"}));

  // A blank reported name leaves a blank station name alone.
  client.on_login = [](const std::string&, const std::string&) -> Result<LoginOutcome> {
    return LoginOutcome{"tok", "", " "};
  };
  deep.name = "";
  // The station's name stays "" and does not become " ", so a blank reported name is not copied.
  EXPECT_EQ(login_station_credentials(client, deep)->name, "");
}

// Covers the ways a login gives no credentials, and the case where none is needed. The call count
// at the end shows which of them reached the client.
TEST(StationLogin, ErrorsAndUnknownTypes) {
  ScriptedClient client;
  client.on_login = [](const std::string&, const std::string&) -> Result<LoginOutcome> {
    return fail("登录失败 HTTP 401 Unauthorized https://a.example/api/user/login\n{}");
  };
  auto failed = login_station_credentials(client, login_station("newapi"));
  ASSERT_FALSE(failed);
  // Passed on word for word with its second line; it is shortened to a readable reason later, when
  // the failed snapshot is made.
  EXPECT_EQ(failed.error(), "登录失败 HTTP 401 Unauthorized https://a.example/api/user/login\n{}");

  // A cookie header is bytes: one that is not UTF-8 could be saved but never read back.
  client.on_login = [](const std::string&, const std::string&) -> Result<LoginOutcome> {
    // The bytes ff and fe do not occur in UTF-8. The literal is split because a, b and c are hex
    // digits too, and "\xfe" followed directly by "abc" would be read as one long escape.
    return LoginOutcome{"session=\xff\xfe" "abc; Path=/", "7", "alice"};
  };
  auto not_text = login_station_credentials(client, login_station("newapi"));
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error(), kLoginCredentialNotText);

  // Letter case matters for the type, and the error names it as the station has it.
  auto unknown = login_station_credentials(client, login_station("OneAPI"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "不支持的站点类型: OneAPI");

  // A station that has what it needs is copied without a request.
  const Station ready = login_station("newapi", "session=x", "7");
  auto same = ensure_station_credentials(client, ready);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, ready);
  // The two newapi logins. The unknown type was turned down before any request, and the ready
  // station was copied without one.
  EXPECT_EQ(client.calls().size(), 2u);
}

// The loop of tries, driven by a script of fetch and login outcomes.
class RetryLoop : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
  testing::RecordingSleeper sleeper;
  // Needs at least one entry before a fetch happens. With two entries the indexes run 0, 1, 1, and
  // so on, so a single failure is enough to script a site that stays down.
  std::vector<Result<BalanceSnapshot>> fetches;  // consumed in order; the last repeats
  // Consumed the same way by its own index, and it too must hold an entry before a login happens.
  std::vector<Result<LoginOutcome>> logins;
  std::size_t fetch_index = 0, login_index = 0;

  // The scripts read the lists when called, so each test can fill them after this has run.
  void SetUp() override {
    client->on_fetch = [this](const Station&, const AppSettings&) {
      // Clamping the index repeats the last entry. On an empty list size() - 1 wraps to a huge
      // number and index 0 would be read, hence the need for one entry.
      auto& r = fetches[std::min(fetch_index++, fetches.size() - 1)];
      return r;
    };
    client->on_login = [this](const std::string&, const std::string&) {
      auto& r = logins[std::min(login_index++, logins.size() - 1)];
      return r;
    };
  }
  // Goes through refresh_station_once, which turns a final error into a failed snapshot with a
  // readable reason. Tests that want the raw error call fetch_station_snapshot_with_retry
  // themselves.
  StationRefreshResult run(const Station& station) {
    return refresh_station_once(*client, sleeper, [] { return testing::kNow; }, station, AppSettings{});
  }
  std::vector<std::chrono::milliseconds> waits() { return sleeper.sleeps(); }
};

TEST_F(RetryLoop, ManualStationNeverLogsInAndFailsAfterThreeTries) {
  Station station = make_station("s1");
  fetches = {fail("HTTP 401 Unauthorized: unauthorized")};
  // A login that would work, so a manual station that wrongly logged in would show up in the
  // calls.
  logins = {LoginOutcome{"session=new", "1", ""}};
  const auto result = run(station);
  EXPECT_EQ(client->kinds(), (std::vector<std::string>{"fetch", "fetch", "fetch"}));
  // The pause falls between tries: three tries have two gaps, and nothing is waited after the
  // last.
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{800ms, 800ms}));
  EXPECT_EQ(result.station, station);
  EXPECT_EQ(result.snapshot.status, "failed");
  EXPECT_EQ(result.snapshot.errorMessage, "登录状态已失效，请重新登录");
  EXPECT_EQ(result.snapshot.fetchedAt, testing::kNow);
}

// Each try starts again from the station as passed in, not from the copy an earlier try logged in.
// With no stored cookie that means one login per try.
TEST_F(RetryLoop, MissingCredentialsLogInAtTheStartOfEveryTry) {
  Station station = login_station("newapi", "", "");
  fetches = {fail("HTTP 502 Bad Gateway")};
  logins = {LoginOutcome{"session=fresh", "5", ""}};
  const auto result = run(station);
  // A 502 is no sign of a bad session, so no second login happens inside a try.
  EXPECT_EQ(client->kinds(), (std::vector<std::string>{"login_newapi", "fetch", "login_newapi", "fetch",
                                                       "login_newapi", "fetch"}));
  // The fetch was given the logged-in copy; the failed result keeps the station as passed in.
  EXPECT_EQ(client->calls()[1].station.cookie, "session=fresh");
  EXPECT_EQ(result.station, station);
  EXPECT_EQ(result.snapshot.errorMessage, "站点服务异常，请稍后重试");
}

// The 401, the login and the second fetch all belong to the first try, which is why no pause is
// recorded.
TEST_F(RetryLoop, ExpiredSessionLogsInAgainWithinTheTry) {
  Station station = login_station("newapi", "session=old", "7");
  fetches = {fail("HTTP 401 Unauthorized"), success_snapshot(station, 12.5)};
  logins = {LoginOutcome{"session=renewed; Path=/", "8", ""}};
  const auto result = run(station);
  EXPECT_EQ(client->kinds(), (std::vector<std::string>{"fetch", "login_newapi", "fetch"}));
  EXPECT_TRUE(waits().empty());
  EXPECT_EQ(result.snapshot.status, "success");
  // On success the result carries the station with its renewed cookie, without attributes, and the
  // new user id, so the caller can store them for the next refresh.
  EXPECT_EQ(result.station.cookie, "session=renewed");
  EXPECT_EQ(result.station.newApiUser, "8");
}

// The error would lead to a new login on the other two types. Here the rejected token is simply
// sent again in all three tries.
TEST_F(RetryLoop, DeepseekWithRejectedTokenIsNeverLoggedInAgain) {
  Station station = login_station("deepseek", "stale-token");
  fetches = {fail("HTTP 401 Unauthorized: authorization failed")};
  logins = {LoginOutcome{"new", "", "x"}};
  const auto result = run(station);
  EXPECT_EQ(client->kinds(), (std::vector<std::string>{"fetch", "fetch", "fetch"}));
  EXPECT_EQ(waits().size(), 2u);
  EXPECT_EQ(result.snapshot.errorMessage, "登录状态已失效，请重新登录");
}

// A login that fails before the fetch uses up the whole try: the scripted fetch would succeed, but
// no call reaches it.
TEST_F(RetryLoop, FailedLoginSpendsATry) {
  Station station = login_station("sub2api");
  fetches = {success_snapshot(station, 1)};
  // A plain error carries no mark of refusal, so the loop goes on trying. Compare the table of
  // refusals at the end.
  logins = {fail("bad password")};
  auto outcome = fetch_station_snapshot_with_retry(*client, sleeper, station, AppSettings{});
  ASSERT_FALSE(outcome);
  // The 2 in the text counts the repeats after the first try, not all three.
  EXPECT_EQ(outcome.error(), "获取站点信息失败，已自动重试2次：bad password");
  EXPECT_EQ(client->kinds(), (std::vector<std::string>{"login_sub2api", "login_sub2api", "login_sub2api"}));
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{800ms, 800ms}));
  // 17 + 12 characters on one line: shown whole.
  EXPECT_EQ(run(station).snapshot.errorMessage, "获取站点信息失败，已自动重试2次：bad password");
}

// When the login inside a try fails, the try ends without a second fetch. The fourth scripted
// fetch would succeed, so a loop that fetched once more after the failed login would be found out.
TEST_F(RetryLoop, FailedReloginEndsTheTryWithTheLoginError) {
  Station station = login_station("newapi", "session=old", "7");
  fetches = {fail("HTTP 403 Forbidden"), fail("HTTP 403 Forbidden"), fail("HTTP 403 Forbidden"),
             success_snapshot(station, 3)};
  logins = {fail("login down 1"), fail("login down 2"), fail("login down 3")};
  auto outcome = fetch_station_snapshot_with_retry(*client, sleeper, station, AppSettings{});
  ASSERT_FALSE(outcome);
  // The last login's error is reported, not the 403 that led to it and not the errors of earlier
  // tries.
  EXPECT_EQ(outcome.error(), "获取站点信息失败，已自动重试2次：login down 3");
  // Three tries of one fetch and one login each.
  EXPECT_EQ(client->kinds().size(), 6u);
}

TEST_F(RetryLoop, SuccessInTheSecondTryWaitsOnce) {
  Station station = make_station("s1");
  // A broken connection does not ask for a login, so the loop pauses and fetches again.
  fetches = {fail("connection reset"), success_snapshot(station, 9)};
  const auto result = run(station);
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{800ms}));
  EXPECT_EQ(result.snapshot.status, "success");
  // The error of the first try leaves no trace in a snapshot that succeeded.
  EXPECT_FALSE(result.snapshot.errorMessage.has_value());
}

// A login the site refuses ends the refresh at once: one login, no further try, no wait, and the
// reason is the site's refusal. Only transport errors, time-outs and 5xx replies are tried again.
struct RefusalCase {
  const char* label;
  // Decides the order of calls: empty leads to a login first, a stored session to a fetch first.
  std::string cookie;                       // a stored session, or none
  // The last entry repeats, as in RetryLoop, so the list must not be empty where a fetch is
  // expected.
  std::vector<Result<BalanceSnapshot>> fetches;
  // The second argument marks the failure as a refusal by the site. Left out, the failure is one
  // worth trying again.
  LoginFailure login;                       // every login fails so
  std::vector<std::string> calls;
  std::size_t waits;
  std::string reason;
  // What the result must report to its caller, apart from the reason, so that later refreshes can
  // know of the refusal.
  bool refused;
};

class LoginRefusals : public ::testing::TestWithParam<RefusalCase> {};

// Every login fails in these rows, so each must end in a failed snapshot with the station
// unchanged.
TEST_P(LoginRefusals, EndTheRefreshOrAreTriedAgain) {
  const auto& c = GetParam();
  ScriptedClient client;
  testing::RecordingSleeper sleeper;
  std::size_t fetch_index = 0;
  client.on_fetch = [&](const Station&, const AppSettings&) {
    return c.fetches[std::min(fetch_index++, c.fetches.size() - 1)];
  };
  client.on_login = [&](const std::string&, const std::string&) -> LoginResult<LoginOutcome> {
    return std::unexpected(c.login);
  };
  Station station = make_station("s1");
  station.authMode = "login";
  station.loginUsername = "alice";
  station.loginPassword = "wrong";
  // The user id "7" from make_station is kept, so the cookie alone decides whether the station
  // needs a login before its fetch.
  station.cookie = c.cookie;
  const auto result = refresh_station_once(client, sleeper, [] { return testing::kNow; }, station, AppSettings{});
  EXPECT_EQ(client.kinds(), c.calls);
  EXPECT_EQ(sleeper.sleeps().size(), c.waits);
  EXPECT_EQ(result.snapshot.status, "failed");
  EXPECT_EQ(result.snapshot.errorMessage, c.reason);
  EXPECT_EQ(result.login_refused, c.refused);
  // A refusal must not alter the stored credentials, not even an old session that has expired.
  EXPECT_EQ(result.station, station);
}

const std::string kWrongPassword = "登录失败：用户名或密码错误，或用户已被封禁";

// Rows marked true stop after one login with no wait, even when that login followed a fetch
// answered with 401. The 404 row is a refusal too, but its text has two lines, so the reason is
// the readable sentence and not the raw text. The last two rows leave the mark out and go through
// three logins and two waits. There the prefix is added, so "operation timed out" grows from 19 to
// 36 characters, passes the limit of 28 and is mapped by its keyword.
INSTANTIATE_TEST_SUITE_P(
    Table, LoginRefusals,
    ::testing::Values(
        RefusalCase{"wrong_password_before_the_fetch", "", {fail("unused")}, LoginFailure(kWrongPassword, true),
                    {"login_newapi"}, 0, kWrongPassword, true},
        RefusalCase{"two_step", "", {fail("unused")},
                    LoginFailure("登录失败：该账号开启了两步验证，请改用手动凭证", true), {"login_newapi"}, 0,
                    "登录失败：该账号开启了两步验证，请改用手动凭证", true},
        RefusalCase{"rate_limited", "", {fail("unused")},
                    LoginFailure("登录失败：登录请求过于频繁（HTTP 429），请稍后手动刷新", true), {"login_newapi"}, 0,
                    "登录失败：登录请求过于频繁（HTTP 429），请稍后手动刷新", true},
        RefusalCase{"relogin_after_an_expired_session", "session=old",
                    {fail("HTTP 401 Unauthorized https://s1.example/api/user/self\n{}")},
                    LoginFailure(kWrongPassword, true), {"fetch", "login_newapi"}, 0, kWrongPassword, true},
        RefusalCase{"not_the_login_address", "",
                    {fail("unused")},
                    LoginFailure("登录失败 HTTP 404 Not Found https://s1.example/api/user/login?turnstile=\nnope", true),
                    {"login_newapi"}, 0, "站点接口不存在，请检查地址", true},
        RefusalCase{"server_error_is_tried_again", "", {fail("unused")},
                    LoginFailure("登录失败 HTTP 502 Bad Gateway https://s1.example/api/user/login?turnstile=\n"),
                    {"login_newapi", "login_newapi", "login_newapi"}, 2, "站点服务异常，请稍后重试", false},
        RefusalCase{"timeout_is_tried_again", "", {fail("unused")}, LoginFailure("operation timed out"),
                    {"login_newapi", "login_newapi", "login_newapi"}, 2, "站点响应超时，请稍后重试", false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace quibrelle::refresh
