// The notice windows' commands (update, reminder, low-balance alert, data-security notice) and the
// widget's edge snapping.
#include <utility>

#include "core/app/commands.hpp"
#include "core/vendor/vendor_service.hpp"

namespace quibrelle::commands {
namespace {

constexpr std::string_view kRequiredMode = "required";

// A link the update window may offer: the vendor's rule for release links (https, or http to this
// machine in test builds; no user name or password).
bool update_link_allowed(const std::string& link) { return vendor::usable_release_link(link); }

Status run_window_work(const CommandEnv& env, std::function<Status()> op) {
  if (env.main_thread) return windowing::run_on_main_thread(*env.main_thread, std::move(op));
  return op();
}

}  // namespace

Status check_update_links(const UpdateWindowPayload& payload) {
  // The page supplies the payload: its links are data, never a file or a script.
  if (!update_link_allowed(payload.primaryUpdateLink) ||
      (payload.fallbackUpdateLink && !update_link_allowed(*payload.fallbackUpdateLink))) {
    return fail(std::string(kUpdateLinkRefused));
  }
  return {};
}

Status show_update_window(const CommandEnv& env, UpdateWindowPayload payload) {
  if (auto links = check_update_links(payload); !links) return links;
  auto state = env.registry ? env.registry->find() : nullptr;
  if (!state) return fail(std::string(kStateNotReady));
  auto slot = state->update_window_payload.lock();
  *slot = payload;
  // Posted while the slot is held, so the window's shows and hides follow the slot's order.
  if (!env.notices) return {};
  return env.notices->show_update_window_on_main_thread(std::move(payload));
}

Status hide_update_window(const CommandEnv& env, AppState& state, bool allow_required) {
  // One hold of the slot for the check, the emptying and the posting: a required payload stored
  // meanwhile is never emptied or hidden by an ordinary hide.
  auto slot = state.update_window_payload.lock();
  if (!allow_required && *slot && (*slot)->mode == kRequiredMode) return {};
  slot->reset();
  if (!env.notices) return {};
  return env.notices->hide_update_window_on_main_thread();
}

Status hide_force_reminder_window(const CommandEnv& env, AppState& state) {
  state.force_reminder_payload.set(std::nullopt);
  if (!env.notices) return {};
  return env.notices->hide_force_reminder_window_internal();
}

Status hide_low_balance_alert_window(const CommandEnv& env, AppState& state) {
  state.low_balance_alert_payload.set(std::nullopt);
  if (!env.notices) return {};
  return env.notices->hide_low_balance_alert_window_internal();
}

Status hide_security_notice_window(const CommandEnv& env) {
  if (!env.notices) return {};
  return env.notices->hide_security_notice_window_internal();
}

Status acknowledge_security_notice(const CommandEnv& env, AppState& state) {
  {
    auto change = state.change();
    if (!state.data.lock()->securityNoticeAcknowledged) {
      AppData next = state.data.copy();
      next.securityNoticeAcknowledged = true;
      // Memory keeps what the file holds: after a failed save the next confirmation saves again.
      if (auto saved = save_change(state, change, std::move(next), env.persist); !saved) return fail(saved.error());
    }
  }
  return hide_security_notice_window(env);
}

Status snap_to_edge(const CommandEnv& env, bool auto_hide) {
  if (!env.windows) return fail(std::string(windowing::kWindowNotFound));
  auto windows = env.windows;
  return run_window_work(env, [windows, auto_hide] { return windows->snap_to_edge(auto_hide); });
}

}  // namespace quibrelle::commands
