// The four notice windows: their shows and hides against fake native windows, and the main-thread
// hops that post them (returning at once, reporting failures of the posted work on standard error).
#include <gtest/gtest.h>

#include "app_fakes.hpp"

namespace quibrelle::test {
namespace {

using windowing::MainThreadNotices;
using windowing::WindowManager;

// Drives WindowManager directly and through MainThreadNotices, and reads the results from the
// fakes' log, window states and recorded events. The first half runs tables of notice windows
// through show and hide and compares complete log sequences, which pins the order of the steps as
// well as the absence of extra ones. The second half posts the same operations through
// FakeMainThread, which can be held, released, drained or stopped, so a test can look at the state
// before and after the posted work. Failures are injected by storing an error text in
// native.failures under an operation name such as "show:update".
UpdateWindowPayload update_payload(std::string latest = "0.4.0") {
  return {"available", "0.3.24", std::move(latest), "0.3.0", {"faster"}, "https://example.com/r", std::nullopt,
          std::nullopt};
}
ForceReminderPayload reminder_payload(std::string content = "read me") {
  return {std::move(content), "once", "warning", "2026-01-01"};
}
LowBalanceAlertPayload alert_payload(double balance = 1.5) {
  return {{{"s1", "Station one", balance, 5, "USD"}}, 1};
}

// The callback given to wm uses native and events, so both are declared before it: members are
// built in this order and destroyed in reverse, which keeps them alive for as long as wm exists.
struct NoticeTest : ::testing::Test {
  FakeNativeWindows native;
  std::vector<std::pair<std::string, Json>> events;
  WindowManager wm{native,
                   [this](const std::string& name, const Json& payload) {
                     events.emplace_back(name, payload);
                     // Events go into the same log as the window operations, so one comparison can
                     // prove that the data is sent before the window is shown.
                     native.log.push_back("event:" + name);
                   },
                   [](std::chrono::milliseconds) {}};
};

// One member of the family: how to show it, its window, its event and whether it activates the app.
struct Member {
  // Becomes the suffix of the generated test name. GoogleTest does not accept hyphens there, so
  // the label cannot be used for it.
  std::string name;
  // Key of the window in native.windows and the part after the colon in log entries such as
  // "center:update".
  std::string label;
  std::string event;  // empty: no data event
  bool activates;
  std::function<Status(WindowManager&)> show;
  // Left as null JSON for the member without an event; the tests compare it only when event is not
  // empty.
  Json payload;  // what the event carries
};

// Expected payloads come from the same helpers, with the same default arguments, as the payloads
// being shown. Changing the arguments in one place only makes the comparison fail.
std::vector<Member> family() {
  return {
      {"update", "update", "update-popup-data", true,
       [](WindowManager& w) { return w.show_update_window_internal(update_payload()); }, to_json(update_payload())},
      {"reminder", "force-reminder", "force-reminder-data", false,
       [](WindowManager& w) { return w.show_force_reminder_window_internal(reminder_payload()); },
       to_json(reminder_payload())},
      {"security", "security-notice", "", false,
       [](WindowManager& w) { return w.show_security_notice_window_internal(); }, Json()},
      {"lowbalance", "low-balance-alert", "low-balance-alert-data", false,
       [](WindowManager& w) { return w.show_low_balance_alert_window_internal(alert_payload()); },
       to_json(alert_payload())},
  };
}

struct NoticeShowTest : NoticeTest, ::testing::WithParamInterface<Member> {
  // The full sequence of a show whose window exists.
  std::vector<std::string> expected_show() const {
    const auto& m = GetParam();
    // For "update" this gives icon, dock:on, event:update-popup-data, activate, unminimize,
    // center, restore, show, focus. For "security-notice", with no event and no activation, it
    // gives icon, dock:on, unminimize, center, show, focus.
    std::vector<std::string> out = {"icon", "dock:on"};
    if (!m.event.empty()) out.push_back("event:" + m.event);
    if (m.activates) out.push_back("activate");
    out.push_back("unminimize:" + m.label);
    out.push_back("center:" + m.label);
    if (m.activates) out.push_back("restore:" + m.label);
    out.push_back("show:" + m.label);
    out.push_back("focus:" + m.label);
    return out;
  }
};

TEST_P(NoticeShowTest, SendsItsDataFirstThenRestoresCentresShowsAndFocuses) {
  const auto& m = GetParam();
  native.at(m.label).minimized = true;
  // Starting with the icon off means that the true read after the show must have been set by the
  // show.
  native.dock = false;
  ASSERT_TRUE(m.show(wm));
  EXPECT_EQ(native.log, expected_show());
  EXPECT_TRUE(wm.window_is_visible(m.label));
  EXPECT_EQ(native.dock, true);
  if (m.event.empty()) {
    EXPECT_TRUE(events.empty());
  } else {
    // Fatal on a mismatch, because the next line indexes events[0].
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, m.payload);
  }

  // Shown again while visible: the event again, centred again.
  native.log.clear();
  ASSERT_TRUE(m.show(wm));
  EXPECT_EQ(native.log, expected_show());
}

TEST_P(NoticeShowTest, MissingWindowStillGivesTheDockIconAndSendsTheEvent) {
  const auto& m = GetParam();
  // With its entry gone the window does not exist for the fake. The show still succeeds, but the
  // log ends after the steps that concern the whole application: four entries for "update", two
  // for "security-notice".
  native.windows.erase(m.label);
  native.dock = false;
  ASSERT_TRUE(m.show(wm));
  std::vector<std::string> expected = {"icon", "dock:on"};
  if (!m.event.empty()) expected.push_back("event:" + m.event);
  if (m.activates) expected.push_back("activate");
  EXPECT_EQ(native.log, expected);
  EXPECT_EQ(native.dock, true);
}

TEST_P(NoticeShowTest, IconFailureStopsBeforeTheEvent) {
  native.failures["icon"] = "创建应用图标失败";
  auto shown = GetParam().show(wm);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "创建应用图标失败");
  // The failed attempt is itself logged, so a single entry means that the show stopped right
  // there.
  EXPECT_EQ(native.log, std::vector<std::string>{"icon"});
  EXPECT_TRUE(events.empty());
  // The dock value is optional: empty means it was not set at all, which is a stronger result than
  // finding it false.
  EXPECT_FALSE(native.dock.has_value());
}

TEST_P(NoticeShowTest, FailuresOfRestoringAndCentringAreIgnoredThoseOfShowAndFocusReturned) {
  const auto& label = GetParam().label;
  // These two failures stay in place for the rest of the test, so the later shows also have to get
  // past them.
  native.failures["unminimize:" + label] = "no";
  native.failures["center:" + label] = "no";
  ASSERT_TRUE(GetParam().show(wm));

  native.failures["show:" + label] = "show refused";
  // The first show left the window visible. Hiding it and clearing the log makes the checks below
  // speak about the second show alone.
  native.at(label).visible = false;
  native.log.clear();
  auto shown = GetParam().show(wm);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "show refused");
  EXPECT_NE(native.log.back(), "focus:" + label);  // a failed show sets no focus
  // The icon is given before the window is shown, and a failed show does not take it back.
  EXPECT_EQ(native.dock, true);

  // The show has to succeed again, otherwise the sequence would end before it reaches the focus
  // failure.
  native.failures.erase("show:" + label);
  native.failures["focus:" + label] = "focus refused";
  shown = GetParam().show(wm);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "focus refused");
  // A focus error is returned although the window is already on screen; the show is not undone.
  EXPECT_TRUE(native.at(label).visible);
}

INSTANTIATE_TEST_SUITE_P(Family, NoticeShowTest, ::testing::ValuesIn(family()),
                         [](const auto& info) { return info.param.name; });

TEST_F(NoticeTest, EachShowSendsThePayloadItWasGiven) {
  ASSERT_TRUE(wm.show_update_window_internal(update_payload("0.5.0")));
  // The window is already visible at this second call. A payload kept from the first would turn up
  // as "0.5.0" twice.
  ASSERT_TRUE(wm.show_update_window_internal(update_payload("0.6.0")));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second["latestVersion"], "0.5.0");
  EXPECT_EQ(events[1].second["latestVersion"], "0.6.0");
  EXPECT_EQ(std::count(native.log.begin(), native.log.end(), "center:update"), 2);
}

// The Dock rule after hiding a notice window, over what else is on screen.
struct HideCase {
  const char* name;
  const char* hidden;
  std::vector<std::string> also_visible;
  bool dock_after;
};

struct NoticeHideTest : NoticeTest, ::testing::WithParamInterface<HideCase> {};

TEST_P(NoticeHideTest, DockIconStaysWhileAMainOrNoticeWindowIsVisible) {
  const auto& c = GetParam();
  native.dock = true;
  native.at(c.hidden).visible = true;
  // Indexing the map adds an entry for a label it lacks, so a console window such as "console-s1"
  // needs no other preparation.
  for (const auto& label : c.also_visible) native.windows[label].visible = true;
  ASSERT_TRUE(wm.hide_notice_window(c.hidden));
  EXPECT_FALSE(native.at(c.hidden).visible);
  EXPECT_EQ(native.dock, c.dock_after);
  // The widget is on screen in each case, yet the first and last cases end with the Dock icon off:
  // a visible widget does not keep the icon.
  EXPECT_TRUE(native.at("widget").visible);
}

INSTANTIATE_TEST_SUITE_P(
    DockRule, NoticeHideTest,
    ::testing::Values(HideCase{"LastOneWithWidgetShown", "update", {}, false},
                      HideCase{"MainStillShown", "low-balance-alert", {"main"}, true},
                      HideCase{"AnotherNoticeShown", "security-notice", {"force-reminder"}, true},
                      HideCase{"ReminderAfterAlert", "force-reminder", {"low-balance-alert"}, true},
                      HideCase{"ConsoleDoesNotCount", "low-balance-alert", {"console-s1"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NoticeTest, HideOfHiddenOrMissingWindowAppliesTheDockRuleAgain) {
  // Set to true before each of the two hides, so the false read afterwards shows that the rule was
  // applied and not that an old value was left.
  native.dock = true;
  ASSERT_TRUE(wm.hide_notice_window("force-reminder"));
  EXPECT_EQ(native.dock, false);
  native.windows.erase("update");
  native.dock = true;
  ASSERT_TRUE(wm.hide_notice_window("update"));
  EXPECT_EQ(native.dock, false);
}

TEST_F(NoticeTest, FailedHideReturnsItsErrorAndLeavesTheDockAlone) {
  native.at("update").visible = true;
  native.dock = true;
  native.failures["hide:update"] = "hide refused";
  auto hidden = wm.hide_notice_window("update");
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), "hide refused");
  EXPECT_EQ(native.dock, true);
  // The attempt is the only entry: after a failed hide the Dock rule is not evaluated into a
  // change.
  EXPECT_EQ(native.log, std::vector<std::string>{"hide:update"});
}

// ---- Hops -----------------------------------------------------------------------------------------

struct HopTest : NoticeTest {
  std::shared_ptr<FakeMainThread> main = std::make_shared<FakeMainThread>();
  // The deleter does nothing because wm is a member of the fixture, not a heap object. The base
  // class is destroyed after this pointer and notices, so wm outlives both.
  std::shared_ptr<WindowManager> shared_wm{&wm, [](WindowManager*) {}};
  MainThreadNotices notices{shared_wm, main};
};

struct Hop {
  const char* name;
  std::function<Status(MainThreadNotices&)> call;
  const char* failing_op;  // makes the posted work fail
  // Start of the line on standard error; the error text and a newline follow it.
  const char* line_prefix;
};

// The failing operation is the show for two entries, the focus for the reminder and the hide for
// the last, so errors from different steps are seen to reach the report.
std::vector<Hop> hops() {
  return {
      {"ShowUpdate", [](MainThreadNotices& n) { return n.show_update_window_on_main_thread(update_payload()); },
       "show:update", "展示更新窗口失败: "},
      {"ShowReminder",
       [](MainThreadNotices& n) { return n.show_force_reminder_window_on_main_thread(reminder_payload()); },
       "focus:force-reminder", "展示强制提醒窗口失败: "},
      {"ShowSecurityNotice", [](MainThreadNotices& n) { return n.show_security_notice_window_on_main_thread(); },
       "show:security-notice", "展示数据安全提示窗口失败: "},
      {"HideUpdate", [](MainThreadNotices& n) { return n.hide_update_window_on_main_thread(); }, "hide:update",
       "隐藏更新窗口失败: "},
  };
}

struct HopFamilyTest : HopTest, ::testing::WithParamInterface<Hop> {};

TEST_P(HopFamilyTest, ReturnsBeforeTheWorkRunsAndReportsItsFailureOnStandardError) {
  native.failures[GetParam().failing_op] = "window refused";
  // Holding the queue makes the moment between posting and running visible: one item pending and
  // an empty log show that nothing ran inside the call, which still returns success.
  main->hold();
  ASSERT_TRUE(GetParam().call(notices));
  EXPECT_EQ(main->pending(), 1);
  EXPECT_TRUE(native.log.empty());

  ::testing::internal::CaptureStderr();
  main->release();
  // Draining before the captured text is read lets the posted work finish, so its line is in the
  // capture.
  main->drain();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(GetParam().line_prefix) + "window refused\n");
}

TEST_P(HopFamilyTest, WorkThatSucceedsWritesNothing) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(GetParam().call(notices));
  main->drain();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Without this check, work that did not run at all would pass as silent success.
  EXPECT_FALSE(native.log.empty());
}

TEST_P(HopFamilyTest, WhenPostingFailsItReturnsTheErrorAndNothingHappens) {
  main->stop();
  // If the work ran in spite of the stopped loop, this failure would write a line, so the empty
  // capture is evidence that nothing ran.
  native.failures[GetParam().failing_op] = "window refused";
  ::testing::internal::CaptureStderr();
  auto posted = GetParam().call(notices);
  main->drain();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error(), "main loop stopped");
  EXPECT_TRUE(native.log.empty());
  EXPECT_TRUE(events.empty());
}

INSTANTIATE_TEST_SUITE_P(Hops, HopFamilyTest, ::testing::ValuesIn(hops()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HopTest, HopsRunInTheOrderTheyWerePosted) {
  ASSERT_TRUE(notices.show_update_window_on_main_thread(update_payload()));
  ASSERT_TRUE(notices.hide_update_window_on_main_thread());
  ASSERT_TRUE(notices.show_force_reminder_window_on_main_thread(reminder_payload()));
  main->drain();
  EXPECT_FALSE(native.at("update").visible);
  EXPECT_TRUE(native.at("force-reminder").visible);
  auto hide = std::find(native.log.begin(), native.log.end(), "hide:update");
  auto show = std::find(native.log.begin(), native.log.end(), "show:update");
  // A missing show would make its iterator the end and fail here. A missing hide would leave the
  // window visible and fail at the visibility check above.
  EXPECT_LT(show, hide);
}

// The operations whose callers need the outcome run on the main thread and hand it back.
TEST_F(HopTest, WaitingOperationsRunOnTheMainThreadAndReturnTheOutcome) {
  std::vector<bool> on_main;
  // Runs on native operations and notes whether the current thread is the main one, while the
  // calls themselves start from the test's thread.
  native.on_op = [&] { on_main.push_back(main->is_current()); };
  ASSERT_TRUE(notices.show_low_balance_alert_window(alert_payload()));
  EXPECT_TRUE(notices.window_is_visible("low-balance-alert"));
  native.failures["hide:low-balance-alert"] = "hide refused";
  auto hidden = notices.hide_low_balance_alert_window_internal();
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), "hide refused");
  native.at("force-reminder").visible = true;
  native.at("security-notice").visible = true;
  ASSERT_TRUE(notices.hide_force_reminder_window_internal());
  ASSERT_TRUE(notices.hide_security_notice_window_internal());
  EXPECT_FALSE(native.at("force-reminder").visible);
  EXPECT_FALSE(native.at("security-notice").visible);
  // The loop below would pass over an empty vector without checking anything.
  ASSERT_FALSE(on_main.empty());
  for (bool current : on_main) EXPECT_TRUE(current);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().first, "low-balance-alert-data");
}

TEST_F(HopTest, WaitingOperationsFailWithoutAMainLoop) {
  main->stop();
  auto shown = notices.show_low_balance_alert_window(alert_payload());
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "main loop stopped");
  EXPECT_FALSE(notices.hide_force_reminder_window_internal());
  // The window is made visible so that the false below can only stem from the stopped loop: this
  // call returns a plain bool and has no error to hand back.
  native.at("main").visible = true;
  EXPECT_FALSE(notices.window_is_visible("main"));
  EXPECT_TRUE(native.log.empty());
}

}  // namespace
}  // namespace quibrelle::test
