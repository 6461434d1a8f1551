// Saves of commands and of refresh results share one numbering: a command's save that meets a
// refresh save still being written waits behind it, so the command's change is what the file keeps.
// A command writes the file without the data mutex: the pages and the refresh read the document
// meanwhile, and a refresh result that arrives meanwhile lands after the command's change.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/app/commands.hpp"
#include "refresh/refresh_fakes.hpp"

namespace quibrelle::refresh::testing {
namespace {

// A data file whose first write waits until the test lets it go, as a slow disk does.
struct HeldFile {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = true;
  int entered = 0;
  int writing = 0;
  bool overlapped = false;
  std::vector<AppData> written;

  Status write(const AppData& data) {
    std::unique_lock lock(mutex);
    const int call = ++entered;
    overlapped = overlapped || ++writing > 1;
    changed.notify_all();
    if (call == 1) changed.wait(lock, [&] { return !held; });
    written.push_back(data);
    --writing;
    return {};
  }
  int entered_count() {
    std::lock_guard lock(mutex);
    return entered;
  }
  void wait_entered(int count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered >= count; });
  }
  void release() {
    std::lock_guard lock(mutex);
    held = false;
    changed.notify_all();
  }
};

TEST(SaveOrder, AcknowledgementMeetingAHeldRefreshWriteEndsInTheFile) {
  FakeEngine engine;
  auto file = std::make_shared<HeldFile>();
  RefreshContext context = engine.context();
  context.persist = [file](const std::filesystem::path&, const AppData& data) { return file->write(data); };
  commands::CommandEnv env;
  env.persist = context.persist;

  // The refresh save has copied the document (not yet acknowledged) and is writing it.
  std::thread refresh([&] { EXPECT_TRUE(save_refresh_results(context)); });
  file->wait_entered(1);
  std::thread acknowledge([&] { EXPECT_TRUE(commands::acknowledge_security_notice(env, *engine.state)); });
  // The acknowledgement has taken its place in line, or (saved out of line) reached the file.
  while (engine.state->saves.taken() < 2 && file->entered_count() < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  file->release();
  refresh.join();
  acknowledge.join();

  EXPECT_FALSE(file->overlapped) << "two writes of the data file ran at once";
  ASSERT_FALSE(file->written.empty());
  EXPECT_TRUE(file->written.back().securityNoticeAcknowledged) << "an older copy was written over the acknowledgement";
  EXPECT_TRUE(engine.data().securityNoticeAcknowledged);
}

AppData two_stations() {
  AppData data;
  data.stations = {make_station("a"), make_station("b")};
  return data;
}

bool has_station(const AppData& data, const std::string& id) {
  return std::any_of(data.stations.begin(), data.stations.end(), [&](const Station& s) { return s.id == id; });
}

// Something that happens on its own thread and can be waited for, with a limit that only catches a
// thread that never gets there.
struct Done {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  void set() {
    std::lock_guard lock(mutex);
    done = true;
    changed.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
  }
};

struct CommandCase {
  const char* name;
  std::function<bool(const commands::CommandEnv&, AppState&)> run;
  std::function<bool(const AppData&)> changed;
};

const std::vector<CommandCase>& command_cases() {
  static const std::vector<CommandCase> cases = {
      {"add a station",
       [](const commands::CommandEnv& env, AppState& state) { return add_station(env, state, make_station("c")).has_value(); },
       [](const AppData& data) { return has_station(data, "c"); }},
      {"delete a station",
       [](const commands::CommandEnv& env, AppState& state) { return delete_station(env, state, "b").has_value(); },
       [](const AppData& data) { return !has_station(data, "b"); }},
      {"reorder the stations",
       [](const commands::CommandEnv& env, AppState& state) {
         return reorder_stations(env, state, {"b", "a"}).has_value();
       },
       [](const AppData& data) { return !data.stations.empty() && data.stations.front().id == "b"; }},
      {"save the settings",
       [](const commands::CommandEnv& env, AppState& state) {
         AppSettings settings = state.data.copy().settings;
         settings.globalRefreshIntervalSec = 1234;
         return save_settings(env, state, settings).has_value();
       },
       [](const AppData& data) { return data.settings.globalRefreshIntervalSec == 1234; }},
      {"acknowledge the security notice",
       [](const commands::CommandEnv& env, AppState& state) {
         return acknowledge_security_notice(env, state).has_value();
       },
       [](const AppData& data) { return data.securityNoticeAcknowledged; }},
  };
  return cases;
}

TEST(SaveOrder, ACommandWritesTheFileWhileTheDocumentStaysReadable) {
  for (const auto& command : command_cases()) {
    SCOPED_TRACE(command.name);
    FakeEngine engine{two_stations()};
    auto file = std::make_shared<HeldFile>();
    commands::CommandEnv env;
    env.persist = [file](const std::filesystem::path&, const AppData& data) { return file->write(data); };

    bool ran = false;
    std::thread run([&] { ran = command.run(env, *engine.state); });
    file->wait_entered(1);
    // The page reloads while the file is being written.
    std::optional<AppData> seen;
    Done read;
    std::thread reader([&] {
      seen = engine.data();
      read.set();
    });
    const bool read_during_write = read.wait();
    file->release();
    reader.join();
    run.join();

    EXPECT_TRUE(read_during_write) << "reading the document waited for the command's file write";
    ASSERT_TRUE(seen);
    EXPECT_FALSE(command.changed(*seen)) << "a reader saw the change before it was in the file";
    EXPECT_TRUE(ran);
    EXPECT_TRUE(command.changed(engine.data()));
    ASSERT_EQ(file->written.size(), 1u);
    EXPECT_EQ(file->written.back(), engine.data());
  }
}

TEST(SaveOrder, ARefreshResultArrivingDuringACommandsWriteIsKeptWithTheChange) {
  for (const auto& command : command_cases()) {
    SCOPED_TRACE(command.name);
    FakeEngine engine{two_stations()};
    auto file = std::make_shared<HeldFile>();
    RefreshContext context = engine.context();
    context.persist = [file](const std::filesystem::path&, const AppData& data) { return file->write(data); };
    commands::CommandEnv env;
    env.persist = context.persist;

    bool ran = false;
    std::thread run([&] { ran = command.run(env, *engine.state); });
    file->wait_entered(1);
    Done merging;
    std::thread refresh([&] {
      const Station a = make_station("a");
      merging.set();
      (void)apply_station_refresh_result(context, a, {a, success_snapshot(a, 42)}, false);
      EXPECT_TRUE(save_refresh_results(context));
    });
    ASSERT_TRUE(merging.wait());
    file->release();
    refresh.join();
    run.join();

    EXPECT_TRUE(ran);
    const AppData now = engine.data();
    EXPECT_TRUE(command.changed(now)) << "the refresh result was merged into a document without the change";
    ASSERT_EQ(now.snapshots.size(), 1u) << "the command's document replaced the refresh result";
    EXPECT_EQ(now.snapshots.front().currentBalance, 42);
    EXPECT_FALSE(file->overlapped);
    ASSERT_FALSE(file->written.empty());
    EXPECT_EQ(file->written.back(), now) << "the file does not hold the last document";
  }
}

}  // namespace
}  // namespace quibrelle::refresh::testing
