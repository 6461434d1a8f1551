// The console command's branches and the external-link confirmation, with a recording console
// host, an in-memory data file and the loopback station sites.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "console/console_fakes.hpp"
#include "core/console/console.hpp"
#include "core/console/console_scripts.hpp"
#include "core/providers/deepseek.hpp"
#include "core/store/data_rules.hpp"
#include "fakes/fake_deepseek.hpp"
#include "fakes/fake_newapi.hpp"
#include "fakes/fake_sub2api.hpp"
#include "refresh/refresh_fakes.hpp"

namespace quibrelle::console {
namespace {

using namespace std::chrono_literals;
using testing::FakeConsoleHost;

// Runs the console command end to end: a real station client signs in to loopback sites, while a
// fake host records window calls and a lambda takes the place of the data file. A test fills the
// state with store(), calls open(), then examines the host's log, the created windows, the save
// count and the stored station. store() must come first, because the state is null until then. The
// host and the save count carry over when store() is called again, so later expectations build on
// earlier ones. Further tests call the window opener directly and send link confirmations through
// a smaller fixture.
class ConsoleCommand : public ::testing::Test {
 protected:
  ConsoleCommand() {
    // The host is shared with the environment, so the test can read its records after the command
    // returns.
    env.host = host;
    env.client = refresh::provider_client(fakes::kPatientTimeout);
    env.request_options.timeout = fakes::kPatientTimeout;
    env.persist = [this](const std::filesystem::path&, const AppData& data) -> Status {
      // Counted before the failure check, so the counter means attempts, and a refused save still
      // adds one.
      saves++;
      if (!save_failure.empty()) return fail(save_failure);
      saved = data;
      return {};
    };
    env.minimize_main_window = [this]() -> Status {
      // Written to the host's log so that its order relative to closing and creating the console
      // can be compared.
      host->log.push_back("minimize:main");
      return {};
    };
    env.deepseek_platform_origin = [this] { return deepseek.platform.origin(); };
    fakes::NewApiAccount alice;
    alice.password = "pw";
    // Stations that use alice's session directly must carry this id as text, \"42\", in
    // newApiUser.
    alice.id = 42;
    newapi.add_account(alice);
    fakes::Sub2ApiAccount bob;
    bob.password = "pw";
    sub2api.add_account(bob);
  }

  void store(std::vector<Station> stations) {
    AppData data;
    data.stations = std::move(stations);
    // Replaces the whole state, so stations from an earlier call are gone. The path is never
    // written, because the persist lambda above ignores it.
    state = std::make_unique<AppState>(std::move(data), "/nonexistent/quibrelle.json");
  }
  Station stored(const std::string& id) {
    for (const auto& station : state->data.copy().stations) {
      if (station.id == id) return station;
    }
    // An unknown id gives a default Station rather than a test failure.
    return {};
  }
  Status open(const std::string& id) { return open_station_console(env, *state, id); }

  // The mode defaults to manual, meaning the stored cookie or token is used; tests that need a
  // sign-in pass \"login\" and set the username and password.
  static Station station(std::string id, std::string type, std::string base, std::string mode = "manual") {
    Station s;
    s.id = std::move(id);
    s.name = "Relay";
    s.stationType = std::move(type);
    s.baseUrl = std::move(base);
    s.authMode = std::move(mode);
    return s;
  }

  fakes::FakeNewApi newapi;
  fakes::FakeSub2Api sub2api;
  fakes::FakeDeepseek deepseek;
  std::shared_ptr<FakeConsoleHost> host = std::make_shared<FakeConsoleHost>();
  ConsoleEnv env;
  std::unique_ptr<AppState> state;
  int saves = 0;
  std::string save_failure;
  AppData saved;
};

TEST_F(ConsoleCommand, RefusesUnknownStationsAndTypes) {
  // Ids and types are compared exactly: \"A\" does not find \"a\", and \"NewAPI\" is not
  // \"newapi\". The type is echoed untrimmed, hence the two spaces in the last message.
  store({station("a", "NewAPI", "https://x.example"), station("b", " newapi", "https://x.example")});
  const std::pair<const char*, const char*> cases[] = {
      {"missing", "未找到中转站"}, {"A", "未找到中转站"}, {"a", "不支持的站点类型: NewAPI"}, {"b", "不支持的站点类型:  newapi"}};
  for (auto [id, message] : cases) {
    auto result = open(id);
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error(), message);
  }
  // Refusals come before any window work, so an existing console is not closed for a request that
  // cannot succeed.
  EXPECT_TRUE(host->log.empty());
  EXPECT_EQ(saves, 0);
}

TEST_F(ConsoleCommand, NewApiConsoleOpensSignedInOnTheSiteAndSavesTheNormalisedAddress) {
  // An empty type is handled as New API. The upper-case scheme and the /panel/ path are there to
  // be normalised away to the bare origin.
  Station relay = station("s1", "", "HTTP://127.0.0.1:" + std::to_string(newapi.server().port()) + "/panel/");
  // Imitates a cookie pasted from a curl command. substr(8) cuts the eight characters of
  // \"session=\" from the fake's cookie so that the literal here can supply them.
  relay.cookie = "-b 'session=" + newapi.session_for("alice").substr(8) + "; theme=dark' \\";
  relay.newApiUser = "42";
  // A disabled station can still open its console, and opening it must not enable it.
  relay.enabled = false;
  store({relay});

  ASSERT_TRUE(open("s1")) << host->log.size();
  EXPECT_EQ(host->log, (std::vector<std::string>{"close:console-s1", "create:console-s1", "minimize:main"}));
  const auto& window = host->created.at(0);
  const std::string origin = newapi.origin();
  EXPECT_EQ(window.label, "console-s1");
  EXPECT_EQ(window.title, "Relay · 控制台");
  EXPECT_EQ(window.url, origin + "/login");
  EXPECT_EQ(window.origin, origin);
  // The expectation comes from the same cleaning function, so the test checks that the window and
  // the script both receive the cleaned form, not what the cleaning itself yields.
  const std::string cookie = sanitize_cookie(relay.cookie);
  ASSERT_TRUE(window.cookie.has_value());
  EXPECT_EQ(window.cookie->origin, origin);
  EXPECT_EQ(window.cookie->name + "=" + window.cookie->value, cookie);
  // The login script (with the cleaned cookie and the site's records), then the guard.
  const std::string guard = external_link_guard_script(origin, "Relay");
  // This has to be an ASSERT: the subtraction below would wrap around if the script were shorter
  // than the guard.
  ASSERT_TRUE(window.script.ends_with(guard));
  const std::string login = window.script.substr(0, window.script.size() - guard.size());
  EXPECT_NE(login.find("const sessionCookie = " + json_string_literal(cookie) + ";"), std::string::npos);
  EXPECT_NE(login.find("localStorage.setItem(\"new-api-user\", \"42\")"), std::string::npos);
  EXPECT_NE(login.find("localStorage.setItem(\"system_name\", \"New API\")"), std::string::npos);
  EXPECT_EQ(env.registry->station_name("console-s1"), "Relay");

  EXPECT_EQ(saves, 1);
  EXPECT_EQ(stored("s1").baseUrl, origin);
  EXPECT_EQ(stored("s1").cookie, relay.cookie) << "a manual cookie that needed no login stays as stored";
  EXPECT_FALSE(stored("s1").enabled);
}

TEST_F(ConsoleCommand, BlankNamesFallBackToTheOriginAndTheTypesOwnTitles) {
  Station blank = station("s1", "newapi", newapi.origin(), "login");
  // Whitespace alone counts as a blank name, just as the empty string does for the second station.
  blank.name = " \t";
  blank.loginUsername = "alice";
  blank.loginPassword = "pw";
  store({blank});
  ASSERT_TRUE(open("s1"));
  // The login reports the account's name, which fills a blank one; the stored name is kept.
  EXPECT_EQ(host->created.at(0).title, "alice · 控制台");
  EXPECT_EQ(stored("s1").name, " \t");

  Station sub = station("s2", "sub2api", sub2api.origin());
  sub.name = "";
  sub.cookie = sub2api.token_for("bob@example.com");
  store({sub});
  ASSERT_TRUE(open("s2"));
  EXPECT_EQ(host->created.at(1).title, "Quibrelle Dashboard");
  // With a blank name the origin serves as both arguments, the allowed origin and the name, and
  // the registry holds the same fallback.
  EXPECT_TRUE(host->created.at(1).script.ends_with(external_link_guard_script(sub2api.origin(), sub2api.origin())));
  EXPECT_EQ(env.registry->station_name("console-s2"), sub2api.origin());
}

TEST_F(ConsoleCommand, NewApiLoginIsWrittenBackAndAFailedLoginWritesNothing) {
  Station relay = station("s1", "newapi", newapi.origin() + "/", "login");
  // The surrounding spaces must not prevent the sign-in as alice.
  relay.loginUsername = " alice ";
  relay.loginPassword = "pw";
  store({relay});
  ASSERT_TRUE(open("s1"));
  Station after = stored("s1");
  EXPECT_TRUE(after.cookie.starts_with("session=")) << after.cookie;
  EXPECT_EQ(after.newApiUser, "42");
  EXPECT_EQ(after.baseUrl, newapi.origin());
  // One login serves both the console and the write-back of cookie, user id and address.
  EXPECT_EQ(newapi.login_count(), 1);

  Station wrong = relay;
  wrong.id = "s2";
  wrong.loginPassword = "nope";
  store({wrong});
  auto refused = open("s2");
  ASSERT_FALSE(refused);
  // The one window and the one save both belong to the first station; the refused login added
  // neither.
  EXPECT_EQ(host->created.size(), 1u);
  EXPECT_EQ(stored("s2").cookie, "");
  EXPECT_EQ(saves, 1);
}

// A client that logs in through the real New API site but lets the test change the stored
// station while the command works without the lock.
class MeddlingClient final : public refresh::StationClient {
 public:
  MeddlingClient(std::shared_ptr<refresh::StationClient> real, std::function<void()> meddle)
      : real_(std::move(real)), meddle_(std::move(meddle)) {}
  Result<BalanceSnapshot> fetch_snapshot(const Station& s, const AppSettings& a) override {
    return real_->fetch_snapshot(s, a);
  }
  LoginResult<refresh::LoginOutcome> login_newapi(const std::string& b, const std::string& u, const std::string& p) override {
    // Runs after the command has read the station but before the login result can be written back.
    // The hook takes the data lock itself, so it depends on the command not holding that lock
    // here.
    meddle_();
    return real_->login_newapi(b, u, p);
  }
  LoginResult<refresh::LoginOutcome> login_sub2api(const std::string& b, const std::string& u, const std::string& p) override {
    return real_->login_sub2api(b, u, p);
  }
  LoginResult<refresh::LoginOutcome> login_deepseek(const std::string& u, const std::string& p) override {
    return real_->login_deepseek(u, p);
  }

 private:
  std::shared_ptr<refresh::StationClient> real_;
  std::function<void()> meddle_;
};

TEST_F(ConsoleCommand, CredentialsAreWrittenBackOnlyOntoTheStationTheCommandStartedFrom) {
  Station relay = station("s1", "newapi", newapi.origin(), "login");
  relay.loginUsername = "alice";
  relay.loginPassword = "pw";
  store({relay});
  // The user saves a new password while the console signs in.
  env.client = std::make_shared<MeddlingClient>(env.client, [this] {
    // The lock is released when the lambda returns, before the real login continues.
    auto data = state->data.lock();
    data->stations[0].loginPassword = "edited";
  });
  ASSERT_TRUE(open("s1"));
  EXPECT_EQ(stored("s1").loginPassword, "edited");
  EXPECT_EQ(stored("s1").cookie, "") << "the edit is not overwritten with the old login's session";
  EXPECT_EQ(host->created.size(), 1u) << "the console still opens";

  // A station deleted meanwhile gets no console and nothing is saved.
  store({relay});
  // The count carries over from the first half, so the check compares against this value instead
  // of zero.
  const int saves_before = saves;
  // Wraps a new client rather than env.client, which is still the first meddling client. Nesting
  // them would clear the stations and then run the earlier hook, which indexes stations[0] of an
  // empty vector.
  env.client = std::make_shared<MeddlingClient>(refresh::provider_client(fakes::kPatientTimeout), [this] {
    auto data = state->data.lock();
    data->stations.clear();
  });
  auto gone = open("s1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "未找到中转站");
  EXPECT_EQ(host->created.size(), 1u);
  EXPECT_EQ(saves, saves_before);
}

TEST_F(ConsoleCommand, Sub2ApiLoginModeLogsInAfreshAndManualTokensSaveNothing) {
  Station login = station("s1", "sub2api", sub2api.origin(), "login");
  login.loginUsername = "bob@example.com";
  login.loginPassword = "pw";
  // A valid token is stored on purpose, to show that login mode signs in again instead of reusing
  // it.
  login.cookie = "Bearer " + sub2api.token_for("bob@example.com");
  Station manual = station("s2", "sub2api", sub2api.origin());
  manual.cookie = sub2api.token_for("bob@example.com");
  store({login, manual});

  ASSERT_TRUE(open("s1"));
  EXPECT_EQ(sub2api.login_count(), 1) << "a stored token needs no credential check, only the console's own login";
  EXPECT_EQ(sub2api.server().count("/api/v1/auth/me"), 0u);
  const std::string fresh = stored("s1").cookie;
  EXPECT_NE(fresh, login.cookie);
  EXPECT_NE(host->created.at(0).script.find("localStorage.setItem(\"auth_token\", " + json_string_literal(fresh)),
            std::string::npos);
  // Only the prefix is matched, since the rest of the refresh token is issued by the fake site.
  EXPECT_NE(host->created.at(0).script.find("localStorage.setItem(\"refresh_token\", \"rt_"), std::string::npos);
  EXPECT_EQ(host->created.at(0).title, "Relay · 仪表盘");
  EXPECT_EQ(host->created.at(0).url, sub2api.origin() + "/login");
  // This site type keeps its session in localStorage through the script, so the window gets no
  // cookie.
  EXPECT_FALSE(host->created.at(0).cookie.has_value());
  EXPECT_EQ(saves, 1);

  ASSERT_TRUE(open("s2"));
  // A manual token is checked against the site once. The login-mode station made no such request,
  // so the total is exactly one.
  EXPECT_EQ(sub2api.server().count("/api/v1/auth/me"), 1u);
  EXPECT_EQ(saves, 1) << "a manual token is never saved here";
  EXPECT_EQ(stored("s2").cookie, manual.cookie);
}

TEST_F(ConsoleCommand, DeepseekOpensThePlatformOnlyInLoginMode) {
  fakes::FakeDeepseekAccount account;
  account.email = "carol@example.com";
  account.password = "pw";
  account.platform_token = "platform-token-0123456789";
  deepseek.add_account(account);
  // The override is not tied to this fixture, so it is put back to nullopt once the command has
  // run.
  providers::deepseek::set_endpoints_for_testing(deepseek.endpoints());

  Station key = station("k", "deepseek", "https://ignored.example");
  key.cookie = "sk-123";
  Station login = station("d", "deepseek", "https://ignored.example", "login");
  login.loginUsername = "carol@example.com";
  login.loginPassword = "pw";
  store({key, login});

  auto refused = open("k");
  ASSERT_FALSE(refused);
  // An API key cannot sign in to the web platform, so the manual station is refused before
  // anything is saved.
  EXPECT_EQ(refused.error(), kDeepseekNeedsLogin);
  EXPECT_EQ(saves, 0);

  ASSERT_TRUE(open("d"));
  providers::deepseek::set_endpoints_for_testing(std::nullopt);
  const std::string platform = deepseek.platform.origin();
  const auto& window = host->created.at(0);
  // The address comes from the platform origin callback, not from the station, whose own base URL
  // is replaced in the stored data below.
  EXPECT_EQ(window.url, platform + "/sign_in");
  EXPECT_EQ(window.title, "Relay · DeepSeek");
  EXPECT_EQ(window.origin, platform);
  // The token is first wrapped in the record the platform expects, then quoted as a script string,
  // so searching for the bare token would prove less.
  EXPECT_NE(window.script.find(json_string_literal(deepseek_token_record(account.platform_token))), std::string::npos);
  EXPECT_EQ(stored("d").baseUrl, platform);
  EXPECT_EQ(stored("d").cookie, account.platform_token);
}

TEST_F(ConsoleCommand, WindowsAreReplacedAndTheirFailuresReported) {
  Station relay = station("s1", "newapi", newapi.origin());
  relay.cookie = newapi.session_for("alice");
  relay.newApiUser = "42";
  store({relay});
  ASSERT_TRUE(open("s1"));
  ASSERT_TRUE(open("s1"));
  // Each open closes the label before creating it again, which keeps a single window per station.
  EXPECT_EQ(host->log, (std::vector<std::string>{"close:console-s1", "create:console-s1", "minimize:main",
                                                 "close:console-s1", "create:console-s1", "minimize:main"}));
  EXPECT_EQ(host->open_windows.size(), 1u);

  host->log.clear();
  host->create_failure = "window label already in use";
  auto failed = open("s1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "window label already in use");
  // The create entry is logged although it failed; the missing minimize entry shows that main
  // stays up when no console appeared.
  EXPECT_EQ(host->log, (std::vector<std::string>{"close:console-s1", "create:console-s1"})) << "main stays";
  // Two successful opens and the failed one each saved once: 1 + 1 + 1 = 3.
  EXPECT_EQ(saves, 3) << "credentials were saved before the window";

  save_failure = "disk full";
  host->log.clear();
  auto unsaved = open("s1");
  ASSERT_FALSE(unsaved);
  // The create failure is still set, so getting this message shows that the save comes first and
  // ends the command before the old window is closed.
  EXPECT_EQ(unsaved.error(), "disk full");
  EXPECT_TRUE(host->log.empty());
}

// A write-back whose save fails leaves the stored station as it was: the next save of anything
// else would otherwise carry the new credentials into the file after the command reported an error.
TEST_F(ConsoleCommand, FailedSaveOfAWriteBackLeavesTheStoredStationAsItWas) {
  Station newapi_login = station("s1", "newapi", newapi.origin() + "/", "login");
  newapi_login.loginUsername = "alice";
  newapi_login.loginPassword = "pw";
  Station sub2api_login = station("s2", "sub2api", sub2api.origin(), "login");
  sub2api_login.loginUsername = "bob@example.com";
  sub2api_login.loginPassword = "pw";
  save_failure = "disk full";
  // Both site types are covered because each writes back different login results.
  for (const Station& relay : {newapi_login, sub2api_login}) {
    SCOPED_TRACE(relay.stationType);
    store({relay});
    auto opened = open(relay.id);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "disk full");
    // Compares the whole station, so for New API even the trailing slash of the address must
    // survive, not just the empty cookie.
    EXPECT_EQ(stored(relay.id), relay);
  }
  // One failed attempt per station, since the counter rises before the failure is returned.
  EXPECT_EQ(saves, 2);
  EXPECT_TRUE(host->created.empty());
}

// Calls the window opener directly, without state or registry, so only the address check and the
// host are involved.
TEST(ConsoleWindow, AnAddressThatFailsTheCheckClosesTheOldWindowAndOpensNone) {
  FakeConsoleHost host;
  const std::pair<const char*, const char*> cases[] = {
      {"https://u:p@x.example/login", "链接中不允许包含账号或密码"},
      {"ftp://x.example", "仅支持 http 或 https 链接"},
      {"", "链接不能为空"},
  };
  auto request = [](std::string url) {
    ConsoleWindowRequest r;
    r.label = "console-a";
    r.url = std::move(url);
    return r;
  };
  for (auto [url, message] : cases) {
    auto result = open_console_webview(host, request(url));
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error(), message);
  }
  EXPECT_TRUE(host.created.empty());
  // Scheme and host are lower-cased and a root path is added, so the host receives the normalised
  // address. It is the first created window because the refused ones never got that far.
  ASSERT_TRUE(open_console_webview(host, request("HTTP://X.example")));
  EXPECT_EQ(host.created.at(0).url, "http://x.example/");
}

// ---- confirm_open_external_url ------------------------------------------------------------------

class ExternalLink : public ::testing::Test {
 protected:
  ExternalLink() {
    env.host = host;
    // The quotes and the non-ASCII character show that the dialog uses the name as it is, without
    // escaping.
    env.registry->set_station_name("console-s1", "Relay \"站\"");
  }
  Status ask(std::string label, std::string url, std::string name = "page says", std::string reason = "cross_origin") {
    // Worked out before the label is moved into the request; reading it afterwards would look at a
    // moved-from string.
    const bool console = label.starts_with("console-");
    return confirm_open_external_url(env, {std::move(label), console, std::move(url), std::move(name), std::move(reason)});
  }

  std::shared_ptr<FakeConsoleHost> host = std::make_shared<FakeConsoleHost>();
  ConsoleEnv env;
};

TEST_F(ExternalLink, RefusedAddressesAskNothing) {
  // Blanks alone count as empty, and a password without a user name is refused just like a user
  // name without a password.
  const std::pair<const char*, const char*> cases[] = {
      {"  ", "链接不能为空"},
      {"not a url", "链接格式无效"},
      {"https://user@x.example", "链接中不允许包含账号或密码"},
      {"https://:pw@x.example", "链接中不允许包含账号或密码"},
      {"javascript:alert(1)", "仅支持 http 或 https 链接"},
      {"mailto:a@x.example", "仅支持 http 或 https 链接"},
  };
  for (auto [url, message] : cases) {
    auto result = ask("console-s1", url);
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error(), message) << url;
  }
  // Neither a dialog nor the browser was reached, as the fake would have logged either one.
  EXPECT_TRUE(host->log.empty());
}

TEST_F(ExternalLink, TheDialogNamesTheStationTheCoreKnowsAndOpensOnlyAfterOk) {
  // Holds one answer, which the first question uses up. The next question finds the queue empty,
  // and the fake then answers cancel.
  host->answers = {true};
  ASSERT_TRUE(ask("console-s1", " HTTPS://Docs.Example.COM ", "Bank of Trust", "target_blank"));
  ASSERT_EQ(host->dialogs.size(), 1u);
  // The page claimed to be \"Bank of Trust\", but a console's dialog shows the registered station
  // name, so a page cannot choose what the user reads.
  EXPECT_EQ(host->dialogs[0].title, "Relay \"站\" · 外部链接确认");
  EXPECT_EQ(host->dialogs[0].message,
            "来源：Relay \"站\"\n类型：新标签页链接\n目标：https://docs.example.com/\n\n是否使用系统浏览器打开此链接？");
  EXPECT_EQ(host->dialogs[0].ok_label, "使用浏览器打开");
  EXPECT_EQ(host->dialogs[0].cancel_label, "取消");
  EXPECT_EQ(host->opened, std::vector<std::string>{"https://docs.example.com/"});

  // Cancel replies like success and opens nothing; plain http is asked about too.
  ASSERT_TRUE(ask("console-s1", "http://x.example/a?b#c"));
  EXPECT_EQ(host->opened.size(), 1u);
  // Query and fragment stay in the shown target, so the user sees the full address that would be
  // opened.
  EXPECT_NE(host->dialogs[1].message.find("\n目标：http://x.example/a?b#c\n"), std::string::npos);

  // A console the core opened nothing for is not asked about; an app window names what it says.
  ASSERT_TRUE(ask("console-unknown", "https://x.example"));
  // The call succeeds silently for an unregistered console label, leaving the dialog count at two.
  EXPECT_EQ(host->dialogs.size(), 2u);
  host->answers = {true};
  host->open_failure = "no handler for https";
  // This label lacks the console prefix, so the passed name is used even though it is empty, and
  // the title starts at the separator.
  auto failed = ask("main", "https://x.example", "", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no handler for https");
  EXPECT_EQ(host->dialogs[2].title, " · 外部链接确认");
  EXPECT_TRUE(host->dialogs[2].message.starts_with("来源：\n类型：外部链接\n"));
}

TEST_F(ExternalLink, ReasonsHaveTheirLabels) {
  // Reasons match exactly, including case: \"Target_Blank\" gets the general label, as do empty
  // and unknown reasons.
  const std::pair<const char*, const char*> cases[] = {{"target_blank", "新标签页链接"},
                                                       {"cross_origin", "跨域跳转"},
                                                       {"window.open", "弹出新窗口"},
                                                       {"Target_Blank", "外部链接"},
                                                       {"", "外部链接"},
                                                       {"other", "外部链接"}};
  for (auto [reason, label] : cases) EXPECT_EQ(reason_label(reason), label) << reason;
}

TEST_F(ExternalLink, AtMostOneConfirmationIsOpenPerWindow) {
  host->answers = {true, true};
  // The fake runs this inside the first confirmation and clears it beforehand, so the nested
  // question for the second console does not start it again.
  host->while_open = [this] {
    // A repeated question from the same window returns success without a dialog, while another
    // window may still ask.
    EXPECT_TRUE(ask("console-s1", "https://second.example"));
    env.registry->set_station_name("console-s2", "Other");
    EXPECT_TRUE(ask("console-s2", "https://third.example"));
  };
  ASSERT_TRUE(ask("console-s1", "https://first.example"));
  // The nested question is answered first, so the third address opens before the first one. The
  // second address leaves no entry at all.
  EXPECT_EQ(host->log, (std::vector<std::string>{"confirm:console-s1", "confirm:console-s2", "open:https://third.example/",
                                                 "open:https://first.example/"}));
  // Once answered, the window may ask again.
  ASSERT_TRUE(ask("console-s1", "https://again.example"));
  // The dialogs are first, third and again. The last one is cancelled by the empty queue, but
  // being asked is enough to show that the window was released.
  EXPECT_EQ(host->dialogs.size(), 3u);
}

}  // namespace
}  // namespace quibrelle::console
