#pragma once
// The application core's life in the shell: the single-instance rule before any window exists, and
// after the six windows are created the command table, the set-up step, the menu-bar icon and the
// handling of a second launch.
#include <filesystem>
#include <optional>

#include "core/app/dispatcher.hpp"
#include "core/base/result.hpp"
#include "shell/shell.hpp"

namespace quibrelle::shell {

// Makes this process the only instance. A later launch hands itself to the running instance, which
// shows its main window; the caller then ends with the status returned here (0).
std::optional<int> claim_single_instance();

// Registers every command, runs the set-up step and starts listening for second launches.
// An error ends start-up ("Failed to setup app: " and the error).
// From its start on, SIGTERM and SIGINT end the program as "退出" does.
Status start_app(Shell& shell, Dispatcher& dispatcher);

// Ends the program as "退出" does: waits for a save under way, then ends the process without
// running destructors (worker threads may still use what they would destroy).
[[noreturn]] void end_app();

}  // namespace quibrelle::shell
