/*
 * Takes the program from its data file to a running state in one pass. The loaded document is
 * trimmed, saved if that changed it, and moved into a shared AppState, which the scheduler and the
 * notice sequence then receive. Load and tray errors end the pass, while save, settings and window
 * failures are ignored.
 */
#include "core/app/lib.hpp"

#include <utility>

namespace quibrelle::app {

Result<std::shared_ptr<AppState>> run_setup(const commands::CommandEnv& env, const SetupHooks& hooks) {
  if (!hooks.resolve_data_dir) return fail("no data directory");
  auto dir = hooks.resolve_data_dir();
  if (!dir) return fail(dir.error());
  const std::filesystem::path data_path = *dir / kDataFileName;

  auto loaded = hooks.load ? hooks.load(data_path) : load_data(data_path);
  if (!loaded) return fail(loaded.error());
  if (loaded->notice && hooks.report) hooks.report(loaded->notice->message);

  AppData data = std::move(loaded->app_data);
  // Trimming shows up as a smaller size: 500 points before and 480 after cause a save, while 500
  // and 500 leave the file alone unless it came from the backup.
  const std::size_t points_before = data.balanceHistory.size();
  const std::int64_t now = env.clock ? env.clock() : now_ts();
  trim_balance_history(data.balanceHistory, now - kHistoryRetentionSec, kHistoryPointsPerStation);
  if (data.balanceHistory.size() != points_before || loaded->restored_from_backup) {
    // A failed save here is dropped: the document stays in memory and the next save writes it.
    (void)save_before_start(env.persist, data_path, data);
  }

  (void)commands::apply_runtime_settings(env, data.settings);

  // Both flags are copied here because the next statement moves `data` away.
  const bool widget_enabled = data.settings.widgetEnabled;
  const bool notice_acknowledged = data.securityNoticeAcknowledged;
  auto state = std::make_shared<AppState>(std::move(data), data_path, std::move(loaded->notice));
  // Registered before the scheduler starts, so work it triggers can already find the state in the
  // registry.
  if (env.registry) env.registry->register_state(state);

  if (hooks.start_scheduler) hooks.start_scheduler(state);

  if (env.windows) {
    auto& native = env.windows->native();
    if (!widget_enabled && native.exists(windowing::kMain)) {
      // A plain show and focus: no "main-window-shown", and the Dock is settled below.
      (void)native.show(windowing::kMain);
      (void)native.set_focus(windowing::kMain);
    }
    for (auto label : {windowing::kWidget, windowing::kMain}) {
      if (native.exists(label)) native.clear_background(label);
    }
    (void)native.set_app_icon();
    // Has to follow the show above: the Dock icon is kept just when the main window is visible at
    // this moment.
    env.windows->sync_dock_visibility();
  }

  if (hooks.build_tray) {
    if (auto tray = hooks.build_tray(); !tray) return fail(tray.error());
  }

  if (hooks.start_notice_sequence) hooks.start_notice_sequence(state, notice_acknowledged);
  return state;
}

}  // namespace quibrelle::app
