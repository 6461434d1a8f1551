#pragma once
// The native side of the shell commands the pages use: GTK dialogs, GIO's link opener and the
// calling page's own window. The rules (callers, picked paths, allowed links) are the core's.
#include <memory>

#include "core/app/commands_shell.hpp"
#include "shell/shell.hpp"

namespace quibrelle::shell {

shell_commands::ShellServices gtk_shell_services(Shell& shell);

}  // namespace quibrelle::shell
