// The station logins of the commands against a loopback New API site, through the real providers.
#include <gtest/gtest.h>

#include "app_fakes.hpp"
#include "fakes/fake_newapi.hpp"

namespace quibrelle::test {
namespace {

struct LoopbackLogin : ::testing::Test {
  fakes::FakeNewApi site;
  AppFixture app;
  LoopbackLogin() {
    site.add_account(fakes::NewApiAccount{});
    app.env->client = refresh::provider_client();
  }
};

TEST_F(LoopbackLogin, LoginNewApiReturnsTheCleanedSessionWithoutStoringIt) {
  auto reply = app.call("login_newapi", {{"input", {{"baseUrl", site.origin() + "/login?x=1"},
                                                    {"username", "alice"},
                                                    {"password", "alice-password"}}}});
  ASSERT_TRUE(reply) << reply.error();
  const std::string cookie = (*reply)["cookie"].get<std::string>();
  EXPECT_TRUE(cookie.starts_with("session=")) << cookie;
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
  s.cookie.clear();
  ASSERT_TRUE(app.call("add_station", {{"station", to_json(s)}}));
  Station stored = app.data().stations.at(0);
  EXPECT_TRUE(stored.cookie.starts_with("session=")) << stored.cookie;
  EXPECT_EQ(stored.newApiUser, "1");
  EXPECT_EQ(stored.loginUsername, "alice");
  EXPECT_EQ(site.login_count(), 1);

  stored.name = "renamed";
  ASSERT_TRUE(app.call("update_station", {{"station", to_json(stored)}}));
  EXPECT_EQ(site.login_count(), 2);
  EXPECT_EQ(app.data().stations.at(0).name, "renamed");

  stored.loginPassword = "wrong";
  const AppData before = app.data();
  ASSERT_FALSE(app.call("update_station", {{"station", to_json(stored)}}));
  EXPECT_EQ(app.data(), before);
}

}  // namespace
}  // namespace quibrelle::test
