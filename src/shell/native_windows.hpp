#pragma once
// The window manager's native side on GTK/X11: every operation runs on the GTK main thread (posted
// and waited for when asked from another thread), addressed by the window's label.
#include "core/app/windowing.hpp"
#include "shell/shell.hpp"

namespace quibrelle::shell {

class GtkNativeWindows : public windowing::NativeWindows {
 public:
  explicit GtkNativeWindows(Shell& shell) : shell_(shell) {}

  bool exists(std::string_view label) override;
  Result<bool> is_visible(std::string_view label) override;
  Result<bool> is_minimized(std::string_view label) override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status minimize(std::string_view label) override;
  Status unminimize(std::string_view label) override;
  Status set_always_on_top(std::string_view label, bool value) override;
  Status set_focus(std::string_view label) override;
  Status center(std::string_view label) override;
  void restore(std::string_view label) override;
  void activate_app() override;
  Status set_app_icon() override;
  void set_dock_visible(bool visible) override;
  void clear_background(std::string_view label) override;
  Result<windowing::PixelPoint> outer_position(std::string_view label) override;
  Result<windowing::PixelRect> outer_size(std::string_view label) override;
  Result<std::vector<windowing::PixelRect>> monitors() override;
  Status set_position(std::string_view label, windowing::PixelPoint position) override;

 private:
  Shell& shell_;
};

}  // namespace quibrelle::shell
