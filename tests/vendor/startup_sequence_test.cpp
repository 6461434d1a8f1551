// The start-up notice sequence against the loopback vendor service: which windows open in which
// order, what is stored for them, and how long it waits (on a clock of its own, never the real one).
#include <gtest/gtest.h>

#include <mutex>

#include "core/vendor/startup_sequence.hpp"
#include "vendor_support.hpp"

namespace quibrelle::vendor {
namespace {

using fakes::FakeVendor;
using fakes::Reply;
using fakes::VendorManifest;
using fakes::VendorReminder;
using namespace std::chrono_literals;

// The windows and the clock as the sequence sees them, with a log of what it asked for.
struct SequenceRig {
  FakeVendor vendor;
  AppState state{AppData{}, "/nonexistent/quibrelle.json"};
  // Stores and window openings share this one list, so a test can check their order against each
  // other.
  std::vector<std::string> log;
  // The pauses the sequence asked for, in order. Nothing really waits, so the lengths can be
  // compared exactly.
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::string> reports;
  // A copy of the shared reminder slot taken inside the show callback. It stays empty if the
  // window opens before the payload is stored, which a look at the slot after the run could not
  // reveal.
  std::optional<ForceReminderPayload> slot_when_shown;
  // How many visibility checks still find the notice on screen.
  int notice_visible_checks = 0;
  // Starts at the clock's zero point and moves when the sequence sleeps or a test advances it, so
  // deadlines come out the same on a slow machine.
  std::chrono::steady_clock::time_point now{};
  std::optional<std::chrono::milliseconds> manifest_timeout;  // for a version check that stalls

  // The callbacks capture this rig by address, so it must outlive the returned value and must not
  // be moved while that value is in use.
  StartupSequenceDeps deps() {
    StartupSequenceDeps d;
    d.service = test::service_for(vendor);
    if (manifest_timeout) d.service.timeouts.manifest = *manifest_timeout;
    d.windows.set_update_payload = [this](const UpdateWindowPayload& p) {
      log.push_back("store:update");
      state.update_window_payload.set(p);
    };
    d.windows.show_update_window = [this](const UpdateWindowPayload& p) { log.push_back("show:update:" + p.mode); };
    d.windows.show_security_notice = [this] { log.push_back("show:security-notice"); };
    d.windows.show_force_reminder = [this](const ForceReminderPayload& p) {
      slot_when_shown = state.force_reminder_payload.copy();
      log.push_back("show:force-reminder:" + p.content);
    };
    // The counter goes down after the comparison: a value of 2 answers true, true, false, and the
    // default 0 reports the notice gone at the first check. Below zero it keeps answering false.
    d.windows.security_notice_visible = [this] { return notice_visible_checks-- > 0; };
    d.now = [this] { return now; };
    // Advancing the clock is what lets a deadline arrive; a sleep that left it alone would keep
    // the remaining time unchanged.
    d.sleep = [this](std::chrono::milliseconds pause) {
      sleeps.push_back(pause);
      now += pause;
    };
    d.report = [this](const std::string& line) { reports.push_back(line); };
    return d;
  }

  // Builds fresh callbacks for each run. A test that has to change the service takes deps() itself
  // and calls the sequence directly.
  void run(bool acknowledged) { run_startup_window_sequence(state, acknowledged, deps()); }

  // The test service presents itself as version 0.3.24, so a minimum of 0.3.25 makes the update
  // required and not merely available.
  void require_update() {
    VendorManifest manifest;
    manifest.latestVersion = "0.4.0";
    manifest.minSupportedVersion = "0.3.25";
    vendor.set_manifest(manifest);
  }
  void publish(VendorReminder reminder) { vendor.set_reminder(std::move(reminder)); }
};

VendorReminder reminder(std::string content, std::optional<std::string> mode = std::nullopt,
                        std::optional<std::string> stamp = std::nullopt) {
  VendorReminder r;
  r.content = std::move(content);
  r.mode = std::move(mode);
  r.updatedAt = std::move(stamp);
  return r;
}

// A required update ends the sequence. The payload is stored before the window is shown, no pause
// is taken, and the published reminder is not even requested. The acknowledged flag makes no
// difference, because the update is decided before the notice is considered.
TEST(StartupSequence, ARequiredUpdateIsTheOnlyWindowWhateverTheNoticeFlag) {
  for (bool acknowledged : {false, true}) {
    SequenceRig rig;
    rig.require_update();
    rig.publish(reminder("never shown"));
    rig.run(acknowledged);
    EXPECT_EQ(rig.log, (std::vector<std::string>{"store:update", "show:update:required"}));
    auto stored = rig.state.update_window_payload.copy();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->minSupportedVersion, "0.3.25");
    EXPECT_EQ(rig.vendor.server().count(FakeVendor::kForceReminder), 0u);
    EXPECT_TRUE(rig.sleeps.empty());
    EXPECT_TRUE(rig.reports.empty());
  }
}

// A failed version check does not stop start-up: it leaves one report line, stores no update
// payload, and the notice and reminder follow in their usual order.
TEST(StartupSequence, AFailedCheckIsOneLineAndTheNoticeAndReminderFollow) {
  Reply stalled;
  stalled.stall = true;
  // The rows fail at successive stages: the HTTP status, the time limit, the JSON text, the
  // envelope and finally the manifest record. Two of the texts stop before the parser's or
  // reader's own details, which is why the lines are compared by their beginning.
  const std::pair<std::optional<Reply>, const char*> cases[] = {
      {Reply::json("{}", 500), "启动时检查强制更新失败: 更新服务返回 HTTP 500 Internal Server Error"},
      {stalled, "启动时检查强制更新失败: error sending request for url (/public/version): operation timed out"},
      {Reply::text("not json"), "启动时检查强制更新失败: error decoding response body: "},
      {Reply::json(R"({"ok":true,"result":{}})"), "启动时检查强制更新失败: error decoding response body: missing field `data`"},
      {Reply::json(R"({"data":{"latestVersion":"1"}})"), "启动时检查强制更新失败: 版本信息缺少 minSupportedVersion"},
  };
  for (const auto& [reply, line] : cases) {
    SequenceRig rig;
    rig.vendor.set_reply(FakeVendor::kVersion, reply);
    // The shorter limit applies to the version check alone, so the reminder request that follows
    // keeps its normal time.
    if (reply && reply->stall) rig.manifest_timeout = test::kStallEndsSoon;
    rig.publish(reminder("hello"));
    rig.run(false);
    ASSERT_EQ(rig.reports.size(), 1u);
    EXPECT_TRUE(rig.reports[0].starts_with(line)) << rig.reports[0];
    // The version address carries the machine identifier in its query. The reported line names the
    // path alone, which keeps the identifier out of it.
    EXPECT_EQ(rig.reports[0].find(test::kMachineUuid), std::string::npos);
    EXPECT_EQ(rig.log, (std::vector<std::string>{"show:security-notice", "show:force-reminder:hello"})) << line;
    EXPECT_FALSE(rig.state.update_window_payload.copy());
  }
}

// Having no vendor service is not treated as a failed check: nothing is reported, and the notice
// still depends on the acknowledged flag alone.
TEST(StartupSequence, ABuildWithoutAVendorServiceShowsTheNoticeAndReportsNothing) {
  for (bool acknowledged : {false, true}) {
    SequenceRig rig;
    auto deps = rig.deps();
    // The change is made on a local copy of the callbacks, so the sequence must be given that
    // copy; run() would build new ones with the fake's address.
    deps.service.base_url = "https://vendor.quibrelle.invalid";
    run_startup_window_sequence(rig.state, acknowledged, deps);
    EXPECT_TRUE(rig.reports.empty()) << rig.reports.front();
    EXPECT_EQ(rig.log, acknowledged ? std::vector<std::string>{} : std::vector<std::string>{"show:security-notice"});
    EXPECT_EQ(rig.vendor.server().requests().size(), 0u);
  }
}

TEST(StartupSequence, TheNoticeComesAtItsDeadlineAndTheReminderWaitsUntilItIsGone) {
  SequenceRig rig;
  rig.publish(reminder("  read this  ", "once", "s-1"));
  rig.notice_visible_checks = 2;  // the user acknowledges during the third pause
  rig.run(false);
  // The clock runs 800 ms to the notice, 400 ms more to the reminder deadline at 1200 ms, then
  // twice 400 ms while the notice is still up. The third check finds it gone, and the reminder
  // opens at 2000 ms.
  EXPECT_EQ(rig.log, (std::vector<std::string>{"show:security-notice", "show:force-reminder:read this"}));
  // Until the notice deadline, then until the reminder deadline, then two checks of the notice.
  EXPECT_EQ(rig.sleeps, (std::vector<std::chrono::milliseconds>{800ms, 400ms, 400ms, 400ms}));
  ASSERT_TRUE(rig.slot_when_shown) << "the payload is stored before the window shows";
  EXPECT_EQ(*rig.slot_when_shown, (ForceReminderPayload{"read this", "once", "info", "s-1"}));
  EXPECT_TRUE(rig.reports.empty());
}

// The wait for the notice is bounded, so an unanswered notice delays the reminder but cannot
// suppress it. After the two deadline pauses come twenty of 400 ms, which puts the reminder at
// 1200 + 8000 = 9200 ms.
TEST(StartupSequence, ANoticeLeftOpenHoldsTheReminderBackForTwentyChecks) {
  SequenceRig rig;
  rig.publish(reminder("late"));
  rig.notice_visible_checks = 1000;
  rig.run(false);
  EXPECT_EQ(rig.log.back(), "show:force-reminder:late");
  ASSERT_EQ(rig.sleeps.size(), 2u + 20u);
  for (std::size_t i = 2; i < rig.sleeps.size(); ++i) EXPECT_EQ(rig.sleeps[i], 400ms);
}

TEST(StartupSequence, AnAcknowledgedNoticeIsSkippedAndNothingOpensWithoutAReminder) {
  SequenceRig rig;
  rig.run(true);
  EXPECT_TRUE(rig.log.empty());
  // Without a notice there is no stop at 800 ms, so the whole wait up to the reminder deadline is
  // a single pause. The reminder is still requested once.
  EXPECT_EQ(rig.sleeps, (std::vector<std::chrono::milliseconds>{1200ms}));
  EXPECT_EQ(rig.vendor.server().count(FakeVendor::kForceReminder), 1u);
  EXPECT_FALSE(rig.state.force_reminder_payload.copy());

  SequenceRig shown;
  shown.publish(reminder("only me"));
  shown.run(true);
  EXPECT_EQ(shown.log, (std::vector<std::string>{"show:force-reminder:only me"}));
}

// A reminder is skipped when its mode is "once" and its trimmed stamp is in the stored list. One
// without a stamp cannot be recognised again, so it is shown. A skipped reminder also leaves the
// shared slot empty.
TEST(StartupSequence, ReadOnceRemindersAreSkippedAndAlwaysRemindersShownAgain) {
  struct Case {
    VendorReminder reminder;
    bool shown;
  };
  const Case cases[] = {
      {reminder("once", "once", "  s-read \t"), false},
      {reminder("once new", "once", "s-new"), true},
      {reminder("once unstamped", "once", std::nullopt), true},
      {reminder("always", "always", "s-read"), true},
      {reminder("capital", "Once", "s-read"), true},  // "Once" counts as "always"
  };
  for (const auto& c : cases) {
    SequenceRig rig;
    // The handle from lock() is a temporary that ends with this statement, so it is released
    // before run() consults the same data.
    rig.state.data.lock()->readForceReminderUpdatedAts = {"s-old", "s-read"};
    rig.publish(c.reminder);
    rig.run(true);
    EXPECT_EQ(!rig.log.empty(), c.shown) << c.reminder.content;
    EXPECT_EQ(rig.state.force_reminder_payload.copy().has_value(), c.shown) << c.reminder.content;
  }
}

TEST(StartupSequence, BlankDisabledOrRefusedRemindersAreNotShown) {
  VendorReminder disabled = reminder("off");
  disabled.enabled = false;
  // Some replies fail in the request or the reader and others are read but not active. A numeric
  // stamp belongs to the first kind: it discards a reply whose enabled and content are fine.
  const std::pair<std::optional<Reply>, const char*> replies[] = {
      {Reply::json(R"({"ok":false,"data":{"enabled":true,"content":"x"}})"), "ok false"},
      {Reply::json(R"({"data":{"content":"x"}})"), "enabled missing"},
      {Reply::json(R"({"data":{"enabled":true,"content":"x","updatedAt":17}})"), "numeric stamp"},
      {Reply::json(R"({"data":{"enabled":true,"content":"   "}})"), "blank content"},
      {Reply::json(R"({"data":{"enabled":true,"content":"x"}})", 503), "status"},
      {Reply::text("<html></html>"), "not json"},
  };
  for (const auto& [reply, what] : replies) {
    SequenceRig rig;
    rig.vendor.set_reply(FakeVendor::kForceReminder, reply);
    rig.run(true);
    EXPECT_TRUE(rig.log.empty()) << what;
  }
  SequenceRig rig;
  rig.publish(disabled);
  rig.run(true);
  EXPECT_TRUE(rig.log.empty());
  EXPECT_TRUE(rig.reports.empty()) << "a reminder that is not shown is not reported either";
}

// Deadlines count from the start of the sequence, not from the end of the version check, so time
// spent in the check is taken off the later waits.
TEST(StartupSequence, ASlowUpdateCheckShowsTheNoticeAtOnceAfterIt) {
  SequenceRig rig;
  auto deps = rig.deps();
  // The check itself takes 900 ms of the sequence's clock: past the notice deadline.
  deps.service.machine_id = [&rig] {
    rig.now += 900ms;
    return Result<std::string>(test::kMachineUuid);
  };
  run_startup_window_sequence(rig.state, false, deps);
  // No wait before the notice; the reminder deadline (1200 ms) is then 300 ms away.
  ASSERT_FALSE(rig.sleeps.empty());
  EXPECT_EQ(rig.log.front(), "show:security-notice");
  EXPECT_EQ(rig.sleeps.front(), 300ms);
}

}  // namespace
}  // namespace quibrelle::vendor
