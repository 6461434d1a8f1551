#pragma once
// The menu-bar icon with its menu "打开主界面" (show_main) and "退出" (quit). Where an
// XEmbed system tray runs, a status icon: releasing the left button on it shows the main window and
// the right button opens the menu. Elsewhere an AppIndicator with the same two items.
#include <filesystem>
#include <functional>
#include <string>

#include "core/base/result.hpp"

namespace quibrelle::shell {

inline constexpr const char* kTrayResource = "icons/tray-macos.png";

// The folder holding the program's resources: the binary's own folder.
std::filesystem::path resource_dir();

class Tray {
 public:
  struct Handlers {
    std::function<void(const std::string& item_id)> on_menu;  // "show_main" or "quit"
    std::function<void()> on_left_release;
  };

  // Builds the menu, reads the image from `resources`/icons/tray-macos.png and creates the icon.
  // Runs on the main thread. The first failure is the error text.
  Status build(const std::filesystem::path& resources, Handlers handlers);

  // Which kind of icon was made: "status-icon" or "app-indicator".
  const std::string& kind() const { return kind_; }

 private:
  Handlers handlers_;
  std::string kind_;
  void* menu_ = nullptr;
  void* icon_ = nullptr;
};

}  // namespace quibrelle::shell
