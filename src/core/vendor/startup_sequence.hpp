#pragma once
// The start-up notice sequence: once per start it asks the vendor service whether this version must
// be updated (then only the update window opens), otherwise shows the data-security notice unless it
// was acknowledged, and then a reminder the service pushes, after the notice has gone.
#include <chrono>
#include <functional>
#include <string>

#include "core/state/app_state.hpp"
#include "core/store/models.hpp"
#include "core/vendor/vendor_service.hpp"

namespace quibrelle::vendor {

inline constexpr std::chrono::milliseconds kNoticeDelay{800};
inline constexpr std::chrono::milliseconds kReminderDelay{1200};
inline constexpr int kNoticeChecks = 20;
inline constexpr std::chrono::milliseconds kNoticeCheckPause{400};

// The window hops the sequence uses. Each show posts its work and returns; a failure of that work
// is the window side's to report.
struct StartupWindows {
  // Stores the required payload in the update slot; returns once it is stored.
  std::function<void(const UpdateWindowPayload&)> set_update_payload;
  std::function<void(const UpdateWindowPayload&)> show_update_window;
  std::function<void()> show_security_notice;
  std::function<void(const ForceReminderPayload&)> show_force_reminder;
  // A missing window or a failed query counts as not visible.
  std::function<bool()> security_notice_visible;
};

struct StartupSequenceDeps {
  VendorService service;
  StartupWindows windows;
  std::function<std::chrono::steady_clock::time_point()> now;  // monotonic
  std::function<void(std::chrono::milliseconds)> sleep;
  // One line for standard error, without its line feed.
  std::function<void(const std::string&)> report;
};

// The real clock, sleeps and standard error around `service` and `windows`.
StartupSequenceDeps system_startup_deps(VendorService service, StartupWindows windows);

// Runs the whole sequence on the calling thread; `acknowledged` is the flag loaded at start.
void run_startup_window_sequence(AppState& state, bool acknowledged, const StartupSequenceDeps& deps);

// Shows a fetched reminder unless it is a "once" reminder already read: waits (at most 20 checks,
// 400 ms apart) while the security notice is visible, stores the payload, then shows the window.
void show_startup_force_reminder(AppState& state, const ForceReminderPayload& payload,
                                 const StartupSequenceDeps& deps);

}  // namespace quibrelle::vendor
