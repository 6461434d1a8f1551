// Twenty loopback stations of all three kinds refreshed in one cycle through the real providers and
// the real data file: healthy stations, an expired session and an expired token that recover by
// logging in again, an account login, and stations that fail for good (a permanent 500, a stalled
// reply, a malformed body, a rejected API key).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/clock.hpp"
#include "core/store/data.hpp"
#include "core/store/device_id.hpp"
#include "core/store/key_derivation.hpp"
#include "core/providers/deepseek.hpp"
#include "core/refresh/refresh.hpp"
#include "fakes/fake_deepseek.hpp"
#include "fakes/fake_newapi.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/fake_sub2api.hpp"
#include "refresh_fakes.hpp"

namespace quibrelle::refresh {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The real providers, with a short time-out only for the station whose site never answers. The
// others wait as long as it takes: however busy the machine, no healthy station times out and is
// tried again.
class TimeoutByStation final : public StationClient {
 public:
  TimeoutByStation(std::string stalled_origin)
      : stalled_origin_(std::move(stalled_origin)),
        quick_(provider_client(300ms)),
        patient_(provider_client(fakes::kPatientTimeout)) {}

  Result<BalanceSnapshot> fetch_snapshot(const Station& station, const AppSettings& settings) override {
    return (station.baseUrl == stalled_origin_ ? quick_ : patient_)->fetch_snapshot(station, settings);
  }
  LoginResult<LoginOutcome> login_newapi(const std::string& base_url, const std::string& username,
                                    const std::string& password) override {
    return patient_->login_newapi(base_url, username, password);
  }
  LoginResult<LoginOutcome> login_sub2api(const std::string& base_url, const std::string& username,
                                     const std::string& password) override {
    return patient_->login_sub2api(base_url, username, password);
  }
  LoginResult<LoginOutcome> login_deepseek(const std::string& username, const std::string& password) override {
    return patient_->login_deepseek(username, password);
  }

 private:
  std::string stalled_origin_;
  std::shared_ptr<StationClient> quick_, patient_;
};

struct Expect {
  std::string status;
  double balance = 0;
  std::string currency;
  std::string reason;       // failed stations
  std::string renamed_to;   // the site name the station reports, if any
};

class Integration : public ::testing::Test {
 protected:
  fs::path root;
  AppData data;
  std::map<std::string, Expect> expected;

  std::vector<std::unique_ptr<fakes::FakeNewApi>> newapi_sites;
  std::vector<std::unique_ptr<fakes::FakeSub2Api>> sub2api_sites;
  fakes::FakeDeepseek deepseek;
  fakes::FakeServer broken_500, stalled, malformed;

  void SetUp() override {
    char tmpl[] = "/tmp/quibrelle-refresh-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    set_machine_id_source([]() -> Result<std::string> { return std::string("4C4C4544-0035-4410-8044-B4C04F4E4A31"); });
    set_key_iterations_for_testing(16);
    providers::deepseek::set_endpoints_for_testing(deepseek.endpoints(fakes::kPatientTimeout));
    data.settings.refreshConcurrency = 10;
  }
  void TearDown() override {
    providers::deepseek::set_endpoints_for_testing(std::nullopt);
    set_machine_id_source({});
    set_key_iterations_for_testing(0);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  Station& add(std::string id, std::string type, std::string base_url, Expect expect) {
    Station s = testing::make_station(id, std::move(type));
    s.baseUrl = std::move(base_url);
    s.cookie.clear();
    s.newApiUser.clear();
    expected[id] = std::move(expect);
    data.stations.push_back(std::move(s));
    return data.stations.back();
  }
};

TEST_F(Integration, TwentyStationsOfAllKindsInOneCycle) {
  // New API: six healthy manual stations and one whose session has expired.
  for (int i = 0; i < 7; ++i) {
    auto site = std::make_unique<fakes::FakeNewApi>();
    fakes::NewApiAccount account;
    account.quota = 5'000'000.0 * (i + 1);
    site->add_account(account);
    fakes::NewApiSiteStatus status;
    status.system_name = "Relay " + std::to_string(i);
    site->set_status(status);
    const bool expired = i == 6;
    Station& s = add("n" + std::to_string(i), "newapi", site->origin(),
                     {"success", 10.0 * (i + 1), "$", "", "Relay " + std::to_string(i)});
    s.cookie = site->session_for("alice");
    s.newApiUser = "1";
    if (expired) {
      s.authMode = "login";
      s.loginUsername = "alice";
      s.loginPassword = "alice-password";
      site->expire_sessions();
    }
    newapi_sites.push_back(std::move(site));
  }
  // Stations that never answer usefully.
  broken_500.otherwise([](const fakes::RecordedRequest&) { return fakes::Reply::text("upstream exploded", 500); });
  stalled.otherwise([](const fakes::RecordedRequest&) {
    fakes::Reply r;
    r.stall = true;
    return r;
  });
  malformed.otherwise([](const fakes::RecordedRequest&) { return fakes::Reply::json("{\"success\": tru"); });
  add("bad500", "newapi", broken_500.origin(), {"failed", 0, "USD", "站点服务异常，请稍后重试", ""}).cookie = "session=x";
  add("stall", "newapi", stalled.origin(), {"failed", 0, "USD", "站点响应超时，请稍后重试", ""}).cookie = "session=x";
  add("garbled", "newapi", malformed.origin(), {"failed", 0, "USD", "站点返回异常，请稍后重试", ""}).cookie = "session=x";
  for (auto& s : data.stations) {
    if (s.id == "bad500" || s.id == "stall" || s.id == "garbled") s.newApiUser = "1";
  }

  // Sub2API: four manual, one account login without a token, one whose token has expired.
  for (int i = 0; i < 6; ++i) {
    auto site = std::make_unique<fakes::FakeSub2Api>();
    fakes::Sub2ApiAccount account;
    account.balance = 1.25 * (i + 1);
    site->add_account(account);
    site->set_site_name("Sub " + std::to_string(i));
    Station& s = add("u" + std::to_string(i), "sub2api", site->origin(),
                     {"success", 1.25 * (i + 1), "", "", "Sub " + std::to_string(i)});
    if (i < 4) s.cookie = site->token_for("bob@example.com");
    if (i >= 4) {
      s.authMode = "login";
      s.loginUsername = "bob@example.com";
      s.loginPassword = "bob-password";
    }
    if (i == 5) {
      s.cookie = site->token_for("bob@example.com");
      site->expire_tokens();
    }
    sub2api_sites.push_back(std::move(site));
  }

  // DeepSeek: three API keys (one rejected) and one platform account login.
  for (int i = 0; i < 3; ++i) {
    const bool rejected = i == 2;
    Station& s = add("d" + std::to_string(i), "deepseek", "https://api.deepseek.com",
                     // The rejection is a two-line advice text without a status: no sentence fits it.
                     rejected ? Expect{"failed", 0, "USD", "获取站点信息失败，请稍后重试", ""}
                              : Expect{"success", 110, "CNY", "", ""});
    s.cookie = rejected ? "sk-wrong-key-000000000000000000000" : fakes::FakeDeepseek::kDefaultApiKey;
  }
  fakes::FakeDeepseekAccount account;
  account.email = "carol@example.com";
  account.password = "carol-password";
  account.name = "Carol";
  account.platform_token = "platform-token-0123456789";
  deepseek.add_account(account);
  {
    Station& s = add("d3", "deepseek", "https://platform.deepseek.com", {"success", 98.5, "CNY", "", ""});
    s.authMode = "login";
    s.loginUsername = "carol@example.com";
    s.loginPassword = "carol-password";
  }
  ASSERT_EQ(data.stations.size(), 20u);

  const fs::path path = root / "data" / "quibrelle.json";
  auto state = std::make_shared<AppState>(data, path);
  auto events = std::make_shared<testing::RecordingEvents>();
  auto sleeper = std::make_shared<testing::RecordingSleeper>();
  RefreshContext context = make_refresh_context(state, events, std::make_shared<testing::RecordingWindows>());
  context.client = std::make_shared<TimeoutByStation>(stalled.origin());
  context.sleeper = sleeper;

  auto reply = refresh_all(context);
  ASSERT_TRUE(reply) << reply.error();
  const AppData after = *reply;

  // Every station has exactly one snapshot, in station order, saying what its site said.
  ASSERT_EQ(after.snapshots.size(), 20u);
  std::map<std::string, BalanceSnapshot> snapshots;
  for (std::size_t i = 0; i < after.snapshots.size(); ++i) {
    EXPECT_EQ(after.snapshots[i].stationId, data.stations[i].id);
    snapshots[after.snapshots[i].stationId] = after.snapshots[i];
  }
  std::size_t successes = 0;
  for (const auto& station : data.stations) {
    SCOPED_TRACE(station.id);
    const Expect& want = expected[station.id];
    const BalanceSnapshot& got = snapshots[station.id];
    EXPECT_EQ(got.status, want.status) << got.errorMessage.value_or("");
    if (want.status == "success") {
      ++successes;
      EXPECT_DOUBLE_EQ(got.currentBalance, want.balance);
      if (!want.currency.empty()) {
        EXPECT_EQ(got.currency, want.currency);
      }
      EXPECT_FALSE(got.errorMessage.has_value());
    } else {
      EXPECT_EQ(got.errorMessage, want.reason);
      EXPECT_EQ(got.currency, "USD");
      EXPECT_EQ(got.currentBalance, 0);
    }
  }

  // One history point per successful fetch, with that fetch's balance, currency and time.
  ASSERT_EQ(after.balanceHistory.size(), successes);
  for (const auto& point : after.balanceHistory) {
    const BalanceSnapshot& from = snapshots[point.stationId];
    EXPECT_EQ(point.balance, from.currentBalance);
    EXPECT_EQ(point.currency, from.currency);
    EXPECT_EQ(point.fetchedAt, from.fetchedAt);
  }
  EXPECT_EQ(events->count("snapshot-updated"), 20u);
  EXPECT_EQ(events->count("balance-history-updated"), successes);

  // Names follow what the sites report; the logins' credentials were stored.
  std::map<std::string, Station> stations;
  for (const auto& s : after.stations) stations[s.id] = s;
  for (const auto& [id, want] : expected) {
    if (!want.renamed_to.empty()) {
      EXPECT_EQ(stations[id].name, want.renamed_to) << id;
    }
  }
  EXPECT_EQ(newapi_sites[6]->login_count(), 1);
  EXPECT_NE(stations["n6"].cookie, data.stations[6].cookie);
  EXPECT_TRUE(stations["n6"].cookie.starts_with("session="));
  EXPECT_EQ(sub2api_sites[4]->login_count(), 1);
  EXPECT_EQ(sub2api_sites[5]->login_count(), 1);
  EXPECT_FALSE(stations["u4"].cookie.empty());
  EXPECT_NE(stations["u5"].cookie, data.stations[15].cookie);
  EXPECT_EQ(stations["d3"].cookie, "platform-token-0123456789");
  EXPECT_EQ(stations["d3"].newApiUser, "Carol");

  // Each failing station waited twice between its three tries; every other station was fetched in
  // its first try.
  EXPECT_EQ(sleeper->sleeps().size(), 2u * 4);
  EXPECT_EQ(broken_500.requests().size() % 3, 0u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(newapi_sites[i]->server().count("/api/user/self"), 1u) << "n" << i;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sub2api_sites[i]->server().count("/api/v1/auth/me"), 1u) << "u" << i;

  // The saved file reads back to the same document.
  auto loaded = load_data(path);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(loaded->notice.has_value());
  EXPECT_EQ(loaded->app_data, after);
  EXPECT_EQ(state->data.copy(), after);
}

// A site that shows yuan: the balance, the history and the low-balance threshold are all in the
// money the site shows (quota 1,000,000 at 500,000 per dollar and 7.3 yuan per dollar is ¥14.60).
TEST(ShownMoney, ThresholdMeetsTheFigureTheSiteShows) {
  fakes::FakeNewApi site;
  fakes::NewApiAccount account;
  account.quota = 1'000'000;
  site.add_account(account);
  fakes::NewApiSiteStatus status;
  status.quota_display_type = "CNY";
  site.set_status(status);
  struct Case {
    double threshold;
    bool alerts;
  };
  for (const Case c : {Case{10, false}, Case{15, true}}) {
    AppData data;
    data.settings.lowBalancePopupEnabled = true;
    Station s = testing::make_station("cny");
    s.baseUrl = site.origin();
    s.cookie = site.session_for("alice");
    s.newApiUser = "1";
    s.lowBalanceThreshold = c.threshold;
    data.stations.push_back(s);
    testing::FakeEngine engine(data);
    engine.now->store(now_ts());  // the snapshot's time is the real one: the history keeps it
    RefreshContext context = engine.context();
    context.client = provider_client(fakes::kPatientTimeout);
    ASSERT_TRUE(refresh_station(context, "cny"));
    const AppData after = engine.data();
    ASSERT_EQ(after.snapshots.size(), 1u);
    EXPECT_NEAR(after.snapshots[0].currentBalance, 14.6, 1e-9);
    EXPECT_EQ(after.snapshots[0].currency, "\u00A5");
    ASSERT_EQ(after.balanceHistory.size(), 1u);
    EXPECT_EQ(after.balanceHistory[0].currency, "\u00A5");
    ASSERT_EQ(engine.windows->shown().size(), c.alerts ? 1u : 0u) << c.threshold;
    if (c.alerts) {
      EXPECT_NEAR(engine.windows->shown()[0].items.at(0).currentBalance, 14.6, 1e-9);
    }
  }
}

}  // namespace
}  // namespace quibrelle::refresh
