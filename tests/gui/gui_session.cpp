/*
 * Runs a GUI test's surroundings and drives the app inside them. Building an AppSession starts a
 * private X server, optionally openbox, then WebKitWebDriver, and asks the driver over HTTP for a
 * session that launches the app. Page calls go through request(), which adds the session prefix
 * and retries while a page is being replaced. A second path goes past the driver to the X server,
 * to list windows, click and ping. Each long-lived child is a Process that leads its own group and
 * is entered in a shared table, so that stop() or a fatal signal can end it together with what it
 * started.
 */
#include "gui_session.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <cstring>
#include <stdexcept>
#include <mutex>
#include <thread>

extern char** environ;

namespace quibrelle::gui {

// Builds the null-terminated pointer array that the exec family expects. The pointers borrow from
// `strings`, so that vector must stay alive and unchanged for as long as the result is used; a
// temporary must not be passed. The const_cast only satisfies the exec signature.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

namespace {

using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Polls for the end of a child without blocking for longer than the timeout, and drops its exit
// status. A waitpid error counts as gone too: it means there is no such child left to wait for.
bool reaped_within(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || done < 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Binds to port 0 on the loopback address so that the kernel picks an unused port, then reads the
// choice back with getsockname. The socket is closed before returning, because the driver has to
// bind that port itself.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind failed");
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// `status` stays 0 when the transfer itself failed, for example because nothing listens on the
// port yet. Callers compare it with 200, so such a failure and an HTTP error take the same path.
struct HttpReply {
  long status = 0;
  std::string body;
};

// One blocking request. A null `body` sends none, which is how the GET and DELETE calls use it.
// Transfer errors do not throw; they show as status 0.
HttpReply http(const std::string& method, const std::string& url, const std::string* body) {
  CURL* curl = curl_easy_init();
  HttpReply reply;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Keeps a proxy set in the environment from being used for these loopback requests.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 90L);
  if (body != nullptr) {
    // libcurl keeps this pointer and does not copy the text, so `body` must live until
    // curl_easy_perform returns. The explicit size on the next line spares it from searching for a
    // terminating zero.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. A reply may arrive in several pieces, so each is appended; returning
  // fewer bytes than were given would make libcurl abort the transfer.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) -> size_t {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace

// ---- Children that end with the test run -------------------------------------------------------

namespace {

// The children that run now, each the leader of its process group. The signal handler reads them,
// so they are kept in lock-free slots rather than in a container.
std::array<std::atomic<pid_t>, 64> running_children{};

// A run stopped from outside (ctest's time-out, a signal to ctest or to its process group, the
// reader of its output gone) ends every process it started before it ends itself: a display
// server, driver or app of a run that is gone would otherwise live on.
void end_children_and_stop(int signal) {
  // Only atomic loads, kill and raise happen here, because a signal can interrupt the run at any
  // instruction, even inside malloc or while a lock is held.
  for (auto& slot : running_children) {
    const pid_t child = slot.load();
    // 0 marks a free slot. It must be skipped: kill with 0 signals the caller's own process group.
    // The child is signalled by group and also by its own number, which covers the moment before
    // its group exists.
    if (child > 0) {
      ::kill(-child, SIGKILL);
      ::kill(child, SIGKILL);
    }
  }
  // The handler was reset on entry (SA_RESETHAND): the signal, raised again, ends the run as it would have.
  ::raise(signal);
}

// Installs the handler once per run, when the first child is tracked. SA_RESETHAND restores the
// default action of a signal as its handler is entered.
void end_children_with_the_run() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action {};
    action.sa_handler = end_children_and_stop;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(signal, &action, nullptr);
  });
}

}  // namespace

// Claims the first free slot by swapping 0 for the pid. The compare-and-exchange lets several
// threads register children without a lock, and the signal handler sees either 0 or a complete
// pid.
void track_child(pid_t pid) {
  end_children_with_the_run();
  for (auto& slot : running_children) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

// Has to follow the reaping of the child: from then on the kernel may give the number to an
// unrelated process, which the signal handler would kill if the slot still held it. A pid that is
// not in the table changes nothing.
void untrack_child(pid_t pid) {
  for (auto& slot : running_children) {
    pid_t expected = pid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

// ---- Process ------------------------------------------------------------------------------------

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::filesystem::path& log, int keep_fd) {
  // Both arrays are built before the fork. If the test run has other threads, one of them may hold
  // the allocator's lock at that moment, and an allocation in the child could then hang for ever.
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  const pid_t test_run = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) fail("fork failed");
  if (pid_ == 0) {
    // Its own process group, so stop() reaches everything it starts (the app, its web processes).
    ::setpgid(0, 0);
    // Killed with the test run even when the run could not end it (SIGKILL): a display server or a
    // driver left behind would outlive it. The app and its web processes, below the driver, end
    // when their display does.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between the fork and the prctl call, in which case no death signal
    // would come. A changed parent pid shows this, and the child leaves at once.
    if (::getppid() != test_run) ::_exit(127);
    // If the log cannot be opened, the child keeps writing to the test run's own output.
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    // Closes descriptors inherited from the test run, such as the other end of a pipe, so the
    // child does not hold them open. `keep_fd` is the one it is meant to use: VirtualDisplay
    // passes the write end on which Xvfb reports its number.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != keep_fd) ::close(fd);
    }
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  // The group was set on both sides of the fork, so it exists before the parent goes on, whichever
  // process runs first. stop() can therefore signal the group straight away.
  track_child(pid_);
}

Process::~Process() { stop(); }

// Ownership of the child moves along. With pid_ at -1 the emptied object's destructor does
// nothing, which is what lets `server_ = Process(...)` keep the child alive after the temporary is
// gone.
Process::Process(Process&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

// Stops the child held so far before taking over the other one, so an assignment over a live
// Process can block for several seconds.
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

// Asking also reaps: the first call after the child has ended stores its exit status, kills the
// rest of its group and clears pid_. A child ended by a signal is stored as -1, and a program that
// could not be executed shows as 127.
bool Process::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::kill(-pid_, SIGKILL);  // what is left of its group
    untrack_child(pid_);
    pid_ = -1;
    return false;
  }
  return true;
}

// Gives no value while the child still runs after the timeout. The status is the one running()
// stored; a child ended through stop() leaves none, as stop() reaps it without keeping the status.
std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
  wait_until([&] { return !running(); }, timeout);
  return running() ? std::nullopt : exit_status_;
}

// Asks the whole group to end, gives its leader 5 s, then kills and allows another 5 s, so it can
// block for about 10 s. It can be called again at no cost, since pid_ is -1 afterwards; the
// destructor relies on that.
void Process::stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  if (!reaped_within(pid_, 5s)) {
    ::kill(-pid_, SIGKILL);
    reaped_within(pid_, 5s);
  }
  // Whatever is left of the group (web processes still shutting down) goes too.
  ::kill(-pid_, SIGKILL);
  untrack_child(pid_);
  pid_ = -1;
}

// ---- VirtualDisplay -----------------------------------------------------------------------------

VirtualDisplay::VirtualDisplay(const std::filesystem::path& log, int width, int height) {
  // Returns only when the display accepts clients, and throws otherwise. fds[1] goes to the
  // server, fds[0] stays here to read the number.
  int fds[2];
  if (::pipe(fds) != 0) fail("pipe failed");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // -displayfd: Xvfb picks the first free display itself and writes its number to the pipe.
  // -noreset: the server keeps running (and accepting) when its last client leaves.
  server_ = Process({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp",
                     "-noreset", "+extension", "GLX"},
                    env, log, fds[1]);
  ::close(fds[1]);
  std::string number;
  pollfd waiting{fds[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  // The poll waits at most 200 ms at a time, so that a server which dies early is noticed without
  // sitting out the full limit.
  while (std::chrono::steady_clock::now() < deadline && server_.running()) {
    if (::poll(&waiting, 1, 200) <= 0) continue;
    char c = 0;
    // Zero bytes mean that every write end is closed, thus the server has gone. This works because
    // the parent closed its own copy of fds[1] above; otherwise the pipe would never report its
    // end.
    if (::read(fds[0], &c, 1) != 1) break;
    if (c == '\n') break;
    // The digits are gathered up to the newline: "9", "9", newline gives "99", and the display
    // name becomes ":99".
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) fail("Xvfb did not start (see " + log.string() + ")");
  name_ = ":" + number;
  // The number comes once the server listens; a client is only sure to get in once one has.
  bool open = wait_until([&] {
    Display* display = XOpenDisplay(name_.c_str());
    if (display == nullptr) return false;
    XCloseDisplay(display);
    return true;
  });
  if (!open) fail("display " + name_ + " does not accept clients (see " + log.string() + ")");
}

// ---- TempHome -----------------------------------------------------------------------------------

TempHome::TempHome() {
  // mkdtemp replaces the six X characters in place, so `pattern` holds the real directory name
  // afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "quibrelle-gui-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
  root_ = pattern;
  for (auto sub : {"data", "config", "runtime"}) std::filesystem::create_directory(root_ / sub);
  // The XDG base directory specification requires the runtime directory to be accessible to its
  // owner alone, with mode 0700.
  std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
}

// The error_code overload is used so that a failed removal cannot throw out of the destructor.
TempHome::~TempHome() {
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

// Copies the test run's environment, leaving out the variables that tie a program to the user's
// own session, then adds the ones that point to this display and home. WAYLAND_DISPLAY and the
// session bus address are dropped without a replacement; with the first one set, GTK could open
// its windows on the real desktop instead of the test's.
std::vector<std::string> TempHome::environment(const std::string& display) const {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // The equals sign belongs to each prefix, so that only the exact variable matches and not a
    // longer name beginning the same way.
    for (auto name : {"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR=",
                      "XDG_CACHE_HOME=", "DBUS_SESSION_BUS_ADDRESS="}) {
      if (entry.starts_with(name)) entry.clear();
    }
    if (!entry.empty()) env.push_back(entry);
  }
  env.push_back("DISPLAY=" + display);
  env.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
  env.push_back("XDG_RUNTIME_DIR=" + (root_ / "runtime").string());
  env.push_back("XDG_CACHE_HOME=" + (root_ / "cache").string());
  env.push_back("NO_AT_BRIDGE=1");
  return env;
}

// ---- AppSession ---------------------------------------------------------------------------------

namespace {

// The last `lines` lines of the file at `path` (empty when it cannot be read).
std::string log_tail(const std::filesystem::path& path, std::size_t lines) {
  std::ifstream in(path);
  std::vector<std::string> kept;
  for (std::string line; std::getline(in, line);) {
    kept.push_back(std::move(line));
    if (kept.size() > lines) kept.erase(kept.begin());
  }
  std::string out;
  for (const auto& line : kept) out += line + "\n";
  return out;
}

}  // namespace

// The order matters: the display must exist before the environment can name it, `prepare` fills
// the home before any program reads it, and the window manager is up before the app opens its
// first window.
AppSession::AppSession(Options options)
    : options_(std::move(options)), display_(options_.log_dir / "xvfb.log") {
  int port = free_port();
  base_url_ = "http://127.0.0.1:" + std::to_string(port);
  auto env = home_.environment(display_.name());
  env.insert(env.end(), options_.env.begin(), options_.env.end());
  if (options_.prepare) options_.prepare(home_);
  if (options_.window_manager) {
    window_manager_ = Process({"openbox", "--sm-disable"}, env, options_.log_dir / "openbox.log");
    // The wait also ends when openbox exits, to fail early. The second question then tells a
    // manager that is up from one that died or never announced itself.
    if (!wait_until([&] { return window_manager_running(display_.name()) || !window_manager_.running(); }) ||
        !window_manager_running(display_.name())) {
      fail("the window manager did not start");
    }
  }
  driver_ = Process({"WebKitWebDriver", "--port=" + std::to_string(port), "--host=127.0.0.1"}, env,
                    options_.log_dir / "app.log");
  auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  for (;;) {
    // While the driver is not listening yet, the reply has status 0 and the loop tries again. A
    // driver that has exited ends the wait before the deadline.
    auto status = http("GET", base_url_ + "/status", nullptr);
    if (status.status == 200) break;
    if (std::chrono::steady_clock::now() > deadline || !driver_.running()) fail("WebKitWebDriver did not start");
    std::this_thread::sleep_for(50ms);
  }
  Json browser = {{"binary", options_.binary.string()}, {"args", options_.args}};
  // The tests wait for what they need themselves; the driver need not wait for page loads. A script
  // (a command through the page's bridge) may take as long as any other wait: the driver's own
  // limit of 30 s is too short for a busy machine.
  Json timeouts = {{"script", kWaitLimit.count()}};
  Json capabilities = {{"capabilities",
                        {{"alwaysMatch",
                          {{"webkitgtk:browserOptions", browser}, {"pageLoadStrategy", "none"}, {"timeouts", timeouts}}}}}};
  // session_ is still empty here, so the path is sent without a session prefix. Every later
  // request carries the id stored on the next line.
  auto created = request("POST", "/session", capabilities);
  session_ = created.at("sessionId").get<std::string>();
}

AppSession::~AppSession() {
  if (!session_.empty()) {
    try {
      // Closing the session lets the driver end the app in an orderly way. http() is called
      // directly because request() could keep retrying or throw, and neither belongs in a
      // destructor.
      http("DELETE", base_url_ + "/session/" + session_, nullptr);
    } catch (...) {
    }
  }
  // Stopped here, before any member is destroyed, so the display and the home directory still
  // exist while the driver and the app shut down.
  driver_.stop();
}

// Sends one command and unwraps the "value" member of the reply. With session "abc", "/title"
// becomes "/session/abc/title"; only "/session" itself goes out as it is. Any status but 200, or a
// reply that is not JSON, becomes a WebDriverError carrying the driver's error code, which is
// empty when there is none.
Json AppSession::request_once(const std::string& method, const std::string& path, const std::optional<Json>& body) {
  std::string text = body ? body->dump() : std::string();
  std::string prefix = session_.empty() ? "" : "/session/" + session_;
  auto reply = http(method, base_url_ + (path == "/session" ? path : prefix + path), body ? &text : nullptr);
  // The last argument turns parse exceptions off: a bad or empty body gives a discarded value,
  // which is tested below.
  Json parsed = Json::parse(reply.body, nullptr, false);
  if (reply.status != 200 || parsed.is_discarded()) {
    std::string code;
    if (!parsed.is_discarded() && parsed.contains("value") && parsed["value"].is_object() &&
        parsed["value"].contains("error") && parsed["value"]["error"].is_string()) {
      code = parsed["value"]["error"].get<std::string>();
    }
    std::string what = method + " " + path + " → " + std::to_string(reply.status) + ": " + reply.body;
    // The app is gone (it ended, crashed or stopped answering): what it last wrote says why, and
    // the next session of the run overwrites its log.
    if (code == "invalid session id") what += "\n--- the app's last output ---\n" + log_tail(options_.log_dir / "app.log", 40);
    throw WebDriverError(what, code);
  }
  return parsed.at("value");
}

// Only "no such frame" is retried, up to kWaitLimit; every other error reaches the caller at once.
Json AppSession::request(const std::string& method, const std::string& path, const std::optional<Json>& body) {
  // "no such frame": the page is being replaced (its first load, a reload) or is not there yet;
  // the same call on the page that follows answers.
  auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  for (;;) {
    try {
      return request_once(method, path, body);
    } catch (const WebDriverError& error) {
      if (error.code != "no such frame" || std::chrono::steady_clock::now() > deadline) throw;
    }
    std::this_thread::sleep_for(50ms);
  }
}

std::vector<std::string> AppSession::window_handles() { return request("GET", "/window/handles"); }

void AppSession::switch_to(const std::string& handle) { request("POST", "/window", Json{{"handle", handle}}); }

std::string AppSession::title() { return request("GET", "/title"); }

std::string AppSession::url() { return request("GET", "/url"); }

// Makes one pass without waiting. On success the driver stays on the window found; on failure it
// stays on the last one it could switch to, so the caller must not assume the earlier window is
// still selected.
bool AppSession::switch_to_title(const std::string& wanted) {
  for (const auto& handle : window_handles()) {
    try {
      switch_to(handle);
      if (title() == wanted) return true;
    } catch (const WebDriverError& error) {
      // A view that went away between the listing and the switch is not the one asked for.
      if (error.code != "no such window") throw;
    }
  }
  return false;
}

// Goes through the windows again and again until one matches and its page has both the bridge
// object and a parsed document, so that a script can use them right away. The driver is left on
// that window.
bool AppSession::open_matching(const std::function<bool()>& matches, std::chrono::milliseconds timeout) {
  return wait_until(
      [&] {
        for (const auto& handle : window_handles()) {
          try {
            switch_to(handle);
            if (matches() && execute("return !!(window.__QUIBRELLE__ && document.readyState !== 'loading');") == true) {
              return true;
            }
          } catch (const WebDriverError& error) {
            if (error.code != "no such window") throw;
          }
        }
        return false;
      },
      timeout);
}

bool AppSession::open_view(const std::string& wanted, std::chrono::milliseconds timeout) {
  return open_matching([&] { return title() == wanted; }, timeout);
}

bool AppSession::open_url(const std::string& wanted, std::chrono::milliseconds timeout) {
  return open_matching([&] { return url() == wanted; }, timeout);
}

Json AppSession::execute(const std::string& script, const Json& args) {
  return request("POST", "/execute/sync", Json{{"script", script}, {"args", args}});
}

// The driver adds a callback as the last argument, and the call returns what the script passes to
// it. A script that never calls it runs into the script timeout set when the session was created.
Json AppSession::execute_async(const std::string& script, const Json& args) {
  return request("POST", "/execute/async", Json{{"script", script}, {"args", args}});
}

// Sets a field's text as if typed and returns what the field then holds. The value goes through
// the prototype's own setter because UI frameworks such as React put a property on the element to
// track changes, and would ignore an input event after a plain assignment. Failures in the page
// come back as an `error` object and are thrown here.
Json AppSession::type_into(const std::string& selector, const std::string& value) {
  auto typed = execute_async(R"JS(
    const [selector, value, done] = arguments;
    setTimeout(() => {
      try {
        const field = document.querySelector(selector);
        if (!field) throw new Error('no field ' + selector);
        const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
        Object.getOwnPropertyDescriptor(proto, 'value').set.call(field, value);
        field.dispatchEvent(new Event('input', { bubbles: true }));
        done({ value: field.value });
      } catch (error) {
        done({ error: String(error) });
      }
    }, 0);
  )JS",
                             Json::array({selector, value}));
  if (!typed.is_object() || !typed.contains("value")) throw WebDriverError("typing into " + selector + ": " + typed.dump());
  return typed["value"];
}

// Repeats the script until it gives something other than null or false; 0 and an empty string
// count as answers. On time-out it returns the last null or false instead of throwing, so callers
// check the result. A script with side effects, such as a click, may run many times.
Json AppSession::wait_for(const std::string& script, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Json value;
  for (;;) {
    value = execute(script);
    if (!value.is_null() && value != false) return value;
    if (std::chrono::steady_clock::now() > deadline) return value;
    std::this_thread::sleep_for(50ms);
  }
}

void AppSession::perform_actions(const Json& actions) {
  request("POST", "/actions", Json{{"actions", actions}});
  // Releases keys and buttons the actions left pressed, so that the next sequence starts from a
  // neutral state.
  request("DELETE", "/actions");
}

void AppSession::screenshot(const std::filesystem::path& path) {
  std::vector<std::string> env = home_.environment(display_.name());
  // Takes the whole root window, thus what the X server really shows, unlike screenshot_page(),
  // which asks the driver for the page's own picture. If the tool hangs, the wait runs out and the
  // destructor stops it.
  Process import({"import", "-display", display_.name(), "-window", "root", path.string()}, env,
                 options_.log_dir / "import.log");
  wait_until([&] { return !import.running(); });
}

namespace {

// Standard Base64 as WebDriver sends screenshots; characters outside the alphabet are skipped.
std::string decode_base64(std::string_view text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int value = c >= 'A' && c <= 'Z' ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+' ? 62
                : c == '/' ? 63
                           : -1;
    if (value < 0) continue;
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

void AppSession::screenshot_page(const std::filesystem::path& path) {
  std::ofstream(path, std::ios::binary) << decode_base64(request("GET", "/screenshot").get<std::string>());
}

void screenshot_page_at_rest(AppSession& app, const std::filesystem::path& path) {
  // Entrance animations finished and two frames drawn since, so the picture shows the page at rest.
  app.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    // Styles computed first, so animations of content just rendered are counted too.
    void document.body.getBoundingClientRect();
    const settle = () => {
      const moving = document.getAnimations().some((a) =>
        a.playState === 'running' && a.effect && a.effect.getComputedTiming().endTime !== Infinity);
      if (moving) setTimeout(settle, 50);
      else requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
    };
    settle();
  )JS");
  // The pictures are for people to look at, so a failed one is noted in the output and does not
  // fail the test. Errors of the settling script above are not caught.
  try {
    app.screenshot_page(path);
  } catch (const WebDriverError& error) {
    std::cout << "[ note ] screenshot " << path.filename().string() << " failed: " << error.what() << "\n";
  }
}

// ---- X11 ----------------------------------------------------------------------------------------

namespace {

// A window may vanish between the listing and the reading of its properties; Xlib's default
// handler would end the test for that.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// Opens a new connection, which the caller must close, or returns null after 10 s. The error
// handler is global to the process, so it is set once, before the first connection made here.
Display* open_display(const std::string& name) {
  static const bool handler_set = [] {
    XSetErrorHandler(ignore_x_errors);
    return true;
  }();
  (void)handler_set;
  Display* display = nullptr;
  // The display is ready once VirtualDisplay is constructed; a refused connection on a loaded
  // machine is tried again.
  wait_until([&] { return (display = XOpenDisplay(name.c_str())) != nullptr; }, 10s);
  return display;
}

}  // namespace

// Window managers that follow the EWMH standard put this property on the root window, holding the
// id of a window of their own. Exactly one item means that a manager has announced itself.
bool window_manager_running(const std::string& display_name) {
  Display* display = open_display(display_name);
  if (display == nullptr) return false;
  Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  bool running = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                    &format, &items, &after, &data) == Success && items == 1;
  if (data != nullptr) XFree(data);
  XCloseDisplay(display);
  return running;
}

std::vector<X11Window> x11_windows(const std::string& display_name) {
  std::vector<X11Window> result;
  Display* display = open_display(display_name);
  if (display == nullptr) return result;
  Window root = DefaultRootWindow(display);
  Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom wm_state = XInternAtom(display, "WM_STATE", False);
  // Asks for zero bytes of the property: its type alone tells whether it exists, as it is None for
  // a missing one.
  auto has_property = [&](Window w, Atom property) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = XGetWindowProperty(display, w, property, 0, 0, False, AnyPropertyType, &type, &format, &items,
                                    &after, &data) == Success && type != None;
    if (data != nullptr) XFree(data);
    return found;
  };
  // Fills in one window, or returns false when it has vanished since it was listed.
  auto describe = [&](Window w, X11Window& window) {
    window.id = w;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, w, &attributes) == 0) return false;
    window.width = attributes.width;
    window.height = attributes.height;
    window.mapped = attributes.map_state == IsViewable;
    window.override_redirect = attributes.override_redirect != 0;
    Window child = 0;
    // A window's attributes give its position relative to its parent, which under a window manager
    // is the frame. Translating its origin gives screen coordinates: a client at 1,22 inside a
    // borderless frame at 100,50 lies at 101,72.
    XTranslateCoordinates(display, w, root, 0, 0, &window.x, &window.y, &child);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
            Success &&
        data != nullptr) {
      window.title.assign(reinterpret_cast<char*>(data), items);
      XFree(data);
    } else {
      // Older or simpler clients set only WM_NAME, which is read when the UTF-8 title is absent.
      char* name = nullptr;
      if (XFetchName(display, w, &name) != 0 && name != nullptr) {
        window.title = name;
        XFree(name);
      }
    }
    return true;
  };
  // Under a window manager each client window sits inside a frame of the manager's: the client is
  // the window below the frame that carries WM_STATE.
  std::function<void(Window, int)> find_clients = [&](Window parent_window, int depth) {
    Window parent = 0, root_return = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, parent_window, &root_return, &parent, &children, &count) == 0) return;
    for (unsigned i = 0; i < count; ++i) {
      if (has_property(children[i], wm_state)) {
        X11Window window;
        if (describe(children[i], window)) result.push_back(window);
      } else if (depth < 3) {
        find_clients(children[i], depth + 1);
      }
    }
    if (children != nullptr) XFree(children);
  };
  Window parent = 0, root_return = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, root, &root_return, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count; ++i) {
      X11Window window;
      if (!describe(children[i], window)) continue;
      // Only a window with no title, no WM_STATE and no override-redirect flag is searched as a
      // possible frame. Tooltips and menus, which are override-redirect, are therefore listed
      // themselves, and so is a nameless window without a client inside.
      if (window.title.empty() && !window.override_redirect && !has_property(children[i], wm_state)) {
        const auto before = result.size();
        find_clients(children[i], 1);
        if (result.size() > before) continue;  // a frame: its client stands for it
      }
      result.push_back(window);
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(display);
  return result;
}

// (pid, name) of every process below `root`.
std::vector<std::pair<pid_t, std::string>> descendants(pid_t root) {
  std::multimap<pid_t, std::pair<pid_t, std::string>> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto open = line.find('(');
    // The name stands in parentheses and may contain spaces and parentheses itself, so its end is
    // sought from the right. In "42 (a b) S 7" the last ")" is at index 7, and the parent's pid
    // begins at 7 + 4 = 11.
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
    pid_t parent = std::atoi(line.c_str() + close + 4);  // after ") S "
    children.emplace(parent, std::pair{static_cast<pid_t>(std::stoi(name)), line.substr(open + 1, close - open - 1)});
  }
  std::vector<pid_t> queue{root};
  std::vector<std::pair<pid_t, std::string>> found;
  // Walked by index because the loop appends to `queue`, which could invalidate iterators.
  for (std::size_t i = 0; i < queue.size(); ++i) {
    auto [begin, end] = children.equal_range(queue[i]);
    for (auto it = begin; it != end; ++it) {
      queue.push_back(it->second.first);
      found.push_back(it->second);
    }
  }
  return found;
}


std::vector<std::string> descendant_names(pid_t root) {
  std::vector<std::string> names;
  for (auto& [pid, name] : descendants(root)) names.push_back(name);
  return names;
}

// `wanted` must be the name as the kernel keeps it, cut to 15 characters: "WebKitWebProcess" has
// 16 and is found as "WebKitWebProces".
std::vector<pid_t> descendant_pids(pid_t root, const std::string& wanted) {
  std::vector<pid_t> pids;
  for (auto& [pid, name] : descendants(root)) {
    if (name == wanted) pids.push_back(pid);
  }
  return pids;
}

// Takes the first match. X lists top-level windows from the bottom of the stack up, so of two with
// the same title the lower one is returned.
std::optional<X11Window> find_x11_window(const std::string& display, const std::string& title) {
  for (const auto& window : x11_windows(display)) {
    if (window.title == title) return window;
  }
  return std::nullopt;
}

bool window_mapped(const std::string& display, const std::string& title) {
  auto window = find_x11_window(display, title);
  return window && window->mapped;
}

std::optional<X11Window> await_x11_window(const std::string& display, const std::string& title,
                                          std::chrono::milliseconds timeout) {
  std::optional<X11Window> found;
  wait_until([&] { return (found = find_x11_window(display, title)).has_value(); }, timeout);
  return found;
}

// With `mapped` false, a window that no longer exists satisfies the wait as well, since
// window_mapped() is false for it.
bool await_mapped(const std::string& display, const std::string& title, bool mapped,
                  std::chrono::milliseconds timeout) {
  return wait_until([&] { return window_mapped(display, title) == mapped; }, timeout);
}

// Clicks wherever the pointer is, so it must be placed first. Both clicks go out over one
// connection without a pause, which keeps them within the toolkit's double-click time even on a
// slow machine; separate tool runs could drift apart. False means no connection or no XTest
// extension.
bool double_click(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return false;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  const bool ok = XTestQueryExtension(display, &event_base, &error_base, &major, &minor) != 0;
  if (ok) {
    for (int click = 0; click < 2; ++click) {
      XTestFakeButtonEvent(display, 1, True, CurrentTime);
      XTestFakeButtonEvent(display, 1, False, CurrentTime);
    }
    // Waits until the server has processed all four events before the connection is closed.
    XSync(display, False);
  }
  XCloseDisplay(display);
  return ok;
}

// Sends the window a _NET_WM_PING and waits for its answer, which shows that the client's event
// loop is running and has reached this message. The timeout applies to finding the window and
// again to the answer, so the call can take about twice as long.
bool x11_round_trip(const std::string& display_name, const std::string& title, std::chrono::milliseconds timeout) {
  auto target = await_x11_window(display_name, title, timeout);
  if (!target) return false;
  Display* display = open_display(display_name);
  if (display == nullptr) return false;
  Window root = DefaultRootWindow(display);
  // The client answers by sending the message back to the root window.
  XSelectInput(display, root, SubstructureNotifyMask);
  Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  Atom ping = XInternAtom(display, "_NET_WM_PING", False);
  static long serial = 0;
  // A number of its own for each ping, so that a late answer to an earlier one is not taken for
  // this one.
  const long stamp = ++serial;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = target->id;
  event.xclient.message_type = protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(ping);
  event.xclient.data.l[1] = stamp;
  event.xclient.data.l[2] = static_cast<long>(target->id);
  XSendEvent(display, target->id, False, NoEventMask, &event);
  XFlush(display);
  bool answered = wait_until(
      [&] {
        // Empties the queue on each round, as selecting on the root also brings notices about
        // other windows, which are passed over.
        while (XPending(display) > 0) {
          XEvent reply;
          XNextEvent(display, &reply);
          if (reply.type == ClientMessage && reply.xclient.message_type == protocols &&
              static_cast<Atom>(reply.xclient.data.l[0]) == ping && reply.xclient.data.l[1] == stamp) {
            return true;
          }
        }
        return false;
      },
      timeout);
  XCloseDisplay(display);
  return answered;
}

// Runs a short tool to its end and returns its exit code, or -1 when it could not be started or
// was ended by a signal. There is no time limit, and the tool gets only DISPLAY and PATH from
// here, not the session's environment.
int run_tool(const std::string& display, const std::vector<std::string>& argv) {
  std::vector<std::string> env = {"DISPLAY=" + display, "PATH=/usr/bin:/bin"};
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls every 100 ms on the calling thread, so `ready` must stand being called many times. The
// call after the deadline catches a condition that came true during the last sleep, and means that
// even a zero timeout checks once.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ready();
}

}  // namespace quibrelle::gui
