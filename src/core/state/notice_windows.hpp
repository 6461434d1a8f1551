#pragma once
// The four notice windows (update, data-security notice, pushed reminder, low-balance alert) as the
// parts of the core below the application layer reach them: the vendor client's start-up sequence
// and reminder acknowledgement, and the refresh engine (through WindowHost). The application core
// implements this with its window manager; every window request runs on the GUI thread.
#include <optional>
#include <string_view>

#include "core/base/result.hpp"
#include "core/state/app_state.hpp"
#include "core/state/host.hpp"
#include "core/store/models.hpp"

namespace quibrelle {

inline constexpr std::string_view kSecurityNoticeWindow = "security-notice";

class NoticeWindows : public WindowHost {
 public:
  // Posting hops: they hand the show or hide to the GUI thread and return at once. The only error
  // is that the GUI thread takes no more work (the program is ending); then nothing is shown or
  // hidden. A failure of the posted work itself is written to standard error as one line.
  virtual Status show_update_window_on_main_thread(UpdateWindowPayload payload) = 0;
  virtual Status show_security_notice_window_on_main_thread() = 0;
  virtual Status show_force_reminder_window_on_main_thread(ForceReminderPayload payload) = 0;
  virtual Status hide_update_window_on_main_thread() = 0;

  // Carried out on the GUI thread; the caller waits for the outcome. A missing window is no error;
  // the error is the failed hide's text. After a hide the Dock icon goes when no main or notice
  // window is visible any more.
  virtual Status hide_force_reminder_window_internal() = 0;
  virtual Status hide_security_notice_window_internal() = 0;
  virtual Status hide_low_balance_alert_window_internal() = 0;

  // True only when the window with that label exists and is on screen; a failed query is false.
  virtual bool window_is_visible(std::string_view label) = 0;
};

// Replaces what the update window's payload slot holds (nothing empties it).
inline void set_active_update_window_payload(AppState& state, std::optional<UpdateWindowPayload> payload) {
  state.update_window_payload.set(std::move(payload));
}

}  // namespace quibrelle
