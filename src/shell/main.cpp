// The desktop app: GTK3 + WebKitGTK on X11.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "build_config.hpp"
#include "core/app/dispatcher.hpp"
#include "core/app/exit_road.hpp"
#include "core/providers/deepseek.hpp"
#include "platform/data_dir.hpp"
#include "shell/app.hpp"
#include "shell/main_thread.hpp"
#include "shell/shell.hpp"

namespace {

// A test build's GUI tests point DeepSeek at their loopback fakes through the environment; only
// plain http on 127.0.0.1 is taken, and a release build never reads these variables.
void use_test_deepseek_origins() {
  const char* api = std::getenv("QUIBRELLE_TEST_DEEPSEEK_API");
  const char* platform = std::getenv("QUIBRELLE_TEST_DEEPSEEK_PLATFORM");
  const char* chat = std::getenv("QUIBRELLE_TEST_DEEPSEEK_CHAT");
  auto loopback = [](const char* origin) { return origin != nullptr && std::string_view(origin).starts_with("http://127.0.0.1:"); };
  if (!loopback(api) || !loopback(platform) || !loopback(chat)) return;
  auto endpoints = quibrelle::providers::deepseek::DeepseekEndpoints::from_build();
  endpoints.api_origin = api;
  endpoints.platform_origin = platform;
  endpoints.chat_origin = chat;
  quibrelle::providers::deepseek::set_endpoints_for_testing(endpoints);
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
    use_test_deepseek_origins();
  }
  shell::Shell shell(dispatcher, options);
  shell.create_windows();
  if (auto started = shell::start_app(shell, dispatcher); !started) {
    std::fprintf(stderr, "Failed to setup app: %s\n", started.error().c_str());
    // The scheduler may already run and use the shell: nothing is destroyed under it.
    app::end_process_now(1);
  }

  // The loop runs until the process ends; every way out (the menu, the command, SIGTERM and
  // SIGINT) goes through end_app's road and never returns here.
  gtk_main();
  // Once the loop has stopped nothing posted would run: later posts fail instead of waiting.
  shell::stop_taking_work();
  shell::end_app();
}
