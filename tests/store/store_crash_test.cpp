// A process killed in the middle of saving never costs the user their data: after every kill the
// data file (or, failing that, a backup) holds one of the last two documents, credentials intact.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <atomic>
#include <iostream>
#include <random>

#include "store_support.hpp"

namespace quibrelle {
namespace {

namespace fs = std::filesystem;
using store_test::StoreTest;

// Forks a child that saves one version after another without end, kills it after a random delay of
// under 15 ms, then loads the file in the parent and checks what survived. The two counters live
// in memory shared by both processes and bracket the save in flight, so the parent knows which two
// versions are acceptable. Because a document is built from its version number alone, the parent
// can rebuild the expected one and compare it in full.
struct Progress {
  std::atomic<std::int64_t> started;   // the version the child is saving
  std::atomic<std::int64_t> finished;  // the last version whose save returned success
};

// Documents differ in every save: credentials, settings and the length of the history.
AppData versioned_document(std::int64_t version) {
  AppData data;
  for (int i = 0; i < 3; ++i) {
    Station s;
    s.id = "station-" + std::to_string(i);
    s.name = "站点 " + std::to_string(i);
    s.baseUrl = "https://relay" + std::to_string(i) + ".example";
    // Version and index together make each value distinct: version 12, station 1 gives
    // session=121, so a mix of two saves would show.
    s.cookie = "session=" + std::to_string(version * 10 + i);
    s.newApiUser = std::to_string(version);
    s.authMode = "login";
    s.loginUsername = "user" + std::to_string(i);
    s.loginPassword = "pw-" + std::to_string(version);
    s.stationType = "newapi";
    s.createdAt = 1'700'000'000;
    s.updatedAt = 1'700'000'000 + version;
    data.stations.push_back(s);
  }
  // The version travels in an ordinary setting, from which the parent reads back which document it
  // got.
  data.settings.globalRefreshIntervalSec = static_cast<std::uint64_t>(version);
  // The length jumps both ways between saves: version 10 has 370 points, version 11 only 7.
  const std::int64_t points = (version * 37) % 400;
  for (std::int64_t p = 0; p < points; ++p) {
    data.balanceHistory.push_back({"station-" + std::to_string(p % 3), "USD", static_cast<double>(p) / 3,
                                   1'800'000'000 - 1000 + p});
  }
  return data;
}

using CrashSafety = StoreTest;

TEST_F(CrashSafety, KilledWhileSavingLeavesOneOfTheLastTwoDocuments) {
  // A shared mapping survives the fork as the same memory, so the child's last stores stay
  // readable after SIGKILL; ordinary memory would be a private copy.
  void* shared = ::mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* progress = new (shared) Progress{};

  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  std::int64_t version = 1;
  ASSERT_TRUE(persist_data(path_, versioned_document(version)));
  int from_backup = 0;
  int mid_save = 0;
  for (int round = 0; round < 200; ++round) {
    // Both are reset before the fork, so a child killed before its first store leaves the parent's
    // own version as the only acceptable one.
    progress->started = version;
    progress->finished = version;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (std::int64_t v = version + 1;; ++v) {
        progress->started = v;
        // _exit skips the exit handlers and stream buffers inherited from the test runner; code 3
        // appears in the parent's failure text.
        if (!persist_data(path_, versioned_document(v))) ::_exit(3);
        progress->finished = v;
      }
    }
    ::usleep(static_cast<useconds_t>(rng() % 15000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped by itself with " << WEXITSTATUS(status);
    const std::int64_t started = progress->started;
    const std::int64_t finished = progress->finished;
    if (started != finished) ++mid_save;

    auto loaded = load_data(path_);
    ASSERT_TRUE(loaded) << loaded.error();
    const std::int64_t got = static_cast<std::int64_t>(loaded->app_data.settings.globalRefreshIntervalSec);
    ASSERT_TRUE(got == finished || got == started)
        << "round " << round << ": loaded version " << got << ", last saved " << finished << ", in flight " << started;
    ASSERT_EQ(loaded->app_data, versioned_document(got)) << "round " << round << ": credentials or content differ";
    if (loaded->notice) {
      ASSERT_EQ(loaded->notice->level, "warning") << loaded->notice->message;
      ASSERT_TRUE(loaded->restored_from_backup);
      ++from_backup;
      ASSERT_TRUE(persist_data(path_, loaded->app_data));  // as the start-up step does
    }
    // Go on from what was really loaded. With 7 finished, 8 in flight and 7 loaded, the next child
    // saves 8 again.
    version = got;
  }
  std::cout << "[          ] kills during a save: " << mid_save << "/200, restored from a backup: " << from_backup
            << "\n";
  ::munmap(shared, sizeof(Progress));
}

}  // namespace
}  // namespace quibrelle
