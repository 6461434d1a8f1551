// Refresh cycles, the scheduler, the two refresh commands and waiting for the shared state.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/refresh/refresh.hpp"
#include "fakes/fake_server.hpp"
#include "refresh_fakes.hpp"

namespace quibrelle::refresh {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngine;
using testing::kNow;
using testing::make_station;
using testing::success_snapshot;
using Names = std::vector<std::string>;

AppData with_stations(int count, std::uint64_t concurrency = 3) {
  AppData data;
  for (int i = 0; i < count; ++i) data.stations.push_back(make_station("s" + std::to_string(i)));
  data.settings.refreshConcurrency = concurrency;
  return data;
}

TEST(ChunkLimit, ZeroCountsAsOneAndAboveTenAsTen) {
  EXPECT_EQ(chunk_limit(0), 1u);
  EXPECT_EQ(chunk_limit(1), 1u);
  EXPECT_EQ(chunk_limit(3), 3u);
  EXPECT_EQ(chunk_limit(10), 10u);
  EXPECT_EQ(chunk_limit(11), 10u);
  EXPECT_EQ(chunk_limit(50), 10u);
}

// Stations fetched over loopback HTTP. Each request waits until its whole chunk is in flight, so the
// server's in-flight count shows the chunk size, and it notes how many results had been merged
// when it arrived, which shows where each chunk begins.
struct ChunkCase {
  int stations;
  std::uint64_t concurrency;
  int limit;
};

class Chunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(Chunks, RunInParallelChunksMergedInStationOrder) {
  const auto [count, concurrency, limit] = GetParam();
  FakeEngine engine(with_stations(count, concurrency));
  fakes::FakeServer server;

  std::mutex mutex;
  std::condition_variable arrived_cv;
  std::map<int, int> arrived;      // per chunk
  std::map<int, std::size_t> merged_before;  // per station
  auto chunk_size = [&](int chunk) { return std::min(limit, count - chunk * limit); };
  server.on("GET", "/balance", [&](const fakes::RecordedRequest& request) {
    const int i = std::stoi(request.param("i"));
    const int chunk = i / limit;
    std::unique_lock lock(mutex);
    merged_before[i] = engine.events->count("snapshot-updated");
    ++arrived[chunk];
    arrived_cv.notify_all();
    // Ready as soon as the chunk is in; the bound only keeps a regression from hanging the run.
    arrived_cv.wait_for(lock, 30s, [&] { return arrived[chunk] >= chunk_size(chunk); });
    return fakes::Reply::json("{\"balance\":" + std::to_string(i) + "}");
  });
  engine.client->on_fetch = [&](const Station& station, const AppSettings&) -> Result<BalanceSnapshot> {
    httplib::Client http(server.origin());
    auto reply = http.Get("/balance?i=" + station.id.substr(1));
    if (!reply || reply->status != 200) return fail("HTTP 500");
    return success_snapshot(station, Json::parse(reply->body)["balance"].get<double>());
  };

  auto reply = refresh_all(engine.context());
  ASSERT_TRUE(reply) << reply.error();

  EXPECT_EQ(server.max_in_flight(), std::min(limit, count));
  for (int i = 0; i < count; ++i) EXPECT_EQ(merged_before[i], std::size_t(i / limit * limit)) << "station " << i;
  ASSERT_EQ(reply->snapshots.size(), std::size_t(count));
  for (int i = 0; i < count; ++i) EXPECT_EQ(reply->snapshots[i].stationId, "s" + std::to_string(i));
  // One save for the whole cycle, after its last merge.
  EXPECT_EQ(engine.store->save_count(), 1);
  EXPECT_EQ(engine.store->last, engine.data());
}

INSTANTIATE_TEST_SUITE_P(Table, Chunks,
                         ::testing::Values(ChunkCase{25, 10, 10}, ChunkCase{25, 50, 10}, ChunkCase{4, 0, 1},
                                           ChunkCase{7, 3, 3}, ChunkCase{2, 3, 3}));

class Cycle : public ::testing::Test {
 protected:
  FakeEngine engine{with_stations(4)};
  std::map<std::string, double> balances{{"s0", 3}, {"s1", 1}, {"s2", 50}, {"s3", 2}};

  void SetUp() override {
    engine.state->data.lock()->settings.lowBalancePopupEnabled = true;
    engine.client->on_fetch = [this](const Station& s, const AppSettings&) -> Result<BalanceSnapshot> {
      return success_snapshot(s, balances.at(s.id));
    };
  }
};

TEST_F(Cycle, OneAlertWindowPerCycleLowestBalanceFirst) {
  ASSERT_TRUE(refresh_all(engine.context()));
  auto shown = engine.windows->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].totalCount, 3u);
  ASSERT_EQ(shown[0].items.size(), 3u);
  EXPECT_EQ(shown[0].items[0].stationId, "s1");
  EXPECT_EQ(shown[0].items[1].stationId, "s3");
  EXPECT_EQ(shown[0].items[2].stationId, "s0");
  EXPECT_EQ(engine.state->low_balance_alert_payload.copy(), shown[0]);
  // A cycle never announces stations unless a site name came back.
  EXPECT_EQ(engine.events->count("stations-changed"), 0u);

  // Still low in the next cycle: nothing new to show.
  do_refresh_cycle(engine.context());
  EXPECT_EQ(engine.windows->shown().size(), 1u);
  EXPECT_EQ(engine.store->save_count(), 2);
}

TEST_F(Cycle, WindowErrorEndsTheCycleButKeepsPayloadAndAlertedSet) {
  engine.windows->error = "显示窗口失败";
  auto reply = refresh_all(engine.context());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "显示窗口失败");
  EXPECT_TRUE(engine.state->low_balance_alert_payload.copy().has_value());
  EXPECT_EQ(engine.state->alerted_station_ids.copy().size(), 3u);
}

// The pages saw every merge as it happened, and the alerts were counted for this run: a failed save
// still shows them, or those stations would never alert again while the app runs.
TEST_F(Cycle, FailedSaveEndsTheCycleWithItsErrorAndStillShowsItsAlerts) {
  engine.state->data.lock()->settings.refreshConcurrency = 1;
  engine.store->failing = true;
  auto reply = refresh_all(engine.context());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "写入数据文件失败: 磁盘已满");
  EXPECT_EQ(engine.client->calls().size(), 4u);
  EXPECT_EQ(engine.events->count("snapshot-updated"), 4u);
  EXPECT_EQ(engine.data().snapshots.size(), 4u);  // kept in memory for the next save
  auto shown = engine.windows->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].totalCount, 3u);
  EXPECT_EQ(shown[0].items[0].stationId, "s1");

  // The scheduler's cycle swallows the same error; the next good save writes everything.
  do_refresh_cycle(engine.context());
  EXPECT_EQ(engine.client->calls().size(), 8u);
  engine.store->failing = false;
  do_refresh_cycle(engine.context());
  EXPECT_EQ(engine.store->last, engine.data());
  EXPECT_EQ(engine.windows->shown().size(), 1u);
}

TEST_F(Cycle, TaskThatEndsWithoutResultEndsTheCycle) {
  engine.client->on_fetch = [](const Station& s, const AppSettings&) -> Result<BalanceSnapshot> {
    if (s.id == "s1") throw std::runtime_error("boom");
    return success_snapshot(s, s.id == "s0" ? 1 : 100);
  };
  auto reply = refresh_all(engine.context());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "刷新任务异常结束：boom");
  ASSERT_EQ(engine.data().snapshots.size(), 1u);  // s0 merged, s2 dropped, s3 never started
  EXPECT_EQ(engine.data().snapshots[0].stationId, "s0");
  // What was merged is saved, and its alert shown.
  EXPECT_EQ(engine.store->save_count(), 1);
  EXPECT_EQ(engine.store->last, engine.data());
  ASSERT_EQ(engine.windows->shown().size(), 1u);
  EXPECT_EQ(engine.windows->shown()[0].items[0].stationId, "s0");
}

TEST_F(Cycle, OnlyEnabledStationsAndNothingToDoIsSuccess) {
  {
    auto data = engine.state->data.lock();
    for (auto& s : data->stations) s.enabled = false;
  }
  const AppData before = engine.data();
  auto reply = refresh_all(engine.context());
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, before);
  EXPECT_TRUE(engine.client->calls().empty());
  EXPECT_EQ(engine.store->save_count(), 0);

  // A disabled station is still refreshed on request.
  auto one = refresh_station(engine.context(), "s2");
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->snapshots.size(), 1u);
}

TEST_F(Cycle, RefreshStationAnnouncesAndShowsItsOwnAlert) {
  auto reply = refresh_station(engine.context(), "s3");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(engine.events->names(), (Names{"stations-changed", "snapshot-updated", "balance-history-updated"}));
  ASSERT_EQ(engine.windows->shown().size(), 1u);
  EXPECT_EQ(engine.windows->shown()[0].totalCount, 1u);
  EXPECT_EQ(engine.windows->shown()[0].items[0].stationId, "s3");
  EXPECT_EQ(*reply, engine.data());

  engine.windows->error = "无法聚焦窗口";
  auto second = refresh_station(engine.context(), "s1");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "无法聚焦窗口");
}

TEST_F(Cycle, RefreshStationErrors) {
  auto missing = refresh_station(engine.context(), "S0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "未找到中转站");
  EXPECT_TRUE(engine.client->calls().empty());
  EXPECT_EQ(engine.store->save_count(), 0);

  engine.store->failing = true;
  auto unsaved = refresh_station(engine.context(), "s2");
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error(), "写入数据文件失败: 磁盘已满");
  EXPECT_EQ(engine.data().snapshots.size(), 1u);  // kept in memory, and shown as it was merged
  EXPECT_EQ(engine.events->count("snapshot-updated"), 1u);

  // A low balance found by a refresh whose save failed is still shown: it will not alert again.
  auto low = refresh_station(engine.context(), "s1");
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error(), "写入数据文件失败: 磁盘已满");
  ASSERT_EQ(engine.windows->shown().size(), 1u);
  EXPECT_EQ(engine.windows->shown()[0].items[0].stationId, "s1");
}

TEST_F(Cycle, StationDeletedDuringRefreshStationKeepsItsSnapshot) {
  engine.client->on_fetch = [this](const Station& s, const AppSettings&) -> Result<BalanceSnapshot> {
    std::erase_if(engine.state->data.lock()->stations, [&](const Station& x) { return x.id == s.id; });
    return success_snapshot(s, 1);
  };
  auto reply = refresh_station(engine.context(), "s0");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->stations.size(), 3u);
  ASSERT_EQ(reply->snapshots.size(), 1u);
  EXPECT_EQ(reply->snapshots[0].stationId, "s0");
  EXPECT_TRUE(engine.windows->shown().empty());
}

// The file is written outside the data lock: a page reading the data while a cycle's or a
// refresh_station's save is under way is not kept waiting by the write.
TEST(RefreshSave, ReadersAreNotHeldUpByTheWrite) {
  FakeEngine engine(with_stations(5));
  engine.client->on_fetch = [](const Station& s, const AppSettings&) -> Result<BalanceSnapshot> {
    return success_snapshot(s, 10);
  };
  RefreshContext context = engine.context();
  std::vector<bool> read_during_write;
  context.persist = [&](const std::filesystem::path&, const AppData& document) -> Status {
    auto read = std::make_shared<std::promise<AppData>>();
    auto future = read->get_future();
    std::thread([state = engine.state, read] { read->set_value(state->data.copy()); }).detach();
    // Ready at once when the lock is free; the bound only keeps a regression from hanging the run.
    const bool ready = future.wait_for(30s) == std::future_status::ready;
    read_during_write.push_back(ready && future.get() == document);
    return {};
  };
  ASSERT_TRUE(refresh_all(context));
  ASSERT_TRUE(refresh_station(context, "s3"));
  EXPECT_EQ(read_during_write, (std::vector<bool>{true, true}));
}

TEST(Scheduler, PauseIsTheIntervalButAtLeastFifteenSeconds) {
  EXPECT_EQ(scheduler_pause(0), 15s);
  EXPECT_EQ(scheduler_pause(5), 15s);
  EXPECT_EQ(scheduler_pause(15), 15s);
  EXPECT_EQ(scheduler_pause(16), 16s);
  EXPECT_EQ(scheduler_pause(180), 180s);
  // Huge imported intervals never turn into a negative or overflowing pause.
  for (std::uint64_t huge : {std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
    EXPECT_GT(scheduler_pause(huge), 365 * 24h);
    EXPECT_LE(scheduler_pause(huge), 101 * 365 * 24h);
  }
}

TEST(Scheduler, RunsACycleThenSleepsTheIntervalReadEachTime) {
  FakeEngine engine(with_stations(1));
  engine.state->data.lock()->settings.globalRefreshIntervalSec = 5;
  engine.client->on_fetch = [](const Station& s, const AppSettings&) -> Result<BalanceSnapshot> {
    return success_snapshot(s, 100);
  };
  std::stop_source stop;
  std::vector<std::size_t> fetches_at_sleep;
  engine.sleeper->on_sleep = [&](std::chrono::milliseconds) {
    fetches_at_sleep.push_back(engine.client->calls().size());
    auto data = engine.state->data.lock();
    if (fetches_at_sleep.size() == 1) data->settings.globalRefreshIntervalSec = 16;
    if (fetches_at_sleep.size() == 2) data->settings.globalRefreshIntervalSec = 180;
    if (fetches_at_sleep.size() == 3) stop.request_stop();
  };
  run_scheduler(engine.context(), stop.get_token());
  EXPECT_EQ(engine.sleeper->sleeps(), (std::vector<std::chrono::milliseconds>{15s, 16s, 180s}));
  EXPECT_EQ(fetches_at_sleep, (std::vector<std::size_t>{1, 2, 3}));
}

// After a refused login, scheduled cycles make no login (and no fetch) for that station until its
// login changes or it is refreshed by hand; other stations go on as before.
TEST(RefusedLogin, NoScheduledLoginUntilEditedOrRefreshedByHand) {
  AppData data = with_stations(2);
  Station& refused = data.stations[0];
  refused.authMode = "login";
  refused.loginUsername = "alice";
  refused.loginPassword = "wrong";
  refused.cookie.clear();
  FakeEngine engine(data);
  engine.client->on_fetch = [](const Station& s, const AppSettings&) -> Result<BalanceSnapshot> {
    return success_snapshot(s, 100);
  };
  engine.client->on_login = [](const std::string&, const std::string&) -> LoginResult<LoginOutcome> {
    return std::unexpected(LoginFailure("登录失败：用户名或密码错误，或用户已被封禁", true));
  };
  auto logins = [&] {
    std::size_t n = 0;
    for (const auto& call : engine.client->calls()) n += call.kind == "login_newapi";
    return n;
  };
  auto fetches_of = [&](const std::string& id) {
    std::size_t n = 0;
    for (const auto& call : engine.client->calls()) n += call.kind == "fetch" && call.station.id == id;
    return n;
  };
  auto snapshot_of = [&](const std::string& id) {
    for (const auto& snapshot : engine.data().snapshots) {
      if (snapshot.stationId == id) return snapshot;
    }
    return BalanceSnapshot{};
  };

  do_refresh_cycle(engine.context());
  EXPECT_EQ(logins(), 1u);
  EXPECT_TRUE(engine.sleeper->sleeps().empty());  // no second try
  const BalanceSnapshot failed = snapshot_of("s0");
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.errorMessage, "登录失败：用户名或密码错误，或用户已被封禁");

  for (int cycle = 0; cycle < 3; ++cycle) {
    engine.now->fetch_add(180);
    do_refresh_cycle(engine.context());
  }
  EXPECT_EQ(logins(), 1u);
  EXPECT_EQ(snapshot_of("s0"), failed);  // the refusal stays as it is
  EXPECT_EQ(fetches_of("s1"), 4u);       // the others go on

  // By hand: one station, then all of them; each asks once and is remembered again.
  ASSERT_TRUE(refresh_station(engine.context(), "s0"));
  EXPECT_EQ(logins(), 2u);
  do_refresh_cycle(engine.context());
  EXPECT_EQ(logins(), 2u);
  ASSERT_TRUE(refresh_all(engine.context()));
  EXPECT_EQ(logins(), 3u);
  do_refresh_cycle(engine.context());
  EXPECT_EQ(logins(), 3u);

  // A changed login is a new login, even when the memory was not cleared by the edit.
  engine.state->data.lock()->stations[0].loginPassword = "new password";
  do_refresh_cycle(engine.context());
  EXPECT_EQ(logins(), 4u);
  do_refresh_cycle(engine.context());
  EXPECT_EQ(logins(), 4u);
  EXPECT_EQ(fetches_of("s0"), 0u);

  // Forgetting (what editing and importing do) lets the scheduler try again.
  forget_refused_login(*engine.state, "s0");
  do_refresh_cycle(engine.context());
  EXPECT_EQ(logins(), 5u);
  forget_refused_logins(*engine.state);
  do_refresh_cycle(engine.context());
  EXPECT_EQ(logins(), 6u);
}

// A login that fails for a reason a retry can mend is no refusal: the scheduler keeps trying.
TEST(RefusedLogin, FailuresWorthAnotherTryAreNotRemembered) {
  AppData data = with_stations(1);
  data.stations[0].authMode = "login";
  data.stations[0].loginUsername = "alice";
  data.stations[0].loginPassword = "pw";
  data.stations[0].cookie.clear();
  FakeEngine engine(data);
  engine.client->on_login = [](const std::string&, const std::string&) -> LoginResult<LoginOutcome> {
    return std::unexpected(LoginFailure("登录失败 HTTP 502 Bad Gateway https://s0.example/api/user/login\n"));
  };
  do_refresh_cycle(engine.context());
  do_refresh_cycle(engine.context());
  EXPECT_EQ(engine.client->calls().size(), 6u);
  EXPECT_FALSE(login_refused_before(*engine.state, engine.data().stations[0]));
}

TEST(WaitForAppState, ChecksSixtyTimesFiftyMillisecondsApart) {
  AppStateRegistry registry;
  testing::RecordingSleeper sleeper;
  auto missing = wait_for_app_state(registry, sleeper);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "应用尚未完成初始化，请稍后再试");
  EXPECT_EQ(sleeper.sleeps(), std::vector<std::chrono::milliseconds>(60, 50ms));

  // Registered while the caller waits: found at the third check.
  testing::RecordingSleeper late;
  auto state = std::make_shared<AppState>(AppData{}, "/x");
  late.on_sleep = [&](std::chrono::milliseconds) {
    if (late.sleeps().size() == 2) registry.register_state(state);
  };
  auto found = wait_for_app_state(registry, late);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, state);
  EXPECT_EQ(late.sleeps().size(), 2u);

  // Registered already: no wait; a second registration changes nothing.
  testing::RecordingSleeper none;
  EXPECT_FALSE(registry.register_state(std::make_shared<AppState>(AppData{}, "/y")));
  EXPECT_EQ(*wait_for_app_state(registry, none), state);
  EXPECT_TRUE(none.sleeps().empty());
}

// A scheduled cycle, refresh_all and refresh_station running over the same stations at once, with a
// user edit in between: every merge is serialised and the document stays consistent.
TEST(Overlap, CycleRefreshAllAndRefreshStationOnTheSameStations) {
  FakeEngine engine(with_stations(6, 3));
  std::atomic<int> counter{0};
  engine.client->on_fetch = [&](const Station& s, const AppSettings&) -> Result<BalanceSnapshot> {
    const int n = counter.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (n % 5)));
    if (n % 7 == 3) return fail("HTTP 502 Bad Gateway");
    return success_snapshot(s, 10 + n);
  };
  std::stop_source stop;
  std::atomic<int> cycles{0};
  engine.sleeper->on_sleep = [&](std::chrono::milliseconds d) {
    if (d >= 15s && ++cycles == 3) stop.request_stop();
  };

  std::vector<std::thread> threads;
  threads.emplace_back([&] { run_scheduler(engine.context(), stop.get_token()); });
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { EXPECT_TRUE(refresh_all(engine.context())); });
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { EXPECT_TRUE(refresh_station(engine.context(), "s" + std::to_string(i % 2))); });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 5; ++i) {
      engine.state->data.lock()->stations[1].lowBalanceThreshold = i;
      (void)engine.state->data.copy();
    }
  });
  for (auto& t : threads) t.join();

  const AppData data = engine.data();
  EXPECT_EQ(data.snapshots.size(), 6u);
  const std::size_t merges = 3 * 6 + 2 * 6 + 4;
  EXPECT_EQ(engine.events->count("snapshot-updated"), merges);
  EXPECT_EQ(data.balanceHistory.size(), engine.events->count("balance-history-updated"));
  // One save per cycle and per refresh_station at most: a copy older than one already written is
  // dropped, and the newest ends in place.
  EXPECT_GE(engine.store->save_count(), 1);
  EXPECT_LE(engine.store->save_count(), 3 + 2 + 4);
  EXPECT_EQ(engine.store->last, data);
}

}  // namespace
}  // namespace quibrelle::refresh
