#pragma once
// The shell commands the pages call ("plugin:<plugin>|<command>"): dragging, minimising and sizing
// their own window, native message, open and save dialogs, reading and writing the text files the
// user picked in those dialogs, opening http, https, mailto and tel links with the system's
// handler, and the app's version. Every other shell command is refused (it is not registered).
#include <memory>

#include "core/dispatcher.hpp"
#include "core/permissions.hpp"
#include "shell/shell.hpp"

namespace quibrelle::shell {

void register_plugin_commands(Dispatcher& dispatcher, Shell& shell,
                              std::shared_ptr<permissions::FileScope> file_scope);

}  // namespace quibrelle::shell
