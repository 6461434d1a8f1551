#pragma once
// The notice windows carried out on the main thread: posting hops that return at once and report a
// failure of their work on standard error, and the shows and hides whose callers wait for the outcome.
#include <memory>

#include "core/app/windowing.hpp"
#include "core/state/notice_windows.hpp"

namespace quibrelle::windowing {

class MainThreadNotices final : public NoticeWindows {
 public:
  MainThreadNotices(std::shared_ptr<WindowManager> windows, std::shared_ptr<MainThread> main)
      : windows_(std::move(windows)), main_(std::move(main)) {}

  Status show_update_window_on_main_thread(UpdateWindowPayload payload) override;
  Status show_security_notice_window_on_main_thread() override;
  Status show_force_reminder_window_on_main_thread(ForceReminderPayload payload) override;
  Status hide_update_window_on_main_thread() override;

  Status show_low_balance_alert_window(const LowBalanceAlertPayload& payload) override;
  Status hide_force_reminder_window_internal() override;
  Status hide_security_notice_window_internal() override;
  Status hide_low_balance_alert_window_internal() override;
  bool window_is_visible(std::string_view label) override;

 private:
  // Posts `op`; when it fails on the main thread, `line` and its message go to standard error.
  Status post_reporting(const char* line, std::function<Status(WindowManager&)> op);
  Status run(std::function<Status(WindowManager&)> op);

  std::shared_ptr<WindowManager> windows_;
  std::shared_ptr<MainThread> main_;
};

}  // namespace quibrelle::windowing
