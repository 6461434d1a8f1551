#pragma once
// The window manager: shows, hides, minimises and pins the application's own windows by label, and
// keeps the Dock icon (the activation policy) in step with the windows the user works with. The
// native side (GTK in the shell, a fake in tests) sits behind NativeWindows; every call there runs on
// the GUI thread in the order it was posted, so a visibility test after a hide sees the hidden window.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/state/notice_windows.hpp"
#include "core/store/models.hpp"

namespace quibrelle::windowing {

inline constexpr std::string_view kMain = "main";
inline constexpr std::string_view kWidget = "widget";
inline constexpr std::string_view kUpdate = "update";
inline constexpr std::string_view kLowBalanceAlert = "low-balance-alert";
inline constexpr std::string_view kSecurityNotice = kSecurityNoticeWindow;
inline constexpr std::string_view kForceReminder = "force-reminder";

// The windows whose visibility keeps the Dock icon, in the order they are tested. The widget and
// the console windows never count.
inline constexpr std::array<std::string_view, 5> kDockWindows = {kMain, kUpdate, kLowBalanceAlert, kSecurityNotice,
                                                                 kForceReminder};

inline constexpr std::string_view kMainWindowShown = "main-window-shown";
inline constexpr std::chrono::milliseconds kMainShownPause{60};

inline constexpr std::string_view kUpdatePopupData = "update-popup-data";
inline constexpr std::string_view kForceReminderData = "force-reminder-data";
inline constexpr std::string_view kLowBalanceAlertData = "low-balance-alert-data";

inline constexpr std::string_view kWindowNotFound = "未找到窗口";
inline constexpr std::string_view kNoMonitor = "未检测到显示器";

// A rectangle on the desktop in physical (device) pixels.
struct PixelRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelRect&) const = default;
};

struct PixelPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PixelPoint&) const = default;
};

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

  // The window's outer frame, in physical pixels; also for a hidden window.
  virtual Result<PixelPoint> outer_position(std::string_view label) = 0;
  virtual Result<PixelRect> outer_size(std::string_view label) = 0;  // x and y unused
  // Every monitor's whole screen area (not the work area) in physical pixels, in the platform's order.
  virtual Result<std::vector<PixelRect>> monitors() = 0;
  // Moves the window's outer frame to a physical position, also while the window is hidden.
  virtual Status set_position(std::string_view label, PixelPoint position) = 0;
};

// The thread that owns the windows. Work posted from one thread runs there in the order posted.
class MainThread {
 public:
  virtual ~MainThread() = default;
  virtual bool is_current() = 0;
  // The error when the main thread takes no more work (its loop has stopped); the work then never runs.
  virtual Status post(std::function<void()> work) = 0;
};

// Runs `op` on the main thread and waits for its outcome; on the main thread it simply runs. When
// the work cannot be posted, the poster's error is the outcome and `op` never runs.
Status run_on_main_thread(MainThread& main, std::function<Status()> op);

inline constexpr std::int32_t kSnapMargin = 8;     // gap between a visible window and the edge
inline constexpr std::int32_t kRetractedStrip = 22;  // what stays on the monitor of a retracted window

// Where snapping puts a window with outer frame `frame`: the nearer side edge of the monitor nearest
// to it (the first listed among equals), visible with a margin or retracted to a strip, and pushed
// inside the monitor vertically (a window taller than its monitor goes to the monitor's top).
// `monitors` must not be empty.
PixelPoint snap_position(const PixelRect& frame, const std::vector<PixelRect>& monitors, bool auto_hide);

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

  // The notice windows' shows: icon, Dock, the data event with the payload given (the page may
  // still be hidden), then un-minimise, centre, show and focus. Only the update window's show also
  // activates the application and raises the window. A missing window is no error.
  Status show_update_window_internal(const UpdateWindowPayload& payload);
  Status show_force_reminder_window_internal(const ForceReminderPayload& payload);
  Status show_security_notice_window_internal();
  Status show_low_balance_alert_window_internal(const LowBalanceAlertPayload& payload);
  // Hides a notice window and applies the Dock rule.
  Status hide_notice_window(std::string_view label);

  // Moves `widget` (else `main`) to the nearer side edge of its monitor, visible or retracted.
  Status snap_to_edge(bool auto_hide);

  NativeWindows& native() { return native_; }

 private:
  Status show_notice_window(std::string_view label, std::string_view event, const Json* payload, bool activate);

  NativeWindows& native_;
  EmitFn emit_;
  SleepFn sleep_;
};

}  // namespace quibrelle::windowing
