#include "shell/tray.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <system_error>

#include "build_config.hpp"

#ifdef QUIBRELLE_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

// Xlib defines Status as a macro, which would rewrite quibrelle::Status below.
#undef Status

// GtkStatusIcon is the XEmbed tray's API; GTK 3 marks it deprecated but it is the one that works there.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace quibrelle::shell {
namespace {

struct MenuItemData {
  Tray::Handlers* handlers;
  const char* id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<MenuItemData*>(data);
  if (item->handlers->on_menu) item->handlers->on_menu(item->id);
}

gboolean on_status_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* handlers = static_cast<Tray::Handlers*>(data);
  // Only the release of the left button shows the window; pressing does nothing.
  if (event->type == GDK_BUTTON_RELEASE && event->button == GDK_BUTTON_PRIMARY && handlers->on_left_release) {
    handlers->on_left_release();
  }
  return FALSE;
}

void on_status_popup(GtkStatusIcon*, guint, guint, gpointer menu) {
  gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
}

// An XEmbed tray announces itself as the owner of _NET_SYSTEM_TRAY_S<screen>.
bool xembed_tray_running() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(xdisplay));
  Atom atom = XInternAtom(xdisplay, name.c_str(), False);
  return XGetSelectionOwner(xdisplay, atom) != None;
}

}  // namespace

std::filesystem::path resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

Status Tray::build(const std::filesystem::path& resources, Handlers handlers) {
  handlers_ = std::move(handlers);

  GtkWidget* menu = gtk_menu_new();
  static const char* const kIds[] = {"show_main", "quit"};
  static const char* const kLabels[] = {"打开主界面", "退出"};
  for (int i = 0; i < 2; ++i) {
    GtkWidget* item = gtk_menu_item_new_with_label(kLabels[i]);
    if (item == nullptr) return fail(std::string("创建菜单项失败: ") + kIds[i]);
    gtk_widget_set_name(item, kIds[i]);
    auto* data = new MenuItemData{&handlers_, kIds[i]};
    g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), data,
                          [](gpointer d, GClosure*) { delete static_cast<MenuItemData*>(d); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  g_object_ref_sink(menu);
  menu_ = menu;

  const auto image_path = resources / kTrayResource;
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(image_path.c_str(), &error);
  if (image == nullptr) {
    std::string message = error != nullptr ? error->message : "无法读取托盘图标";
    if (error != nullptr) g_error_free(error);
    return fail(message);
  }

#ifdef QUIBRELLE_HAVE_APPINDICATOR
  if (!xembed_tray_running()) {
    g_object_unref(image);
    AppIndicator* indicator = app_indicator_new(std::string(build::kIdentifier).c_str(), image_path.c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator == nullptr) return fail("创建托盘图标失败");
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // The indicator has no click of its own; its secondary action opens the main window.
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    if (children != nullptr) app_indicator_set_secondary_activate_target(indicator, GTK_WIDGET(children->data));
    g_list_free(children);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    icon_ = indicator;
    kind_ = "app-indicator";
    return {};
  }
#endif

  GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(image);
  g_object_unref(image);
  if (icon == nullptr) return fail("创建托盘图标失败");
  // No gtk_status_icon_set_name here: the icon is already on screen once created, and naming it
  // then takes its window down and up again, which trips GDK's frame bookkeeping (a Gdk-CRITICAL
  // line at every start). The tray sorts the icon under the program's own class instead.
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_status_release), &handlers_);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_status_popup), menu);
  gtk_status_icon_set_visible(icon, TRUE);
  icon_ = icon;
  kind_ = "status-icon";
  return {};
}

}  // namespace quibrelle::shell
