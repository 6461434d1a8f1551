#pragma once
// The shared state of the running app: the loaded AppData and the notice payloads, each behind a
// mutex of its own, plus the set of stations that have already raised a low-balance alert.
//
// Lock order: `changes` before `data`; `data` before `alerted_station_ids` (the refresh's alert step
// holds both) and before `refused_logins`; every other slot is locked alone, never while `data` is
// held. Nothing makes a network request or writes the data file while holding `data`: a command
// that logs a station in or saves does so holding only `changes`.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include "build_config.hpp"
#include "core/store/models.hpp"
#include "core/base/result.hpp"

namespace quibrelle {

// A value that is only reached with its mutex held. Test builds also time every hold.
template <class T>
class Guarded {
 public:
  class Lock {
   public:
    explicit Lock(Guarded& owner) : lock_(owner.mutex_), value_(&owner.value_), owner_(&owner) {
      if constexpr (build::kTesting) taken_ = std::chrono::steady_clock::now();
    }
    ~Lock() {
      if constexpr (build::kTesting) owner_->note_hold(std::chrono::steady_clock::now() - taken_);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
    Guarded* owner_;
    std::chrono::steady_clock::time_point taken_{};
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  [[nodiscard]] Lock lock() { return Lock(*this); }
  T copy() { return *lock(); }
  void set(T value) { *lock() = std::move(value); }

  // Test builds: the longest time the value was held locked since the last call (zero in other
  // builds); the next call starts counting anew.
  std::chrono::nanoseconds take_longest_hold() { return std::chrono::nanoseconds(longest_hold_ns_.exchange(0)); }

 private:
  void note_hold(std::chrono::steady_clock::duration held) {
    const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(held).count();
    std::int64_t longest = longest_hold_ns_.load(std::memory_order_relaxed);
    while (ns > longest && !longest_hold_ns_.compare_exchange_weak(longest, ns)) {
    }
  }

  std::mutex mutex_;
  T value_{};
  std::atomic<std::int64_t> longest_hold_ns_{0};
};

// The writer of the data file (the store's persist_data in the app). Only the save order runs it:
// every document that reaches the file is numbered in the order of the changes it holds, so an
// older copy still being written can never land over a newer one. The set-up step, which saves
// before anything else can, is the one other caller (save_before_start).
class DataWriter {
 public:
  using Write = std::function<Status(const std::filesystem::path&, const AppData&)>;

  DataWriter() = default;
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, DataWriter> && std::is_constructible_v<Write, F>)
  DataWriter(F write) : write_(std::move(write)) {}  // NOLINT: any writing function converts

  explicit operator bool() const { return static_cast<bool>(write_); }

 private:
  friend class SaveOrder;
  friend Status save_before_start(const DataWriter& writer, const std::filesystem::path& path, const AppData& data);
  Write write_;
};

// The set-up step's save of the document it loaded and repaired, made before the state exists and
// before any command or refresh can run.
Status save_before_start(const DataWriter& writer, const std::filesystem::path& path, const AppData& data);

// The order of the data file's saves. A document is numbered while the change lock is held, so the
// numbers follow the changes; it is written after the data mutex is released. Writes run
// one at a time, and a document is not written once a later-numbered one is in place (that one
// holds every change this one holds), so the newest document always ends in the file.
class SaveOrder {
 public:
  // Call holding AppState::change(), so that no change comes between the copy and its number.
  std::uint64_t next() { return ++taken_; }
  // The number given last.
  std::uint64_t taken() const { return taken_; }
  // Writes the document numbered `number` unless a later one has been written already (then it
  // succeeds at once).
  Status write(std::uint64_t number, const DataWriter& writer, const std::filesystem::path& path,
               const AppData& document);
  // Waits for the write under way and keeps new ones from starting while the lock is held.
  [[nodiscard]] std::unique_lock<std::mutex> hold() { return std::unique_lock(writer_); }

  // A numbered copy of the document, to be written after the AppData mutex is released.
  struct Copy {
    std::uint64_t number = 0;
    std::unique_ptr<AppData> document;
  };
  // Call holding AppState::change() and the data mutex. The copy shares the balance history's sealed blocks and
  // reuses the storage of an earlier copy for the rest, so it costs little whatever the history's
  // length.
  Copy copy(const AppData& data);
  // Writes the copy as write() does, then keeps its storage for the next copy.
  Status write(Copy copy, const DataWriter& writer, const std::filesystem::path& path);

 private:
  Status write(std::uint64_t number, const std::function<Status()>& write);

  std::atomic<std::uint64_t> taken_{0};
  std::mutex writer_;
  std::uint64_t written_ = 0;  // guarded by writer_
  std::mutex spare_mutex_;
  std::unique_ptr<AppData> spare_;  // guarded by spare_mutex_
};

struct AppState {
  AppState(AppData loaded, std::filesystem::path path, std::optional<PersistenceNotice> notice = std::nullopt)
      : data(std::move(loaded)), data_path(std::move(path)), persistence_notice(std::move(notice)) {}

  Guarded<AppData> data;
  const std::filesystem::path data_path;  // fixed for the whole run
  Guarded<std::optional<PersistenceNotice>> persistence_notice;
  Guarded<std::optional<UpdateWindowPayload>> update_window_payload;
  Guarded<std::optional<LowBalanceAlertPayload>> low_balance_alert_payload;
  Guarded<std::optional<ForceReminderPayload>> force_reminder_payload;
  // Only grows: a station alerts at most once per run, even when deleted and imported again.
  Guarded<std::set<std::string>> alerted_station_ids;
  // Stations whose account login the site refused, by id, each with the refused login's details
  // (the refresh engine writes and reads them): scheduled cycles leave these stations alone.
  Guarded<std::map<std::string, std::string>> refused_logins;
  SaveOrder saves;

  // Held by everything that changes the document or numbers a copy of it for the file, taken before
  // `data`. A refresh merge holds it for its change only; a command holds it from its first look
  // at the document through its save, so the document cannot change under the command while the
  // data mutex is free for the pages' replies and the scheduler.
  [[nodiscard]] std::unique_lock<std::mutex> change() { return std::unique_lock(changes_); }

 private:
  std::mutex changes_;
};

// The one save of the commands. Call holding `change` (AppState::change()), not the data mutex:
// `next` is the document with the command's change, written to the file with only `change` held,
// and it becomes the document once it is in the file. So a command answers only once its change is
// saved, a failed save leaves the document as it was, and the pages' replies and the refresh's
// reads never wait for the file. Returns the document as saved.
Result<AppData> save_change(AppState& state, const std::unique_lock<std::mutex>& change, AppData next,
                            const DataWriter& writer);

// Blocking sleeps go through this so tests can count them instead of waiting.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

class SystemSleeper final : public Sleeper {
 public:
  void sleep_for(std::chrono::milliseconds duration) override;
};

// Where the set-up step puts the one AppState; commands that arrive earlier look for it here.
class AppStateRegistry {
 public:
  // Registers the state once; a second registration is refused (returns false) and changes nothing.
  bool register_state(std::shared_ptr<AppState> state);
  std::shared_ptr<AppState> find() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<AppState> state_;
};

inline constexpr int kAppStateChecks = 60;
inline constexpr std::chrono::milliseconds kAppStateCheckPause{50};

// The registered state, looked up at most 60 times with a 50 ms pause after each miss; the pages
// call their first commands while the set-up step may still be running.
Result<std::shared_ptr<AppState>> wait_for_app_state(const AppStateRegistry& registry, Sleeper& sleeper);

}  // namespace quibrelle
