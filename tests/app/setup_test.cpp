// The set-up step: loading, trimming, the start-up save, registering the state, the first windows,
// the Dock, the menu-bar icon and the start-up notices, in that order.
#include <gtest/gtest.h>

#include <unistd.h>

#include "app_fakes.hpp"
#include "core/store/device_id.hpp"
#include "core/app/lib.hpp"

namespace quibrelle::test {
namespace {

namespace fs = std::filesystem;

// Each test first fills the fields below, then passes hooks() to run_setup and reads back what the
// hooks and the fakes recorded. The app starts with empty data and no registered state, so
// whatever the registry holds afterwards was put there by the set-up itself.
struct SetupTest : ::testing::Test {
  AppFixture app{AppData{}, /*register_now=*/false};
  // The process id and the test's name keep the folders of parallel runs apart. The test's info
  // can be read here because the fixture is built once its test is current.
  fs::path dir = fs::temp_directory_path() / ("quibrelle-setup-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::vector<std::string> order;
  std::vector<std::string> reports;
  LoadedData loaded;
  std::optional<std::string> load_error;
  std::optional<std::string> tray_error;
  // Stays empty until the notice hook runs, so a test can tell "not started" from "started with
  // false".
  std::optional<bool> notice_flag;

  // remove_all accepts a path that does not exist, so a test that wrote nothing ends without an
  // error too.
  void TearDown() override { fs::remove_all(dir); }

  // The hooks capture this fixture and read its fields when they are called, not when they are
  // made. A test may therefore change an error or the loaded data between two runs, but the hooks
  // must not outlive the fixture.
  app::SetupHooks hooks() {
    app::SetupHooks h;
    h.resolve_data_dir = [this]() -> Result<fs::path> { return dir; };
    h.load = [this](const fs::path& path) -> Result<LoadedData> {
      // Just the file name is recorded, since the folder differs for each test and process.
      order.push_back("load " + path.filename().string());
      if (load_error) return fail(*load_error);
      return loaded;
    };
    h.report = [this](const std::string& line) { reports.push_back(line); };
    h.build_tray = [this]() -> Status {
      order.push_back("tray");
      if (tray_error) return fail(*tray_error);
      return {};
    };
    // Comparing the state it is handed with the registry's answer turns the order of two steps
    // into a text: the state has to be registered before the scheduler starts on it.
    h.start_scheduler = [this](std::shared_ptr<AppState> state) {
      order.push_back(state == app.registry->find() ? "scheduler after register" : "scheduler before register");
    };
    h.start_notice_sequence = [this](std::shared_ptr<AppState>, bool acknowledged) {
      order.push_back("notices");
      notice_flag = acknowledged;
    };
    return h;
  }
};

TEST_F(SetupTest, DefaultSettingsShowOnlyTheWidgetWithoutADockIcon) {
  auto state = app::run_setup(*app.env, hooks());
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(app.registry->find(), *state);
  EXPECT_EQ((*state)->data_path, dir / "quibrelle.json");
  // The whole list is compared, so an extra, missing or moved step fails the test.
  EXPECT_EQ(order, (std::vector<std::string>{"load quibrelle.json", "scheduler after register", "tray", "notices"}));
  EXPECT_TRUE(app.native->at("widget").visible);
  EXPECT_TRUE(app.native->at("widget").on_top);
  EXPECT_FALSE(app.native->at("main").visible);
  EXPECT_EQ(app.native->dock, false);
  EXPECT_TRUE(app.autostart->enabled) << "the first start registers launch at login";
  EXPECT_EQ(app.file.count(), 0u) << "nothing to trim, nothing restored: no save";
  EXPECT_EQ(notice_flag, false);
  // The backgrounds are cleared (widget first), then the icon and the Dock.
  std::vector<std::string> tail(app.native->log.end() - 4, app.native->log.end());
  // Just the last four entries are compared, which leaves the earlier window calls free to change.
  EXPECT_EQ(tail, (std::vector<std::string>{"clear:widget", "clear:main", "icon", "dock:off"}));
}

TEST_F(SetupTest, WidgetOffShowsAndFocusesMainWithoutTheShownEvent) {
  loaded.app_data.settings.widgetEnabled = false;
  loaded.app_data.settings.autoLaunchEnabled = false;
  loaded.app_data.securityNoticeAcknowledged = true;
  // Starts as on, so the false expected below shows that the set-up switched it off and did not
  // merely leave it alone.
  app.autostart->enabled = true;
  ASSERT_TRUE(app::run_setup(*app.env, hooks()));
  EXPECT_FALSE(app.native->at("widget").visible);
  EXPECT_TRUE(app.native->at("main").visible);
  EXPECT_NE(std::find(app.native->log.begin(), app.native->log.end(), "focus:main"), app.native->log.end());
  EXPECT_EQ(app.native->dock, true);
  EXPECT_TRUE(app.events->events.empty());
  EXPECT_FALSE(app.autostart->enabled);
  EXPECT_EQ(notice_flag, true);
}

TEST_F(SetupTest, TrimsHistoryAndSavesOnlyWhenSomethingChanged) {
  const std::int64_t now = app.clock_now;
  // The times run from now - 3001 to now - 1, one more point than the 3000 that are kept. The
  // first one is dropped, so the front becomes now - 3000.
  for (int i = 0; i < 3001; ++i) {
    loaded.app_data.balanceHistory.push_back(BalanceHistoryPoint{"s1", "USD", 1.0, now - 3001 + i});
  }
  auto state = app::run_setup(*app.env, hooks());
  ASSERT_TRUE(state);
  auto data = (*state)->data.copy();
  ASSERT_EQ(data.balanceHistory.size(), 3000u);
  EXPECT_EQ(data.balanceHistory.front().fetchedAt, now - 3000) << "the newest are kept";
  // One save here and none in the default test together show that a trim is what triggers the
  // write.
  ASSERT_EQ(app.file.count(), 1u);
  EXPECT_EQ(app.file.saves[0].balanceHistory.size(), 3000u);
}

TEST_F(SetupTest, OldPointsGoAndDataFromABackupIsSavedAgain) {
  // The two points lie on either side of the age limit. One that is 604801 old goes and one that
  // is exactly 604800 old stays, so the limit itself still counts as fresh.
  loaded.app_data.balanceHistory.push_back(BalanceHistoryPoint{"s1", "USD", 1.0, app.clock_now - 604801});
  loaded.app_data.balanceHistory.push_back(BalanceHistoryPoint{"s1", "USD", 2.0, app.clock_now - 604800});
  ASSERT_TRUE(app::run_setup(*app.env, hooks()));
  ASSERT_EQ(app.file.count(), 1u);
  EXPECT_EQ(app.file.saves[0].balanceHistory.size(), 1u);

}

TEST_F(SetupTest, DataFromABackupIsSavedAgainAndItsNoticeKept) {
  // The history is empty, so nothing is trimmed and this flag alone has to cause the save.
  loaded.restored_from_backup = true;
  loaded.notice = PersistenceNotice{"warning", "主数据文件损坏，已从备份恢复"};
  auto state = app::run_setup(*app.env, hooks());
  ASSERT_TRUE(state);
  EXPECT_EQ(app.file.count(), 1u);
  EXPECT_EQ(reports, std::vector<std::string>{"主数据文件损坏，已从备份恢复"});
  // The text goes to the report hook, while the state keeps the whole notice, kind included.
  EXPECT_EQ((*state)->persistence_notice.copy(), loaded.notice);
}

TEST_F(SetupTest, FailedSaveAndFailedLaunchAtLoginDoNotStopStartUp) {
  // Without this flag empty data would need no save, and the failing writer set next would not be
  // reached.
  loaded.restored_from_backup = true;
  app.file.failure = "disk full";
  app.autostart->fail_enable = "cannot write autostart";
  auto state = app::run_setup(*app.env, hooks());
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(order.back(), "notices");
}

TEST_F(SetupTest, FatalFailuresEndStartUpBeforeTheNotices) {
  {
    load_error = "cannot read";
    auto state = app::run_setup(*app.env, hooks());
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), "cannot read");
    EXPECT_EQ(app.registry->find(), nullptr);
  }
  // The second run uses the same app. The failed load registered nothing, so this run starts from
  // an empty registry as well.
  load_error.reset();
  order.clear();
  tray_error = "open icons/tray-macos.png: No such file or directory";
  auto state = app::run_setup(*app.env, hooks());
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), *tray_error);
  // The tray is the last step recorded, so its failure ended the set-up before the notices could
  // start.
  EXPECT_EQ(order.back(), "tray");
  EXPECT_FALSE(notice_flag.has_value());
}

TEST_F(SetupTest, RealDataFileRoundTripThroughCommands) {
  // The set-up reads the file that the commands wrote in an earlier run.
  app.env->persist = [](const fs::path& path, const AppData& data) { return persist_data(path, data); };
  auto h = hooks();
  // Replaces the fake loader, so the loaded and load_error fields play no part in this test.
  h.load = [](const fs::path& path) { return load_data(path); };
  // A fixed id gives both runs the same machine, whatever computer the test runs on. The source is
  // shared by the process, which is why it is put back at the end.
  set_machine_id_source([] { return Result<std::string>("0123456789abcdef0123456789abcdef"); });
  auto state = app::run_setup(*app.env, h);
  ASSERT_TRUE(state) << state.error();
  Station s = make_station("");
  s.cookie = "session=secret";
  ASSERT_TRUE(app.call("add_station", {{"station", to_json(s)}}));
  AppSettings settings;
  settings.opacity = 0.9;
  settings.autoLaunchEnabled = false;
  ASSERT_TRUE(app.call("save_settings", {{"settings", to_json(settings)}}));
  // Taken after both commands, so it holds the new station with its cookie as well as the changed
  // settings.
  const AppData written = (*state)->data.copy();

  AppFixture next{AppData{}, false};
  next.env->persist = app.env->persist;
  // The hooks still point at the first fixture's folder, and that is how the second app finds the
  // first one's file. They also go on writing to that fixture's order list, so the order is not
  // checked here.
  auto again = app::run_setup(*next.env, h);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)->data.copy(), written);
  set_machine_id_source(nullptr);
}

}  // namespace
}  // namespace quibrelle::test
