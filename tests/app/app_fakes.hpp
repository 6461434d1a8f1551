/*
 * Replaces the desktop, the station sites and the disk with in-memory objects, so that command
 * tests can script failures and read back what was done. AppFixture creates the fakes, puts them
 * into one CommandEnv and registers the commands on its dispatcher. A test sets fields on a fake,
 * goes through call(), then checks logs, counters and saved documents. FakeMainThread adds a real
 * second thread, and FakeNativeWindows takes no lock, so let posted window work finish (drain())
 * before reading the window log.
 */
#pragma once
// Fakes for the application core's tests: windows, events, launch at login, exit, station logins,
// sleeps and the data file writer, wired into a CommandEnv around one registered AppState.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/state/app_state.hpp"
#include "core/app/commands.hpp"
#include "core/app/dispatcher.hpp"
#include "core/state/host.hpp"
#include "core/store/models.hpp"
#include "core/refresh/refresh.hpp"
#include "core/app/notice_windows.hpp"
#include "core/app/windowing.hpp"

namespace quibrelle::test {

// Windows by label, with a log of every operation in the order it was asked for.
class FakeNativeWindows : public windowing::NativeWindows {
 public:
  struct Window {
    bool visible = false;
    bool minimized = false;
    bool on_top = false;
    windowing::PixelRect frame{20, 100, 210, 180};  // outer frame, physical pixels
  };

  // The transparent comparator lets the overrides look up a string_view label without building a
  // string first.
  std::map<std::string, Window, std::less<>> windows;
  std::vector<std::string> log;
  std::optional<bool> dock;  // last activation policy set: true regular, false accessory
  int icon_sets = 0;
  // Keys have the exact form of the log entries, so pinning fails under "pin:main" and unpinning
  // under "unpin:main". The icon and the monitor list have no label: their keys are "icon" and
  // "monitors".
  std::map<std::string, std::string, std::less<>> failures;  // "hide:main" -> error text
  bool fail_visibility_query = false;
  std::vector<windowing::PixelRect> monitor_list{{0, 0, 1920, 1080}};

  FakeNativeWindows() {
    for (auto label : {"widget", "main", "update", "security-notice", "force-reminder", "low-balance-alert"}) {
      windows[label] = {};
    }
    // The widget is the one window that the real table opens visible, so the fake starts the same
    // way.
    windows["widget"].visible = true;
  }

  std::function<void()> on_op;  // runs at every logged window operation

  // The entry is logged before the failure lookup, so a refused operation still shows in the log.
  // With failures["hide:main"] set, hide("main") logs "hide:main", returns that text and leaves
  // `visible` as it was.
  Status op(const std::string& name, std::string_view label) {
    if (on_op) on_op();
    std::string entry = name + ":" + std::string(label);
    log.push_back(entry);
    if (auto it = failures.find(entry); it != failures.end()) return fail(it->second);
    return {};
  }
  // The label must be a key of `windows`: the iterator is dereferenced without a check for the
  // end.
  Window& at(std::string_view label) { return windows.find(label)->second; }

  bool exists(std::string_view label) override { return windows.contains(label); }
  // The two state queries bypass op(): they leave no log entry and ignore `failures`. Only
  // `fail_visibility_query` makes them fail, both at once.
  Result<bool> is_visible(std::string_view label) override {
    if (fail_visibility_query) return fail("query failed");
    return at(label).visible;
  }
  Result<bool> is_minimized(std::string_view label) override {
    if (fail_visibility_query) return fail("query failed");
    return at(label).minimized;
  }
  // Here and in the setters below, the recorded state changes only after op() succeeds, so a
  // scripted failure leaves the window as it was.
  Status show(std::string_view label) override {
    auto s = op("show", label);
    if (s) at(label).visible = true;
    return s;
  }
  Status hide(std::string_view label) override {
    auto s = op("hide", label);
    if (s) at(label).visible = false;
    return s;
  }
  Status minimize(std::string_view label) override {
    auto s = op("minimize", label);
    if (s) at(label).minimized = true;
    return s;
  }
  Status unminimize(std::string_view label) override {
    auto s = op("unminimize", label);
    if (s) at(label).minimized = false;
    return s;
  }
  Status set_always_on_top(std::string_view label, bool value) override {
    auto s = op(value ? "pin" : "unpin", label);
    if (s) at(label).on_top = value;
    return s;
  }
  Status set_focus(std::string_view label) override { return op("focus", label); }
  Status center(std::string_view label) override { return op("center", label); }
  // It has no status to return, so it skips op(): the call is logged, but neither `on_op` nor
  // `failures` has a say in it.
  void restore(std::string_view label) override {
    log.push_back("restore:" + std::string(label));
    at(label).minimized = false;
  }
  void activate_app() override { log.push_back("activate"); }
  Status set_app_icon() override {
    log.push_back("icon");
    if (auto it = failures.find("icon"); it != failures.end()) return fail(it->second);
    // Counts successful settings only; a refused one is in the log but not here.
    ++icon_sets;
    return {};
  }
  // Until the first call `dock` is empty, which differs from both true and false, so comparing it
  // with false also proves that the call was made.
  void set_dock_visible(bool visible) override {
    log.push_back(visible ? "dock:on" : "dock:off");
    dock = visible;
  }
  void clear_background(std::string_view label) override { log.push_back("clear:" + std::string(label)); }
  // Reading the geometry is logged too, as "position:<label>" or "size:<label>", and can be made
  // to fail under that key.
  Result<windowing::PixelPoint> outer_position(std::string_view label) override {
    if (auto s = op("position", label); !s) return fail(s.error());
    return windowing::PixelPoint{at(label).frame.x, at(label).frame.y};
  }
  Result<windowing::PixelRect> outer_size(std::string_view label) override {
    if (auto s = op("size", label); !s) return fail(s.error());
    // Only width and height carry meaning here; the origin is left at 0, 0 whatever the frame's
    // position is.
    return windowing::PixelRect{0, 0, at(label).frame.width, at(label).frame.height};
  }
  Result<std::vector<windowing::PixelRect>> monitors() override {
    log.push_back("monitors");
    if (auto it = failures.find("monitors"); it != failures.end()) return fail(it->second);
    return monitor_list;
  }
  Status set_position(std::string_view label, windowing::PixelPoint position) override {
    auto s = op("move", label);
    if (s) {
      at(label).frame.x = position.x;
      at(label).frame.y = position.y;
    }
    return s;
  }
};

// The thread that owns the windows: posted work runs on a thread of its own, one piece at a time
// in the order posted. `hold()` keeps it from starting further work until `release()`; after
// `stop()` posting fails as it does once the app's main loop has quit.
class FakeMainThread : public windowing::MainThread {
 public:
  FakeMainThread() : worker_([this] { loop(); }) {}
  // Work still queued is run before the join, even if the queue was held, because loop() returns
  // only when it wakes to an empty queue. Whatever that work refers to must therefore still be
  // alive.
  ~FakeMainThread() override {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
      held_ = false;
    }
    changed_.notify_all();
    worker_.join();
  }

  bool is_current() override { return std::this_thread::get_id() == worker_.get_id(); }
  Status post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    // A refused post is neither queued nor counted. Work accepted before stop() still runs, since
    // the loop does not look at `stopped_`.
    if (stopped_) return fail("main loop stopped");
    queue_.push_back(std::move(work));
    ++posted_;
    changed_.notify_all();
    return {};
  }

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    // The worker sleeps on a condition that includes `held_`, so it has to be woken to see the
    // change.
    changed_.notify_all();
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  int posted() {
    std::lock_guard lock(mutex_);
    return posted_;
  }
  // The piece now running is not included: it leaves the queue before it starts.
  int pending() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(queue_.size());
  }
  // Waits until everything posted so far has run.
  void drain() {
    // Both conditions are needed, since a running piece is no longer in the queue. This blocks
    // until release() if work is queued while held, and it must not be called from posted work,
    // which would wait for itself to end.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.empty() && !running_; });
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // Ending overrides a hold; otherwise the loop wakes only for work it may start.
      changed_.wait(lock, [&] { return ending_ || (!held_ && !queue_.empty()); });
      if (queue_.empty()) return;  // ending, nothing left
      auto work = std::move(queue_.front());
      queue_.pop_front();
      running_ = true;
      // The work runs unlocked so that it can post more work or call the other methods here, which
      // take the same mutex.
      lock.unlock();
      work();
      lock.lock();
      running_ = false;
      // Wakes drain(), whose condition may have become true with `running_` cleared.
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool held_ = false, running_ = false, stopped_ = false, ending_ = false;
  int posted_ = 0;
  // Declared last so that the mutex, the queue and the flags exist before the thread starts using
  // them.
  std::thread worker_;
};

class RecordingEvents : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), payload);
  }
  // Returns the names in order of emission, taken under the lock, so a test can compare a whole
  // sequence without its payloads.
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.first);
    return out;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
};

class FakeAutostart : public Autostart {
 public:
  bool enabled = false;
  std::optional<std::string> fail_enable, fail_disable, fail_query;
  // Counts successful calls, not changes of value: enabling twice gives 2. A scripted failure
  // leaves both this and `enabled` untouched.
  int changes = 0;
  Result<bool> is_enabled() override {
    if (fail_query) return fail(*fail_query);
    return enabled;
  }
  Status enable() override {
    if (fail_enable) return fail(*fail_enable);
    ++changes;
    enabled = true;
    return {};
  }
  Status disable() override {
    if (fail_disable) return fail(*fail_disable);
    ++changes;
    enabled = false;
    return {};
  }
};

class FakeExit : public AppExit {
 public:
  std::atomic<int> calls{0};
  std::atomic<int> status{-1};
  std::function<void()> on_exit;
  void exit(int code) override {
    // The code is stored before the count rises, so a thread that sees the first call counted also
    // sees its code. Until then the status is -1.
    status = code;
    ++calls;
    if (on_exit) on_exit();
  }
};

// Counts sleeps instead of waiting; `on_sleep` may change the world between checks.
class CountingSleeper : public Sleeper {
 public:
  std::atomic<int> count{0};
  std::function<void(int)> on_sleep;
  void sleep_for(std::chrono::milliseconds) override {
    // The count rises before the hook runs, so the first sleep passes 1. The requested duration is
    // ignored.
    int n = ++count;
    if (on_sleep) on_sleep(n);
  }
};

// Station logins answered from a script: every login succeeds with a fixed credential unless told.
class FakeStationClient : public refresh::StationClient {
 public:
  std::mutex mutex;
  std::vector<std::string> logins;  // "type base user"
  std::optional<std::string> fail_login;
  bool refuse_login = false;  // a failing login is one the site refused
  std::function<void()> during_login;  // runs inside every login (e.g. to wait)

  LoginResult<refresh::LoginOutcome> record(std::string type, const std::string& base, const std::string& user) {
    {
      std::lock_guard lock(mutex);
      logins.push_back(type + " " + base + " " + user);
    }
    // Called after the lock is released, so a hook that waits does not keep other logins, or a
    // test reading under the mutex, from going on.
    if (during_login) during_login();
    if (fail_login) return std::unexpected(LoginFailure(*fail_login, refuse_login));
    return refresh::LoginOutcome{" session=fresh-" + user + "; Path=/", "42", "name-" + user};
  }
  std::optional<double> balance;  // a successful fetch reports this balance; none: every fetch fails
  Result<BalanceSnapshot> fetch_snapshot(const Station& station, const AppSettings&) override {
    if (!balance) return fail("no fetch here");
    BalanceSnapshot snapshot;
    snapshot.stationId = station.id;
    snapshot.stationName = station.name;
    snapshot.currentBalance = *balance;
    snapshot.currency = "USD";
    snapshot.status = "success";
    snapshot.fetchedAt = 1'700'000'000;  // the fixture's clock
    return snapshot;
  }
  LoginResult<refresh::LoginOutcome> login_newapi(const std::string& base, const std::string& user,
                                             const std::string&) override {
    return record("newapi", base, user);
  }
  LoginResult<refresh::LoginOutcome> login_sub2api(const std::string& base, const std::string& user,
                                              const std::string&) override {
    return record("sub2api", base, user);
  }
  LoginResult<refresh::LoginOutcome> login_deepseek(const std::string& user, const std::string&) override {
    // With an empty base the log entry has two spaces in a row, as in "deepseek  bob".
    return record("deepseek", "", user);
  }
};

// The data file writer: records every saved document, fails while `failure` is set.
struct FakeDataFile {
  std::mutex mutex;
  std::vector<AppData> saves;
  std::optional<std::string> failure;

  // The returned function points back at this object, which must outlive it. The path is ignored,
  // and a refused write is not added to `saves`, so count() gives successful saves only.
  refresh::PersistFn writer() {
    return [this](const std::filesystem::path&, const AppData& data) -> Status {
      std::lock_guard lock(mutex);
      if (failure) return fail(*failure);
      saves.push_back(data);
      return {};
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return saves.size();
  }
};

// The low-balance window as the refresh asks for it.
class RecordingAlerts : public WindowHost {
 public:
  std::vector<LowBalanceAlertPayload> shown;
  Status show_low_balance_alert_window(const LowBalanceAlertPayload& payload) override {
    shown.push_back(payload);
    return {};
  }
};

// One registered state with every fake wired in, and a dispatcher holding the command table.
struct AppFixture {
  std::shared_ptr<FakeNativeWindows> native = std::make_shared<FakeNativeWindows>();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<FakeAutostart> autostart = std::make_shared<FakeAutostart>();
  std::shared_ptr<FakeExit> exit = std::make_shared<FakeExit>();
  std::shared_ptr<CountingSleeper> sleeper = std::make_shared<CountingSleeper>();
  std::shared_ptr<FakeStationClient> client = std::make_shared<FakeStationClient>();
  std::shared_ptr<AppStateRegistry> registry = std::make_shared<AppStateRegistry>();
  std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
  std::shared_ptr<FakeMainThread> main_thread = std::make_shared<FakeMainThread>();
  FakeDataFile file;
  // Read through `this` at each clock call, so a test can move time on by assigning to it.
  std::int64_t clock_now = 1'700'000'000;
  int next_id = 0;
  std::shared_ptr<commands::CommandEnv> env = std::make_shared<commands::CommandEnv>();
  std::shared_ptr<AppState> state;
  Dispatcher dispatcher;

  // Several callbacks below capture `this`, so the fixture must stay where it was built. With
  // `register_now` false the state is still created but the registry stays empty, and a test can
  // register it later.
  explicit AppFixture(AppData data = {}, bool register_now = true) {
    env->registry = registry;
    env->events = events;
    env->windows = std::make_shared<windowing::WindowManager>(
        *native, [ev = events](const std::string& name, const Json& payload) { ev->emit(name, payload); },
        [](std::chrono::milliseconds) {});
    env->main_thread = main_thread;
    env->notices = std::make_shared<windowing::MainThreadNotices>(env->windows, main_thread);
    env->autostart = autostart;
    env->exit = exit;
    env->sleeper = sleeper;
    env->client = client;
    // The refresh context below writes to the same `file`, so its count covers saves by commands
    // and by refreshes alike.
    env->persist = file.writer();
    env->clock = [this] { return clock_now; };
    env->new_station_id = [this] { return "new-" + std::to_string(++next_id); };
    env->machine_id = [] { return Result<std::string>("ABCDEF01-2345-6789-ABCD-EF0123456789"); };
    state = std::make_shared<AppState>(std::move(data), "/nonexistent/quibrelle.json");
    if (register_now) registry->register_state(state);
    // Builds a context around whichever state it is given. Its `windows` is the alert recorder, so
    // a low-balance alert raised by a refresh lands in `alerts->shown` and not in the native
    // window log.
    env->refresh_context = [this](std::shared_ptr<AppState> registered) {
      refresh::RefreshContext context;
      context.state = std::move(registered);
      context.events = events;
      context.windows = alerts;
      context.client = client;
      context.sleeper = sleeper;
      context.clock = [this] { return clock_now; };
      context.persist = file.writer();
      return context;
    };
    // The commands share `env`, so a test may replace one of its members, such as `machine_id`,
    // after construction and the next call uses it.
    commands::register_app_commands(dispatcher, env);
  }

  // The label names the calling window; unless told otherwise, calls come from "main".
  Result<Json> call(std::string_view name, const Json& args = Json::object(), std::string label = "main") {
    return dispatcher.call(name, args, CallContext{std::move(label)});
  }
  AppData data() { return state->data.copy(); }
};

// A document as the pages receive it in a command's reply: without its balance history.
inline Json page_json(AppData data) {
  // `data` is this function's own copy, so the caller keeps its history. The key stays in the
  // JSON, with an empty array.
  data.balanceHistory.clear();
  return to_json(data);
}

// Gives every field a manual "newapi" station is built from here; stations made with the default
// base differ only in id and name.
inline Station make_station(std::string id, std::string base = "https://a.example.com") {
  Station s;
  s.id = std::move(id);
  s.name = "Station " + s.id;
  s.baseUrl = std::move(base);
  s.authMode = "manual";
  s.stationType = "newapi";
  s.cookie = "session=abc";
  s.newApiUser = "7";
  return s;
}

}  // namespace quibrelle::test
