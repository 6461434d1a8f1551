#include "shell/app.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "build_config.hpp"
#include "core/app/commands.hpp"
#include "core/store/data.hpp"
#include "core/store/device_id.hpp"
#include "core/app/exit_road.hpp"
#include "core/app/lib.hpp"
#include "core/app/startup_notices.hpp"
#include "core/app/notice_windows.hpp"
#include "core/refresh/refresh.hpp"
#include "platform/autostart.hpp"
#include "platform/data_dir.hpp"
#include "platform/single_instance.hpp"
#include "shell/console_windows.hpp"
#include "shell/main_thread.hpp"
#include "shell/native_windows.hpp"
#include "shell/plugins.hpp"
#include "shell/tray.hpp"

namespace quibrelle::shell {
namespace {

template <class T>
std::shared_ptr<T> unowned(T& object) {
  return std::shared_ptr<T>(&object, [](T*) {});
}

// Everything the running app keeps for its whole life.
struct AppParts {
  std::unique_ptr<platform::SingleInstance> instance;
  std::unique_ptr<GtkNativeWindows> native;
  std::shared_ptr<commands::CommandEnv> env;
  Tray tray;
  GtkWidget* console_probe = nullptr;
};

AppParts& parts() {
  static AppParts* p = new AppParts();  // lives until the process ends
  return *p;
}

void show_main_later() {
  auto env = parts().env;
  if (!env || !env->windows) return;
  // The 60 ms pause of the show must not stall the main loop: the show runs on a thread of its own.
  std::thread([env] { (void)env->windows->show_main_window_internal(); }).detach();
}

// Test builds: a window labelled as a station console that shows an app page with the bridge, so
// tests can check what a console view is refused.
void create_console_probe(Shell& shell) {
  WebKitUserContentManager* manager = shell.create_bridged_content_manager("console-probe");
  WebKitWebView* view = shell.create_related_view(manager);
  g_object_unref(manager);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "console-probe");
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_realize(window);
  webkit_web_view_load_uri(view, "quibrelle://app/windows/index.html?console-probe");
  parts().console_probe = window;
}

// Test builds asked for it (QUIBRELLE_TEST_COST_REPORT): the scheduler's pauses tell where cycles
// end and start, each told on stderr with what the app has spent so far, for the whole-app
// benchmark: "quibrelle: cycle-start|cycle-end bytes-to-pages=<total> data-lock-longest-us=<since
// the previous line>"; the same line as "quibrelle: cost ..." every second between them. Shorter
// sleeps (retries) pass through untold.
class CycleReport final : public Sleeper {
 public:
  CycleReport(std::shared_ptr<Sleeper> inner, Shell& shell, std::shared_ptr<AppState> state)
      : inner_(std::move(inner)), shell_(shell), state_(std::move(state)) {}

  void sleep_for(std::chrono::milliseconds duration) override {
    const bool pause = duration >= refresh::kMinimumSchedulerPause;
    if (pause) tell("cycle-end");
    inner_->sleep_for(duration);
    if (pause) tell("cycle-start");
  }

  void tell(const char* what) {
    const auto held = std::chrono::duration_cast<std::chrono::microseconds>(state_->data.take_longest_hold());
    std::fprintf(stderr, "quibrelle: %s bytes-to-pages=%llu data-lock-longest-us=%lld\n", what,
                 static_cast<unsigned long long>(shell_.bytes_to_pages()), static_cast<long long>(held.count()));
    std::fflush(stderr);
  }

 private:
  std::shared_ptr<Sleeper> inner_;
  Shell& shell_;
  std::shared_ptr<AppState> state_;
};

}  // namespace

std::optional<int> claim_single_instance() {
  auto instance = platform::SingleInstance::acquire(platform::SingleInstance::default_runtime_dir());
  if (!instance) {
    // Without the lock the program still runs; it only cannot refuse a second instance.
    std::fprintf(stderr, "single instance: %s\n", instance.error().c_str());
    return std::nullopt;
  }
  if ((*instance)->role() == platform::SingleInstance::Role::Secondary) {
    // Another instance holds the data file; running beside it would let the two overwrite each
    // other's saves, so this launch ends even when that instance could not be reached.
    if (const auto& error = (*instance)->hand_over_error()) {
      std::fprintf(stderr, "single instance: 程序已在运行，但它没有响应这次启动（%s）；这次启动不再继续。\n",
                   error->c_str());
    }
    return 0;
  }
  parts().instance = std::move(*instance);
  return std::nullopt;
}

Status start_app(Shell& shell, Dispatcher& dispatcher) {
  AppParts& app = parts();
  app.native = std::make_unique<GtkNativeWindows>(shell);
  auto env = std::make_shared<commands::CommandEnv>();
  env->registry = std::make_shared<AppStateRegistry>();
  env->events = unowned<EventSink>(shell);
  env->windows = std::make_shared<windowing::WindowManager>(
      *app.native, [&shell](const std::string& name, const Json& payload) { shell.emit(name, payload); },
      [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
  env->autostart = std::make_shared<platform::XdgAutostart>(platform::XdgAutostart::for_current_user());
  // Nothing runs at exit: every change was saved when it was made, so the process ends at once.
  env->exit = std::make_shared<app::ProcessExit>();
  env->sleeper = std::make_shared<SystemSleeper>();
  env->client = refresh::provider_client();
  env->persist = [](const std::filesystem::path& path, const AppData& data) { return persist_data(path, data); };
  env->clock = [] { return now_ts(); };
  env->new_station_id = [] { return random_uuid_v4(); };
  env->machine_id = [] { return vendor_machine_id(); };
  env->main_thread = std::make_shared<GtkMainThread>();
  env->notices = std::make_shared<windowing::MainThreadNotices>(env->windows, env->main_thread);
  auto events = unowned<EventSink>(shell);
  std::shared_ptr<WindowHost> windows = env->notices;
  env->refresh_context = [events, windows](std::shared_ptr<AppState> state) {
    return refresh::make_refresh_context(std::move(state), events, windows);
  };
  auto services = std::make_shared<const shell_commands::ShellServices>(gtk_shell_services(shell));
  if (auto data_dir = platform::data_dir()) {
    ConsoleTestHooks hooks;
    if constexpr (build::kTesting) hooks = ConsoleTestHooks::from_environment();
    auto consoles = std::make_shared<console::ConsoleEnv>();
    consoles->host =
        std::make_shared<ConsoleWindows>(shell, *data_dir, services->opener, consoles->registry, std::move(hooks));
    consoles->minimize_main_window = [windows = env->windows] { return windows->minimize_main_window_internal(); };
    consoles->client = env->client;
    consoles->persist = env->persist;
    env->console = std::move(consoles);
  }
  app.env = env;
  // From here on SIGTERM and SIGINT end the program the way "退出" does, whatever the main loop is
  // doing (a dialog's nested loop included).
  if (auto watched = app::end_on_exit_signals(env); !watched) return fail(watched.error());

  commands::register_app_commands(dispatcher, env);
  shell_commands::register_shell_commands(dispatcher, services);

  app::SetupHooks hooks;
  hooks.resolve_data_dir = [] { return platform::data_dir(); };
  hooks.report = [](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  };
  hooks.build_tray = [env] {
    return parts().tray.build(resource_dir(),
                              {[env](const std::string& id) {
                                 if (id == "quit") {
                                   std::thread([env] { commands::request_app_exit(*env); }).detach();
                                 } else if (id == "show_main") {
                                   show_main_later();
                                 }
                               },
                               [] { show_main_later(); }});
  };
  hooks.start_scheduler = [events, windows, &shell](std::shared_ptr<AppState> state) {
    auto context = refresh::make_refresh_context(state, events, windows);
    if constexpr (build::kTesting) {
      if (std::getenv("QUIBRELLE_TEST_COST_REPORT") != nullptr) {
        auto report = std::make_shared<CycleReport>(context.sleeper, shell, state);
        report->tell("cycle-start");
        context.sleeper = report;
        std::thread([report] {
          for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            report->tell("cost");
          }
        }).detach();
      }
    }
    refresh::start_scheduler(std::move(context));
  };
  hooks.start_notice_sequence = app::startup_notice_sequence(env);

  auto state = app::run_setup(*env, hooks);
  if (!state) return fail(state.error());

  if (app.instance) {
    if (auto listening = app.instance->listen([] { show_main_later(); }); !listening) {
      std::fprintf(stderr, "single instance: %s\n", listening.error().c_str());
    }
  }
  if constexpr (build::kTesting) {
    if (std::getenv("QUIBRELLE_TEST_CONSOLE_PROBE") != nullptr) create_console_probe(shell);
  }
  return {};
}

void end_app() {
  auto env = parts().env;
  if (env) commands::request_app_exit(*env);
  app::end_process_now(0);
}

}  // namespace quibrelle::shell
