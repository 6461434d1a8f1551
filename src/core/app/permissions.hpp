#pragma once
// Who may call what. The six windows of the interface may call every command of the program's own
// and the shell commands granted to them; a console window shows a station's own site and may call
// only `confirm_open_external_url`; any other view gets nothing. The caller's window is always the
// one the bridge saw the message arrive on, never something the page says about itself.
#include <array>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/app/dispatcher.hpp"

namespace quibrelle::permissions {

// The six windows created at start, in creation order.
inline constexpr const auto& kAppWindows = kAppWindowLabels;

inline constexpr std::string_view kConsoleCommand = "confirm_open_external_url";

enum class WindowKind { App, Console, Other };

WindowKind window_kind(std::string_view label);
bool is_app_window(std::string_view label);

// Shell commands are named "plugin:<plugin>|<command>".
bool is_plugin_command(std::string_view command);

// The grant of the capability `default`: true when the six windows hold `command`.
bool plugin_command_granted(std::string_view command);

// The granted shell commands that this build carries out; every other shell command is refused
// even where the grant would let it pass, so nothing a page never needed is reachable.
bool plugin_command_implemented(std::string_view command);

// The whole decision for one call of `command` from the view labelled `label`.
// `served_by_app` tells whether the calling page is one the application serves itself.
bool command_allowed(std::string_view label, std::string_view command, bool served_by_app);

// The URL opener's scope: "mailto:*", "tel:*", "http://*", "https://*".
bool opener_url_allowed(std::string_view url);

// Paths the user picked in an open or save dialog during this run; the file commands work on
// nothing else. Paths are compared after making them absolute and lexically normal.
class FileScope {
 public:
  void allow(const std::string& path);
  bool allows(const std::string& path) const;

 private:
  static std::string key(const std::string& path);
  mutable std::mutex mutex_;
  std::set<std::string> paths_;
};

}  // namespace quibrelle::permissions
