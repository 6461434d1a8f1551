/*
 * Decides which start-up windows appear and when, in one fixed order on the calling thread. The
 * update check comes first because a required update ends the sequence. The later deadlines count
 * from the start, so time spent on the check shortens the waits. Clock, sleep and windows come in
 * as functions, and a payload is stored before its window is shown.
 */
#include "core/vendor/startup_sequence.hpp"

#include <cstdio>
#include <thread>

#include "core/vendor/force_reminder.hpp"
#include "core/vendor/update_check.hpp"

namespace quibrelle::vendor {
namespace {

void sleep_until(const StartupSequenceDeps& deps, std::chrono::steady_clock::time_point deadline) {
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - deps.now());
  if (remaining.count() > 0) deps.sleep(remaining);
}

}  // namespace

StartupSequenceDeps system_startup_deps(VendorService service, StartupWindows windows) {
  StartupSequenceDeps deps;
  deps.service = std::move(service);
  deps.windows = std::move(windows);
  deps.now = [] { return std::chrono::steady_clock::now(); };
  deps.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  deps.report = [](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  };
  return deps;
}

void run_startup_window_sequence(AppState& state, bool acknowledged, const StartupSequenceDeps& deps) {
  const auto start = deps.now();
  // If the update check took 500 ms, the notice waits 300 ms more and the reminder fetch another
  // 400 ms; after a check of 900 ms the notice is due at once.
  const auto notice_deadline = start + kNoticeDelay;
  const auto reminder_deadline = start + kReminderDelay;

  // A build without a vendor service has no update to ask for and no reminder to fetch: the
  // notice alone follows, and nothing is reported.
  const bool configured = service_configured(deps.service.base_url);
  auto required = configured ? fetch_required_update_payload(deps.service)
                             : Result<std::optional<UpdateWindowPayload>>(std::nullopt);
  // A failed check is reported but does not end the sequence: the notice and the reminder still
  // get their turn.
  if (!required) {
    if (deps.report) deps.report(std::string(kStartupCheckFailed) + required.error());
  } else if (*required) {
    // A required update is all this start shows.
    if (deps.windows.set_update_payload) {
      deps.windows.set_update_payload(**required);
    } else {
      state.update_window_payload.set(**required);
    }
    if (deps.windows.show_update_window) deps.windows.show_update_window(**required);
    return;
  }

  if (!acknowledged) {
    sleep_until(deps, notice_deadline);
    if (deps.windows.show_security_notice) deps.windows.show_security_notice();
  }
  if (!configured) return;
  sleep_until(deps, reminder_deadline);

  if (auto reminder = fetch_active_force_reminder(deps.service)) show_startup_force_reminder(state, *reminder, deps);
}

void show_startup_force_reminder(AppState& state, const ForceReminderPayload& payload,
                                 const StartupSequenceDeps& deps) {
  if (payload.mode == "once") {
    // The lock ends with this block. Held longer, it would span the wait below, which can last 20
    // x 400 ms = 8 s.
    auto data = state.data.lock();
    if (reminder_was_read(*data, payload)) return;
  }
  for (int check = 1; check <= kNoticeChecks; ++check) {
    // Without the query there is nothing to wait for. When the checks run out, the reminder is
    // shown even if the notice is still visible.
    if (!deps.windows.security_notice_visible || !deps.windows.security_notice_visible()) break;
    deps.sleep(kNoticeCheckPause);
  }
  state.force_reminder_payload.set(payload);
  if (deps.windows.show_force_reminder) deps.windows.show_force_reminder(payload);
}

}  // namespace quibrelle::vendor
