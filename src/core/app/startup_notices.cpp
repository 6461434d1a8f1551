#include "core/app/startup_notices.hpp"

#include <thread>

namespace quibrelle::app {

vendor::StartupWindows startup_windows(std::shared_ptr<const commands::CommandEnv> env) {
  // The shows are the notice windows' hops: they post and return at once, and the posted work
  // reports its own failure on standard error. A hop that cannot post (the program is ending) is
  // ignored here.
  vendor::StartupWindows windows;
  windows.set_update_payload = [env](const UpdateWindowPayload& payload) {
    if (auto state = env->registry ? env->registry->find() : nullptr) set_active_update_window_payload(*state, payload);
  };
  windows.show_update_window = [env](const UpdateWindowPayload& payload) {
    if (env->notices) (void)env->notices->show_update_window_on_main_thread(payload);
  };
  windows.show_security_notice = [env] {
    if (env->notices) (void)env->notices->show_security_notice_window_on_main_thread();
  };
  windows.show_force_reminder = [env](const ForceReminderPayload& payload) {
    if (env->notices) (void)env->notices->show_force_reminder_window_on_main_thread(payload);
  };
  windows.security_notice_visible = [env] {
    return env->notices && env->notices->window_is_visible(kSecurityNoticeWindow);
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
