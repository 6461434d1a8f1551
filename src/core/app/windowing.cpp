#include "core/app/windowing.hpp"

#include <utility>

namespace quibrelle::windowing {

WindowManager::WindowManager(NativeWindows& native, EmitFn emit, SleepFn sleep)
    : native_(native), emit_(std::move(emit)), sleep_(std::move(sleep)) {}

bool WindowManager::window_is_visible(std::string_view label) {
  if (!native_.exists(label)) return false;
  auto visible = native_.is_visible(label);
  if (!visible || !*visible) return false;
  // A minimised window is off screen for the user, so it neither keeps the Dock icon nor counts as shown.
  auto minimized = native_.is_minimized(label);
  if (!minimized) return false;
  return !*minimized;
}

Status WindowManager::show_main_window_internal() {
  if (auto icon = native_.set_app_icon(); !icon) return icon;
  native_.set_dock_visible(true);
  if (!native_.exists(kMain)) {
    native_.activate_app();
    return {};
  }
  // A failed query is taken as visible: no event and no pause.
  bool hidden = false;
  if (auto visible = native_.is_visible(kMain); visible) {
    hidden = !*visible;
    if (!hidden) {
      auto minimized = native_.is_minimized(kMain);
      hidden = minimized && *minimized;
    }
  }
  if (hidden) {
    if (emit_) emit_(std::string(kMainWindowShown), Json(nullptr));
    // Gives the page time to reset its entrance animation before the window appears.
    if (sleep_) sleep_(kMainShownPause);
  }
  native_.activate_app();
  (void)native_.show(kMain);
  (void)native_.unminimize(kMain);
  native_.restore(kMain);
  if (auto shown = native_.show(kMain); !shown) return shown;
  return native_.set_focus(kMain);
}

void WindowManager::drop_dock_when_unused() {
  for (std::string_view label : kDockWindows) {
    if (window_is_visible(label)) return;
  }
  native_.set_dock_visible(false);
}

Status WindowManager::hide_main_window_internal() {
  if (native_.exists(kMain)) {
    if (auto hidden = native_.hide(kMain); !hidden) return hidden;
  }
  drop_dock_when_unused();
  return {};
}

Status WindowManager::minimize_main_window_internal() {
  if (!native_.exists(kMain)) return {};
  return native_.minimize(kMain);
}

Status WindowManager::apply_always_on_top(bool value) {
  if (!native_.exists(kMain)) return {};
  return native_.set_always_on_top(kMain, value);
}

Status WindowManager::apply_widget_visibility(bool visible) {
  if (!native_.exists(kWidget)) return {};
  if (!visible) return native_.hide(kWidget);
  if (auto shown = native_.show(kWidget); !shown) return shown;
  // The widget is always pinned; `alwaysOnTop` is the main window's setting.
  return native_.set_always_on_top(kWidget, true);
}

void WindowManager::sync_dock_visibility() { native_.set_dock_visible(window_is_visible(kMain)); }

Status WindowManager::show_notice_window(std::string_view label, const std::string& event, const Json& payload) {
  if (auto icon = native_.set_app_icon(); !icon) return icon;
  native_.set_dock_visible(true);
  if (emit_ && !event.empty()) emit_(event, payload);
  if (!native_.exists(label)) return {};
  (void)native_.unminimize(label);
  (void)native_.center(label);
  if (auto shown = native_.show(label); !shown) return shown;
  return native_.set_focus(label);
}

Status WindowManager::hide_notice_window(std::string_view label) {
  if (native_.exists(label)) {
    if (auto hidden = native_.hide(label); !hidden) return hidden;
  }
  drop_dock_when_unused();
  return {};
}

}  // namespace quibrelle::windowing
