#pragma once
// The start-up notice sequence wired to the window manager and started on a thread of its own.
#include <memory>

#include "core/app/commands.hpp"
#include "core/app/lib.hpp"
#include "core/vendor/startup_sequence.hpp"

namespace quibrelle::app {

// The notice windows as the sequence sees them.
vendor::StartupWindows startup_windows(std::shared_ptr<const commands::CommandEnv> env);

// The set-up step's hook: runs the sequence once, detached; nothing waits for it.
StartupNoticeSequence startup_notice_sequence(std::shared_ptr<const commands::CommandEnv> env);

}  // namespace quibrelle::app
