#include "shell/native_windows.hpp"

#include <cstdio>
#include <string>

#include "build_config.hpp"
#include "platform/dock.hpp"
#include "shell/app_icons.hpp"
#include "shell/main_thread.hpp"

// Last: Xlib defines `Status` as a macro, which would hide the core's result type.
#include <gdk/gdkx.h>
#undef Status

namespace quibrelle::shell {
namespace {

std::string missing(std::string_view label) { return "window not found: " + std::string(label); }

// Runs `op` with the window on the main thread; a window that does not exist is the error text.
template <class Op>
Status with_window(Shell& shell, std::string_view label, Op op) {
  return run_on_main([&]() -> Status {
    GtkWindow* window = shell.window(label);
    if (window == nullptr) return fail(missing(label));
    op(window);
    return {};
  });
}

}  // namespace

bool GtkNativeWindows::exists(std::string_view label) {
  return run_on_main([&] { return shell_.window(label) != nullptr; });
}

Result<bool> GtkNativeWindows::is_visible(std::string_view label) {
  return run_on_main([&]() -> Result<bool> {
    GtkWindow* window = shell_.window(label);
    if (window == nullptr) return fail(missing(label));
    return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window)));
  });
}

Result<bool> GtkNativeWindows::is_minimized(std::string_view label) {
  return run_on_main([&]() -> Result<bool> {
    GtkWindow* window = shell_.window(label);
    if (window == nullptr) return fail(missing(label));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk == nullptr) return false;
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

Status GtkNativeWindows::show(std::string_view label) {
  return with_window(shell_, label, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}

Status GtkNativeWindows::hide(std::string_view label) {
  return with_window(shell_, label, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}

Status GtkNativeWindows::minimize(std::string_view label) {
  return with_window(shell_, label, [](GtkWindow* w) { gtk_window_iconify(w); });
}

Status GtkNativeWindows::unminimize(std::string_view label) {
  return with_window(shell_, label, [](GtkWindow* w) { gtk_window_deiconify(w); });
}

Status GtkNativeWindows::set_always_on_top(std::string_view label, bool value) {
  return with_window(shell_, label, [value](GtkWindow* w) { gtk_window_set_keep_above(w, value); });
}

Status GtkNativeWindows::set_focus(std::string_view label) {
  return with_window(shell_, label, [](GtkWindow* w) { gtk_window_present(w); });
}

Status GtkNativeWindows::center(std::string_view label) {
  return with_window(shell_, label, center_window);
}

void GtkNativeWindows::restore(std::string_view label) {
  (void)with_window(shell_, label, [](GtkWindow* w) {
    gtk_window_deiconify(w);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) {
      // Presented with the X server's current time, so the window manager's focus-stealing rule
      // lets the window come to the front while another application is active.
      gtk_window_present_with_time(w, gdk_x11_get_server_time(gdk));
      gdk_window_raise(gdk);
    } else {
      gtk_window_present(w);
    }
  });
}

// On X11 presenting a window asks the window manager to activate it; there is no separate
// application activation to make.
void GtkNativeWindows::activate_app() {}

Status GtkNativeWindows::set_app_icon() {
  return run_on_main([]() -> Status {
    GList* icons = nullptr;
    for (const auto& image : app_icon_images()) {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
      if (loader == nullptr) {
        g_list_free_full(icons, g_object_unref);
        return fail("加载应用图标数据失败");
      }
      GError* error = nullptr;
      bool ok = gdk_pixbuf_loader_write(loader, image.data, image.size, &error) &&
                gdk_pixbuf_loader_close(loader, &error);
      if (error != nullptr) g_error_free(error);
      GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
      if (pixbuf == nullptr) {
        g_object_unref(loader);
        g_list_free_full(icons, g_object_unref);
        return fail("创建应用图标失败");
      }
      icons = g_list_append(icons, g_object_ref(pixbuf));
      g_object_unref(loader);
    }
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
    return {};
  });
}

void GtkNativeWindows::set_dock_visible(bool visible) {
  platform::set_dock_visible(visible);
  if constexpr (build::kTesting) {
    // GUI tests follow the activation policy, which has no trace on an X display, through this line.
    std::fprintf(stderr, "quibrelle: activation-policy %s\n", visible ? "regular" : "accessory");
    std::fflush(stderr);
  }
}

void GtkNativeWindows::clear_background(std::string_view label) {
  run_on_main([&] {
    GtkWindow* window = shell_.window(label);
    if (window == nullptr) return;
    gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
    if (WebKitWebView* view = shell_.web_view(label)) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view, &clear);
    }
  });
}

namespace {

// The toplevel's frame (decorations included, if a window manager draws any) in physical pixels.
Result<windowing::PixelRect> frame_of(Shell& shell, std::string_view label) {
  return run_on_main([&]() -> Result<windowing::PixelRect> {
    GtkWindow* window = shell.window(label);
    if (window == nullptr) return fail(missing(label));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk == nullptr) return fail("window not realized: " + std::string(label));
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    const int scale = gdk_window_get_scale_factor(gdk);
    return windowing::PixelRect{frame.x * scale, frame.y * scale, static_cast<std::uint32_t>(frame.width * scale),
                                static_cast<std::uint32_t>(frame.height * scale)};
  });
}

}  // namespace

Result<windowing::PixelPoint> GtkNativeWindows::outer_position(std::string_view label) {
  auto frame = frame_of(shell_, label);
  if (!frame) return fail(frame.error());
  return windowing::PixelPoint{frame->x, frame->y};
}

Result<windowing::PixelRect> GtkNativeWindows::outer_size(std::string_view label) {
  auto frame = frame_of(shell_, label);
  if (!frame) return fail(frame.error());
  return windowing::PixelRect{0, 0, frame->width, frame->height};
}

Result<std::vector<windowing::PixelRect>> GtkNativeWindows::monitors() {
  return run_on_main([]() -> Result<std::vector<windowing::PixelRect>> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return fail("no display");
    std::vector<windowing::PixelRect> out;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      if (monitor == nullptr) continue;
      // The whole monitor, not its work area.
      GdkRectangle area{};
      gdk_monitor_get_geometry(monitor, &area);
      const int scale = gdk_monitor_get_scale_factor(monitor);
      out.push_back({area.x * scale, area.y * scale, static_cast<std::uint32_t>(area.width * scale),
                     static_cast<std::uint32_t>(area.height * scale)});
    }
    return out;
  });
}

Status GtkNativeWindows::set_position(std::string_view label, windowing::PixelPoint position) {
  return run_on_main([&]() -> Status {
    GtkWindow* window = shell_.window(label);
    if (window == nullptr) return fail(missing(label));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    const int scale = gdk != nullptr ? gdk_window_get_scale_factor(gdk) : 1;
    const int x = position.x / scale, y = position.y / scale;
    release_centre(window);
    gtk_window_move(window, x, y);
    // GTK applies a move of a hidden window only when it maps it; the X window moves now too, so
    // the frame read back (and the next snap) sees where the window is going to be.
    if (gdk != nullptr && !gtk_widget_get_mapped(GTK_WIDGET(window))) gdk_window_move(gdk, x, y);
    return {};
  });
}

}  // namespace quibrelle::shell
