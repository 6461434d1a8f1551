#pragma once
// The window manager: shows, hides, minimises and pins the application's own windows by label, and
// keeps the Dock icon (the activation policy) in step with the windows the user works with. The
// native side (GTK in the shell, a fake in tests) sits behind NativeWindows; every call there runs on
// the GUI thread in the order it was posted, so a visibility test after a hide sees the hidden window.
#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace quibrelle::windowing {

inline constexpr std::string_view kMain = "main";
inline constexpr std::string_view kWidget = "widget";
inline constexpr std::string_view kUpdate = "update";
inline constexpr std::string_view kLowBalanceAlert = "low-balance-alert";
inline constexpr std::string_view kSecurityNotice = "security-notice";
inline constexpr std::string_view kForceReminder = "force-reminder";

// The windows whose visibility keeps the Dock icon, in the order they are tested. The widget and
// the console windows never count.
inline constexpr std::array<std::string_view, 5> kDockWindows = {kMain, kUpdate, kLowBalanceAlert, kSecurityNotice,
                                                                 kForceReminder};

inline constexpr std::string_view kMainWindowShown = "main-window-shown";
inline constexpr std::chrono::milliseconds kMainShownPause{60};

// Native window operations, addressed by label. Errors are the native layer's own texts.
class NativeWindows {
 public:
  virtual ~NativeWindows() = default;
  virtual bool exists(std::string_view label) = 0;
  virtual Result<bool> is_visible(std::string_view label) = 0;  // mapped on screen
  virtual Result<bool> is_minimized(std::string_view label) = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status minimize(std::string_view label) = 0;
  virtual Status unminimize(std::string_view label) = 0;
  virtual Status set_always_on_top(std::string_view label, bool value) = 0;
  virtual Status set_focus(std::string_view label) = 0;
  virtual Status center(std::string_view label) = 0;
  // Un-minimises and raises the window with the keyboard focus; does nothing when it cannot.
  virtual void restore(std::string_view label) = 0;
  // Makes the application the active one even while another application is active.
  virtual void activate_app() = 0;
  // Sets the application icon from the images built into the program.
  virtual Status set_app_icon() = 0;
  // The activation policy: regular (a Dock icon) when true, accessory when false.
  virtual void set_dock_visible(bool visible) = 0;
  // Makes the window and its web view draw no background and no shadow; does nothing when it cannot.
  virtual void clear_background(std::string_view label) = 0;
};

using EmitFn = std::function<void(const std::string& event, const Json& payload)>;
using SleepFn = std::function<void(std::chrono::milliseconds)>;

class WindowManager {
 public:
  WindowManager(NativeWindows& native, EmitFn emit, SleepFn sleep);

  // True only when the window exists, is mapped and is not minimised; a failed query counts as false.
  bool window_is_visible(std::string_view label);

  Status show_main_window_internal();
  Status hide_main_window_internal();
  Status minimize_main_window_internal();
  Status apply_always_on_top(bool value);
  Status apply_widget_visibility(bool visible);
  // At start only the main window decides the Dock icon.
  void sync_dock_visibility();
  // The Dock rule after a hide: accessory when none of the five windows is visible any more.
  void drop_dock_when_unused();

  // Shows a notice window after sending its data event (none when `event` is empty): icon, Dock,
  // event, un-minimise, centre, show and focus. A missing window is no error.
  Status show_notice_window(std::string_view label, const std::string& event, const Json& payload);
  // Hides a notice window and applies the Dock rule.
  Status hide_notice_window(std::string_view label);

  NativeWindows& native() { return native_; }

 private:
  NativeWindows& native_;
  EmitFn emit_;
  SleepFn sleep_;
};

}  // namespace quibrelle::windowing
