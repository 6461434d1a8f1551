#include "shell/tooltips.hpp"


namespace quibrelle::shell {
namespace {

constexpr guint kCheckEveryMs = 250;
const char* const kTimerKey = "quibrelle-tooltip-check";

// Tells the view the pointer is where it stands: the engine hits the page again there and sets
// (or clears) the tooltip for what it finds. Nothing is sent while a button is held (a drag) or
// while the pointer is outside the view.
void point_again(GtkWidget* widget) {
  GdkWindow* window = gtk_widget_get_window(widget);
  if (window == nullptr || !gtk_widget_get_mapped(widget)) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  double x = 0, y = 0;
  GdkModifierType mask{};
  gdk_window_get_device_position_double(window, pointer, &x, &y, &mask);
  constexpr auto buttons = GdkModifierType(GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK | GDK_BUTTON4_MASK |
                                           GDK_BUTTON5_MASK);
  if ((mask & buttons) != 0) return;
  if (x < 0 || y < 0 || x >= gdk_window_get_width(window) || y >= gdk_window_get_height(window)) return;
  int root_x = 0, root_y = 0;
  gdk_window_get_root_coords(window, static_cast<int>(x), static_cast<int>(y), &root_x, &root_y);
  GdkEvent* motion = gdk_event_new(GDK_MOTION_NOTIFY);
  motion->motion.window = GDK_WINDOW(g_object_ref(window));
  motion->motion.send_event = TRUE;
  motion->motion.time = GDK_CURRENT_TIME;
  motion->motion.x = x;
  motion->motion.y = y;
  motion->motion.x_root = root_x;
  motion->motion.y_root = root_y;
  motion->motion.state = mask;
  gdk_event_set_device(motion, pointer);
  gtk_widget_event(widget, motion);
  gdk_event_free(motion);
}

void stop_checking(GtkWidget* widget) {
  if (auto timer = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(widget), kTimerKey)); timer != 0) {
    g_source_remove(timer);
    g_object_set_data(G_OBJECT(widget), kTimerKey, nullptr);
  }
}

// GTK hides a tooltip only on the pointer's next move; the engine has just said there is none,
// so the tooltip window shown for this view's window goes now.
void hide_shown_tooltip(GtkWidget* widget) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (gtk_window_get_window_type(window) != GTK_WINDOW_POPUP) continue;
    if (g_strcmp0(G_OBJECT_TYPE_NAME(window), "GtkTooltipWindow") != 0) continue;
    if (GTK_WIDGET(gtk_window_get_transient_for(window)) != toplevel) continue;
    if (gtk_widget_get_visible(GTK_WIDGET(window))) gtk_widget_hide(GTK_WIDGET(window));
  }
  g_list_free(windows);
}

void follow_tooltip(GtkWidget* widget) {
  const bool shown = gtk_widget_get_has_tooltip(widget);
  const bool checking = g_object_get_data(G_OBJECT(widget), kTimerKey) != nullptr;
  if (!shown) {
    stop_checking(widget);
    hide_shown_tooltip(widget);
  } else if (!checking) {
    guint timer = g_timeout_add(kCheckEveryMs, +[](gpointer data) -> gboolean {
      point_again(GTK_WIDGET(data));
      return G_SOURCE_CONTINUE;
    }, widget);
    g_object_set_data(G_OBJECT(widget), kTimerKey, GUINT_TO_POINTER(timer));
  }
}

}  // namespace

void keep_tooltips_with_their_controls(WebKitWebView* view) {
  g_signal_connect(view, "notify::has-tooltip",
                   G_CALLBACK(+[](GtkWidget* widget, GParamSpec*, gpointer) { follow_tooltip(widget); }), nullptr);
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer) { stop_checking(widget); }), nullptr);
}

}  // namespace quibrelle::shell
