#pragma once
// Start-up: the set-up step that the shell runs once on its main thread after it has created the
// six windows. It loads the data file, registers AppState, starts the scheduler, shows the widget
// (or the main window), settles the Dock, builds the menu-bar icon and starts the start-up notices.
// The shell supplies what only it can do through SetupHooks; everything else is the core's, so the
// step runs in tests without a display.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/state/app_state.hpp"
#include "core/app/commands.hpp"
#include "core/store/data.hpp"
#include "core/base/result.hpp"

namespace quibrelle::app {

inline constexpr std::string_view kSetupFailedPrefix = "Failed to setup app: ";

// The start-up notice sequence of the vendor service client: given the state and the loaded
// `securityNoticeAcknowledged`, it runs on its own and nothing waits for it.
using StartupNoticeSequence = std::function<void(std::shared_ptr<AppState> state, bool notice_acknowledged)>;

struct SetupHooks {
  // The per-user data folder for the identifier.
  std::function<Result<std::filesystem::path>()> resolve_data_dir;
  // Reads the data file; load_data by default.
  std::function<Result<LoadedData>(const std::filesystem::path&)> load;
  // One line for standard error (the persistence notice).
  std::function<void(const std::string&)> report;
  // Creates the menu-bar icon with its two menu items; an error ends start-up.
  std::function<Status()> build_tray;
  // Starts the refresh scheduler for the registered state; does not wait for it.
  std::function<void(std::shared_ptr<AppState>)> start_scheduler;
  StartupNoticeSequence start_notice_sequence;
};

// The set-up step. Errors end start-up: the caller reports kSetupFailedPrefix + the error.
Result<std::shared_ptr<AppState>> run_setup(const commands::CommandEnv& env, const SetupHooks& hooks);

}  // namespace quibrelle::app
