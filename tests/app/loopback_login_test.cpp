// The station logins of the commands against a loopback New API site, through the real providers.
#include <gtest/gtest.h>

#include "app_fakes.hpp"
#include "core/net/data_request.hpp"
#include "fakes/fake_newapi.hpp"
#include "fakes/fake_sub2api.hpp"

namespace quibrelle::test {
namespace {

// Sends login commands through the real provider client to fake sites on loopback, so the sign-in
// exchange itself is exercised. The fixture gives its New API site a default account and puts the
// real client into the app environment before a test makes its first call. Tests then compare the
// command's reply, the stored data and the counts of logins and saves. The refusal test builds its
// own sites, since it needs both kinds and changes their state as it goes.
struct LoopbackLogin : ::testing::Test {
  fakes::FakeNewApi site;
  AppFixture app;
  LoopbackLogin() {
    site.add_account(fakes::NewApiAccount{});
    app.env->client = refresh::provider_client();
  }
};

TEST_F(LoopbackLogin, LoginNewApiReturnsTheCleanedSessionWithoutStoringIt) {
  // The address carries a path and a query, and the login must still reach the site.
  auto reply = app.call("login_newapi", {{"input", {{"baseUrl", site.origin() + "/login?x=1"},
                                                    {"username", "alice"},
                                                    {"password", "alice-password"}}}});
  ASSERT_TRUE(reply) << reply.error();
  const std::string cookie = (*reply)["cookie"].get<std::string>();
  EXPECT_TRUE(cookie.starts_with("session=")) << cookie;
  // No semicolon means that cookie attributes, such as a path, were cut off behind the session
  // pair.
  EXPECT_EQ(cookie.find(';'), std::string::npos) << cookie;
  EXPECT_EQ((*reply)["newApiUser"], "1");
  EXPECT_EQ(site.login_count(), 1);
  EXPECT_EQ(app.file.count(), 0u);

  auto refused = app.call("login_newapi", {{"input", {{"baseUrl", site.origin()}, {"username", "alice"},
                                                      {"password", "wrong"}}}});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
}

TEST_F(LoopbackLogin, LoginStationsAreLoggedInOnAddAndOnEveryUpdate) {
  Station s = make_station("");
  s.baseUrl = site.origin();
  s.authMode = "login";
  s.loginUsername = " alice ";
  s.loginPassword = "alice-password";
  // With no cookie to begin with, the session found after the add can only come from the login.
  s.cookie.clear();
  ASSERT_TRUE(app.call("add_station", {{"station", to_json(s)}}));
  Station stored = app.data().stations.at(0);
  EXPECT_TRUE(stored.cookie.starts_with("session=")) << stored.cookie;
  EXPECT_EQ(stored.newApiUser, "1");
  EXPECT_EQ(stored.loginUsername, "alice");
  EXPECT_EQ(site.login_count(), 1);

  // Only the name changes and the stored session is still there, yet the update signs in again:
  // the count goes from 1 to 2.
  stored.name = "renamed";
  ASSERT_TRUE(app.call("update_station", {{"station", to_json(stored)}}));
  EXPECT_EQ(site.login_count(), 2);
  EXPECT_EQ(app.data().stations.at(0).name, "renamed");

  stored.loginPassword = "wrong";
  // The whole data is compared, so a refused login may not even leave the wrong password behind.
  const AppData before = app.data();
  ASSERT_FALSE(app.call("update_station", {{"station", to_json(stored)}}));
  EXPECT_EQ(app.data(), before);
}

// Accounts that only the site's own page can sign in: adding them in login mode fails with words
// that say what to do, and nothing is stored.
TEST(LoopbackLoginRefusals, TwoStepAndCaptchaAccountsCannotBeAddedInLoginMode) {
  fakes::FakeNewApi newapi;
  newapi.add_account(fakes::NewApiAccount{});
  fakes::FakeSub2Api sub2api;
  sub2api.add_account(fakes::Sub2ApiAccount{});
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string type, base, user, password;
    std::string_view message;
  };
  // The order matters, because the sites keep their settings between cases: alice still requires
  // two steps when the New API captcha case runs, and the captcha message must win.
  const Case cases[] = {
      {"New API two-step", [&] { newapi.update_account("alice", [](auto& a) { a.require_2fa = true; }); }, "newapi",
       newapi.origin(), "alice", "alice-password", kTwoStepRequired},
      {"New API captcha", [&] { newapi.set_turnstile_required(true); }, "newapi", newapi.origin(), "alice",
       "alice-password", kCaptchaRequired},
      {"Sub2API two-step", [&] { sub2api.update_account("bob@example.com", [](auto& a) { a.require_2fa = true; }); },
       "sub2api", sub2api.origin(), "bob@example.com", "bob-password", kTwoStepRequired},
      {"Sub2API captcha", [&] { sub2api.set_turnstile_required(true); }, "sub2api", sub2api.origin(),
       "bob@example.com", "bob-password", kCaptchaRequired},
  };
  for (const auto& c : cases) {
    // A fresh app for each case keeps the station list and save count at zero, while the sites are
    // shared.
    AppFixture app;
    app.env->client = refresh::provider_client();
    c.arrange();
    Station s = make_station("");
    s.stationType = c.type;
    s.baseUrl = c.base;
    s.authMode = "login";
    s.loginUsername = c.user;
    s.loginPassword = c.password;
    auto reply = app.call("add_station", {{"station", to_json(s)}});
    ASSERT_FALSE(reply) << c.what;
    EXPECT_EQ(reply.error(), c.message) << c.what;
    EXPECT_TRUE(app.data().stations.empty()) << c.what;
    EXPECT_EQ(app.file.count(), 0u) << c.what;
  }
}

}  // namespace
}  // namespace quibrelle::test
