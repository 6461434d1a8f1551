// Merging refresh results into AppData: credentials, snapshots, names, history, events and the
// low-balance alert decision; and the save of the merged results.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/refresh/refresh.hpp"
#include "refresh_fakes.hpp"

namespace quibrelle::refresh {
namespace {

using testing::FakeEngine;
using testing::kNow;
using testing::make_station;
using testing::success_snapshot;
using Names = std::vector<std::string>;

// Runs refresh results through the merge against an in-memory engine and checks what ends up in
// the document, the events and the store. Each test takes a station copy with stored(), builds a
// result from it and hands both to merge(), so the merge can tell whether the station was edited
// in between. merge_balance() is the short path for tests where only the balance matters. State
// lives in the engine, and a merge alone saves nothing: tests about the file call the save
// themselves.
class Merge : public ::testing::Test {
 protected:
  // Built from a static function because it runs while the fixture itself is still being
  // constructed.
  FakeEngine engine{initial()};

  static AppData initial() {
    AppData data;
    data.stations = {make_station("a"), make_station("b")};
    data.stations[0].authMode = "login";
    data.stations[0].loginUsername = "alice";
    data.stations[0].loginPassword = "pw";
    // Station "a" starts with a login but no cookie, so any cookie found on it later came from a
    // refresh or an edit.
    data.stations[0].cookie = "";
    data.stations[0].baseUrl = "https://a.example";
    return data;
  }
  // Gives a copy, which later merges don't change: read again after a merge to see its effect. An
  // unknown id gives a default Station, not a failure.
  Station stored(const std::string& id) {
    for (auto& s : engine.data().stations)
      if (s.id == id) return s;
    return {};
  }
  // `from` is the station as the refresh first read it; `result` holds the station as the refresh
  // left it, plus the snapshot.
  std::optional<LowBalanceAlertItem> merge(const Station& from, StationRefreshResult result, bool announce = false) {
    return apply_station_refresh_result(engine.context(), from, std::move(result), announce);
  }
  // Passes the same copy as start and outcome, so the credentials and address stay as they are and
  // only the balance is new.
  std::optional<LowBalanceAlertItem> merge_balance(const std::string& id, double balance, bool announce = false) {
    Station s = stored(id);
    return merge(s, {s, success_snapshot(s, balance)}, announce);
  }
};

TEST_F(Merge, SuccessStoresSnapshotAndHistoryAndTellsWithoutSaving) {
  Station from = stored("a");
  Station refreshed = from;
  refreshed.cookie = "session=fresh";
  refreshed.newApiUser = "12";
  refreshed.baseUrl = "https://a.example/";
  EXPECT_FALSE(merge(from, {refreshed, success_snapshot(from, 12.5, "CNY")}));

  AppData data = engine.data();
  EXPECT_EQ(data.stations[0].cookie, "session=fresh");
  EXPECT_EQ(data.stations[0].newApiUser, "12");
  // The refreshed copy ended in a slash, yet the stored address keeps its own form; only the
  // cookie and user id were taken over.
  EXPECT_EQ(data.stations[0].baseUrl, "https://a.example");
  ASSERT_EQ(data.snapshots.size(), 1u);
  EXPECT_EQ(data.snapshots[0].currentBalance, 12.5);
  ASSERT_EQ(data.balanceHistory.size(), 1u);
  EXPECT_EQ(data.balanceHistory[0], (BalanceHistoryPoint{"a", "CNY", 12.5, kNow}));
  EXPECT_EQ(engine.store->save_count(), 0);  // the cycle or the command saves once, later

  // Within a cycle and without a site name: no "stations-changed".
  EXPECT_EQ(engine.events->names(), (Names{"snapshot-updated", "balance-history-updated"}));
  auto events = engine.events->events();
  EXPECT_EQ(events[0].payload, to_json(data.snapshots[0]));
  EXPECT_EQ(events[1].payload, to_json(data.balanceHistory[0]));
}

TEST_F(Merge, AnnouncedMergeAndANewSiteNameSendStationsChangedFirst) {
  merge_balance("b", 3, /*announce=*/true);
  EXPECT_EQ(engine.events->names(), (Names{"stations-changed", "snapshot-updated", "balance-history-updated"}));
  // The event carries no station data, unlike the other two, whose payloads are the stored
  // snapshot and history point.
  EXPECT_TRUE(engine.events->events()[0].payload.is_null());

  engine.events->clear();
  Station b = stored("b");
  BalanceSnapshot named = success_snapshot(b, 4);
  named.apiStationName = "  Site Name ";
  merge(b, {b, named});
  // The reported name is stored exactly as sent, surrounding spaces included.
  EXPECT_EQ(stored("b").name, "  Site Name ");
  EXPECT_EQ(engine.events->names(), (Names{"stations-changed", "snapshot-updated", "balance-history-updated"}));

  // The same name again renames nothing: the pages keep their stations and take the snapshot.
  engine.events->clear();
  // Read again so that the copy already carries the reported name; the merge then has nothing to
  // rename.
  b = stored("b");
  merge(b, {b, named});
  EXPECT_EQ(engine.events->names(), (Names{"snapshot-updated", "balance-history-updated"}));
  // Announced, it is still told.
  engine.events->clear();
  merge(b, {b, named}, /*announce=*/true);
  EXPECT_EQ(engine.events->names(), (Names{"stations-changed", "snapshot-updated", "balance-history-updated"}));
}

TEST_F(Merge, FailedAndNonFiniteSnapshotsAddNoHistory) {
  // Leaves one snapshot and one history point as the baseline that the counts at the end are
  // measured against.
  merge_balance("b", 8);
  Station b = stored("b");
  engine.events->clear();

  merge(b, {b, failed_snapshot(b, "HTTP 500", kNow)});
  EXPECT_EQ(engine.events->names(), (Names{"snapshot-updated"}));
  ASSERT_EQ(engine.data().snapshots.size(), 1u);
  EXPECT_EQ(engine.data().snapshots[0].status, "failed");

  // These snapshots are marked successful, so it is the balance, not the status, that keeps them
  // out of the history. They still replace the snapshot and are announced.
  for (double odd : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    engine.events->clear();
    merge(b, {b, success_snapshot(b, odd)});
    EXPECT_EQ(engine.events->names(), (Names{"snapshot-updated"}));
  }
  EXPECT_EQ(engine.data().balanceHistory.size(), 1u);  // only the first, finite one
  EXPECT_EQ(engine.data().snapshots.size(), 1u);
}

TEST_F(Merge, LaterResultReplacesTheSnapshotAndOthersKeepTheirOrder) {
  merge_balance("a", 1);
  merge_balance("b", 2);
  merge_balance("a", 3);
  AppData data = engine.data();
  ASSERT_EQ(data.snapshots.size(), 2u);
  // A replaced snapshot moves to the end instead of keeping its place: a, b becomes b, a.
  EXPECT_EQ(data.snapshots[0].stationId, "b");
  EXPECT_EQ(data.snapshots[1].stationId, "a");
  EXPECT_EQ(data.snapshots[1].currentBalance, 3);
}

TEST_F(Merge, HistoryIsTrimmedToSevenDaysAndThreeThousandPoints) {
  {
    // The block ends the lock before the merge, which has to reach the same data.
    auto data = engine.state->data.lock();
    // The window includes its edge: a point exactly kHistoryWindowSec old stays, one second older
    // goes.
    data->balanceHistory.push_back({"b", "USD", 1, kNow - kHistoryWindowSec - 1});  // too old
    data->balanceHistory.push_back({"b", "USD", 2, kNow - kHistoryWindowSec});      // just inside
    // Each balance equals the point's index, so the value tells which point was dropped. The times
    // rise up to kNow - 1, just before the merged point.
    for (int i = 0; i < 3000; ++i) data->balanceHistory.push_back({"a", "USD", double(i), kNow - 3000 + i});
  }
  merge_balance("a", 4242);
  auto history = engine.data().balanceHistory;
  // The 3000 limit counts per station. Of 3003 points the too old "b" goes, then "a" has 3001 and
  // loses its oldest, balance 0. That leaves 3000 of "a" plus one of "b", which stays although it
  // is older than all of them.
  ASSERT_EQ(history.size(), 3001u);
  EXPECT_EQ(history[0].stationId, "b");
  EXPECT_EQ(history[0].balance, 2);
  EXPECT_EQ(history[1].balance, 1);  // the oldest "a" point went
  EXPECT_EQ(history.back().balance, 4242);
}

// The save's copy is taken under the data lock: it shares the history's points with the live
// document (all but the newest block) instead of copying a long history while the lock is held.
TEST_F(Merge, SaveCopySharesTheHistory) {
  {
    auto data = engine.state->data.lock();
    // Alternating ids give each station 2500 points, below the per-station limit, so trimming
    // doesn't disturb the comparison.
    for (int i = 0; i < 5000; ++i) data->balanceHistory.push_back({i % 2 ? "a" : "b", "USD", double(i), kNow - 5000 + i});
  }
  merge_balance("a", 1);
  ASSERT_TRUE(save_refresh_results(engine.context()));
  ASSERT_EQ(engine.store->save_count(), 1);
  const AppData& saved = engine.store->last;
  // Held to the end so that the live points keep their addresses while they are compared.
  auto live = engine.state->data.lock();
  ASSERT_EQ(saved.balanceHistory, live->balanceHistory);
  // Equal values would also hold for a full copy; only equal addresses show that both documents
  // use the same points.
  std::unordered_set<const BalanceHistoryPoint*> held;
  for (const auto& point : live->balanceHistory) held.insert(&point);
  std::size_t shared = 0;
  for (const auto& point : saved.balanceHistory) shared += held.contains(&point);
  EXPECT_GE(shared, live->balanceHistory.size() - BalanceHistory::kBlockPoints);
}

// The merged results are saved from a copy taken under the lock, in the order of the data file's
// saves: a copy taken earlier is never written over a later one.
TEST_F(Merge, SaveWritesTheNewestDocumentOnly) {
  merge_balance("a", 1);
  ASSERT_TRUE(save_refresh_results(engine.context()));
  EXPECT_EQ(engine.store->save_count(), 1);
  EXPECT_EQ(engine.store->last, engine.data());

  // A copy numbered first but written after a later one is dropped: the later one holds it.
  AppState& state = *engine.state;
  // Takes the earlier save number now but uses it only after the save below has taken and written
  // a later one.
  const std::uint64_t older = state.saves.next();
  merge_balance("b", 2);
  {
    auto change = state.change();
    ASSERT_TRUE(save_change(state, change, state.data.copy(), engine.context().persist));
  }
  const AppData newest = engine.store->last;
  bool older_written = false;
  // A writer of its own, separate from the store, so that being called at all shows in the flag.
  const DataWriter recording = [&](const std::filesystem::path&, const AppData&) -> Status {
    older_written = true;
    return {};
  };
  // Dropping an outdated copy counts as success: the writer isn't called and no error comes back.
  ASSERT_TRUE(state.saves.write(older, recording, state.data_path, AppData{}));
  EXPECT_FALSE(older_written);
  EXPECT_EQ(engine.store->last, newest);

  // A failed save is no written document: the next one is written.
  engine.store->failing = true;
  EXPECT_EQ(save_refresh_results(engine.context()).error(), "写入数据文件失败: 磁盘已满");
  engine.store->failing = false;
  merge_balance("a", 3);
  ASSERT_TRUE(save_refresh_results(engine.context()));
  EXPECT_EQ(engine.store->last, engine.data());
}

TEST_F(Merge, ResultOfADeletedStationIsStoredUnderItsId) {
  engine.state->data.lock()->settings.lowBalancePopupEnabled = true;
  Station b = stored("b");
  // Removes "b", the last station, after its copy was taken, as if it were deleted during the
  // refresh.
  engine.state->data.lock()->stations.pop_back();
  BalanceSnapshot named = success_snapshot(b, 0.5);
  named.apiStationName = "Renamed";
  // Popups are on and 0.5 is low enough to alert for a station that exists; a deleted one raises
  // no alert.
  EXPECT_FALSE(merge(b, {b, named}));
  AppData data = engine.data();
  ASSERT_EQ(data.stations.size(), 1u);
  // The reported name must not land on the station that remains.
  EXPECT_EQ(data.stations[0].name, "站点 a");
  ASSERT_EQ(data.snapshots.size(), 1u);
  EXPECT_EQ(data.snapshots[0].stationId, "b");
  EXPECT_EQ(data.balanceHistory.size(), 1u);
}

// An edit saved while a refresh was in flight is never undone by the refresh's credentials.
struct EditCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* label;
  // A plain function pointer: the lambdas in the table can't capture anything.
  void (*edit)(Station&);
  bool written_back;
};

class MergeAfterEdit : public Merge, public ::testing::WithParamInterface<EditCase> {};

TEST_P(MergeAfterEdit, WritesCredentialsOnlyOverTheCopyItStartedFrom) {
  Station from = stored("a");
  {
    auto data = engine.state->data.lock();
    GetParam().edit(data->stations[0]);
  }
  const Station edited = stored("a");
  // Built from the copy before the edit, so writing it back would bring the old values with it.
  Station refreshed = from;
  refreshed.cookie = "session=from-refresh";
  refreshed.newApiUser = "99";
  refreshed.baseUrl = "https://a.example/";
  merge(from, {refreshed, success_snapshot(from, 10)});
  const Station after = stored("a");
  if (GetParam().written_back) {
    EXPECT_EQ(after.cookie, "session=from-refresh");
    EXPECT_EQ(after.newApiUser, "99");
  } else {
    // Compares the whole station: when the edit wins, not even one field of the refresh may be
    // mixed in.
    EXPECT_EQ(after, edited);
  }
  EXPECT_EQ(engine.data().snapshots.size(), 1u);  // the snapshot is stored either way
}

// Changes to the address, type, mode, login, cookie or user id block the write-back, since the new
// credentials may not belong to the edited station. A threshold has no bearing on them, so that
// edit doesn't.
INSTANTIATE_TEST_SUITE_P(
    Table, MergeAfterEdit,
    ::testing::Values(EditCase{"no_edit", [](Station&) {}, true},
                      EditCase{"threshold_edit", [](Station& s) { s.lowBalanceThreshold = 50; }, true},
                      EditCase{"new_address", [](Station& s) { s.baseUrl = "https://b.example"; }, false},
                      EditCase{"new_type", [](Station& s) { s.stationType = "sub2api"; }, false},
                      EditCase{"manual_mode", [](Station& s) { s.authMode = "manual"; }, false},
                      EditCase{"new_login", [](Station& s) { s.loginUsername = "bob"; }, false},
                      EditCase{"new_password", [](Station& s) { s.loginPassword = "pw2"; }, false},
                      EditCase{"new_cookie", [](Station& s) { s.cookie = "session=typed"; }, false},
                      EditCase{"new_user_id", [](Station& s) { s.newApiUser = "3"; }, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(AlertItem, OnlyForSuccessfulFiniteBalancesAtOrBelowThreshold) {
  Station s = make_station("s");
  s.lowBalanceThreshold = 5;
  // The threshold itself counts as low: 5 alerts at a threshold of 5, 5.0001 doesn't.
  EXPECT_TRUE(build_low_balance_alert_item(s, success_snapshot(s, 5)));
  EXPECT_TRUE(build_low_balance_alert_item(s, success_snapshot(s, -1)));
  EXPECT_FALSE(build_low_balance_alert_item(s, success_snapshot(s, 5.0001)));
  EXPECT_FALSE(build_low_balance_alert_item(s, success_snapshot(s, std::nan(""))));
  // Negative infinity is below every threshold, so a comparison alone would let it through.
  EXPECT_FALSE(build_low_balance_alert_item(s, success_snapshot(s, -INFINITY)));
  EXPECT_FALSE(build_low_balance_alert_item(s, failed_snapshot(s, "x", kNow)));

  BalanceSnapshot named = success_snapshot(s, 4.99, "CNY");
  named.apiStationName = "Reported";
  // The name reported by the site takes precedence over the station's own.
  EXPECT_EQ(build_low_balance_alert_item(s, named), (LowBalanceAlertItem{"s", "Reported", 4.99, 5, "CNY"}));
}

TEST_F(Merge, AlertsOncePerStationPerRunAndNotWhilePopupsAreOff) {
  EXPECT_FALSE(merge_balance("b", 1));
  // A low balance seen while popups are off doesn't use up the station's one alert; it can still
  // come once they are on.
  EXPECT_TRUE(engine.state->alerted_station_ids.copy().empty());

  engine.state->data.lock()->settings.lowBalancePopupEnabled = true;
  auto first = merge_balance("b", 4.99);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->stationName, "站点 b");
  EXPECT_FALSE(merge_balance("b", 4.0));
  // Climbing back above the threshold doesn't clear the mark, so the next drop stays silent.
  EXPECT_FALSE(merge_balance("b", 100));
  EXPECT_FALSE(merge_balance("b", 1));  // after a rise
  EXPECT_EQ(engine.state->alerted_station_ids.copy(), (std::set<std::string>{"b"}));
}

TEST_F(Merge, AStationAddedBackUnderANewIdMayAlertAgainButNotUnderItsOldId) {
  engine.state->data.lock()->settings.lowBalancePopupEnabled = true;
  ASSERT_TRUE(merge_balance("b", 1));
  Station again = stored("b");
  engine.state->data.lock()->stations.pop_back();
  engine.state->data.lock()->stations.push_back(again);  // imported with the same id
  // Alerted stations are remembered by id, and deleting one doesn't forget it.
  EXPECT_FALSE(merge_balance("b", 1));
  again.id = "b-new";
  engine.state->data.lock()->stations.push_back(again);
  EXPECT_TRUE(merge_balance("b-new", 1));
}

TEST(AlertOrder, LowestBalanceFirstAndStable) {
  std::vector<LowBalanceAlertItem> items = {{"x", "", 3, 5, ""}, {"y", "", 1, 5, ""}, {"z", "", 2, 5, ""},
                                            {"w", "", 1, 5, ""}, {"p", "", 0.0, 5, ""}, {"n", "", -0.0, 5, ""}};
  sort_alert_items(items);
  std::string order;
  for (auto& item : items) order += item.stationId;
  // y comes before w because equal balances keep their input order. n comes before p although it
  // was added later: -0.0 sorts below 0.0, which a plain < would treat as a tie.
  EXPECT_EQ(order, "npywzx");
}

}  // namespace
}  // namespace quibrelle::refresh
