#include "core/state/app_state.hpp"

#include <thread>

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

Status save_while_locked(AppState& state, const AppData& document, const DataWriter& writer) {
  const std::uint64_t number = state.saves.next();
  return state.saves.write(number, writer, state.data_path, document);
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
