// A stand-in for the running app without a display: forty New API stations on a loopback site,
// refreshed by the scheduler back to back (every merge saves the data file), with the page events
// and the window host living on main's stack as the app's shell does, and SIGTERM and SIGINT taking
// the app's exit road. It prints "saving" once the first save is done; the exit signal test then
// signals it.
//
//   exit_probe <data folder>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/app/commands.hpp"
#include "core/app/exit_road.hpp"
#include "core/refresh/refresh.hpp"
#include "core/store/data.hpp"
#include "core/state/app_state.hpp"
#include "core/state/host.hpp"
#include "core/store/data.hpp"
#include "core/store/device_id.hpp"
#include "core/store/key_derivation.hpp"
#include "fakes/fake_newapi.hpp"

namespace {

using namespace quibrelle;

constexpr int kStations = 40;

template <class T>
std::shared_ptr<T> unowned(T& object) {
  return std::shared_ptr<T>(&object, [](T*) {});
}

// What the shell does with an event, in small: it reads the payload and keeps a note of it.
class PageEvents final : public EventSink {
 public:
  void emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(mutex_);
    last_ = std::string(name) + ":" + std::to_string(payload.dump().size());
    ++count_;
  }

 private:
  std::mutex mutex_;
  std::string last_;
  long count_ = 0;
};

class Windows final : public WindowHost {
 public:
  Status show_low_balance_alert_window(const LowBalanceAlertPayload& payload) override {
    std::lock_guard lock(mutex_);
    shown_ += payload.items.size();
    return {};
  }

 private:
  std::mutex mutex_;
  std::size_t shown_ = 0;
};

// Cycles follow each other at once, so a save is nearly always under way.
class NoPause final : public Sleeper {
 public:
  void sleep_for(std::chrono::milliseconds) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: exit_probe <data folder>\n");
    return 2;
  }
  set_machine_id_source([]() -> Result<std::string> { return std::string("4C4C4544-0035-4410-8044-B4C04F4E4A31"); });
  set_key_iterations_for_testing(16);

  fakes::FakeNewApi site;
  fakes::NewApiAccount account;
  account.quota = 50'000'000.0;
  site.add_account(account);
  AppData data;
  data.settings.refreshConcurrency = 10;
  for (int i = 0; i < kStations; ++i) {
    Station station;
    station.id = "station-" + std::to_string(i);
    station.name = "Relay " + std::to_string(i);
    station.baseUrl = site.origin();
    station.stationType = "newapi";
    station.authMode = "manual";
    station.cookie = site.session_for("alice");
    station.newApiUser = "1";
    station.enabled = true;
    data.stations.push_back(station);
  }
  const std::filesystem::path path = std::filesystem::path(argv[1]) / kDataFileName;
  if (auto saved = persist_data(path, data); !saved) {
    std::fprintf(stderr, "first save: %s\n", saved.error().c_str());
    return 2;
  }

  PageEvents events;
  Windows windows;
  auto state = std::make_shared<AppState>(std::move(data), path);
  auto env = std::make_shared<commands::CommandEnv>();
  env->registry = std::make_shared<AppStateRegistry>();
  env->registry->register_state(state);
  env->events = unowned<EventSink>(events);
  env->exit = std::make_shared<app::ProcessExit>();
  if (auto watched = app::end_on_exit_signals(env); !watched) {
    std::fprintf(stderr, "%s\n", watched.error().c_str());
    return 2;
  }

  refresh::RefreshContext context =
      refresh::make_refresh_context(state, unowned<EventSink>(events), unowned<WindowHost>(windows));
  context.sleeper = std::make_shared<NoPause>();
  auto saves = std::make_shared<std::atomic<long>>(0);
  context.persist = [saves](const std::filesystem::path& file, const AppData& document) {
    auto saved = persist_data(file, document);
    if (saved && saves->fetch_add(1) == 0) (void)!::write(STDOUT_FILENO, "saving\n", 7);
    return saved;
  };
  refresh::start_scheduler(context);

  // The app's main loop: it never returns; the process ends on the exit road.
  for (;;) ::pause();
}
