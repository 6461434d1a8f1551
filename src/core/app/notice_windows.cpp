/*
 * Carries calls for the notice windows from whichever thread makes them to the main thread, where
 * the WindowManager does the work. Calls take one of two routes: `post_reporting` queues the work
 * and returns, so its Status tells whether the work was queued, and `run` waits and hands back the
 * outcome of the work itself.
 */
#include "core/app/notice_windows.hpp"

#include <cstdio>
#include <utility>

namespace quibrelle::windowing {

// `line` is kept as a bare pointer until the work has run, so it must outlive this call; the
// callers pass string literals.
Status MainThreadNotices::post_reporting(const char* line, std::function<Status(WindowManager&)> op) {
  // The work keeps the window manager alive; it runs after this call has returned.
  return main_->post([windows = windows_, line, op = std::move(op)] {
    if (auto done = op(*windows); !done) {
      std::fprintf(stderr, "%s: %s\n", line, done.error().c_str());
      std::fflush(stderr);
    }
  });
}

// On the main thread the work runs directly, since queueing it and waiting there would block for
// good. Elsewhere the caller blocks until the work is done or dropped, so it must not hold a lock
// the main thread needs.
Status MainThreadNotices::run(std::function<Status(WindowManager&)> op) {
  return run_on_main_thread(*main_, [windows = windows_, op = std::move(op)] { return op(*windows); });
}

// The payload is moved into the work because the caller may be gone by the time it runs.
Status MainThreadNotices::show_update_window_on_main_thread(UpdateWindowPayload payload) {
  return post_reporting("展示更新窗口失败", [payload = std::move(payload)](WindowManager& w) {
    return w.show_update_window_internal(payload);
  });
}

Status MainThreadNotices::show_security_notice_window_on_main_thread() {
  return post_reporting("展示数据安全提示窗口失败",
                        [](WindowManager& w) { return w.show_security_notice_window_internal(); });
}

Status MainThreadNotices::show_force_reminder_window_on_main_thread(ForceReminderPayload payload) {
  return post_reporting("展示强制提醒窗口失败", [payload = std::move(payload)](WindowManager& w) {
    return w.show_force_reminder_window_internal(payload);
  });
}

Status MainThreadNotices::hide_update_window_on_main_thread() {
  return post_reporting("隐藏更新窗口失败", [](WindowManager& w) { return w.hide_notice_window(kUpdate); });
}

Status MainThreadNotices::show_low_balance_alert_window(const LowBalanceAlertPayload& payload) {
  // Capturing the payload by reference is enough here, as `run` does not return before the work
  // has finished or been discarded.
  return run([&payload](WindowManager& w) { return w.show_low_balance_alert_window_internal(payload); });
}

Status MainThreadNotices::hide_force_reminder_window_internal() {
  return run([](WindowManager& w) { return w.hide_notice_window(kForceReminder); });
}

Status MainThreadNotices::hide_security_notice_window_internal() {
  return run([](WindowManager& w) { return w.hide_notice_window(kSecurityNotice); });
}

Status MainThreadNotices::hide_low_balance_alert_window_internal() {
  return run([](WindowManager& w) { return w.hide_notice_window(kLowBalanceAlert); });
}

bool MainThreadNotices::window_is_visible(std::string_view label) {
  bool visible = false;
  // When the main thread takes no more work nothing is on screen for long: not visible.
  (void)run([&visible, label](WindowManager& w) {
    visible = w.window_is_visible(label);
    return Status{};
  });
  return visible;
}

}  // namespace quibrelle::windowing
