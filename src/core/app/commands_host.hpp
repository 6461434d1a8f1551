#pragma once
// What the command bodies need from outside the core besides the windows: the launch-at-login
// registration and the end of the process. The shell implements these; tests use fakes.
#include "core/base/result.hpp"

namespace quibrelle {

// The registration that starts the program when the user logs in (no extra arguments).
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
};

// Ends the program with the given status. Called from any thread; does not return in the shell.
class AppExit {
 public:
  virtual ~AppExit() = default;
  virtual void exit(int status) = 0;
};

}  // namespace quibrelle
