// The window manager's sequences and the Dock rule, against fake native windows.
#include <gtest/gtest.h>

#include "app_fakes.hpp"

namespace quibrelle::test {
namespace {

using windowing::WindowManager;

// Runs WindowManager against fake native windows and checks the exact order of what it does. The
// two callbacks handed to the manager write into the same log as the native operations, so
// comparing one vector proves how events, pauses and window calls interleave. Tests set window
// state, inject failures or remove windows first, call one manager method, then read the log and
// the Dock state. A second, parameterised suite runs the hide sequence over combinations of other
// windows. The sleep callback only records its duration, so no test really waits.
struct WindowingTest : ::testing::Test {
  FakeNativeWindows native;
  std::vector<std::string> events;
  std::vector<std::string> timeline;  // events, sleeps and native operations interleaved
  WindowManager wm{native,
                   [this](const std::string& name, const Json&) {
                     // The bare name goes here for tests that care only about which events were
                     // sent; the prefixed copy in the log fixes their position in the sequence.
                     events.push_back(name);
                     native.log.push_back("event:" + name);
                   },
                   [this](std::chrono::milliseconds ms) { native.log.push_back("sleep:" + std::to_string(ms.count())); }};
};

TEST_F(WindowingTest, ShowingHiddenMainSendsEventPausesThenShowsAndFocuses) {
  ASSERT_TRUE(wm.show_main_window_internal());
  // The event and the 60 ms pause must come before activation and the first show. Main is shown
  // twice, before and after the unminimize and restore steps, and focus comes last.
  const std::vector<std::string> expected = {"icon",         "dock:on",        "event:main-window-shown",
                                             "sleep:60",     "activate",       "show:main",
                                             "unminimize:main", "restore:main", "show:main",
                                             "focus:main"};
  EXPECT_EQ(native.log, expected);
  EXPECT_EQ(events, std::vector<std::string>{"main-window-shown"});
}

TEST_F(WindowingTest, ShowingVisibleMainSendsNothingAndDoesNotWait) {
  // Main starts hidden in the fake, so tests that need it on screen set this first.
  native.at("main").visible = true;
  ASSERT_TRUE(wm.show_main_window_internal());
  EXPECT_TRUE(events.empty());
  // Matching the prefix catches a pause of any length, not just the usual 60 ms.
  for (const auto& entry : native.log) EXPECT_FALSE(entry.starts_with("sleep")) << entry;
  EXPECT_EQ(native.log.back(), "focus:main");
}

TEST_F(WindowingTest, MinimisedMainCountsAsHidden) {
  native.at("main").visible = true;
  native.at("main").minimized = true;
  // The visible flag alone is not enough: with visible and minimized both true the window counts
  // as hidden, so the show below sends the event.
  EXPECT_FALSE(wm.window_is_visible("main"));
  ASSERT_TRUE(wm.show_main_window_internal());
  EXPECT_EQ(events, std::vector<std::string>{"main-window-shown"});
  EXPECT_FALSE(native.at("main").minimized);
}

TEST_F(WindowingTest, FailedVisibilityQueryCountsAsVisibleWhenShowing) {
  native.fail_visibility_query = true;
  ASSERT_TRUE(wm.show_main_window_internal());
  EXPECT_TRUE(events.empty());
  // The same failed query is read in two ways: the show sequence takes it as visible and skips the
  // event, while this call reports false.
  EXPECT_FALSE(wm.window_is_visible("main"));
}

TEST_F(WindowingTest, ShowWithoutMainWindowStillShowsDockAndActivates) {
  native.windows.erase("main");
  ASSERT_TRUE(wm.show_main_window_internal());
  // With no main window the sequence ends after activation, with neither event nor pause, and
  // still reports success.
  EXPECT_EQ(native.log, (std::vector<std::string>{"icon", "dock:on", "activate"}));
}

TEST_F(WindowingTest, IconFailureStopsShowBeforeAnythingElse) {
  native.failures["icon"] = "创建应用图标失败";
  auto shown = wm.show_main_window_internal();
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "创建应用图标失败");
  // The fake logs an operation even when it fails, so the attempted icon step appears, while the
  // Dock was never set to either value.
  EXPECT_EQ(native.log, std::vector<std::string>{"icon"});
  EXPECT_FALSE(native.dock.has_value());
}

TEST_F(WindowingTest, ShowErrorsOfSecondShowAndFocusAreReturned) {
  // Failure keys are spelled like log entries. Focus is the last step, so its error must survive
  // the steps that succeeded before it.
  native.failures["focus:main"] = "focus refused";
  auto shown = wm.show_main_window_internal();
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "focus refused");
}

// The Dock rule after hiding the main window, over the other windows' states.
struct DockCase {
  // Becomes the suffix of the generated test name, so it must be unique and use only letters,
  // digits and underscores.
  const char* name;
  std::vector<std::string> visible;    // windows visible besides main before the hide
  std::vector<std::string> minimized;  // of those, the ones minimised
  // The Dock starts on in each case, so false means that the hide dropped it.
  bool dock_after;
};

class DockRuleTest : public ::testing::TestWithParam<DockCase> {};

TEST_P(DockRuleTest, HidingMainDropsDockOnlyWhenNoCountedWindowIsOnScreen) {
  const auto& c = GetParam();
  FakeNativeWindows native;
  // Hidden explicitly so that a case shows the widget only by listing it in its visible windows.
  native.at("widget").visible = false;
  native.at("main").visible = true;
  for (auto& label : c.visible) native.at(label).visible = true;
  for (auto& label : c.minimized) native.at(label).minimized = true;
  native.dock = true;
  WindowManager wm(native, nullptr, nullptr);
  ASSERT_TRUE(wm.hide_main_window_internal());
  EXPECT_FALSE(native.at("main").visible);
  EXPECT_EQ(native.dock, c.dock_after);
}

// The widget alone does not keep the Dock, but a visible update, alert, reminder or notice does.
// An update that is both visible and minimised gives false, the same as no window at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, DockRuleTest,
    ::testing::Values(DockCase{"only_widget", {"widget"}, {}, false},
                      DockCase{"update_visible", {"update"}, {}, true},
                      DockCase{"alert_visible", {"low-balance-alert"}, {}, true},
                      DockCase{"reminder_visible", {"force-reminder"}, {}, true},
                      DockCase{"notice_visible", {"security-notice"}, {}, true},
                      DockCase{"minimised_update_does_not_count", {"update"}, {"update"}, false},
                      DockCase{"nothing", {}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowingTest, FailedHideLeavesDockAlone) {
  native.at("main").visible = true;
  native.dock = true;
  native.failures["hide:main"] = "hide refused";
  auto hidden = wm.hide_main_window_internal();
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), "hide refused");
  // The Dock rule is applied only after a successful hide; otherwise the icon could vanish while
  // main is still on screen.
  EXPECT_EQ(native.dock, true);
}

TEST_F(WindowingTest, HidingAlreadyHiddenMainAppliesDockCheckAgain) {
  native.dock = true;
  ASSERT_TRUE(wm.hide_main_window_internal());
  EXPECT_EQ(native.dock, false);
  // Turning the Dock back on by hand shows that the second hide runs the check again, although
  // main's state did not change.
  native.dock = true;
  ASSERT_TRUE(wm.hide_main_window_internal());
  EXPECT_EQ(native.dock, false);
}

TEST_F(WindowingTest, HideNeverSetsRegular) {
  native.dock = false;
  native.at("update").visible = true;
  ASSERT_TRUE(wm.hide_main_window_internal());
  // A visible update window would keep an existing Dock icon, but hiding must not bring back one
  // that is already off.
  EXPECT_EQ(native.dock, false);
}

TEST_F(WindowingTest, MinimisingMainLeavesDockAndFocusAlone) {
  native.at("main").visible = true;
  native.dock = true;
  ASSERT_TRUE(wm.minimize_main_window_internal());
  // The exact log proves that minimising makes no Dock or focus call.
  EXPECT_EQ(native.log, std::vector<std::string>{"minimize:main"});
  EXPECT_EQ(native.dock, true);
  native.windows.erase("main");
  EXPECT_TRUE(wm.minimize_main_window_internal());
}

TEST_F(WindowingTest, PinningAffectsOnlyMain) {
  ASSERT_TRUE(wm.apply_always_on_top(false));
  EXPECT_FALSE(native.at("main").on_top);
  ASSERT_TRUE(wm.apply_always_on_top(true));
  EXPECT_TRUE(native.at("main").on_top);
  EXPECT_FALSE(native.at("widget").on_top);
  // Unpinning has its own operation key, so this failure hits only the call with false.
  native.failures["unpin:main"] = "pin refused";
  auto result = wm.apply_always_on_top(false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "pin refused");
}

TEST_F(WindowingTest, WidgetIsShownPinnedOrHiddenWithoutFocusOrDock) {
  native.at("widget").visible = false;
  ASSERT_TRUE(wm.apply_widget_visibility(true));
  EXPECT_TRUE(native.at("widget").visible);
  EXPECT_TRUE(native.at("widget").on_top);
  ASSERT_TRUE(wm.apply_widget_visibility(false));
  EXPECT_FALSE(native.at("widget").visible);
  // Hiding the widget does not unpin it, which is why the log below has no unpin entry.
  EXPECT_TRUE(native.at("widget").on_top);
  EXPECT_EQ(native.log, (std::vector<std::string>{"show:widget", "pin:widget", "hide:widget"}));
  EXPECT_FALSE(native.dock.has_value());
}

TEST_F(WindowingTest, FailedWidgetShowSkipsPin) {
  native.failures["show:widget"] = "show refused";
  auto result = wm.apply_widget_visibility(true);
  ASSERT_FALSE(result);
  EXPECT_EQ(native.log, std::vector<std::string>{"show:widget"});
}

TEST_F(WindowingTest, StartTestsOnlyMain) {
  native.at("update").visible = true;
  wm.sync_dock_visibility();
  // Unlike the hide rule, this sync ignores the visible update window and looks at main alone. It
  // can also switch the Dock on, as the second call shows.
  EXPECT_EQ(native.dock, false);
  native.at("main").visible = true;
  wm.sync_dock_visibility();
  EXPECT_EQ(native.dock, true);
}

TEST_F(WindowingTest, MissingWindowsAreNoError) {
  // Each operation treats an absent window as nothing to do and succeeds, while the visibility
  // query answers false.
  native.windows.clear();
  EXPECT_TRUE(wm.hide_main_window_internal());
  EXPECT_TRUE(wm.apply_always_on_top(true));
  EXPECT_TRUE(wm.apply_widget_visibility(true));
  EXPECT_FALSE(wm.window_is_visible("main"));
}

}  // namespace
}  // namespace quibrelle::test
