#pragma once
// Launch at login as an XDG autostart entry: $XDG_CONFIG_HOME/autostart/<identifier>.desktop,
// starting the program's own binary by its absolute path without arguments.
#include <filesystem>
#include <string>

#include "core/app/commands_host.hpp"

namespace quibrelle::platform {

class XdgAutostart : public Autostart {
 public:
  // `config_home` is the XDG configuration folder; `executable` the absolute path to start.
  XdgAutostart(std::filesystem::path config_home, std::filesystem::path executable);

  // $XDG_CONFIG_HOME (an absolute path) or ~/.config, and the running binary (/proc/self/exe).
  static XdgAutostart for_current_user();

  Result<bool> is_enabled() override;
  Status enable() override;
  Status disable() override;

  const std::filesystem::path& entry_path() const { return entry_; }

  // The text of the entry for `executable`, or an error when the path cannot be written into one.
  static Result<std::string> entry_text(const std::filesystem::path& executable);

 private:
  std::filesystem::path entry_;
  std::filesystem::path executable_;
};

}  // namespace quibrelle::platform
