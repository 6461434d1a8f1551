// Stations whose login the site refuses, run by the scheduler for an hour of simulated time at the
// shortest interval, against loopback sites that limit logins the way real New API sites do.
#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <string>

#include "core/net/data_request.hpp"
#include "core/refresh/refresh.hpp"
#include "fakes/fake_newapi.hpp"
#include "fakes/fake_sub2api.hpp"
#include "refresh_fakes.hpp"

namespace quibrelle::refresh {
namespace {

using namespace std::chrono_literals;

// Runs the scheduler against two sites with one wrong password each, plus a healthy station on the
// first site. The refused stations must cost one login each for the whole hour, or the site's
// limit on logins would be hit.
TEST(RefusedLoginForAnHour, TheSitesLoginLimitIsNeverReached) {
  fakes::FakeNewApi newapi;
  newapi.add_account(fakes::NewApiAccount{});
  fakes::FakeSub2Api sub2api;
  sub2api.add_account(fakes::Sub2ApiAccount{});

  AppData data;
  // At 15 seconds a cycle, 3600 seconds hold 240 cycles, the number the checks below expect.
  data.settings.globalRefreshIntervalSec = 15;  // the shortest the scheduler waits
  Station wrong = testing::make_station("wrong");
  wrong.baseUrl = newapi.origin();
  wrong.authMode = "login";
  wrong.loginUsername = "alice";
  wrong.loginPassword = "not-her-password";
  // With no cookie and no user id the station has to log in before it can fetch; a leftover stored
  // session would send it to the fetch first.
  wrong.cookie.clear();
  wrong.newApiUser.clear();
  Station wrong_sub = testing::make_station("wrong-sub", "sub2api");
  wrong_sub.baseUrl = sub2api.origin();
  wrong_sub.authMode = "login";
  wrong_sub.loginUsername = "bob@example.com";
  wrong_sub.loginPassword = "not-his-password";
  wrong_sub.cookie.clear();
  wrong_sub.newApiUser.clear();
  Station healthy = testing::make_station("healthy");  // same site, same address, a working session
  healthy.baseUrl = newapi.origin();
  healthy.cookie = newapi.session_for("alice");
  healthy.newApiUser = "1";
  data.stations = {wrong, wrong_sub, healthy};

  testing::FakeEngine engine(data);
  auto now = engine.now;
  // The site reads the engine's clock, so its login limit sees an hour pass and not the few
  // moments the test takes.
  newapi.set_clock([now] { return now->load(); });
  RefreshContext context = engine.context();
  // Swaps the scripted client for the real provider client, so logins and fetches travel over HTTP
  // to the fake sites.
  context.client = provider_client(fakes::kPatientTimeout);

  const std::int64_t start = now->load();
  std::stop_source stop;
  int cycles = 0;
  // Stands in for the passing of time. Pauses of 15 seconds or more count as cycles, whereas an
  // 800 ms retry pause would not and would add 0 seconds after the cast. The 240th pause brings
  // the clock to 3600 and asks for the stop, the only such request in the test.
  engine.sleeper->on_sleep = [&](std::chrono::milliseconds pause) {
    if (pause >= 15s) ++cycles;
    now->fetch_add(std::chrono::duration_cast<std::chrono::seconds>(pause).count());
    if (now->load() - start >= 3600) stop.request_stop();
  };
  run_scheduler(context, stop.get_token());

  EXPECT_EQ(cycles, 240);
  EXPECT_EQ(newapi.login_limited_count(), 0);
  // The healthy station uses its session and does not log in, so this one login belongs to the
  // wrong password.
  EXPECT_EQ(newapi.login_count(), 1);
  EXPECT_EQ(sub2api.login_count(), 1);
  // Equal to the number of cycles, so there is no room for a retry pause between them.
  EXPECT_EQ(engine.sleeper->sleeps().size(), 240u) << "no retry pauses: a refused login is not tried again";
  const AppData after = engine.data();
  ASSERT_EQ(after.snapshots.size(), 3u);
  // Read after the last cycle: the refusal's reason is still there although no login was sent
  // after the first.
  EXPECT_EQ(after.snapshots[0].errorMessage, "登录失败：用户名或密码错误，或用户已被封禁");
  EXPECT_EQ(after.snapshots[1].errorMessage, "登录失败：invalid email or password");
  EXPECT_EQ(after.snapshots[2].status, "success");
  EXPECT_EQ(newapi.server().requests_to("/api/user/self").size(), 240u);  // the healthy station, every cycle

  // The user refreshes by hand: one login, let through by the site.
  ASSERT_TRUE(refresh_station(context, "wrong"));
  // One login from the scheduler and one by hand.
  EXPECT_EQ(newapi.login_count(), 2);
  EXPECT_EQ(newapi.login_limited_count(), 0);
}

// Accounts that only the site's own page can sign in: one login, no retry, and a reason that says
// what to do.
TEST(RefusedLogin, TwoStepAndCaptchaAccountsOnBothSites) {
  // Both sites live through all cases and keep what earlier ones arranged. The captcha case
  // therefore meets an account that still asks for two steps and expects the captcha reason, so
  // the order of the cases matters.
  fakes::FakeNewApi newapi;
  fakes::FakeSub2Api sub2api;
  struct Case {
    const char* what;
    // Changes the shared sites when the loop reaches the case, not when the table is built.
    std::function<void()> arrange;
    std::string type;
    std::string_view reason;
  };
  const Case cases[] = {
      {"New API two-step",
       [&] {
         fakes::NewApiAccount account;
         account.require_2fa = true;
         newapi.add_account(account);
       },
       "newapi", kTwoStepRequired},
      {"New API captcha", [&] { newapi.set_turnstile_required(true); }, "newapi", kCaptchaRequired},
      {"Sub2API two-step",
       [&] {
         fakes::Sub2ApiAccount account;
         account.require_2fa = true;
         sub2api.add_account(account);
       },
       "sub2api", kTwoStepRequired},
      {"Sub2API captcha", [&] { sub2api.set_turnstile_required(true); }, "sub2api", kCaptchaRequired},
  };
  for (const auto& c : cases) {
    c.arrange();
    const bool is_newapi = c.type == "newapi";
    Station s = testing::make_station("s", c.type);
    s.baseUrl = is_newapi ? newapi.origin() : sub2api.origin();
    s.authMode = "login";
    s.loginUsername = is_newapi ? "alice" : "bob@example.com";
    s.loginPassword = is_newapi ? "alice-password" : "bob-password";
    s.cookie.clear();
    s.newApiUser.clear();
    AppData data;
    data.stations.push_back(s);
    // A new engine for each case: the refusal is looked up in its state, and every case uses the
    // station id "s".
    testing::FakeEngine engine(data);
    RefreshContext context = engine.context();
    context.client = provider_client(fakes::kPatientTimeout);
    // The sites count over all cases, so the check below takes the difference.
    const int logins_before = is_newapi ? newapi.login_count() : sub2api.login_count();
    // A refused login still counts as a completed refresh; the failure is told by the snapshot.
    ASSERT_TRUE(refresh_station(context, "s")) << c.what;
    EXPECT_EQ((is_newapi ? newapi.login_count() : sub2api.login_count()) - logins_before, 1) << c.what;
    EXPECT_TRUE(engine.sleeper->sleeps().empty()) << c.what;
    const AppData after = engine.data();
    ASSERT_EQ(after.snapshots.size(), 1u) << c.what;
    EXPECT_EQ(after.snapshots[0].errorMessage, std::string(c.reason)) << c.what;
    EXPECT_TRUE(login_refused_before(*engine.state, after.stations[0])) << c.what;
  }
}

}  // namespace
}  // namespace quibrelle::refresh
