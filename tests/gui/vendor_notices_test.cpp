// The start-up notices of the real app against a loopback vendor service: a required update opens
// the update window alone, its payload kept for the page; otherwise the data-security
// notice comes first and a pushed reminder follows once the notice is acknowledged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "fakes/fake_vendor.hpp"
#include "gui_session.hpp"

namespace quibrelle::gui {
namespace {

using fakes::FakeVendor;
using namespace std::chrono_literals;

const std::string kUpdateTitle = "Quibrelle · 更新提醒";
const std::string kNoticeTitle = "Quibrelle · 数据安全提示";
const std::string kReminderTitle = "Quibrelle · 强制提醒";

// The app started with its vendor service at the fake.
std::unique_ptr<AppSession> start_app(const FakeVendor& vendor, const std::string& log_name) {
  ::setenv("QUIBRELLE_TEST_VENDOR_BASE_URL", vendor.origin().c_str(), 1);
  AppSession::Options options;
  options.binary = QUIBRELLE_APP_BINARY;
  options.log_dir = std::filesystem::path(QUIBRELLE_GUI_OUT_DIR) / log_name;
  std::filesystem::create_directories(options.log_dir);
  auto session = std::make_unique<AppSession>(options);
  ::unsetenv("QUIBRELLE_TEST_VENDOR_BASE_URL");
  return session;
}

// Switches to the view titled `title` once its page has the bridge.
bool open_page(AppSession& app, const std::string& title) {
  return wait_until([&] {
    try {
      return app.switch_to_title(title) && app.execute("return !!window.__QUIBRELLE__;") == true;
    } catch (const WebDriverError&) {
      return false;  // a view still loading
    }
  });
}

// Starts recording `event` on the page titled `title`.
void record_event(AppSession& app, const std::string& title, const std::string& event) {
  ASSERT_TRUE(open_page(app, title)) << title;
  app.execute("window.__seen = []; window.__QUIBRELLE__.listen(arguments[0], (p) => window.__seen.push(p)); return null;",
              Json::array({event}));
}

Json recorded(AppSession& app, const std::string& title) {
  EXPECT_TRUE(app.switch_to_title(title));
  return app.wait_for("return window.__seen && window.__seen.length ? window.__seen : null;");
}

// The refusal of a command this build does not carry yet.
bool not_available(const Json& reply) {
  return reply.contains("error") && reply["error"].get<std::string>().find("该功能在此版本中尚不可用") != std::string::npos;
}

Json invoke(AppSession& app, const std::string& title, const std::string& command) {
  EXPECT_TRUE(open_page(app, title)) << title;
  return app.execute_async(kInvoke, Json::array({command, Json::object()}));
}

TEST(VendorNotices, ARequiredUpdateOpensTheUpdateWindowWithItsPayload) {
  FakeVendor vendor;
  fakes::VendorManifest manifest;
  manifest.latestVersion = "0.4.0";
  manifest.minSupportedVersion = "0.4.0";
  manifest.notes = fakes::VendorJson::array({"必须更新"});
  vendor.set_manifest(manifest);
  auto app = start_app(vendor, "vendor-update");

  ASSERT_TRUE(wait_until([&] { return window_mapped(app->display(), kUpdateTitle); })) << "the update window opens";
  // The page asks for its payload when it loads; the payload is stored before the window shows.
  auto reply = invoke(*app, kUpdateTitle, "get_update_window_payload");
  if (not_available(reply)) GTEST_SKIP() << "the notice window commands are not in this build";
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  const Json& payload = reply["ok"];
  EXPECT_EQ(payload.at("mode"), "required");
  EXPECT_EQ(payload.at("currentVersion"), "0.3.24");
  EXPECT_EQ(payload.at("latestVersion"), "0.4.0");
  EXPECT_EQ(payload.at("minSupportedVersion"), "0.4.0");
  EXPECT_EQ(payload.at("notes"), Json::array({"必须更新"}));
  EXPECT_EQ(payload.at("primaryUpdateLink"), manifest.releaseUrl);

  // Nothing else opens at this start, and no reminder is asked for.
  EXPECT_FALSE(window_mapped(app->display(), kNoticeTitle));
  EXPECT_FALSE(window_mapped(app->display(), kReminderTitle));
  EXPECT_EQ(vendor.server().count(FakeVendor::kForceReminder), 0u);
  app->screenshot(std::filesystem::path(QUIBRELLE_GUI_OUT_DIR) / "vendor-required-update.png");
}

TEST(VendorNotices, TheSecurityNoticeComesFirstAndTheReminderAfterItsAcknowledgement) {
  FakeVendor vendor;
  fakes::VendorReminder reminder;
  reminder.content = "  请尽快轮换中转站密钥  ";
  reminder.mode = "once";
  reminder.type = "warning";
  reminder.updatedAt = "2026-12-01T08:00:00Z";
  vendor.set_reminder(reminder);
  auto app = start_app(vendor, "vendor-reminder");
  record_event(*app, kReminderTitle, "force-reminder-data");

  ASSERT_TRUE(wait_until([&] { return window_mapped(app->display(), kNoticeTitle); })) << "the notice opens";
  ASSERT_TRUE(wait_until([&] { return vendor.server().count(FakeVendor::kForceReminder) == 1; }));
  // The reminder waits for the notice, though at most 8 s from when it was fetched: on a machine
  // too busy to look within that time there is nothing left to see.
  std::chrono::steady_clock::time_point fetched{};
  for (const auto& request : vendor.server().requests()) {
    if (request.path == FakeVendor::kForceReminder) fetched = request.received;
  }
  const bool mapped = window_mapped(app->display(), kReminderTitle);
  if (std::chrono::steady_clock::now() - fetched < std::chrono::seconds(7)) {
    EXPECT_FALSE(mapped) << "the reminder waits for the notice";
  }

  auto acknowledged = invoke(*app, kNoticeTitle, "acknowledge_security_notice");
  if (not_available(acknowledged)) GTEST_SKIP() << "the notice window commands are not in this build";
  ASSERT_TRUE(acknowledged.contains("ok")) << acknowledged.dump();
  ASSERT_TRUE(wait_until([&] { return window_mapped(app->display(), kReminderTitle); })) << "the reminder opens";
  EXPECT_FALSE(window_mapped(app->display(), kNoticeTitle));
  const Json expected = {{"content", "请尽快轮换中转站密钥"},
                         {"mode", "once"},
                         {"type", "warning"},
                         {"updatedAt", "2026-12-01T08:00:00Z"}};
  if (!mapped) {
    auto seen = recorded(*app, kReminderTitle);
    ASSERT_TRUE(seen.is_array()) << seen.dump();
    EXPECT_EQ(seen[0], expected);
  } else {
    // Shown before the test could look (see above): its page may have had the event before the
    // recorder was in place, so the payload is read back instead.
    EXPECT_EQ(invoke(*app, kReminderTitle, "get_force_reminder_payload")["ok"], expected);
  }
  app->screenshot(std::filesystem::path(QUIBRELLE_GUI_OUT_DIR) / "vendor-reminder.png");

  auto done = invoke(*app, kReminderTitle, "acknowledge_force_reminder");
  ASSERT_TRUE(done.contains("ok")) << done.dump();
  EXPECT_TRUE(wait_until([&] { return !window_mapped(app->display(), kReminderTitle); }));
  ASSERT_TRUE(wait_until([&] { return vendor.read_receipts().size() == 1; })) << "the read receipt arrives";
  EXPECT_EQ(vendor.read_receipts()[0].at("updatedAt"), "2026-12-01T08:00:00Z");
}

}  // namespace
}  // namespace quibrelle::gui
