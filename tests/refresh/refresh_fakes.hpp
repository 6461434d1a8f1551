/*
 * Lets refresh code run without a network, real waiting or a data file. FakeEngine owns the
 * document and one of each fake through shared pointers, and context() wires those same objects
 * into a RefreshContext, so a test can read afterwards what the code under test did. Time stands
 * still unless a test moves it, since sleeping returns at once and the clock reads a shared
 * counter. The recorders guard their lists with a mutex and hand out copies, while the script
 * functions and hooks are unguarded and have to be set before other threads call in. Hooks run
 * with the lock released, so they may read the recordings.
 */
#pragma once
// Fakes of the refresh engine's seams: a scripted station client, a sleeper that only records, an
// event sink and a window host that record, and a fixture context with an in-memory save.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/state/app_state.hpp"
#include "core/state/host.hpp"
#include "core/refresh/refresh.hpp"

namespace quibrelle::refresh::testing {

// Scripts each call with a function; records the calls in order.
class ScriptedClient final : public StationClient {
 public:
  // A fetch fills in the station and leaves the strings empty, while a login fills in the strings
  // and leaves the station default.
  struct Call {
    std::string kind;  // "fetch", "login_newapi", "login_sub2api", "login_deepseek"
    Station station;   // the station a fetch was given
    // The password is kept exactly as received, which is how a test can see that it was not
    // trimmed. base_url stays empty for login_deepseek.
    std::string base_url, username, password;
  };

  // Must be set before the first fetch, since calling an empty std::function throws
  // std::bad_function_call.
  std::function<Result<BalanceSnapshot>(const Station&, const AppSettings&)> on_fetch;
  // One script answers all three login methods. It gets no password and, for login_deepseek, an
  // empty base_url; a test that needs to know which method ran looks at kinds().
  std::function<LoginResult<LoginOutcome>(const std::string& base_url, const std::string& user)> on_login;

  Result<BalanceSnapshot> fetch_snapshot(const Station& station, const AppSettings& settings) override {
    // Recorded before the script runs, so a call that the script answers with an error is still
    // counted, and the script can find its own call in calls().
    record({"fetch", station, "", "", ""});
    return on_fetch(station, settings);
  }
  LoginResult<LoginOutcome> login_newapi(const std::string& base_url, const std::string& username,
                                    const std::string& password) override {
    record({"login_newapi", {}, base_url, username, password});
    return on_login(base_url, username);
  }
  LoginResult<LoginOutcome> login_sub2api(const std::string& base_url, const std::string& username,
                                     const std::string& password) override {
    record({"login_sub2api", {}, base_url, username, password});
    return on_login(base_url, username);
  }
  LoginResult<LoginOutcome> login_deepseek(const std::string& username, const std::string& password) override {
    record({"login_deepseek", {}, "", username, password});
    return on_login("", username);
  }

  // Returns a copy, so the caller can go through it while another thread adds calls.
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (auto& call : calls()) out.push_back(call.kind);
    return out;
  }

 private:
  void record(Call call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

class RecordingSleeper final : public Sleeper {
 public:
  std::function<void(std::chrono::milliseconds)> on_sleep;

  // Returns without waiting, so three tries with their pauses take no real time. The inner block
  // ends the lock before on_sleep runs; a hook that called sleeps() would otherwise lock the same
  // non-recursive mutex twice.
  void sleep_for(std::chrono::milliseconds duration) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(duration);
    }
    if (on_sleep) on_sleep(duration);
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

class RecordingEvents final : public EventSink {
 public:
  struct Event {
    // Owns its text, because the string_view given to emit may not outlive the call.
    std::string name;
    Json payload;
  };
  std::function<void(std::string_view)> on_emit;

  void emit(std::string_view name, const Json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), payload});
    }
    if (on_emit) on_emit(name);
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& event : events()) out.push_back(event.name);
    return out;
  }
  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (auto& event : events()) n += event.name == name;
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

class RecordingWindows final : public WindowHost {
 public:
  std::string error;  // when set, showing fails with it

  Status show_low_balance_alert_window(const LowBalanceAlertPayload& payload) override {
    std::lock_guard lock(mutex_);
    // Stored before the error is looked at, so shown() counts attempts, including those that fail.
    shown_.push_back(payload);
    if (!error.empty()) return fail(error);
    return {};
  }
  std::vector<LowBalanceAlertPayload> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LowBalanceAlertPayload> shown_;
};

// Counts saves and keeps the last saved document; fails on demand.
struct MemoryStore {
  std::mutex mutex;
  int saves = 0;
  bool failing = false;
  AppData last;

  // A failing save returns before touching anything: saves and last still describe the last save
  // that worked.
  Status save(const AppData& data) {
    std::lock_guard lock(mutex);
    if (failing) return fail("写入数据文件失败: 磁盘已满");
    ++saves;
    last = data;
    return {};
  }
  // Takes the lock; read the field directly only when no other thread can be saving.
  int save_count() {
    std::lock_guard lock(mutex);
    return saves;
  }
};

// Counted in seconds, since tests move the clock by pauses converted to seconds.
inline constexpr std::int64_t kNow = 1'800'000'000;

// Gives a station in manual mode with a complete stored session, so it does not log in until a
// test changes authMode and fills in a name and password. The later lines read station.id because
// id has been moved from.
inline Station make_station(std::string id, std::string type = "newapi") {
  Station station;
  station.id = std::move(id);
  station.name = "站点 " + station.id;
  station.baseUrl = "https://" + station.id + ".example";
  station.stationType = std::move(type);
  station.authMode = "manual";
  station.cookie = "session=stored";
  station.newApiUser = "7";
  station.enabled = true;
  station.lowBalanceThreshold = 5;
  return station;
}

// fetchedAt is the fixed kNow, not the engine's movable clock, so a test that advances time and
// cares about the stamp has to set it itself.
inline BalanceSnapshot success_snapshot(const Station& station, double balance, std::string currency = "USD") {
  BalanceSnapshot snapshot;
  snapshot.stationId = station.id;
  snapshot.stationName = station.name;
  snapshot.username = "someone";
  snapshot.currentBalance = balance;
  snapshot.quotaPerUnit = 1;
  snapshot.currency = std::move(currency);
  snapshot.fetchedAt = kNow;
  snapshot.status = "success";
  return snapshot;
}

// A context over fakes; `store` sees every save.
struct FakeEngine {
  std::shared_ptr<AppState> state;
  std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<RecordingWindows> windows = std::make_shared<RecordingWindows>();
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  // Shared, so the clock function in a context and a hook in a test move and read the same
  // counter.
  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(kNow);

  explicit FakeEngine(AppData data = {}) : state(std::make_shared<AppState>(std::move(data), "/nonexistent/quibrelle.json")) {}

  // Each call returns a new context over the same fakes. Replacing its client or persist, as
  // several tests do, changes that context and leaves the engine as it was.
  RefreshContext context() {
    RefreshContext c;
    c.state = state;
    c.events = events;
    c.windows = windows;
    c.client = client;
    c.sleeper = sleeper;
    c.clock = [now = now] { return now->load(); };
    // Ignores the path, so the made-up file name given to AppState is not written to by saves made
    // through this function.
    c.persist = [store = store](const std::filesystem::path&, const AppData& data) { return store->save(data); };
    return c;
  }
  // A copy of the document, which stays as it is while refreshes go on.
  AppData data() { return state->data.copy(); }
};

}  // namespace quibrelle::refresh::testing
