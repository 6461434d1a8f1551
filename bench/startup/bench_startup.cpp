// Start-up cost of the app against the floor: a one-window WebKitGTK program showing the same page.
// Each program is started N times (alternating) under one Xvfb with fresh XDG folders; for each run
// it reports the milliseconds from process start to the widget page's DOMContentLoaded (the line
// "quibrelle: dom-content-loaded widget" on stderr) and, once every page of the program has loaded
// and a short settling time has passed, the summed PSS of the whole process tree (the program, its
// web and network processes). A third program is the app with a stored document of 20 stations and
// a week of history (3,360 points each): for it the time is from process start to the widget
// showing the stored balances (their sum in the widget's balance tile, the line
// "quibrelle: shown widget"), against the floor's DOMContentLoaded.
// Prints medians and ratios; fails only when a run does not finish (a program that never shows its
// page or dies). Quick mode: one run of each, no warm-up, 2 stations of 30 points.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.hpp"
#include "core/store/data.hpp"
#include "gui_session.hpp"
#include "process_tree.hpp"
#include "quick.hpp"

namespace {

using namespace std::chrono_literals;
using quibrelle::bench::process_tree;
using quibrelle::bench::pss_kib;
using Clock = std::chrono::steady_clock;
using quibrelle::gui::TempHome;
using quibrelle::gui::VirtualDisplay;

struct Program {
  const char* name;
  std::string binary;
  int pages;  // DOMContentLoaded lines to wait for before measuring memory
  const quibrelle::AppData* stored = nullptr;  // the document it starts with; none: a fresh start
  std::string shown;  // a selector the widget page must show; its time is the start-up time
};

struct Sample {
  double startup_ms = -1;
  double pss_mib = -1;
  int processes = 0;
};

Sample run_once(const Program& program, const std::string& display) {
  TempHome home;
  auto env_strings = home.environment(display);
  if (program.stored != nullptr) {
    const auto path = home.root() / "data" / "com.quibrelle.desktop" / "quibrelle.json";
    if (auto saved = quibrelle::persist_data(path, *program.stored); !saved) {
      std::fprintf(stderr, "cannot store the document: %s\n", saved.error().c_str());
      return {};
    }
  }
  if (!program.shown.empty()) env_strings.push_back("QUIBRELLE_TEST_REPORT_SHOWN=" + program.shown);
  std::vector<char*> env;
  for (auto& s : env_strings) env.push_back(s.data());
  env.push_back(nullptr);

  int fds[2];
  if (::pipe(fds) != 0) return {};
  auto started = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[1], STDERR_FILENO);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDIN_FILENO);
    ::close(fds[0]);
    char* argv[] = {const_cast<char*>(program.binary.c_str()), nullptr};
    ::execve(argv[0], argv, env.data());
    ::_exit(127);
  }
  ::close(fds[1]);

  Sample sample;
  int loaded = 0;
  std::string buffer;
  auto deadline = started + quibrelle::gui::kWaitLimit;
  auto settle_until = Clock::time_point::max();
  while (Clock::now() < std::min(deadline, settle_until)) {
    pollfd waiting{fds[0], POLLIN, 0};
    if (::poll(&waiting, 1, 5) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto newline = buffer.find('\n'); newline != std::string::npos; newline = buffer.find('\n')) {
      auto line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      const bool timed = program.shown.empty() ? line == "quibrelle: dom-content-loaded widget"
                                               : line == "quibrelle: shown widget";
      if (timed && sample.startup_ms < 0) {
        sample.startup_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        if (loaded >= program.pages) settle_until = Clock::now() + 1500ms;
      }
      if (line.rfind("quibrelle: dom-content-loaded ", 0) != 0) continue;
      // Memory is read once every page has loaded and the processes have settled.
      if (++loaded == program.pages && sample.startup_ms >= 0) settle_until = Clock::now() + 1500ms;
    }
  }
  if (loaded >= program.pages && sample.startup_ms >= 0) {
    long total = 0;
    auto tree = process_tree(pid);
    for (pid_t member : tree) total += pss_kib(member);
    sample.pss_mib = static_cast<double>(total) / 1024.0;
    sample.processes = static_cast<int>(tree.size());
  }
  ::close(fds[0]);
  auto tree = process_tree(pid);
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(-pid, SIGKILL);
  for (pid_t member : tree) ::kill(member, SIGKILL);
  ::waitpid(pid, nullptr, WNOHANG);
  return sample;
}

// Stations, each with a snapshot of 24.69 USD and a week of history at the default 180 s interval.
quibrelle::AppData stored_document(int stations, int points) {
  quibrelle::AppData data;
  data.securityNoticeAcknowledged = true;
  const std::int64_t now = quibrelle::now_ts();
  for (int i = 0; i < stations; ++i) {
    quibrelle::Station s;
    s.id = quibrelle::random_uuid_v4();
    s.name = "Station " + std::to_string(i);
    s.baseUrl = "https://relay" + std::to_string(i) + ".example.com";
    s.stationType = "newapi";
    s.authMode = "manual";
    s.cookie = "session=abcdef0123456789";
    s.newApiUser = "1";
    // Not refreshed at start: what the widget shows is what was stored.
    s.enabled = false;
    s.createdAt = now - 7 * 86400;
    s.updatedAt = now - 7 * 86400;
    quibrelle::BalanceSnapshot snap;
    snap.stationId = s.id;
    snap.stationName = s.name;
    snap.username = "user";
    snap.currentBalance = 24.69;
    snap.quotaPerUnit = 500000;
    snap.currency = "USD";
    snap.fetchedAt = now - 60;
    snap.status = "success";
    data.snapshots.push_back(std::move(snap));
    data.stations.push_back(std::move(s));
  }
  for (int p = 0; p < points; ++p) {
    for (const auto& s : data.stations) {
      data.balanceHistory.push_back({s.id, "USD", 20.0 + (p % 97) / 10.0, now - (points - p) * 180});
    }
  }
  return data;
}

// How the widget shows the sum of `stations` balances of 24.69 USD.
std::string shown_balances(int stations) {
  char label[64];
  std::snprintf(label, sizeof label, "%.2f", 24.69 * stations);
  std::string text = label;
  for (auto at = static_cast<int>(text.find('.')) - 3; at > 0; at -= 3) text.insert(static_cast<std::size_t>(at), ",");
  return "[data-tile] .widget-odometer[aria-label=\"$" + text + "\"]";
}

double median(std::vector<double> values) {
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return v < 0; }), values.end());
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  auto mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = quibrelle::bench::pick(5, 1);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
  }
  auto log = std::filesystem::temp_directory_path() / ("bench_startup_xvfb-" + std::to_string(::getpid()) + ".log");
  VirtualDisplay display(log);

  const int stored_stations = quibrelle::bench::pick(20, 2);
  const quibrelle::AppData stored = stored_document(stored_stations, quibrelle::bench::pick(3360, 30));
  std::vector<Program> programs = {{"app (6 windows)", QUIBRELLE_APP_BINARY, 6, nullptr, ""},
                                   {"floor (1 window)", QUIBRELLE_FLOOR_BINARY, 1, nullptr, ""},
                                   {"app, stored data", QUIBRELLE_APP_BINARY, 6, &stored, shown_balances(stored_stations)}};
  std::vector<std::vector<Sample>> samples(programs.size());
  // One warm-up run each fills the page cache, so the first measured run is not an outlier.
  if (!quibrelle::bench::quick()) {
    for (const auto& program : programs) run_once(program, display.name());
  }
  for (int run = 0; run < runs; ++run) {
    for (std::size_t p = 0; p < programs.size(); ++p) samples[p].push_back(run_once(programs[p], display.name()));
  }

  std::printf("bench_startup: %d runs of each program under Xvfb %s\n", runs, display.name().c_str());
  std::printf("%-18s %28s %26s %10s\n", "", "start-up to DOMContentLoaded", "process tree PSS after start",
              "processes");
  std::vector<double> ms(programs.size()), mib(programs.size());
  int unfinished = 0;
  for (std::size_t p = 0; p < programs.size(); ++p) {
    std::vector<double> times, sizes, counts;
    for (const auto& s : samples[p]) {
      if (s.startup_ms < 0 || s.pss_mib < 0) ++unfinished;
      times.push_back(s.startup_ms);
      sizes.push_back(s.pss_mib);
      counts.push_back(s.processes);
    }
    ms[p] = median(times);
    mib[p] = median(sizes);
    std::printf("%-18s %24.1f ms %22.1f MiB %10.0f\n", programs[p].name, ms[p], mib[p], median(counts));
  }
  if (ms[0] > 0 && ms[1] > 0 && mib[0] > 0 && mib[1] > 0) {
    std::printf("%-18s %25.2fx %25.2fx\n", "ratio app/floor", ms[0] / ms[1], mib[0] / mib[1]);
    std::printf("goal               %25s %25s\n", "<= 1.30x", "<= 1.20x");
  }
  if (ms[2] > 0 && ms[1] > 0) {
    std::printf("app with %d stored stations (%zu history points): start to the widget showing their balances\n"
                "  %.1f ms = the floor's DOMContentLoaded %+.1f ms (goal <= +100 ms)\n",
                stored_stations, stored.balanceHistory.size(), ms[2], ms[2] - ms[1]);
  }
  if (unfinished > 0) {
    return quibrelle::bench::fail(std::to_string(unfinished) + " runs did not show their pages (Xvfb log: " +
                                  log.string() + ")");
  }
  return 0;
}
