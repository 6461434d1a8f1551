// A GUI test run stopped part-way (ctest's time-out, a signal to ctest or to its process group)
// leaves none of the processes it started: the display server, the driver, the app and its web
// processes end with it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gui_session.hpp"

namespace quibrelle::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kOut = QUIBRELLE_GUI_OUT_DIR;
constexpr char kSessionOpen[] = "session open";

// Not run on its own: the test below starts this binary with only this case, which opens a whole
// session (display, driver, app) and holds it until its input closes or a signal stops it.
TEST(StoppedRun, DISABLED_HoldsASessionOpen) {
  AppSession::Options options;
  options.binary = QUIBRELLE_APP_BINARY;
  options.log_dir = kOut / "stopped-run";
  fs::create_directories(options.log_dir);
  AppSession app(options);
  ASSERT_TRUE(wait_until([&] { return !descendant_pids(::getpid(), "quibrelle").empty(); })) << "the app runs";
  std::cout << kSessionOpen << std::endl;
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
}

// The start time of a process (field 22 of /proc/<pid>/stat), so a reused pid is not mistaken for
// it; none once the process has ended (a zombie has ended).
std::optional<std::string> started_at(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::vector<std::string> rest;
  for (std::string field; fields >> field;) rest.push_back(field);
  // rest[0] is field 3 (the state); field 22 is rest[19].
  if (rest.size() < 20 || rest[0] == "Z" || rest[0] == "X") return std::nullopt;
  return rest[19];
}

struct Started {
  pid_t pid;
  std::string name;
  std::string since;
};

TEST(StoppedRun, LeavesNoProcessBehind) {
  for (int signal : {SIGTERM, SIGINT, SIGKILL}) {
    SCOPED_TRACE(::strsignal(signal));
    int output[2], input[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    const pid_t run = ::fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
      ::dup2(output[1], STDOUT_FILENO);
      ::dup2(input[0], STDIN_FILENO);
      ::setpgid(0, 0);  // a run of its own, as ctest starts one
      ::execl("/proc/self/exe", "test_gui", "--gtest_also_run_disabled_tests",
              "--gtest_filter=StoppedRun.DISABLED_HoldsASessionOpen", nullptr);
      ::_exit(127);
    }
    ::close(output[1]);
    ::close(input[0]);

    // Up to the moment the session is open, with its display, driver and app running.
    std::string said;
    wait_until([&] {
      pollfd readable{output[0], POLLIN, 0};
      while (::poll(&readable, 1, 0) > 0) {
        char buffer[4096];
        const ssize_t n = ::read(output[0], buffer, sizeof buffer);
        if (n <= 0) return true;
        said.append(buffer, static_cast<std::size_t>(n));
      }
      return said.find(kSessionOpen) != std::string::npos;
    });
    std::vector<Started> started;
    for (const auto& [pid, name] : descendants(run)) {
      if (auto since = started_at(pid)) started.push_back({pid, name, *since});
    }
    std::vector<std::string> names;
    for (const auto& process : started) names.push_back(process.name);
    EXPECT_NE(said.find(kSessionOpen), std::string::npos) << said;
    for (const char* expected : {"Xvfb", "WebKitWebDriver", "quibrelle"}) {
      EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected << " runs";
    }

    ::kill(run, signal);
    int status = 0;
    EXPECT_TRUE(wait_until([&] { return ::waitpid(run, &status, WNOHANG) == run; }));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "the run ends by the signal";
    ::close(output[0]);
    ::close(input[1]);

    auto survivors = [&] {
      std::vector<std::string> left;
      for (const auto& process : started) {
        if (started_at(process.pid) == process.since) left.push_back(process.name + " " + std::to_string(process.pid));
      }
      return left;
    };
    EXPECT_TRUE(wait_until([&] { return survivors().empty(); })) << ::testing::PrintToString(survivors());
    for (const auto& process : started) {
      if (started_at(process.pid) == process.since) ::kill(process.pid, SIGKILL);
    }
    if (::waitpid(run, &status, WNOHANG) == 0) {
      ::kill(-run, SIGKILL);
      ::waitpid(run, &status, 0);
    }
  }
}

}  // namespace
}  // namespace quibrelle::gui
