// The notice pages as a person meets them, against a loopback vendor service: a required update
// that cannot be dismissed, an available one that can be ignored, the data-security notice and a
// pushed reminder acknowledged in turn.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fakes/fake_vendor.hpp"
#include "gui_session.hpp"

namespace quibrelle::gui {
namespace {

namespace fs = std::filesystem;
using fakes::FakeVendor;

const fs::path kOut = QUIBRELLE_GUI_OUT_DIR;
const std::string kUpdateTitle = "Quibrelle · 更新提醒";
const std::string kNoticeTitle = "Quibrelle · 数据安全提示";
const std::string kReminderTitle = "Quibrelle · 强制提醒";

// The current view's page at rest, as WebKit paints it: another notice window that the app shows
// meanwhile (with no window manager, at the same place) cannot cover it.
void shoot(AppSession& app, const std::string& name) { screenshot_page_at_rest(app, kOut / name); }

class NoticePages : public ::testing::Test {
 protected:
  void start(const std::string& log_name) {
    ::setenv("QUIBRELLE_TEST_VENDOR_BASE_URL", vendor_.origin().c_str(), 1);
    AppSession::Options options;
    options.binary = QUIBRELLE_APP_BINARY;
    options.log_dir = kOut / log_name;
    fs::create_directories(options.log_dir);
    app_ = std::make_unique<AppSession>(options);
    ::unsetenv("QUIBRELLE_TEST_VENDOR_BASE_URL");
  }

  void open(const std::string& title) { ASSERT_TRUE(app_->open_view(title)) << title; }

  std::string text(const std::string& selector) {
    auto value = app_->execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
                               Json::array({selector}));
    return value.is_string() ? value.get<std::string>() : std::string();
  }

  void click(const std::string& label) {
    app_->execute(R"JS(
      const button = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0]);
      if (!button) throw new Error('no button ' + arguments[0]);
      button.click();
    )JS",
                  Json::array({label}));
  }

  FakeVendor vendor_;
  std::unique_ptr<AppSession> app_;
};

TEST_F(NoticePages, ARequiredUpdateShowsItsNotesAndCannotBeDismissed) {
  fakes::VendorManifest manifest;
  manifest.latestVersion = "v0.9.0";
  manifest.minSupportedVersion = "0.5.0";
  manifest.fallbackReleaseUrl = "https://mirror.quibrelle.example/0.9.0";
  manifest.notes = "修复了余额显示\r\n\r\n  新增悬浮窗自动隐藏  ";
  vendor_.set_manifest(manifest);
  start("notice-required");

  ASSERT_TRUE(await_mapped(app_->display(), kUpdateTitle));
  open(kUpdateTitle);
  EXPECT_EQ(app_->wait_for("return document.querySelector('[data-notice-title]')?.textContent === 'Quibrelle 必须更新' || null;"),
            true);
  EXPECT_EQ(text("[data-update-notes]"), "修复了余额显示新增悬浮窗自动隐藏");
  EXPECT_EQ(app_->execute("return [...document.querySelectorAll('button')].map((b) => b.textContent.trim());"),
            Json::array({"重新检查", "备用链接", "立即更新"}));
  shoot(*app_, "update-required.png");

  // An ordinary hide, as a page's own check that found nothing would send, leaves it open.
  EXPECT_EQ(app_->execute_async(kInvoke, Json::array({"hide_update_window", Json::object()})), Json({{"ok", nullptr}}));
  EXPECT_TRUE(x11_round_trip(app_->display(), kUpdateTitle));
  EXPECT_TRUE(window_mapped(app_->display(), kUpdateTitle));
}

TEST_F(NoticePages, AnIgnoredUpdateTheSecurityNoticeAndAReminderInTurn) {
  fakes::VendorManifest manifest;
  manifest.latestVersion = "0.9.0";
  manifest.minSupportedVersion = "0.1.0";
  manifest.notes = fakes::VendorJson::array({"更快的刷新", "更清晰的图表"});
  vendor_.set_manifest(manifest);
  fakes::VendorReminder reminder;
  reminder.mode = "once";
  reminder.type = "warning";
  reminder.content = "服务将于今晚 23:00 维护。\n  届时余额可能暂时无法刷新。";
  reminder.updatedAt = "2026-12-17T08:00:00Z";
  vendor_.set_reminder(reminder);
  start("notice-sequence");

  // The core shows the security notice; the pages' own check finds the available update.
  ASSERT_TRUE(await_mapped(app_->display(), kNoticeTitle));
  ASSERT_TRUE(await_mapped(app_->display(), kUpdateTitle));
  open(kUpdateTitle);
  EXPECT_EQ(app_->wait_for("return document.querySelector('[data-notice-title]')?.textContent === 'Quibrelle 有可用更新' || null;"),
            true);
  EXPECT_EQ(text("[data-update-message]"), "Quibrelle 0.9.0 现已可用，你当前是 0.3.24。是否现在下载？");
  shoot(*app_, "update-available.png");
  click("忽略本次");
  EXPECT_TRUE(await_mapped(app_->display(), kUpdateTitle, false));
  EXPECT_EQ(app_->execute("return localStorage.getItem('quibrelle.ignoredUpdateVersion');"), "0.9.0");

  open(kNoticeTitle);
  EXPECT_NE(text("ol").find("机器指纹加密"), std::string::npos);
  shoot(*app_, "security-notice.png");
  click("我已知晓");
  EXPECT_TRUE(await_mapped(app_->display(), kNoticeTitle, false));

  // Acknowledged for good: the data file says so, and that is what the next start reads.
  auto data_file = app_->home().root() / "data" / "com.quibrelle.desktop" / "quibrelle.json";
  EXPECT_TRUE(wait_until([&] {
    std::ifstream in(data_file);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return body.find("\"securityNoticeAcknowledged\": true") != std::string::npos;
  }));

  ASSERT_TRUE(await_mapped(app_->display(), kReminderTitle));
  open(kReminderTitle);
  EXPECT_EQ(app_->wait_for("return document.querySelector('[data-reminder-content]')?.textContent || null;"), reminder.content);
  EXPECT_EQ(app_->execute("return document.querySelector('[data-theme]').dataset.theme;"), "warning");
  shoot(*app_, "force-reminder-warning.png");
  click("知道了");
  EXPECT_TRUE(await_mapped(app_->display(), kReminderTitle, false));
  EXPECT_TRUE(wait_until([&] { return vendor_.read_receipts().size() == 1; }));
  ASSERT_EQ(vendor_.read_receipts().size(), 1u);
  EXPECT_EQ(vendor_.read_receipts()[0]["updatedAt"], "2026-12-17T08:00:00Z");
}

// Each kind of pushed reminder wears its own colours; the service's type names the theme.
TEST_F(NoticePages, RemindersOfEachKindShowTheirTheme) {
  for (const std::string type : {"danger", "info"}) {
    SCOPED_TRACE(type);
    fakes::VendorReminder reminder;
    reminder.mode = "always";
    reminder.type = type;
    reminder.content = type == "danger" ? "账户存在异常登录，请尽快修改密码。" : "新版本的悬浮窗支持自动隐藏。";
    reminder.updatedAt = "2026-12-17T09:00:00Z";
    vendor_.set_reminder(reminder);
    start("notice-reminder-" + type);

    ASSERT_TRUE(await_mapped(app_->display(), kNoticeTitle));
    open(kNoticeTitle);
    EXPECT_EQ(app_->wait_for("return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === '我已知晓') || null;"),
              true);
    click("我已知晓");
    ASSERT_TRUE(await_mapped(app_->display(), kReminderTitle));
    open(kReminderTitle);
    EXPECT_EQ(app_->wait_for("return document.querySelector('[data-reminder-content]')?.textContent || null;"),
              reminder.content);
    EXPECT_EQ(app_->execute("return document.querySelector('[data-theme]').dataset.theme;"), type);
    shoot(*app_, "force-reminder-" + type + ".png");
    app_.reset();
  }
}

}  // namespace
}  // namespace quibrelle::gui
