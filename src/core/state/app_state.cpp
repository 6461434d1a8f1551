#include "core/state/app_state.hpp"

#include <thread>
#include <utility>

namespace quibrelle {

Status SaveOrder::write(std::uint64_t number, const std::function<Status()>& write) {
  std::lock_guard lock(writer_);
  if (number <= written_) return {};
  if (auto done = write(); !done) return done;
  written_ = number;
  return {};
}

Status SaveOrder::write(std::uint64_t number, const DataWriter& writer, const std::filesystem::path& path,
                       const AppData& document) {
  if (!writer) return {};
  return write(number, [&] { return writer.write_(path, document); });
}

SaveOrder::Copy SaveOrder::copy(const AppData& data) {
  std::unique_ptr<AppData> document;
  {
    std::lock_guard lock(spare_mutex_);
    document = std::move(spare_);
  }
  if (document) {
    *document = data;  // assignment keeps the vectors' and texts' storage where it suffices
  } else {
    document = std::make_unique<AppData>(data);
  }
  return Copy{next(), std::move(document)};
}

Status SaveOrder::write(Copy copy, const DataWriter& writer, const std::filesystem::path& path) {
  Status done = write(copy.number, writer, path, *copy.document);
  std::lock_guard lock(spare_mutex_);
  spare_ = std::move(copy.document);  // one is kept; a second one from overlapping saves is freed
  return done;
}

Result<AppData> save_change(AppState& state, const std::unique_lock<std::mutex>& change, AppData next,
                            const DataWriter& writer) {
  if (!change.owns_lock()) return fail("保存数据失败：未持有修改锁");
  // Nothing else changes or numbers the document while `change` is held: this number follows every
  // change made so far, and no refresh save can number an older copy after it.
  const std::uint64_t number = state.saves.next();
  if (auto saved = state.saves.write(number, writer, state.data_path, next); !saved) return fail(saved.error());
  AppData reply = next;  // shares the history's blocks; made before the data mutex is taken
  AppData old;
  {
    auto data = state.data.lock();
    old = std::exchange(*data, std::move(next));
  }
  return reply;  // `old` is freed after the unlock
}

Status save_before_start(const DataWriter& writer, const std::filesystem::path& path, const AppData& data) {
  if (!writer) return {};
  return writer.write_(path, data);
}

void SystemSleeper::sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

bool AppStateRegistry::register_state(std::shared_ptr<AppState> state) {
  std::lock_guard lock(mutex_);
  if (state_ || !state) return false;
  state_ = std::move(state);
  return true;
}

std::shared_ptr<AppState> AppStateRegistry::find() const {
  std::lock_guard lock(mutex_);
  return state_;
}

Result<std::shared_ptr<AppState>> wait_for_app_state(const AppStateRegistry& registry, Sleeper& sleeper) {
  for (int check = 1; check <= kAppStateChecks; ++check) {
    if (auto state = registry.find()) return state;
    sleeper.sleep_for(kAppStateCheckPause);
  }
  return fail("应用尚未完成初始化，请稍后再试");
}

}  // namespace quibrelle
