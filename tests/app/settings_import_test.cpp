// save_settings and import_app_data: clamping, applying to the windows and launch at login, and
// putting the old settings back when applying or saving fails.
#include <gtest/gtest.h>

#include "app_fakes.hpp"

namespace quibrelle::test {
namespace {

// Sends settings and whole documents through the two commands, then compares the stored data, the
// windows, the launch-at-login state, the file saves and the events. Successful calls are followed
// from the clamped values to the single save and event. Failures are injected at the pin,
// launch-at-login or save step, after which the old state must be back and no event sent. One test
// lets a second thread compete for the change lock, to show that its write is kept.
Json settings_arg(const AppSettings& s) { return Json{{"settings", to_json(s)}}; }

TEST(SaveSettings, ClampsTheConcurrencyAndTheOpacity) {
  struct Case {
    std::uint64_t concurrency, concurrency_out;
    double opacity, opacity_out;
  };
  // Concurrency is held to 1 through 10, so 0 becomes 1 and 25 becomes 10. Opacity is held to 0.58
  // through 1.0, so 0.55 rises to 0.58, 1.5 drops to 1.0 and 0.82 stays.
  const Case cases[] = {{0, 1, 0.1, 0.58}, {1, 1, 0.55, 0.58}, {10, 10, 0.58, 0.58}, {25, 10, 0.82, 0.82}, {3, 3, 1.5, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opacity);
    AppFixture app;
    AppSettings s;
    s.refreshConcurrency = c.concurrency;
    s.globalRefreshIntervalSec = 5;
    s.opacity = c.opacity;
    auto reply = app.call("save_settings", settings_arg(s));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(app.data().settings.refreshConcurrency, c.concurrency_out);
    EXPECT_EQ(app.data().settings.globalRefreshIntervalSec, 5u) << "the scheduler keeps its own lower bound";
    // Exact comparison of doubles works here, as a value within the range is kept as it is and a
    // clamped one equals the bound.
    EXPECT_EQ(app.data().settings.opacity, c.opacity_out);
    EXPECT_EQ(reply->at("settings").at("opacity"), c.opacity_out);
  }
}

// Whatever opacity the settings page sends (its slider in whole per cent of transparency), what
// save_settings keeps comes back unchanged through an export and import.
TEST(SaveSettings, EveryStoredOpacityImportsUnchanged) {
  for (int percent = 0; percent <= 100; ++percent) {
    SCOPED_TRACE(percent);
    AppFixture app;
    AppSettings s;
    // 0 per cent gives 1.0 and 100 gives 0.0, which is clamped. 42 lands right at the lower bound
    // of 0.58, where a rounding difference could make the import treat the value differently.
    s.opacity = 1 - percent / 100.0;
    ASSERT_TRUE(app.call("save_settings", settings_arg(s)));
    const AppSettings saved = app.data().settings;
    Json exported = {{"stations", Json::array()}, {"settings", to_json(saved)}, {"localStationReviews", Json::array()}};
    // Dumping and parsing sends the numbers through text, so the opacity has to come back as the
    // identical double for the equality below to hold.
    auto reply = app.call("import_app_data", Json{{"input", Json::parse(exported.dump())}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(app.data().settings, saved);
  }
}

TEST(SaveSettings, AppliesSavesAndTellsThePages) {
  AppFixture app;
  AppSettings s;
  s.alwaysOnTop = false;
  s.widgetEnabled = false;
  s.autoLaunchEnabled = true;
  auto reply = app.call("save_settings", settings_arg(s));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_FALSE(app.native->at("main").on_top);
  EXPECT_FALSE(app.native->at("widget").visible);
  EXPECT_TRUE(app.autostart->enabled);
  EXPECT_EQ(app.file.count(), 1u);
  ASSERT_EQ(app.events->events.size(), 1u);
  EXPECT_EQ(app.events->events[0].first, "settings-updated");
  // The event carries the settings alone, while the reply checked below carries the whole
  // document.
  EXPECT_EQ(app.events->events[0].second, to_json(s));
  EXPECT_EQ(*reply, to_json(app.data()));
}

TEST(SaveSettings, LeavesLaunchAtLoginAloneWhenItAlreadyMatches) {
  AppFixture app;
  app.autostart->enabled = true;
  // Default settings ask for launch at login, which is already on, so there is nothing to change.
  ASSERT_TRUE(app.call("save_settings", settings_arg(AppSettings{})));
  EXPECT_EQ(app.autostart->changes, 0);
  AppSettings off;
  off.autoLaunchEnabled = false;
  ASSERT_TRUE(app.call("save_settings", settings_arg(off)));
  EXPECT_FALSE(app.autostart->enabled);
  // Counts both calls, so the first contributed no change.
  EXPECT_EQ(app.autostart->changes, 1);
}

TEST(SaveSettings, FailedLaunchAtLoginRollsTheWindowsBack) {
  AppFixture app;
  app.autostart->enabled = true;
  app.autostart->fail_disable = "删除开机启动项失败";
  AppSettings s;
  s.autoLaunchEnabled = false;
  s.alwaysOnTop = false;
  s.widgetEnabled = false;
  const AppData before = app.data();
  auto reply = app.call("save_settings", settings_arg(s));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "删除开机启动项失败");
  EXPECT_EQ(app.data(), before);
  EXPECT_TRUE(app.native->at("main").on_top) << "the old pin is back";
  EXPECT_TRUE(app.native->at("widget").visible) << "the widget is shown again";
  // The launch-at-login step fails before the save is reached, so there is no file to put right,
  // only the windows.
  EXPECT_EQ(app.file.count(), 0u);
  EXPECT_TRUE(app.events->events.empty());
}

TEST(SaveSettings, FailedSaveRestoresSettingsAndWindows) {
  AppFixture app;
  // The save comes last, so by then the pin and the launch-at-login registration have been changed
  // and must be undone along with the settings.
  app.file.failure = "disk full";
  AppSettings s;
  s.alwaysOnTop = false;
  s.autoLaunchEnabled = false;
  app.autostart->enabled = true;
  auto reply = app.call("save_settings", settings_arg(s));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "disk full");
  EXPECT_EQ(app.data().settings, AppSettings{});
  EXPECT_TRUE(app.native->at("main").on_top);
  EXPECT_TRUE(app.autostart->enabled) << "the registration is put back";
  EXPECT_TRUE(app.events->events.empty());
}

TEST(SaveSettings, ChangesMadeMeanwhileSurvive) {
  // A refresh merge that waited for the change lock lands on the new document, not lost.
  AppFixture app;
  std::thread merge;
  bool started = false;
  std::atomic<bool> merged{false};
  // The merge starts while save_settings applies the settings (holding the change lock).
  class HookedAutostart : public FakeAutostart {
   public:
    std::function<void()> hook;
    Result<bool> is_enabled() override {
      if (hook) hook();
      return FakeAutostart::is_enabled();
    }
  };
  auto hooked = std::make_shared<HookedAutostart>();
  hooked->hook = [&] {
    // is_enabled may be called more than once. A second start would assign to a std::thread that
    // is still joinable, which ends the process.
    if (started) return;
    started = true;
    merge = std::thread([&] {
      // As a refresh merge does: the change lock first, then the data.
      auto change = app.state->change();
      auto data = app.state->data.lock();
      data->snapshots.push_back(BalanceSnapshot{});
      merged = true;
    });
  };
  // Has to be swapped in before the call, since the hook is what starts the competing thread at
  // the right moment.
  app.env->autostart = hooked;
  AppSettings s;
  s.statsRangeHours = 48;
  ASSERT_TRUE(app.call("save_settings", settings_arg(s)));
  // Joined before the checks, so the snapshot has been added by the time the document is read.
  merge.join();
  EXPECT_TRUE(merged);
  AppData after = app.data();
  EXPECT_EQ(after.settings.statsRangeHours, 48u);
  EXPECT_EQ(after.snapshots.size(), 1u);
}

AppDataImport two_stations() {
  AppDataImport input;
  // Out of range on purpose of the clamp check: an import stores 10 for it, just as save_settings
  // would.
  input.settings.refreshConcurrency = 99;
  // Differs from the pinned start state, so applying the import has a visible effect and runs the
  // "unpin:main" operation that a later test makes fail.
  input.settings.alwaysOnTop = false;
  for (auto id : {"s1", "s2"}) {
    input.stations.push_back(make_station(id, std::string("https://") + id + ".example.com"));
  }
  return input;
}

// Fills the parts that an import has to empty or reset, so finding them empty afterwards means
// something.
AppData busy_document() {
  AppData data;
  data.stations.push_back(make_station("old"));
  data.snapshots.push_back(BalanceSnapshot{});
  data.balanceHistory.push_back(BalanceHistoryPoint{});
  data.securityNoticeAcknowledged = true;
  data.readForceReminderUpdatedAts = {"2024-01-01"};
  return data;
}

TEST(ImportAppData, ReplacesTheDocumentAndClearsTheNotice) {
  AppFixture app(busy_document());
  app.state->persistence_notice.set(PersistenceNotice{"error", "坏了"});
  auto reply = app.call("import_app_data", {{"input", to_json(two_stations())}});
  ASSERT_TRUE(reply) << reply.error();
  AppData after = app.data();
  ASSERT_EQ(after.stations.size(), 2u);
  EXPECT_EQ(after.stations[0].id, "s1");
  EXPECT_TRUE(after.snapshots.empty());
  EXPECT_TRUE(after.balanceHistory.empty());
  EXPECT_TRUE(after.readForceReminderUpdatedAts.empty());
  EXPECT_FALSE(after.securityNoticeAcknowledged);
  EXPECT_EQ(after.settings.refreshConcurrency, 10u);
  EXPECT_FALSE(app.native->at("main").on_top) << "the imported settings are applied";
  EXPECT_EQ(*reply, to_json(after));
  // A cleared notice is reported as JSON null, not as an error.
  EXPECT_EQ(*app.call("get_persistence_notice"), Json(nullptr));
  EXPECT_EQ(app.events->names(), std::vector<std::string>{"stations-changed"});
  EXPECT_EQ(app.file.count(), 1u);
}

TEST(ImportAppData, ForgetsEveryRefusedLogin) {
  AppFixture app(busy_document());
  Station refused = make_station("s1");
  refresh::remember_refused_login(*app.state, refused);
  // Confirms that the refusal was remembered; without it the final false would prove nothing. The
  // id "s1" is also among the imported stations, so being imported again does not keep the entry.
  ASSERT_TRUE(refresh::login_refused_before(*app.state, refused));
  ASSERT_TRUE(app.call("import_app_data", {{"input", to_json(two_stations())}}));
  EXPECT_FALSE(refresh::login_refused_before(*app.state, refused));
}

TEST(ImportAppData, RefusedInputChangesNothing) {
  AppFixture app(busy_document());
  app.state->persistence_notice.set(PersistenceNotice{"error", "坏了"});
  AppDataImport input = two_stations();
  // The first station stays valid and the second is refused, so an import that stored stations one
  // by one would show up as a changed document.
  input.stations[1].stationType = "openai";
  const AppData before = app.data();
  auto reply = app.call("import_app_data", {{"input", to_json(input)}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(app.data(), before);
  EXPECT_TRUE(app.state->persistence_notice.copy().has_value());
  EXPECT_TRUE(app.events->events.empty());
}

TEST(ImportAppData, FailedApplyOrSaveRestoresTheOldDocument) {
  for (bool fail_save : {false, true}) {
    AppFixture app(busy_document());
    app.state->persistence_notice.set(PersistenceNotice{"error", "坏了"});
    if (fail_save) app.file.failure = "disk full";
    else app.native->failures["unpin:main"] = "pin refused";
    const AppData before = app.data();
    auto reply = app.call("import_app_data", {{"input", to_json(two_stations())}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), fail_save ? "disk full" : "pin refused");
    EXPECT_EQ(app.data(), before);
    EXPECT_TRUE(app.native->at("main").on_top);
    // The notice is cleared only by an import that succeeds, so it must still be there in both
    // rounds.
    EXPECT_TRUE(app.state->persistence_notice.copy().has_value());
    EXPECT_TRUE(app.events->events.empty());
  }
}

}  // namespace
}  // namespace quibrelle::test
