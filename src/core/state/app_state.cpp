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

Status save_while_locked(AppState& state, const AppData& document,
                         const std::function<Status(const std::filesystem::path&, const AppData&)>& persist) {
  const std::uint64_t number = state.saves.next();
  return state.saves.write(number, [&] { return persist(state.data_path, document); });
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
