// The app's life on the desktop: which windows the first start maps, a second launch, launch at
// login following the settings, what a console view is refused, and quitting with the data file
// read back unchanged at the next start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "core/store/data.hpp"
#include "core/store/models.hpp"
#include "fakes/fake_newapi.hpp"
#include "gui_session.hpp"

extern char** environ;

namespace quibrelle::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kOut = QUIBRELLE_GUI_OUT_DIR;

// Runs a program to its end and gives its exit status (-1 when it did not end in time); its output
// goes to `log` when one is given.
int run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               std::chrono::milliseconds timeout, const std::optional<fs::path>& log = std::nullopt) {
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (log) {
    posix_spawn_file_actions_addopen(&actions, 1, log->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  track_child(pid);
  int status = 0;
  const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  untrack_child(pid);
  if (!ended) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

fs::path autostart_entry(const fs::path& home) {
  return home / "config" / "autostart" / "com.quibrelle.desktop.desktop";
}

TEST(AppLifecycle, FirstStartMapsOnlyTheWidgetAndASecondLaunchShowsMain) {
  VirtualDisplay display(kOut / "xvfb-lifecycle.log");
  TempHome home;
  auto env = home.environment(display.name());
  Process app({QUIBRELLE_APP_BINARY}, env, kOut / "app-lifecycle.log");

  ASSERT_TRUE(await_mapped(display.name(), kWidgetTitle)) << "the widget is shown";
  auto main = await_x11_window(display.name(), kMainTitle);
  ASSERT_TRUE(main.has_value()) << "the main window exists";
  EXPECT_FALSE(main->mapped);

  // Default settings register launch at login with the binary's absolute path and no arguments.
  ASSERT_TRUE(wait_until([&] { return fs::exists(autostart_entry(home.root())); }));
  std::ifstream entry(autostart_entry(home.root()));
  std::string text((std::istreambuf_iterator<char>(entry)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Exec=\"" + fs::canonical(QUIBRELLE_APP_BINARY).string() + "\"\n"), std::string::npos) << text;

  EXPECT_EQ(run_to_end({QUIBRELLE_APP_BINARY}, env, kWaitLimit), 0) << "the second launch hands over and ends";
  EXPECT_TRUE(await_mapped(display.name(), kMainTitle)) << "the first instance shows main";
  EXPECT_TRUE(app.running()) << "the first instance keeps running";
  EXPECT_TRUE(window_mapped(display.name(), kWidgetTitle));

  // A first instance that cannot answer (stopped here) still keeps a new launch from running
  // beside it: that launch says so on standard error and ends with status 0.
  ASSERT_EQ(::kill(app.pid(), SIGSTOP), 0);
  const fs::path log = kOut / "app-lifecycle-second.log";
  int status = run_to_end({QUIBRELLE_APP_BINARY}, env, kWaitLimit, log);
  ::kill(app.pid(), SIGCONT);
  EXPECT_EQ(status, 0) << "the launch ended by itself";
  std::ifstream in(log);
  std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(said.find("没有响应这次启动"), std::string::npos) << said;
  EXPECT_TRUE(app.running());
}

TEST(AppLifecycle, WidgetSwitchedOffMapsTheMainWindowAtStart) {
  VirtualDisplay display(kOut / "xvfb-widget-off.log");
  TempHome home;
  AppData data;
  data.settings.widgetEnabled = false;
  data.settings.autoLaunchEnabled = false;
  ASSERT_TRUE(persist_data(home.root() / "data" / "com.quibrelle.desktop" / "quibrelle.json", data));
  Process app({QUIBRELLE_APP_BINARY}, home.environment(display.name()), kOut / "app-widget-off.log");

  ASSERT_TRUE(await_mapped(display.name(), kMainTitle));
  auto widget = await_x11_window(display.name(), kWidgetTitle);
  ASSERT_TRUE(widget.has_value());
  EXPECT_FALSE(widget->mapped);
  EXPECT_FALSE(fs::exists(autostart_entry(home.root()))) << "launch at login follows the stored setting";
}

fs::path data_file(const fs::path& home) { return home / "data" / "com.quibrelle.desktop" / "quibrelle.json"; }

TEST(AppLifecycle, SignalsWhileFortyStationsSaveEndTheAppWithZeroAndKeepTheFile) {
  for (int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number == SIGTERM ? "SIGTERM" : "SIGINT");
    VirtualDisplay display(kOut / "xvfb-signal.log");
    TempHome home;
    fakes::FakeNewApi site;
    fakes::NewApiAccount account;
    account.quota = 50'000'000.0;
    site.add_account(account);
    AppData data;
    data.settings.autoLaunchEnabled = false;
    data.settings.refreshConcurrency = 10;
    for (int i = 0; i < 40; ++i) {
      Station station;
      station.id = "station-" + std::to_string(i);
      station.name = "Relay " + std::to_string(i);
      station.baseUrl = site.origin();
      station.authMode = "manual";
      station.cookie = site.session_for("alice");
      station.newApiUser = "1";
      data.stations.push_back(station);
    }
    ASSERT_TRUE(persist_data(data_file(home.root()), data));
    Process app({QUIBRELLE_APP_BINARY}, home.environment(display.name()), kOut / "app-signal.log");

    // The first cycle starts at once; signal it half-way through its saves.
    ASSERT_TRUE(wait_until([&] { return site.server().count("/api/user/self") >= 20; })) << "the cycle runs";
    ASSERT_EQ(::kill(app.pid(), number), 0);
    EXPECT_EQ(app.wait_exit(), 0);

    auto loaded = load_data(data_file(home.root()));
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_FALSE(loaded->notice.has_value()) << loaded->notice->message;
    EXPECT_EQ(loaded->app_data.stations.size(), 40u);
  }
}

// Starts the app under WebKitWebDriver through a small shell wrapper that can seed the data folder
// before the app starts and records the app's exit status when it ends.
class DrivenApp {
 public:
  DrivenApp(const fs::path& exit_file, const std::optional<fs::path>& seed) {
    ::setenv("QUIBRELLE_APP", QUIBRELLE_APP_BINARY, 1);
    ::setenv("QUIBRELLE_EXIT_FILE", exit_file.c_str(), 1);
    ::setenv("QUIBRELLE_TEST_CONSOLE_PROBE", "1", 1);
    if (seed) ::setenv("QUIBRELLE_SEED_DIR", seed->c_str(), 1);
    else ::unsetenv("QUIBRELLE_SEED_DIR");
    AppSession::Options options;
    options.binary = "/bin/sh";
    options.args = {"-c",
                    "if [ -n \"$QUIBRELLE_SEED_DIR\" ]; then cp -a \"$QUIBRELLE_SEED_DIR\"/. \"$XDG_DATA_HOME\"/; fi; "
                    "\"$QUIBRELLE_APP\"; echo $? > \"$QUIBRELLE_EXIT_FILE\""};
    options.log_dir = kOut;
    session = std::make_unique<AppSession>(options);
    for (auto name : {"QUIBRELLE_APP", "QUIBRELLE_EXIT_FILE", "QUIBRELLE_TEST_CONSOLE_PROBE", "QUIBRELLE_SEED_DIR"}) {
      ::unsetenv(name);
    }
  }

  Json invoke(const std::string& command, const Json& args = Json::object()) {
    return session->execute_async(kInvoke, Json::array({command, args}));
  }

  void open_main() {
    // The console probe shows the main page too (same title), so the view is picked by its address.
    ASSERT_TRUE(session->open_url("quibrelle://app/windows/index.html"));
  }

  bool open_console_probe() { return session->open_url("quibrelle://app/windows/index.html?console-probe"); }

  std::unique_ptr<AppSession> session;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(AppLifecycle, CommandsDriveLaunchAtLoginConsolesAreFencedAndQuittingKeepsTheData) {
  const fs::path work = kOut / "lifecycle-run";
  fs::remove_all(work);
  fs::create_directories(work);
  Json saved;
  {
    DrivenApp app(work / "exit-1", std::nullopt);
    app.open_main();
    const fs::path entry = autostart_entry(app.session->home().root());
    ASSERT_TRUE(wait_until([&] { return fs::exists(entry); }));

    Json settings = to_json(AppSettings{});
    settings["autoLaunchEnabled"] = false;
    settings["opacity"] = 0.9;
    auto off = app.invoke("save_settings", {{"settings", settings}});
    ASSERT_TRUE(off.contains("ok")) << off.dump();
    EXPECT_FALSE(fs::exists(entry));
    settings["autoLaunchEnabled"] = true;
    ASSERT_TRUE(app.invoke("save_settings", {{"settings", settings}}).contains("ok"));
    EXPECT_TRUE(fs::exists(entry));

    Station station;
    station.name = "Relay";
    station.baseUrl = "relay.example.com";
    station.authMode = "manual";
    station.cookie = "session=abc";
    station.newApiUser = "7";
    station.enabled = false;  // nothing to refresh: no traffic leaves the machine
    auto added = app.invoke("add_station", {{"station", to_json(station)}});
    ASSERT_TRUE(added.contains("ok")) << added.dump();

    // The console probe is a view labelled as a station console: refused the data, given no events.
    ASSERT_TRUE(app.open_console_probe());
    auto refused = app.invoke("get_app_data");
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_NE(refused["error"].get<std::string>().find("not allowed"), std::string::npos) << refused.dump();
    EXPECT_TRUE(app.invoke("plugin:dialog|message", {{"message", "x"}}).contains("error"));
    auto allowed = app.invoke("confirm_open_external_url",
                              {{"url", "https://x.example.com"}, {"stationName", "s"}, {"reason", "cross_origin"}});
    EXPECT_EQ(allowed, Json({{"ok", nullptr}})) << "a console window the core opened for no station asks nothing";
    app.session->execute("window.__got = 0; window.__QUIBRELLE__.listen('stations-changed', () => window.__got++);");

    app.open_main();
    app.session->execute("window.__got = 0; window.__QUIBRELLE__.listen('stations-changed', () => window.__got++);");
    ASSERT_TRUE(app.invoke("reorder_stations", {{"stationIds", Json::array()}}).contains("ok"));
    EXPECT_EQ(app.session->wait_for("return window.__got > 0 ? window.__got : null;"), 1);
    auto data = app.invoke("get_app_data");
    ASSERT_TRUE(data.contains("ok"));
    saved = data["ok"];
    ASSERT_TRUE(app.open_console_probe());
    // Events reach the views in the order they were sent; one more round trip lets any stray one land.
    app.invoke("get_machine_uuid");
    EXPECT_EQ(app.session->execute("return window.__got;"), 0);

    app.open_main();
    // The app ends while the driver waits for the script's answer, so the answer may be an error.
    try {
      app.session->execute("setTimeout(() => window.__QUIBRELLE__.invoke('request_app_exit'), 0); return null;");
    } catch (const WebDriverError&) {
    }
    ASSERT_TRUE(wait_until([&] { return !read_text(work / "exit-1").empty(); })) << "the app ended";
    EXPECT_EQ(read_text(work / "exit-1"), "0\n");
    fs::copy(app.session->home().root() / "data", work / "seed", fs::copy_options::recursive);
  }
  ASSERT_EQ(saved["stations"].size(), 1u);
  EXPECT_EQ(saved["settings"]["opacity"], 0.9);
  {
    DrivenApp app(work / "exit-2", work / "seed");
    app.open_main();
    auto data = app.invoke("get_app_data");
    ASSERT_TRUE(data.contains("ok")) << data.dump();
    EXPECT_EQ(data["ok"], saved);
  }
}

// Whether a dialog window is on screen: viewable, not a menu or tooltip, and not one of the app's own
// windows (those are all titled "Quibrelle…"; the dialogs here are not).
bool dialog_shown(const std::string& display) {
  for (const auto& window : x11_windows(display)) {
    if (window.mapped && !window.override_redirect && !window.title.starts_with("Quibrelle") &&
        window.title != "console-probe") {
      return true;
    }
  }
  return false;
}

TEST(AppLifecycle, ASignalEndsTheAppWhileANativeDialogIsOpen) {
  const fs::path work = kOut / "dialog-run";
  fs::remove_all(work);
  fs::create_directories(work);
  const std::pair<const char*, Json> dialogs[] = {
      {"plugin:dialog|message", {{"message", "still open"}}},
      {"plugin:dialog|open", {{"title", "pick a file"}, {"multiple", false}, {"directory", false}}},
  };
  int round = 0;
  for (const auto& [command, args] : dialogs) {
    SCOPED_TRACE(command);
    const fs::path exit_file = work / ("exit-" + std::to_string(++round));
    DrivenApp app(exit_file, std::nullopt);
    app.open_main();
    ASSERT_FALSE(dialog_shown(app.session->display()));
    // The reply comes only when the dialog closes, so the call is not awaited.
    app.session->execute("window.__QUIBRELLE__.invoke(arguments[0], arguments[1]); return null;",
                         Json::array({command, args}));
    ASSERT_TRUE(wait_until([&] { return dialog_shown(app.session->display()); })) << "the dialog is on screen";
    auto pids = descendant_pids(app.session->driver_pid(), "quibrelle");
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_EQ(::kill(pids[0], SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return !read_text(exit_file).empty(); })) << "the app ended";
    EXPECT_EQ(read_text(exit_file), "0\n");
  }
}

TEST(AppLifecycle, PagesReachOnlyTheShellCommandsTheyUse) {
  AppSession::Options options;
  options.binary = QUIBRELLE_APP_BINARY;
  options.log_dir = kOut;
  AppSession session(options);
  ASSERT_TRUE(session.open_view(kWidgetTitle));
  auto invoke = [&](const std::string& command, const Json& args = Json::object()) {
    return session.execute_async(kInvoke, Json::array({command, args}));
  };

  EXPECT_EQ(invoke("plugin:app|version"), Json({{"ok", "0.3.24"}}));
  for (auto refused : {"plugin:window|show", "plugin:window|set_focus", "plugin:window|set_position",
                       "plugin:window|set_always_on_top", "plugin:autostart|enable", "plugin:opener|open_path",
                       "plugin:fs|read_dir"}) {
    EXPECT_TRUE(invoke(refused).contains("error")) << refused;
  }
  auto unpicked = invoke("plugin:fs|read_text_file", {{"path", "/etc/hostname"}});
  ASSERT_TRUE(unpicked.contains("error"));
  EXPECT_NE(unpicked["error"].get<std::string>().find("没有访问该文件的权限"), std::string::npos);
  auto file_url = invoke("plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
  ASSERT_TRUE(file_url.contains("error"));
  EXPECT_NE(file_url["error"].get<std::string>().find("not allowed"), std::string::npos);

  // The widget page fits its window to its content (the empty summary view) ...
  EXPECT_TRUE(wait_until([&] {
    auto widget = find_x11_window(session.display(), kWidgetTitle);
    return widget && widget->width == 210 && widget->height == 175;
  }));
  // ... through the size calls a page may make on its own window; the window manager is told the
  // user cannot resize it.
  const Json size = {{"width", 260}, {"height", 150}};
  ASSERT_EQ(invoke("plugin:window|set_min_size", {{"size", size}}), Json({{"ok", nullptr}}));
  ASSERT_EQ(invoke("plugin:window|set_max_size", {{"size", size}}), Json({{"ok", nullptr}}));
  ASSERT_EQ(invoke("plugin:window|set_size", size), Json({{"ok", nullptr}}));
  EXPECT_TRUE(wait_until([&] {
    auto widget = find_x11_window(session.display(), kWidgetTitle);
    return widget && widget->width == 260 && widget->height == 150;
  })) << [&] {
    auto widget = find_x11_window(session.display(), kWidgetTitle);
    return widget ? std::to_string(widget->width) + "x" + std::to_string(widget->height) : std::string("none");
  }();

  // Showing and hiding the main window go through the program's own commands.
  ASSERT_EQ(invoke("show_main_window"), Json({{"ok", nullptr}}));
  EXPECT_TRUE(await_mapped(session.display(), kMainTitle));
  ASSERT_EQ(invoke("hide_main_window"), Json({{"ok", nullptr}}));
  EXPECT_TRUE(await_mapped(session.display(), kMainTitle, false));
}

}  // namespace
}  // namespace quibrelle::gui
