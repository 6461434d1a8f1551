// The desktop app: GTK3 + WebKitGTK on X11.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "build_config.hpp"
#include "core/app/dispatcher.hpp"
#include "platform/data_dir.hpp"
#include "shell/app.hpp"
#include "shell/main_thread.hpp"
#include "shell/shell.hpp"

namespace {

gboolean quit_main_loop(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quibrelle;
  // Only one instance runs: a second launch brings the first one's main window forward and ends.
  if (auto handed_over = shell::claim_single_instance()) return *handed_over;
  // The shell relies on X11 (window positions, keep-above, RGBA visuals); Wayland is never chosen.
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  shell::mark_main_thread();

  auto data_dir = platform::data_dir();
  if (!data_dir) {
    std::fprintf(stderr, "Failed to setup app: %s\n", data_dir.error().c_str());
    return 1;
  }

  Dispatcher dispatcher;
  register_commands(dispatcher);

  shell::ShellOptions options;
  options.data_dir = *data_dir;
  if constexpr (build::kTesting) {
    // WebKitWebDriver starts the app with the address of its inspector server in the environment.
    options.automation = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
    options.report_dom_loaded = true;
  }
  shell::Shell shell(dispatcher, options);
  shell.create_windows();
  if (auto started = shell::start_app(shell, dispatcher); !started) {
    std::fprintf(stderr, "Failed to setup app: %s\n", started.error().c_str());
    return 1;
  }

  g_unix_signal_add(SIGTERM, quit_main_loop, nullptr);
  g_unix_signal_add(SIGINT, quit_main_loop, nullptr);
  gtk_main();
  return 0;
}
