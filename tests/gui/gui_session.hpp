#pragma once
// Drives the real app in a display of its own: an Xvfb server on a free display, temporary XDG
// folders, and WebKitWebDriver, which starts the app and lets the test talk to its web views.
// Every process started here is ended when the session object goes away.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quibrelle::gui {

using Json = nlohmann::json;

// Titles of the app's widget and main windows.
inline const std::string kWidgetTitle = "Quibrelle · 摘要";
inline const std::string kMainTitle = "Quibrelle";

// For execute_async with (command, args): resolves with the page's invoke() outcome as {ok} or {error}.
inline const std::string kInvoke = R"JS(
  const done = arguments[arguments.length - 1];
  window.__QUIBRELLE__.invoke(arguments[0], arguments[1]).then(
    (value) => done({ ok: value }),
    (error) => done({ error: String(error) }));
)JS";

// How long any wait lasts before it gives up. Waits end as soon as their condition holds, so the
// limit is generous: on a busy machine a page, a window or a process may take many seconds.
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(90);

// Polls `ready` every 100 ms until it holds or `timeout` passes; the last answer.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout = kWaitLimit);

// The strings as the null-terminated pointer array that exec and posix_spawn take; it points into
// `strings`, which must outlive it.
std::vector<char*> c_strings(const std::vector<std::string>& strings);

// Runs a program found on PATH (xdotool, convert) against `display` and waits for it to end; its
// exit code, or -1 when it could not start or a signal ended it.
int run_tool(const std::string& display, const std::vector<std::string>& argv);

// Children the test run ends when it is stopped from outside (SIGTERM, SIGINT, SIGHUP, SIGQUIT, or
// SIGPIPE once the reader of its output is gone): each with its process group, before the run ends
// by that signal. Process tracks its own; other children are tracked from their start until reaped.
void track_child(pid_t pid);
void untrack_child(pid_t pid);

// A child process with its own environment; stdout and stderr go to `log`. It runs in a process
// group of its own and is killed with the test run, however the run ends.
class Process {
 public:
  Process() = default;
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::filesystem::path& log, int keep_fd = -1);
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;

  pid_t pid() const { return pid_; }
  bool running();
  void stop();  // SIGTERM, then SIGKILL if it lingers
  // Waits until the process ends; its exit status (-1 when a signal ended it), none when it still
  // runs after `timeout`. What it started in its process group is ended with it.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = kWaitLimit);

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// An Xvfb server on the first free display; constructed, it accepts connections.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::filesystem::path& log, int width = 1280, int height = 800);
  const std::string& name() const { return name_; }  // ":N"

 private:
  Process server_;
  std::string name_;
};

// Temporary XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR, removed at the end.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& root() const { return root_; }
  std::vector<std::string> environment(const std::string& display) const;

 private:
  std::filesystem::path root_;
};

// A failed WebDriver call; what() holds the driver's reply, `code` its error code ("no such frame", ...).
struct WebDriverError : std::runtime_error {
  using std::runtime_error::runtime_error;
  WebDriverError(const std::string& what, std::string code) : std::runtime_error(what), code(std::move(code)) {}
  std::string code;
};

// A WebDriver session with the app started by WebKitWebDriver.
class AppSession {
 public:
  struct Options {
    std::filesystem::path binary;
    std::vector<std::string> args;
    std::filesystem::path log_dir;  // driver and app output, screenshots
    std::vector<std::string> env;    // extra NAME=value entries for the driver and the app
    bool window_manager = false;     // an openbox window manager runs in the display before the app starts
    std::function<void(const TempHome&)> prepare;  // runs on the fresh home folders before the app starts
  };
  explicit AppSession(Options options);
  ~AppSession();

  const std::string& display() const { return display_.name(); }
  const TempHome& home() const { return home_; }
  // The driver's process; the app and its web processes run below it.
  pid_t driver_pid() const { return driver_.pid(); }

  // One handle per web view; the title is the page's title.
  std::vector<std::string> window_handles();
  void switch_to(const std::string& handle);
  std::string title();
  std::string url();
  // Switches to the first view whose page title is `title`; false when none has it.
  bool switch_to_title(const std::string& title);
  // Waits until a view's page is titled `title` (or its address is `url`) and its bridge is ready,
  // and switches to it; false when none is within `timeout`.
  bool open_view(const std::string& title, std::chrono::milliseconds timeout = kWaitLimit);
  bool open_url(const std::string& url, std::chrono::milliseconds timeout = kWaitLimit);

  // Runs `script` as a function body with `args`; returns its value. A call that meets a page
  // still loading or being replaced ("no such frame") is repeated on the new page; any other error
  // is thrown.
  Json execute(const std::string& script, const Json& args = Json::array());
  // The same for a script that calls `arguments[arguments.length - 1]` with its result.
  Json execute_async(const std::string& script, const Json& args = Json::array());

  // Types `value` into the field `selector` names as a person's typing reaches the page: the
  // field's new value and its input event in one task of their own. (A script of the driver runs
  // inside a promise job; work the page had queued, such as a render that puts the field's old
  // value back, could run between a value set there and its event, and the typing would be lost.)
  // The field's value once the page has taken the event.
  Json type_into(const std::string& selector, const std::string& value);

  // Polls `script` (a function body returning a value) until it returns something other than
  // null or false, or `timeout` passes; returns the last value.
  Json wait_for(const std::string& script, std::chrono::milliseconds timeout = kWaitLimit);

  // WebDriver input actions (the "actions" list of Perform Actions), then their release.
  void perform_actions(const Json& actions);

  // The whole virtual screen as a PNG at `path`.
  void screenshot(const std::filesystem::path& path);
  // The current view's page as WebKit paints it (independent of the X server's compositing), as a
  // PNG at `path`.
  void screenshot_page(const std::filesystem::path& path);

 private:
  Json request(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt);
  Json request_once(const std::string& method, const std::string& path, const std::optional<Json>& body);
  // Switches to the first view for which `matches` holds and whose bridge is ready, waiting for one.
  bool open_matching(const std::function<bool()>& matches, std::chrono::milliseconds timeout);

  Options options_;
  VirtualDisplay display_;
  TempHome home_;
  Process window_manager_;
  Process driver_;
  std::string base_url_;
  std::string session_;
};

// The current view's page once its entrance animations are over, as a PNG at `path`. A picture is
// a record for people, not a check: a failure to take one is reported only.
void screenshot_page_at_rest(AppSession& app, const std::filesystem::path& path);

// Top-level X11 windows of a display, as the window system sees them.
struct X11Window {
  unsigned long id = 0;
  std::string title;  // _NET_WM_NAME, else WM_NAME
  int x = 0, y = 0;   // root coordinates
  int width = 0, height = 0;
  bool mapped = false;  // viewable
  bool override_redirect = false;  // menus, tooltips: placed by the client, not a window manager
};

// Every top-level window; windows that vanish while they are read are left out.
std::vector<X11Window> x11_windows(const std::string& display);

// (pid, name) of every process below `root`, names as in /proc/<pid>/comm.
std::vector<std::pair<pid_t, std::string>> descendants(pid_t root);
// Names (/proc/<pid>/comm) of every process below `root`.
std::vector<std::string> descendant_names(pid_t root);
// Ids of the processes below `root` named (/proc/<pid>/comm) `name`.
std::vector<pid_t> descendant_pids(pid_t root, const std::string& name);
std::optional<X11Window> find_x11_window(const std::string& display, const std::string& title);
// Whether the top-level window titled `title` exists and is viewable.
bool window_mapped(const std::string& display, const std::string& title);
// Waits until the window titled `title` exists (mapped or not) and returns it; none after `timeout`.
std::optional<X11Window> await_x11_window(const std::string& display, const std::string& title,
                                          std::chrono::milliseconds timeout = kWaitLimit);
// Waits until the window titled `title` is viewable (`mapped` true) or is not (false).
bool await_mapped(const std::string& display, const std::string& title, bool mapped = true,
                  std::chrono::milliseconds timeout = kWaitLimit);
// Whether a window manager runs in the display (it has announced itself on the root window).
bool window_manager_running(const std::string& display);
// Sends _NET_WM_PING to the client owning the window titled `title` and waits for its answer: the
// client has then read every event the server queued for it before the ping.
bool x11_round_trip(const std::string& display, const std::string& title,
                    std::chrono::milliseconds timeout = kWaitLimit);
// A double-click of the first button where the pointer stands, sent to the X server as one batch:
// the server stamps both clicks as it reads them, so their interval is never the time a busy
// machine took to run a sending tool between them (past the double-click time, that would be two
// single clicks). False when the server has no XTest.
bool double_click(const std::string& display);

}  // namespace quibrelle::gui
