#pragma once
// The six windows of the interface, created at start in this order and never destroyed. Sizes and
// positions are logical pixels at creation; the pages later fit some of them to their content.
#include <optional>
#include <span>
#include <string_view>

namespace quibrelle::shell {

struct WindowSize {
  int width = 0;
  int height = 0;
};

enum class Placement { Fixed, SystemDefault, Centered };

struct WindowSpec {
  std::string_view label;
  std::string_view page;  // path under the app's own scheme
  std::string_view title;
  WindowSize size;
  WindowSize min_size;
  std::optional<WindowSize> max_size;
  Placement placement = Placement::SystemDefault;
  int x = 0;  // only for Placement::Fixed
  int y = 0;
  bool visible = false;
  bool resizable = false;
  bool maximizable = true;
  bool skip_taskbar = true;
  // Shared by all six: transparent, undecorated, above other windows, no shadow.
};

std::span<const WindowSpec> window_table();
const WindowSpec* find_window_spec(std::string_view label);

}  // namespace quibrelle::shell
