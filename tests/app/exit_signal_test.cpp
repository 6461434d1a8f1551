// SIGTERM and SIGINT take the exit road of "退出": sent while forty stations save, they end the
// program with status 0 after the save under way, without destroying what worker threads still use
// (under the sanitizer build such a destruction is reported and fails the run), and the data file
// reads back whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/store/data.hpp"
#include "core/store/device_id.hpp"
#include "core/store/key_derivation.hpp"

namespace quibrelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Enough rounds that ending the process under live threads (the fault this guards against showed
// in one run of a few) is caught.
constexpr int kRounds = 24;
// Generous: a sanitizer build on a loaded machine starts and saves slowly.
constexpr auto kPatience = 120s;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quibrelle-exit-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The probe, started with its standard output on a pipe and its standard error in `log`.
class Probe {
 public:
  Probe(const fs::path& dir, const fs::path& log) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = QUIBRELLE_EXIT_PROBE;
    std::string folder = dir.string();
    char* argv[] = {program.data(), folder.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Probe() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Whether the probe printed `line` within the patience.
  bool wait_for_line(const std::string& line) {
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (seen.find(line + "\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buffer[64];
      ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    return seen.find(line + "\n") != std::string::npos;
  }

  void signal(int number) { ::kill(pid_, number); }

  // The raw wait status once the probe ended within the patience.
  std::optional<int> wait_end() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  bool started() const { return pid_ > 0 && out_ >= 0; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

class ExitSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    // The probe's machine and key settings, so its file can be read here.
    set_machine_id_source([]() -> Result<std::string> { return std::string("4C4C4544-0035-4410-8044-B4C04F4E4A31"); });
    set_key_iterations_for_testing(16);
  }
  void TearDown() override {
    set_machine_id_source({});
    set_key_iterations_for_testing(0);
  }
};

TEST_F(ExitSignals, ASignalWhileFortyStationsSaveEndsWithZeroAndLeavesTheFileWhole) {
  for (int round = 0; round < kRounds; ++round) {
    const int number = round % 2 == 0 ? SIGTERM : SIGINT;
    SCOPED_TRACE("round " + std::to_string(round) + ", " + (number == SIGTERM ? "SIGTERM" : "SIGINT"));
    TempDir dir;
    const fs::path log = dir.path / "probe.log";
    Probe probe(dir.path, log);
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(probe.wait_for_line("saving")) << read_text(log);
    probe.signal(number);
    auto status = probe.wait_end();
    ASSERT_TRUE(status.has_value()) << "the probe did not end: " << read_text(log);
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << ": " << read_text(log);
    ASSERT_EQ(WEXITSTATUS(*status), 0) << read_text(log);

    auto loaded = load_data(dir.path / kDataFileName);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_FALSE(loaded->notice.has_value()) << loaded->notice->message;
    EXPECT_FALSE(loaded->restored_from_backup);
    EXPECT_EQ(loaded->app_data.stations.size(), 40u);
  }
}

}  // namespace
}  // namespace quibrelle
