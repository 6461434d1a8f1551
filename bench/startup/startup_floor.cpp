// The floor of the start-up benchmark: the least a WebKitGTK program needs to show the widget page
// (one window, one view, the default web context, the same embedded page served the same way) and
// to say when its DOM is ready, in the same words as the app's test build.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>

#include "shell/app_scheme.hpp"

namespace {

void on_loaded(WebKitUserContentManager*, JSCValue*, gpointer) {
  std::fprintf(stderr, "quibrelle: dom-content-loaded widget\n");
  std::fflush(stderr);
}

gboolean quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  quibrelle::shell::register_app_scheme(webkit_web_context_get_default());

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(manager, "loaded");
  g_signal_connect(manager, "script-message-received::loaded", G_CALLBACK(on_loaded), nullptr);
  WebKitUserScript* script = webkit_user_script_new(
      "document.addEventListener('DOMContentLoaded', () => window.webkit.messageHandlers.loaded.postMessage(''));",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 210, 180);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(manager);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), quibrelle::shell::page_url("windows/widget.html").c_str());
  gtk_widget_show_all(window);

  g_unix_signal_add(SIGTERM, quit, nullptr);
  gtk_main();
  return 0;
}
