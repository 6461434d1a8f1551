#include "core/app/windowing.hpp"

#include <algorithm>
#include <future>
#include <memory>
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

Status WindowManager::show_notice_window(std::string_view label, std::string_view event, const Json* payload,
                                         bool activate) {
  if (auto icon = native_.set_app_icon(); !icon) return icon;
  native_.set_dock_visible(true);
  // The page may still be hidden; it has its data before its window appears.
  if (payload != nullptr && emit_) emit_(std::string(event), *payload);
  if (!native_.exists(label)) {
    if (activate) native_.activate_app();
    return {};
  }
  if (activate) native_.activate_app();
  (void)native_.unminimize(label);
  // Centred again at every show, wherever the user last put it.
  (void)native_.center(label);
  if (activate) native_.restore(label);
  if (auto shown = native_.show(label); !shown) return shown;
  return native_.set_focus(label);
}

Status WindowManager::show_update_window_internal(const UpdateWindowPayload& payload) {
  const Json data = to_json(payload);
  return show_notice_window(kUpdate, kUpdatePopupData, &data, true);
}

Status WindowManager::show_force_reminder_window_internal(const ForceReminderPayload& payload) {
  const Json data = to_json(payload);
  return show_notice_window(kForceReminder, kForceReminderData, &data, false);
}

Status WindowManager::show_security_notice_window_internal() {
  return show_notice_window(kSecurityNotice, {}, nullptr, false);
}

Status WindowManager::show_low_balance_alert_window_internal(const LowBalanceAlertPayload& payload) {
  const Json data = to_json(payload);
  return show_notice_window(kLowBalanceAlert, kLowBalanceAlertData, &data, false);
}

Status WindowManager::hide_notice_window(std::string_view label) {
  if (native_.exists(label)) {
    if (auto hidden = native_.hide(label); !hidden) return hidden;
  }
  drop_dock_when_unused();
  return {};
}

Status WindowManager::snap_to_edge(bool auto_hide) {
  std::string_view label = native_.exists(kWidget) ? kWidget : kMain;
  if (label == kMain && !native_.exists(kMain)) return fail(std::string(kWindowNotFound));
  auto position = native_.outer_position(label);
  if (!position) return fail(position.error());
  auto size = native_.outer_size(label);
  if (!size) return fail(size.error());
  auto monitors = native_.monitors();
  if (!monitors) return fail(monitors.error());
  if (monitors->empty()) return fail(std::string(kNoMonitor));
  const PixelRect frame{position->x, position->y, size->width, size->height};
  return native_.set_position(label, snap_position(frame, *monitors, auto_hide));
}

namespace {

// Squared gap between two rectangles; 0 when they overlap or touch. Wide enough for any int32 frame.
unsigned __int128 squared_gap(const PixelRect& window, const PixelRect& monitor) {
  auto gap = [](std::int64_t start, std::int64_t length, std::int64_t other_start, std::int64_t other_length) {
    const std::int64_t end = start + length, other_end = other_start + other_length;
    if (other_start > end) return other_start - end;
    if (start > other_end) return start - other_end;
    return std::int64_t{0};
  };
  auto dx = static_cast<unsigned __int128>(gap(window.x, window.width, monitor.x, monitor.width));
  auto dy = static_cast<unsigned __int128>(gap(window.y, window.height, monitor.y, monitor.height));
  return dx * dx + dy * dy;
}

}  // namespace

PixelPoint snap_position(const PixelRect& frame, const std::vector<PixelRect>& monitors, bool auto_hide) {
  const PixelRect* chosen = &monitors.front();
  if (monitors.size() > 1) {
    auto best = squared_gap(frame, *chosen);
    for (const auto& monitor : monitors) {
      // Strictly smaller only: among equal distances the first listed stays.
      if (auto d = squared_gap(frame, monitor); d < best) {
        best = d;
        chosen = &monitor;
      }
    }
  }
  const std::int64_t mx = chosen->x, my = chosen->y, mw = chosen->width, mh = chosen->height;
  const std::int64_t w = frame.width, h = frame.height;
  const std::int64_t cx = frame.x + w / 2;
  const bool left = cx - mx <= (mx + mw) - cx;  // a window centred exactly goes left
  std::int64_t x = 0;
  if (left) {
    x = auto_hide ? mx - w + kRetractedStrip : mx + kSnapMargin;
  } else {
    x = auto_hide ? mx + mw - kRetractedStrip : mx + mw - w - kSnapMargin;
  }
  // A window taller than its monitor has no valid range: its top goes to the monitor's top.
  const std::int64_t lowest = std::max(my, my + mh - h);
  const std::int64_t y = std::clamp<std::int64_t>(frame.y, my, lowest);
  return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

Status run_on_main_thread(MainThread& main, std::function<Status()> op) {
  if (main.is_current()) return op();
  // Only the posted work owns the promise: work that is dropped unrun breaks it, and the wait ends.
  auto promise = std::make_shared<std::promise<Status>>();
  auto outcome = promise->get_future();
  auto posted = main.post([promise = std::move(promise), op = std::move(op)]() mutable { promise->set_value(op()); });
  if (!posted) return posted;
  try {
    return outcome.get();
  } catch (const std::future_error&) {
    return fail("主线程已停止");
  }
}

}  // namespace quibrelle::windowing
