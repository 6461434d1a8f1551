// Merging refresh results into AppData: credentials, snapshots, names, history, saves, events and
// the low-balance alert decision.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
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

class Merge : public ::testing::Test {
 protected:
  FakeEngine engine{initial()};

  static AppData initial() {
    AppData data;
    data.stations = {make_station("a"), make_station("b")};
    data.stations[0].authMode = "login";
    data.stations[0].loginUsername = "alice";
    data.stations[0].loginPassword = "pw";
    data.stations[0].cookie = "";
    data.stations[0].baseUrl = "https://a.example";
    return data;
  }
  Station stored(const std::string& id) {
    for (auto& s : engine.data().stations)
      if (s.id == id) return s;
    return {};
  }
  Result<std::optional<LowBalanceAlertItem>> merge(const Station& from, StationRefreshResult result,
                                                   bool announce = false) {
    return apply_station_refresh_result(engine.context(), from, std::move(result), announce);
  }
  Result<std::optional<LowBalanceAlertItem>> merge_balance(const std::string& id, double balance,
                                                           bool announce = false) {
    Station s = stored(id);
    return merge(s, {s, success_snapshot(s, balance)}, announce);
  }
};

TEST_F(Merge, SuccessStoresSnapshotAndHistoryThenSavesAndTells) {
  Station from = stored("a");
  Station refreshed = from;
  refreshed.cookie = "session=fresh";
  refreshed.newApiUser = "12";
  refreshed.baseUrl = "https://a.example/";
  auto merged = merge(from, {refreshed, success_snapshot(from, 12.5, "CNY")});
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_FALSE(merged->has_value());

  AppData data = engine.data();
  EXPECT_EQ(data.stations[0].cookie, "session=fresh");
  EXPECT_EQ(data.stations[0].newApiUser, "12");
  EXPECT_EQ(data.stations[0].baseUrl, "https://a.example");
  ASSERT_EQ(data.snapshots.size(), 1u);
  EXPECT_EQ(data.snapshots[0].currentBalance, 12.5);
  ASSERT_EQ(data.balanceHistory.size(), 1u);
  EXPECT_EQ(data.balanceHistory[0], (BalanceHistoryPoint{"a", "CNY", 12.5, kNow}));
  EXPECT_EQ(engine.store->save_count(), 1);
  EXPECT_EQ(engine.store->last, data);

  // Within a cycle and without a site name: no "stations-changed".
  EXPECT_EQ(engine.events->names(), (Names{"snapshot-updated", "balance-history-updated"}));
  auto events = engine.events->events();
  EXPECT_EQ(events[0].payload, to_json(data.snapshots[0]));
  EXPECT_EQ(events[1].payload, to_json(data.balanceHistory[0]));
}

TEST_F(Merge, AnnouncedMergeAndSiteNameSendStationsChangedFirst) {
  ASSERT_TRUE(merge_balance("b", 3, /*announce=*/true));
  EXPECT_EQ(engine.events->names(), (Names{"stations-changed", "snapshot-updated", "balance-history-updated"}));
  EXPECT_TRUE(engine.events->events()[0].payload.is_null());

  engine.events->clear();
  Station b = stored("b");
  BalanceSnapshot named = success_snapshot(b, 4);
  named.apiStationName = "  Site Name ";
  ASSERT_TRUE(merge(b, {b, named}));
  EXPECT_EQ(stored("b").name, "  Site Name ");
  EXPECT_EQ(engine.events->names(), (Names{"stations-changed", "snapshot-updated", "balance-history-updated"}));
}

TEST_F(Merge, FailedAndNonFiniteSnapshotsAddNoHistory) {
  ASSERT_TRUE(merge_balance("b", 8));
  Station b = stored("b");
  engine.events->clear();

  ASSERT_TRUE(merge(b, {b, failed_snapshot(b, "HTTP 500", kNow)}));
  EXPECT_EQ(engine.events->names(), (Names{"snapshot-updated"}));
  ASSERT_EQ(engine.data().snapshots.size(), 1u);
  EXPECT_EQ(engine.data().snapshots[0].status, "failed");

  for (double odd : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    engine.events->clear();
    ASSERT_TRUE(merge(b, {b, success_snapshot(b, odd)}));
    EXPECT_EQ(engine.events->names(), (Names{"snapshot-updated"}));
  }
  EXPECT_EQ(engine.data().balanceHistory.size(), 1u);  // only the first, finite one
  EXPECT_EQ(engine.data().snapshots.size(), 1u);
}

TEST_F(Merge, LaterResultReplacesTheSnapshotAndOthersKeepTheirOrder) {
  ASSERT_TRUE(merge_balance("a", 1));
  ASSERT_TRUE(merge_balance("b", 2));
  ASSERT_TRUE(merge_balance("a", 3));
  AppData data = engine.data();
  ASSERT_EQ(data.snapshots.size(), 2u);
  EXPECT_EQ(data.snapshots[0].stationId, "b");
  EXPECT_EQ(data.snapshots[1].stationId, "a");
  EXPECT_EQ(data.snapshots[1].currentBalance, 3);
}

TEST_F(Merge, HistoryIsTrimmedToSevenDaysAndThreeThousandPoints) {
  {
    auto data = engine.state->data.lock();
    data->balanceHistory.push_back({"b", "USD", 1, kNow - kHistoryWindowSec - 1});  // too old
    data->balanceHistory.push_back({"b", "USD", 2, kNow - kHistoryWindowSec});      // just inside
    for (int i = 0; i < 3000; ++i) data->balanceHistory.push_back({"a", "USD", double(i), kNow - 3000 + i});
  }
  ASSERT_TRUE(merge_balance("a", 4242));
  auto history = engine.data().balanceHistory;
  ASSERT_EQ(history.size(), 3001u);
  EXPECT_EQ(history[0].stationId, "b");
  EXPECT_EQ(history[0].balance, 2);
  EXPECT_EQ(history[1].balance, 1);  // the oldest "a" point went
  EXPECT_EQ(history.back().balance, 4242);
}

TEST_F(Merge, FailedSaveKeepsMemorySendsNothingAndRaisesNoAlert) {
  engine.state->data.lock()->settings.lowBalancePopupEnabled = true;
  engine.store->failing = true;
  auto merged = merge_balance("b", 1);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error(), "写入数据文件失败: 磁盘已满");
  EXPECT_TRUE(engine.events->events().empty());
  EXPECT_TRUE(engine.state->alerted_station_ids.copy().empty());
  EXPECT_EQ(engine.data().snapshots.size(), 1u);
  EXPECT_EQ(engine.data().balanceHistory.size(), 1u);

  // The station may still alert once a save goes through.
  engine.store->failing = false;
  auto again = merge_balance("b", 1);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value());
}

TEST_F(Merge, ResultOfADeletedStationIsStoredUnderItsId) {
  engine.state->data.lock()->settings.lowBalancePopupEnabled = true;
  Station b = stored("b");
  engine.state->data.lock()->stations.pop_back();
  BalanceSnapshot named = success_snapshot(b, 0.5);
  named.apiStationName = "Renamed";
  auto merged = merge(b, {b, named});
  ASSERT_TRUE(merged);
  EXPECT_FALSE(merged->has_value());
  AppData data = engine.data();
  ASSERT_EQ(data.stations.size(), 1u);
  EXPECT_EQ(data.stations[0].name, "站点 a");
  ASSERT_EQ(data.snapshots.size(), 1u);
  EXPECT_EQ(data.snapshots[0].stationId, "b");
  EXPECT_EQ(data.balanceHistory.size(), 1u);
}

// An edit saved while a refresh was in flight is never undone by the refresh's credentials.
struct EditCase {
  const char* label;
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
  Station refreshed = from;
  refreshed.cookie = "session=from-refresh";
  refreshed.newApiUser = "99";
  refreshed.baseUrl = "https://a.example/";
  ASSERT_TRUE(merge(from, {refreshed, success_snapshot(from, 10)}));
  const Station after = stored("a");
  if (GetParam().written_back) {
    EXPECT_EQ(after.cookie, "session=from-refresh");
    EXPECT_EQ(after.newApiUser, "99");
  } else {
    EXPECT_EQ(after, edited);
  }
  EXPECT_EQ(engine.data().snapshots.size(), 1u);  // the snapshot is stored either way
}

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
  EXPECT_TRUE(build_low_balance_alert_item(s, success_snapshot(s, 5)));
  EXPECT_TRUE(build_low_balance_alert_item(s, success_snapshot(s, -1)));
  EXPECT_FALSE(build_low_balance_alert_item(s, success_snapshot(s, 5.0001)));
  EXPECT_FALSE(build_low_balance_alert_item(s, success_snapshot(s, std::nan(""))));
  EXPECT_FALSE(build_low_balance_alert_item(s, success_snapshot(s, -INFINITY)));
  EXPECT_FALSE(build_low_balance_alert_item(s, failed_snapshot(s, "x", kNow)));

  BalanceSnapshot named = success_snapshot(s, 4.99, "CNY");
  named.apiStationName = "Reported";
  EXPECT_EQ(build_low_balance_alert_item(s, named), (LowBalanceAlertItem{"s", "Reported", 4.99, 5, "CNY"}));
}

TEST_F(Merge, AlertsOncePerStationPerRunAndNotWhilePopupsAreOff) {
  auto off = merge_balance("b", 1);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->has_value());
  EXPECT_TRUE(engine.state->alerted_station_ids.copy().empty());

  engine.state->data.lock()->settings.lowBalancePopupEnabled = true;
  auto first = merge_balance("b", 4.99);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->stationName, "站点 b");
  auto second = merge_balance("b", 4.0);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  ASSERT_TRUE(merge_balance("b", 100));
  auto after_rise = merge_balance("b", 1);
  ASSERT_TRUE(after_rise);
  EXPECT_FALSE(after_rise->has_value());
  EXPECT_EQ(engine.state->alerted_station_ids.copy(), (std::set<std::string>{"b"}));
}

TEST_F(Merge, AStationAddedBackUnderANewIdMayAlertAgainButNotUnderItsOldId) {
  engine.state->data.lock()->settings.lowBalancePopupEnabled = true;
  ASSERT_TRUE(merge_balance("b", 1)->has_value());
  Station again = stored("b");
  engine.state->data.lock()->stations.pop_back();
  engine.state->data.lock()->stations.push_back(again);  // imported with the same id
  EXPECT_FALSE(merge_balance("b", 1)->has_value());
  again.id = "b-new";
  engine.state->data.lock()->stations.push_back(again);
  EXPECT_TRUE(merge_balance("b-new", 1)->has_value());
}

TEST(AlertOrder, LowestBalanceFirstAndStable) {
  std::vector<LowBalanceAlertItem> items = {{"x", "", 3, 5, ""}, {"y", "", 1, 5, ""}, {"z", "", 2, 5, ""},
                                            {"w", "", 1, 5, ""}, {"p", "", 0.0, 5, ""}, {"n", "", -0.0, 5, ""}};
  sort_alert_items(items);
  std::string order;
  for (auto& item : items) order += item.stationId;
  EXPECT_EQ(order, "npywzx");
}

}  // namespace
}  // namespace quibrelle::refresh
