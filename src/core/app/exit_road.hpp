#pragma once
// The one way the program ends: "退出" in the menu-bar menu, the command `request_app_exit`, and
// SIGTERM or SIGINT all wait at most env.exit_save_wait for the data lock and then end the process
// without running destructors, so no object a worker thread still uses is destroyed under it.
#include <functional>

#include "core/app/commands.hpp"
#include "core/app/commands_host.hpp"
#include "core/base/result.hpp"

namespace quibrelle::app {

// AppExit for the running program: flushes the standard streams and ends the process at once.
class ProcessExit final : public AppExit {
 public:
  [[noreturn]] void exit(int status) override;
};

// Turns SIGTERM and SIGINT into a call of `on_signal` on a thread of its own, whatever the main
// thread is doing (a nested dialog loop, a blocked call). The handler only wakes that thread. Call
// once, before worker threads start or after: the disposition is process-wide.
Status watch_exit_signals(std::function<void()> on_signal);

// watch_exit_signals with `request_app_exit` on `env`: signals take the road of "退出".
Status end_on_exit_signals(std::shared_ptr<const commands::CommandEnv> env);

// Ends the process with `status` without running destructors: for a start-up that fails once
// threads may be running.
[[noreturn]] void end_process_now(int status);

}  // namespace quibrelle::app
