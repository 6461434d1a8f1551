#include "core/app/startup_notices.hpp"

#include <cstdio>
#include <thread>

namespace quibrelle::app {
namespace {

void report_failure(const char* what, const Status& status) {
  if (status) return;
  std::fprintf(stderr, "%s: %s\n", what, status.error().c_str());
  std::fflush(stderr);
}

}  // namespace

vendor::StartupWindows startup_windows(std::shared_ptr<const commands::CommandEnv> env) {
  vendor::StartupWindows windows;
  windows.set_update_payload = [env](const UpdateWindowPayload& payload) {
    if (auto state = env->registry ? env->registry->find() : nullptr) state->update_window_payload.set(payload);
  };
  windows.show_update_window = [env](const UpdateWindowPayload& payload) {
    if (!env->windows) return;
    report_failure("展示更新窗口失败",
                   env->windows->show_notice_window(windowing::kUpdate, "update-popup-data", to_json(payload)));
  };
  windows.show_security_notice = [env] {
    if (!env->windows) return;
    report_failure("展示数据安全提示窗口失败",
                   env->windows->show_notice_window(windowing::kSecurityNotice, "", Json(nullptr)));
  };
  windows.show_force_reminder = [env](const ForceReminderPayload& payload) {
    if (!env->windows) return;
    report_failure("展示强制提醒窗口失败",
                   env->windows->show_notice_window(windowing::kForceReminder, "force-reminder-data", to_json(payload)));
  };
  windows.security_notice_visible = [env] {
    return env->windows && env->windows->window_is_visible(windowing::kSecurityNotice);
  };
  return windows;
}

StartupNoticeSequence startup_notice_sequence(std::shared_ptr<const commands::CommandEnv> env) {
  return [env](std::shared_ptr<AppState> state, bool acknowledged) {
    auto deps = vendor::system_startup_deps(commands::vendor_service(*env), startup_windows(env));
    std::thread([state = std::move(state), acknowledged, deps = std::move(deps)] {
      vendor::run_startup_window_sequence(*state, acknowledged, deps);
    }).detach();
  };
}

}  // namespace quibrelle::app
