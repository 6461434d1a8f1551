// A process killed in the middle of a refresh cycle keeps every change the user made before it: the
// cycle's results are written once, after its merges, from a copy, and never in place of the file.
// The saving process is this test binary started again in a child role, so no fork happens inside
// a process that already runs threads.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/refresh/refresh.hpp"
#include "core/store/data.hpp"
#include "core/store/device_id.hpp"
#include "core/store/key_derivation.hpp"
#include "refresh_fakes.hpp"

extern char** environ;

namespace quibrelle::refresh {
namespace {

namespace fs = std::filesystem;
using testing::FakeEngine;
using testing::make_station;
using testing::success_snapshot;

constexpr const char* kChildDirVariable = "QUIBRELLE_CYCLE_CRASH_DIR";
constexpr int kProgressFd = 3;
constexpr int kStations = 20;

void use_fixed_machine() {
  set_machine_id_source([]() -> Result<std::string> { return std::string("cycle-crash-machine"); });
  set_key_iterations_for_testing(16);
}

// Stations with full-looking histories, so that each save takes a while and the kill often lands
// in the middle of one.
AppData starting_document() {
  AppData data;
  for (int i = 0; i < kStations; ++i) {
    Station s = make_station("station-" + std::to_string(i));
    s.cookie = "session=secret-" + std::to_string(i);
    data.stations.push_back(s);
  }
  for (int p = 0; p < 1500; ++p) {
    for (int i = 0; i < kStations; ++i) {
      data.balanceHistory.push_back({"station-" + std::to_string(i), "USD", p + i / 10.0, testing::kNow - 1500 + p});
    }
  }
  return data;
}

Station user_station(int k) {
  Station s = make_station("user-" + std::to_string(k));
  s.enabled = false;
  s.cookie = "session=user-" + std::to_string(k);
  return s;
}

// The child role: a user change saved as a command saves it, then a refresh cycle over every
// station, again and again until the parent kills it. One line per saved user change.
TEST(CycleCrashChild, SavesUserChangesAndCyclesUntilKilled) {
  const char* dir = std::getenv(kChildDirVariable);
  if (!dir) GTEST_SKIP() << "runs only as the child of CycleCrash";
  use_fixed_machine();
  FakeEngine engine;
  engine.state = std::make_shared<AppState>(starting_document(), fs::path(dir) / "quibrelle.json");
  RefreshContext context = engine.context();
  context.persist = [](const fs::path& p, const AppData& d) { return persist_data(p, d); };
  std::atomic<int> fetches{0};
  engine.client->on_fetch = [&](const Station& s, const AppSettings&) -> Result<BalanceSnapshot> {
    return success_snapshot(s, 100 + fetches.fetch_add(1));
  };
  for (int k = 1;; ++k) {
    {
      auto change = engine.state->change();
      AppData next = engine.state->data.copy();
      next.stations.push_back(user_station(k));
      if (!save_change(*engine.state, change, std::move(next), context.persist)) std::_Exit(3);
    }
    const std::string line = "user " + std::to_string(k) + "\n";
    if (::write(kProgressFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(4);
    if (!refresh_all(context)) std::_Exit(5);
  }
}

// Starts the child role of this binary with its progress on a pipe.
pid_t start_child(const fs::path& dir, int progress_write_end) {
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=CycleCrashChild.*", "--gtest_brief=1"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildDirVariable) + "=" + dir.string());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, progress_write_end, kProgressFd);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? child : -1;
}

TEST(CycleCrash, KilledMidCycleKeepsEveryUserChangeMadeBeforeIt) {
  use_fixed_machine();
  char tmpl[] = "/tmp/quibrelle-cycle-crash-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path dir = root / std::to_string(round);
    fs::create_directories(dir);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = start_child(dir, fds[1]);
    ::close(fds[1]);
    ASSERT_GT(child, 0);

    // Wait for a few saved user changes, then kill at some moment of the cycle that follows.
    const int wanted = 1 + static_cast<int>(rng() % 4);
    int saved = 0;
    std::string pending;
    // Counts the lines read, until `enough` of them or the end of the pipe.
    auto read_lines = [&](int enough) {
      char buf[256];
      while (saved < enough) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) return;
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t at; (at = pending.find('\n')) != std::string::npos; pending.erase(0, at + 1)) ++saved;
      }
    };
    read_lines(wanted);
    ::usleep(static_cast<useconds_t>(rng() % 60000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    read_lines(std::numeric_limits<int>::max());  // lines written before the kill count too
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself with status " << WEXITSTATUS(status);
    ASSERT_GE(saved, wanted);

    auto loaded = load_data(dir / "quibrelle.json");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_FALSE(loaded->notice) << loaded->notice->message;
    const AppData& data = loaded->app_data;
    for (int k = 1; k <= saved; ++k) {
      const auto found = std::find_if(data.stations.begin(), data.stations.end(),
                                      [&](const Station& s) { return s.id == "user-" + std::to_string(k); });
      ASSERT_NE(found, data.stations.end()) << "user change " << k << " of " << saved << " is missing";
      EXPECT_EQ(found->cookie, "session=user-" + std::to_string(k));
    }
    for (int i = 0; i < kStations; ++i) EXPECT_EQ(data.stations[i].cookie, "session=secret-" + std::to_string(i));
    for (const auto& entry : fs::directory_iterator(dir)) {
      // What a killed save leaves behind is gone after the next start's load.
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
  }
  set_machine_id_source({});
  set_key_iterations_for_testing(0);
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace quibrelle::refresh
