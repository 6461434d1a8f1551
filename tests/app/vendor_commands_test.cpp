// The vendor client's commands through the command table, and the start-up notices on the window
// manager, against the loopback vendor service.
#include <gtest/gtest.h>

#include <thread>

#include "app_fakes.hpp"
#include "core/app/startup_notices.hpp"
#include "vendor/vendor_support.hpp"

namespace quibrelle::test {
namespace {

using fakes::FakeVendor;
using namespace std::chrono_literals;

// An app whose vendor client talks to a local fake service. The receipt starter is replaced by one
// that notes the stamp, so a test sees what would be sent without a thread or a request.
struct VendorApp : AppFixture {
  FakeVendor vendor;
  std::vector<std::string> receipts;

  VendorApp() {
    env->vendor = std::make_shared<const vendor::VendorService>(service_for(vendor));
    // The starter captures this object and writes to its list, so the environment must not call it
    // once the object is gone.
    env->start_reminder_receipt = [this](std::string stamp) { receipts.push_back(std::move(stamp)); };
  }
};

TEST(VendorCommands, DetectStationTypeRepliesWithTheResultRecord) {
  VendorApp app;
  app.vendor.answer_detection("https://relay.example", "deepseek", "DeepSeek");
  auto reply = app.call("detect_station_type", {{"baseUrl", "relay.example"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), R"({"stationType":"deepseek","label":"DeepSeek","minClientVersion":null})");

  // An address with a user and password in it is answered as unknown, which is a success, and the
  // service is not asked about it.
  auto refused = app.call("detect_station_type", {{"baseUrl", "https://user:pw@relay.example"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->dump(), R"({"stationType":"unknown","label":"未知","minClientVersion":null})");

  // A missing or wrongly typed argument is an error instead, and its text names both the argument
  // and the command.
  for (Json args : {Json::object(), Json{{"baseUrl", 5}}}) {
    auto bad = app.call("detect_station_type", args);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("invalid args `baseUrl` for command `detect_station_type`: ")) << bad.error();
  }
  // Of the four calls just the first got as far as the service.
  EXPECT_EQ(app.vendor.server().count(FakeVendor::kStationDetect), 1u);
}

TEST(VendorCommands, AcknowledgingARemindersRecordsSavesHidesAndStartsTheReceipt) {
  VendorApp app;
  app.native->at("force-reminder").visible = true;
  // The spaces around the stamp matter: the recorded and saved stamp is trimmed, while the receipt
  // starter gets the text as it came.
  app.state->force_reminder_payload.set(ForceReminderPayload{"c", "once", "warning", " 2026-12-01 "});
  auto reply = app.call("acknowledge_force_reminder");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, Json(nullptr));
  EXPECT_EQ(app.data().readForceReminderUpdatedAts, (std::vector<std::string>{"2026-12-01"}));
  ASSERT_EQ(app.file.count(), 1u);
  EXPECT_EQ(app.file.saves[0].readForceReminderUpdatedAts, (std::vector<std::string>{"2026-12-01"}));
  EXPECT_EQ(app.receipts, (std::vector<std::string>{" 2026-12-01 "}));
  EXPECT_FALSE(app.state->force_reminder_payload.copy());
  EXPECT_FALSE(app.native->at("force-reminder").visible);

  // Once more: nothing pending, nothing saved or sent, the window hidden all the same.
  ASSERT_TRUE(app.call("acknowledge_force_reminder"));
  EXPECT_EQ(app.file.count(), 1u);
  EXPECT_EQ(app.receipts.size(), 1u);
}

// The save comes before everything the user or the service would notice. When it fails the
// reminder stays pending and its window open, so the user can confirm again, and no receipt claims
// that it was read.
TEST(VendorCommands, AFailedSaveRepliesWithItsMessageAndLeavesEverythingAsItWas) {
  VendorApp app;
  app.native->at("force-reminder").visible = true;
  app.state->force_reminder_payload.set(ForceReminderPayload{"c", "once", "info", "s1"});
  app.file.failure = "写入配置文件失败: 设备上没有空间";
  auto reply = app.call("acknowledge_force_reminder");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "写入配置文件失败: 设备上没有空间");
  EXPECT_TRUE(app.data().readForceReminderUpdatedAts.empty());
  EXPECT_TRUE(app.receipts.empty());
  EXPECT_TRUE(app.state->force_reminder_payload.copy());
  EXPECT_TRUE(app.native->at("force-reminder").visible);
}

TEST(VendorCommands, TheReceiptReachesTheServiceOnItsOwnThread) {
  VendorApp app;
  // With no starter set the command uses its own, which sends the receipt from another thread. The
  // test therefore has to wait for it.
  app.env->start_reminder_receipt = nullptr;
  app.state->force_reminder_payload.set(ForceReminderPayload{"c", "always", "info", "  s-9 "});
  ASSERT_TRUE(app.call("acknowledge_force_reminder"));
  // Over as soon as the receipt is in; the bound only keeps a regression from hanging the run.
  auto deadline = std::chrono::steady_clock::now() + 120s;
  // Looks again every 10 ms and goes on as soon as a receipt is there.
  while (app.vendor.read_receipts().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  auto receipts = app.vendor.read_receipts();
  ASSERT_EQ(receipts.size(), 1u);
  // The service gets the stamp without its spaces, although it was stored with them.
  EXPECT_EQ(receipts[0]["updatedAt"], "s-9");
  EXPECT_EQ(receipts[0]["machineUuid"], kMachineUuid);
  EXPECT_TRUE(app.data().readForceReminderUpdatedAts.empty()) << "an always reminder is never recorded";
}

// The sequence on the window manager, run on the test's thread with a clock of its own.
struct StartupRig : VendorApp {
  // Moved forward by the sleep below, so the sequence's long waits pass at once in real time.
  std::chrono::steady_clock::time_point now{};
  // Called after each pause; a test uses it to act as the user while the sequence waits.
  std::function<void()> on_sleep;

  void run(bool acknowledged) {
    vendor::StartupSequenceDeps deps;
    deps.service = *env->vendor;
    deps.windows = app::startup_windows(env);
    deps.now = [this] { return now; };
    deps.sleep = [this](std::chrono::milliseconds pause) {
      // Runs before on_sleep, so a window the sequence has just asked for is already visible when
      // the test's user looks for it.
      main_thread->drain();  // while the sequence sleeps, the posted window work runs
      now += pause;
      if (on_sleep) on_sleep();
    };
    deps.report = [](const std::string&) {};
    vendor::run_startup_window_sequence(*state, acknowledged, deps);
    // Work posted after the last pause would otherwise still be in the queue when the test reads
    // the log.
    main_thread->drain();  // the shows are posted to the window thread
  }
  // Picks the shows out of the native log in the order they happened and leaves the other window
  // calls out.
  std::vector<std::string> shown() {
    std::vector<std::string> out;
    for (const auto& entry : native->log) {
      if (entry.starts_with("show:")) out.push_back(entry);
    }
    return out;
  }
};

TEST(StartupNotices, ARequiredUpdateShowsTheUpdateWindowWithItsPayloadFirst) {
  StartupRig app;
  fakes::VendorManifest manifest;
  // With the lowest supported version equal to the newest one, the running app is too old to go
  // on, and that makes the update required.
  manifest.latestVersion = "0.4.0";
  manifest.minSupportedVersion = "0.4.0";
  app.vendor.set_manifest(manifest);
  app.run(false);
  // The security notice was not acknowledged, yet it is not shown: a required update takes the
  // place of the later windows.
  EXPECT_EQ(app.shown(), (std::vector<std::string>{"show:update"}));
  auto stored = app.state->update_window_payload.copy();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->mode, "required");
  ASSERT_EQ(app.events->names(), (std::vector<std::string>{"update-popup-data"}));
  // The event carries the same payload as the state, so a page gets the same data whether it hears
  // the event or asks for it later.
  EXPECT_EQ(app.events->events[0].second, to_json(*stored));
  EXPECT_EQ(app.native->dock, true);
}

TEST(StartupNotices, TheReminderOpensOnceTheNoticeIsAcknowledged) {
  StartupRig app;
  fakes::VendorReminder reminder;
  reminder.content = "请及时备份";
  reminder.type = "danger";
  app.vendor.set_reminder(reminder);
  int pauses = 0;
  app.on_sleep = [&] {
    // The user closes the notice during the third wait for it.
    if (app.native->at("security-notice").visible && ++pauses == 3) app.native->at("security-notice").visible = false;
  };
  app.run(false);
  // The reminder waits for the notice to close, so the two are not open together.
  EXPECT_EQ(app.shown(), (std::vector<std::string>{"show:security-notice", "show:force-reminder"}));
  ASSERT_EQ(app.events->names(), (std::vector<std::string>{"force-reminder-data"})) << "the notice has no data event";
  // The reminder was given no stamp, and the payload keeps that as an empty value rather than an
  // empty text.
  EXPECT_EQ(app.events->events[0].second, to_json(ForceReminderPayload{"请及时备份", "always", "danger", std::nullopt}));
  EXPECT_EQ(app.state->force_reminder_payload.copy(),
            (ForceReminderPayload{"请及时备份", "always", "danger", std::nullopt}));
}

}  // namespace
}  // namespace quibrelle::test
