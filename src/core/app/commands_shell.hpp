#pragma once
// The shell commands the pages call ("plugin:<plugin>|<command>"): dragging, minimising and sizing
// their own window, native message, open and save dialogs, reading and writing the text files the
// user picked in those dialogs, opening http, https, mailto and tel links with the system's handler,
// and the app's version. Only these are registered; every other shell command is refused as unknown.
// The native parts sit behind small interfaces, so the rules (who may call, which paths and links)
// are the core's and run in tests without a display.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app/dispatcher.hpp"
#include "core/app/permissions.hpp"
#include "core/base/result.hpp"

namespace quibrelle::shell_commands {

struct MessageDialog {
  std::string title;
  std::string message;
  std::string kind = "info";  // "info", "warning" or "error"
  std::string ok_label;
  std::string cancel_label;  // empty: a single button
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialog {
  std::string title;
  std::string default_path;  // save: the suggested file name
  std::vector<FileFilter> filters;
};

// Native dialogs, shown over the calling window (`label`).
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // True when the user accepted (pressed the OK button).
  virtual Result<bool> message(const std::string& label, const MessageDialog& dialog) = 0;
  // The picked path, or none when the user cancelled.
  virtual Result<std::optional<std::string>> open(const std::string& label, const FileDialog& dialog) = 0;
  virtual Result<std::optional<std::string>> save(const std::string& label, const FileDialog& dialog) = 0;
};

// Opens a link with the system's handler for it.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual Status open_url(const std::string& url) = 0;
};

// What a page may do to its own window.
class OwnWindow {
 public:
  virtual ~OwnWindow() = default;
  virtual Status start_dragging(const std::string& label) = 0;
  virtual Status minimize(const std::string& label) = 0;
  // Logical pixels.
  virtual Status set_size(const std::string& label, int width, int height) = 0;
  virtual Status set_min_size(const std::string& label, std::optional<std::pair<int, int>> size) = 0;
  virtual Status set_max_size(const std::string& label, std::optional<std::pair<int, int>> size) = 0;
};

struct ShellServices {
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<Opener> opener;
  std::shared_ptr<OwnWindow> windows;
  std::shared_ptr<permissions::FileScope> file_scope = std::make_shared<permissions::FileScope>();
};

inline constexpr std::size_t kMaxTextFileBytes = 16 * 1024 * 1024;

// Registers the shell commands the pages use.
void register_shell_commands(Dispatcher& dispatcher, std::shared_ptr<const ShellServices> services);

}  // namespace quibrelle::shell_commands
