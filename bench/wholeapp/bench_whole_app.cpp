// The whole app at work: the test build with N New API stations of P history points each, all on a
// loopback fake site (its own process, every reply 50 ms late), the widget and the main window open,
// for K scheduled cycles (after W cycles that are watched but not counted). Against floors measured
// in the same run it prints:
//   - the app tree's (the app and its WebKit processes) peak and steady PSS, against a bare
//     one-window WebKitGTK program showing the widget page (bench_startup_floor);
//   - the app tree's CPU per cycle, against the core's own cycle (the same stations and document,
//     refreshed and saved in this process with no pages, as bench_refresh does);
//   - the bytes handed to the pages per cycle (events and replies, as the shell counts them), against
//     the size of what a cycle changes (each station's snapshot and one history point);
//   - the longest hold of the data lock (timed by the test build), in the counted cycles and over the
//     whole run with the first cycle after start;
//   - each cycle's wall time and the gap between cycle starts.
// The app tells where cycles start and end (QUIBRELLE_TEST_COST_REPORT). Checks: every program
// starts and shows its pages, the app runs its cycles, and every station ends refreshed; figures are
// printed, never asserted. Quick mode: 2 stations of 30 points, the first cycle counted.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.hpp"
#include "core/refresh/refresh.hpp"
#include "core/store/data.hpp"
#include "fakes/fake_newapi.hpp"
#include "gui_session.hpp"
#include "process_tree.hpp"
#include "quick.hpp"

namespace {

using namespace quibrelle;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Options {
  int stations = 20;
  int points = 3000;
  int cycles = 3;       // counted
  int warm_cycles = 1;  // run first, not counted
  int interval = 15;    // seconds between cycles (the app's least)
  int delay_ms = 50;    // of every reply of the fake site
  // The machine's safety: a run whose app tree grows past this is ended there, and what it reached
  // is printed.
  int pss_limit_mib = 6144;
};

Options read_options(int argc, char** argv) {
  Options o;
  if (bench::quick()) {
    o.stations = 2;
    o.points = 30;
    o.cycles = 1;
    o.warm_cycles = 0;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (name == "--stations") o.stations = std::max(1, value);
    else if (name == "--points") o.points = std::max(0, value);
    else if (name == "--cycles") o.cycles = std::max(1, value);
    else if (name == "--warm-cycles") o.warm_cycles = std::max(0, value);
    else if (name == "--interval") o.interval = std::max(15, value);
    else if (name == "--delay-ms") o.delay_ms = std::max(0, value);
    else if (name == "--pss-limit-mib") o.pss_limit_mib = std::max(256, value);
    else throw std::runtime_error("unknown option " + name);
  }
  return o;
}

double cpu_seconds_of_this_process() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The fake site in a process of its own, so that its work is counted neither for the app nor for
// the core's cycle measured here. It serves until this process closes the pipe it reads.
class SiteProcess {
 public:
  explicit SiteProcess(int delay_ms) {
    int ready[2], stop[2];
    if (::pipe(ready) != 0 || ::pipe(stop) != 0) throw std::runtime_error("no pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      {
        fakes::FakeNewApi site;
        fakes::NewApiAccount account;
        account.quota = 12'345'678;
        site.add_account(account);
        site.set_delay(std::chrono::milliseconds(delay_ms));
        const std::string line = site.origin() + "\n" + site.session_for("alice") + "\n";
        if (::write(ready[1], line.data(), line.size()) < 0) ::_exit(1);
        ::close(ready[1]);
        char byte;
        while (::read(stop[0], &byte, 1) > 0) {
        }
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    std::string text;
    char chunk[512];
    for (ssize_t n; (n = ::read(ready[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    ::close(ready[0]);
    auto newline = text.find('\n');
    if (newline == std::string::npos) throw std::runtime_error("the fake site did not start");
    origin = text.substr(0, newline);
    cookie = text.substr(newline + 1);
    if (!cookie.empty() && cookie.back() == '\n') cookie.pop_back();
  }
  ~SiteProcess() {
    ::close(stop_);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string origin;
  std::string cookie;

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
};

AppData document(const Options& o, const SiteProcess& site) {
  AppData data;
  data.settings.globalRefreshIntervalSec = static_cast<std::uint64_t>(o.interval);
  data.securityNoticeAcknowledged = true;
  const std::int64_t now = now_ts();
  for (int i = 0; i < o.stations; ++i) {
    Station s;
    s.id = random_uuid_v4();
    s.name = "Station " + std::to_string(i);
    s.baseUrl = site.origin;
    s.stationType = "newapi";
    s.authMode = "manual";
    s.cookie = site.cookie;
    s.newApiUser = "1";
    s.enabled = true;
    s.refreshIntervalSec = static_cast<std::uint64_t>(o.interval);
    s.lowBalanceThreshold = 5;
    s.createdAt = now - 7 * 86400;
    s.updatedAt = now - 7 * 86400;
    BalanceSnapshot snap;
    snap.stationId = s.id;
    snap.stationName = s.name;
    snap.username = "alice";
    snap.currentBalance = 24.69;
    snap.quotaPerUnit = 500000;
    snap.currency = "USD";
    snap.fetchedAt = now - 60;
    snap.status = "success";
    data.snapshots.push_back(std::move(snap));
    data.stations.push_back(std::move(s));
  }
  // A week of points, interleaved as the cycles appended them.
  const std::int64_t step = o.points > 0 ? std::max<std::int64_t>(1, 7 * 86400 / o.points) : 1;
  data.balanceHistory.reserve(static_cast<std::size_t>(o.stations) * static_cast<std::size_t>(o.points));
  for (int p = 0; p < o.points; ++p) {
    for (const auto& s : data.stations) {
      data.balanceHistory.push_back({s.id, "USD", 20.0 + (p % 97) / 10.0, now - (o.points - p) * step});
    }
  }
  return data;
}

// ---- Floors ------------------------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int err = -1;  // its stderr
};

Child start(const std::string& binary, const std::vector<std::string>& env_strings) {
  std::vector<char*> env;
  for (const auto& s : env_strings) env.push_back(const_cast<char*>(s.c_str()));
  env.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[1], STDERR_FILENO);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDIN_FILENO);
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    ::execve(argv[0], argv, env.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

void stop(Child& child) {
  if (child.pid <= 0) return;
  auto tree = bench::process_tree(child.pid);
  ::kill(-child.pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(child.pid, nullptr, WNOHANG) == child.pid) {
      child.pid = -1;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (child.pid > 0) {
    ::kill(-child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
  }
  for (pid_t member : tree) ::kill(member, SIGKILL);
  if (child.err >= 0) ::close(child.err);
  child = {};
}

// Reads the child's stderr lines until `done` says so or the wait limit passes; false then.
template <class F>
bool read_lines(Child& child, F&& done) {
  std::string buffer;
  const auto deadline = Clock::now() + gui::kWaitLimit;
  while (Clock::now() < deadline) {
    pollfd waiting{child.err, POLLIN, 0};
    if (::poll(&waiting, 1, 100) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(child.err, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto newline = buffer.find('\n'); newline != std::string::npos; newline = buffer.find('\n')) {
      std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      if (done(line)) return true;
    }
  }
  return false;
}

// The bare WebKitGTK program's tree, 1.5 s after its page's DOM is ready.
double floor_pss_mib(const std::string& display) {
  gui::TempHome home;
  Child floor = start(QUIBRELLE_FLOOR_BINARY, home.environment(display));
  const bool loaded = read_lines(floor, [](const std::string& line) { return line == "quibrelle: dom-content-loaded widget"; });
  if (!loaded) {
    stop(floor);
    throw std::runtime_error("the floor program did not show its page");
  }
  std::this_thread::sleep_for(1500ms);
  const double pss = bench::tree_cost(floor.pid).pss_mib;
  stop(floor);
  return pss;
}

class NullEvents final : public EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};
class NullWindows final : public WindowHost {
 public:
  Status show_low_balance_alert_window(const LowBalanceAlertPayload&) override { return {}; }
};

// CPU seconds of the core's own cycle over the same stations and document, saving to a real file:
// the median of `cycles` cycles after `warm` ones.
double core_cycle_cpu(const AppData& data, int warm, int cycles) {
  char tmpl[] = "/tmp/quibrelle-bench-whole-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("no temporary directory");
  const fs::path path = fs::path(tmpl) / "data" / "quibrelle.json";
  if (auto first = persist_data(path, data); !first) throw std::runtime_error("core cycle: first save: " + first.error());
  auto state = std::make_shared<AppState>(data, path);
  auto context = refresh::make_refresh_context(state, std::make_shared<NullEvents>(), std::make_shared<NullWindows>());
  std::vector<double> cpu;
  for (int c = 0; c < warm + cycles; ++c) {
    const double start = cpu_seconds_of_this_process();
    auto done = refresh::refresh_stations_with_limit(context, data.stations, data.settings, false);
    if (!done) throw std::runtime_error("core cycle: " + done.error());
    if (c >= warm) cpu.push_back(cpu_seconds_of_this_process() - start);
  }
  for (const auto& snap : state->data.copy().snapshots) {
    if (snap.status != "success") throw std::runtime_error("core cycle: a station failed: " + snap.errorMessage.value_or(""));
  }
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return median(cpu);
}

// ---- The app -----------------------------------------------------------------------------------

struct CycleLine {
  bool start = false;
  bool end = false;  // neither: a line between them
  Clock::time_point at;
  std::uint64_t bytes = 0;
  double lock_ms = 0;
  bench::TreeCost cost;
};

struct AppRun {
  std::vector<CycleLine> lines;
  std::vector<double> pss_samples;
  double peak_pss = 0;
  // Ended early (the memory limit, or cycles that did not end within the wait): why.
  std::optional<std::string> stopped;
};

std::optional<CycleLine> cycle_line(const std::string& line) {
  CycleLine cycle;
  if (line.rfind("quibrelle: cycle-start ", 0) == 0) {
    cycle.start = true;
  } else if (line.rfind("quibrelle: cycle-end ", 0) == 0) {
    cycle.end = true;
  } else if (line.rfind("quibrelle: cost ", 0) != 0) {
    return std::nullopt;
  }
  unsigned long long bytes = 0;
  long long lock_us = 0;
  const char* fields = std::strchr(line.c_str() + 11, ' ');
  if (fields == nullptr || std::sscanf(fields, " bytes-to-pages=%llu data-lock-longest-us=%lld", &bytes, &lock_us) != 2) {
    return std::nullopt;
  }
  cycle.bytes = bytes;
  cycle.lock_ms = static_cast<double>(lock_us) / 1000.0;
  return cycle;
}

AppRun run_app(const Options& o, const std::string& display, const gui::TempHome& home) {
  auto env = home.environment(display);
  env.push_back("QUIBRELLE_TEST_COST_REPORT=1");
  Child app = start(QUIBRELLE_APP_BINARY, env);
  AppRun run;
  const int starts_needed = o.warm_cycles + o.cycles + 1;
  int starts = 0;
  bool widget = false;
  bool main_shown = false;
  std::string buffer;
  // Generous: each cycle may take long on a loaded machine; the wait ends as soon as the cycles ran.
  const auto deadline = Clock::now() + gui::kWaitLimit + (std::chrono::seconds(o.interval) + 5min) * starts_needed;
  auto next_sample = Clock::now();
  const auto started = Clock::now();
  while (starts < starts_needed) {
    if (Clock::now() > deadline) {
      run.stopped = "the app reached " + std::to_string(starts) + " of " + std::to_string(starts_needed) +
                    " cycle starts within the wait limit";
      break;
    }
    if (Clock::now() >= next_sample) {
      const double pss = bench::tree_cost(app.pid).pss_mib;
      run.peak_pss = std::max(run.peak_pss, pss);
      run.pss_samples.push_back(pss);
      next_sample = Clock::now() + 250ms;
      if (pss > o.pss_limit_mib) {
        char why[160];
        std::snprintf(why, sizeof why, "the app tree passed %d MiB %.0f s after start, at cycle start %d", o.pss_limit_mib,
                      std::chrono::duration<double>(Clock::now() - started).count(), starts);
        run.stopped = why;
        break;
      }
    }
    pollfd waiting{app.err, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(app.err, chunk, sizeof chunk);
    if (n <= 0) {
      stop(app);
      throw std::runtime_error("the app ended before its cycles ran");
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto newline = buffer.find('\n'); newline != std::string::npos; newline = buffer.find('\n')) {
      std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      if (line == "quibrelle: dom-content-loaded widget") widget = true;
      if (auto cycle = cycle_line(line)) {
        cycle->at = Clock::now();
        if (cycle->start || cycle->end) {
          cycle->cost = bench::tree_cost(app.pid);
          run.peak_pss = std::max(run.peak_pss, cycle->cost.pss_mib);
        }
        if (cycle->start) ++starts;
        run.lines.push_back(*cycle);
      }
    }
    // The main window as a person opens it: a second launch hands over to the running app.
    if (widget && !main_shown) {
      main_shown = true;
      Child second = start(QUIBRELLE_APP_BINARY, home.environment(display));
      int status = 0;
      for (int i = 0; i < 3000 && ::waitpid(second.pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
      stop(second);
    }
  }
  stop(app);
  if (!widget) throw std::runtime_error("the app never showed its widget page");
  return run;
}

int run(int argc, char** argv) {
  const Options o = read_options(argc, argv);
  SiteProcess site(o.delay_ms);  // first: no thread runs yet
  const AppData data = document(o, site);

  char tmpl[] = "/tmp/quibrelle-bench-whole-app-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("no temporary directory");
  gui::VirtualDisplay display(fs::path(tmpl) / "xvfb.log");

  std::printf("whole app: %d stations x %d history points, %d s interval, %d cycles counted after %d\n", o.stations,
              o.points, o.interval, o.cycles, o.warm_cycles);
  const double floor_pss = floor_pss_mib(display.name());
  const double core_cpu = core_cycle_cpu(data, bench::pick(1, 0), bench::pick(3, 1));

  gui::TempHome home;
  const fs::path data_file = home.root() / "data" / "com.quibrelle.desktop" / "quibrelle.json";
  if (auto saved = persist_data(data_file, data); !saved) throw std::runtime_error("data file: " + saved.error());
  const auto file_bytes = fs::file_size(data_file);
  const std::int64_t app_started = now_ts();
  const AppRun app_run = run_app(o, display.name(), home);
  // A run ended early counts the cycles that ended, from the first counted start on.
  std::vector<const CycleLine*> starts, ends;
  for (const auto& line : app_run.lines) {
    if (line.start) starts.push_back(&line);
    if (line.end) ends.push_back(&line);
  }
  if (starts.empty()) throw std::runtime_error("the app never started a cycle");
  if (app_run.stopped) {
    std::printf("  STOPPED: %s\n", app_run.stopped->c_str());
    const std::size_t from = std::min<std::size_t>(static_cast<std::size_t>(o.warm_cycles), starts.size() - 1);
    const CycleLine& first = *starts[from];
    const CycleLine* last = nullptr;
    int ended = 0;
    double lock_all = 0;
    for (const auto& line : app_run.lines) {
      lock_all = std::max(lock_all, line.lock_ms);
      if (line.end && line.at > first.at) {
        last = &line;
        ++ended;
      }
    }
    std::printf("  data file %.1f MB; floor: bare one-window WebKitGTK %.0f MiB, core's own cycle %.3f CPU-s\n",
                static_cast<double>(file_bytes) / 1e6, floor_pss, core_cpu);
    std::printf("  app tree PSS: peak %.0f MiB (%.2fx floor)\n", app_run.peak_pss, app_run.peak_pss / floor_pss);
    std::uint64_t bytes = 0;
    for (const auto& line : app_run.lines) bytes = line.bytes;
    std::printf("  longest data-lock hold: %.1f ms over the run; %.1f MB went to the pages\n", lock_all,
                static_cast<double>(bytes) / 1e6);
    if (last != nullptr) {
      std::printf("  %d cycles ended after cycle start %zu: per cycle (start to end) %.3f CPU-s of the app tree (%.2fx the core's),"
                  " %.2f MB to the pages\n",
                  ended, from + 1, (last->cost.cpu_seconds - first.cost.cpu_seconds) / ended,
                  (last->cost.cpu_seconds - first.cost.cpu_seconds) / ended / core_cpu,
                  static_cast<double>(last->bytes - first.bytes) / ended / 1e6);
    }
    if (bench::quick()) throw std::runtime_error(*app_run.stopped);
    return 0;
  }

  // Every station was refreshed by the app's cycles: its snapshot is newer than the stored one.
  auto loaded = load_data(data_file);
  if (!loaded) throw std::runtime_error("the app's data file: " + loaded.error());
  std::size_t changed_bytes = 0;
  for (const auto& snap : loaded->app_data.snapshots) {
    if (snap.status != "success" || snap.fetchedAt < app_started) {
      throw std::runtime_error("station " + snap.stationName + " was not refreshed: " + snap.errorMessage.value_or(snap.status));
    }
    changed_bytes += to_json(snap).dump().size();
  }
  if (!loaded->app_data.balanceHistory.empty()) {
    changed_bytes += to_json(loaded->app_data.balanceHistory.back()).dump().size() * loaded->app_data.snapshots.size();
  }

  // The counted window: from the start of cycle W+1 to the start of cycle W+K+1.
  const CycleLine& first = *starts[static_cast<std::size_t>(o.warm_cycles)];
  const CycleLine& last = *starts[static_cast<std::size_t>(o.warm_cycles + o.cycles)];
  double lock_counted = 0, lock_all = 0;
  for (const auto& line : app_run.lines) {
    lock_all = std::max(lock_all, line.lock_ms);
    if (line.at > first.at && line.at <= last.at) lock_counted = std::max(lock_counted, line.lock_ms);
  }
  std::vector<double> steady;
  for (int c = o.warm_cycles; c <= o.warm_cycles + o.cycles; ++c) steady.push_back(starts[static_cast<std::size_t>(c)]->cost.pss_mib);
  // The scheduler pauses after a cycle ends: the next one is due `interval` seconds after that end.
  double longest_cycle = 0, longest_gap = 0, latest_start = 0;
  for (std::size_t c = 0; c < ends.size() && c < starts.size(); ++c) {
    longest_cycle = std::max(longest_cycle, std::chrono::duration<double>(ends[c]->at - starts[c]->at).count());
    if (c + 1 < starts.size()) {
      longest_gap = std::max(longest_gap, std::chrono::duration<double>(starts[c + 1]->at - starts[c]->at).count());
      latest_start = std::max(latest_start, std::chrono::duration<double>(starts[c + 1]->at - ends[c]->at).count() - o.interval);
    }
  }
  const double cpu_per_cycle = (last.cost.cpu_seconds - first.cost.cpu_seconds) / o.cycles;
  const double bytes_per_cycle = static_cast<double>(last.bytes - first.bytes) / o.cycles;
  const double steady_pss = median(steady);

  std::printf("  data file %.1f MB; floor: bare one-window WebKitGTK %.0f MiB, core's own cycle %.3f CPU-s\n",
              static_cast<double>(file_bytes) / 1e6, floor_pss, core_cpu);
  std::printf("  app tree PSS: peak %.0f MiB (%.2fx floor, goal <= 2), steady %.0f MiB (%.2fx floor, goal <= 1.5)\n",
              app_run.peak_pss, app_run.peak_pss / floor_pss, steady_pss, steady_pss / floor_pss);
  std::printf("  app tree CPU per cycle: %.3f CPU-s (%.2fx the core's cycle, goal <= 2)\n", cpu_per_cycle,
              core_cpu > 0 ? cpu_per_cycle / core_cpu : 0.0);
  std::printf("  bytes to the pages per cycle: %.2f MB (%.2fx what a cycle changes, %.3f MB; goal <= 2)\n",
              bytes_per_cycle / 1e6, bytes_per_cycle / static_cast<double>(changed_bytes),
              static_cast<double>(changed_bytes) / 1e6);
  std::printf("  longest data-lock hold: %.1f ms in the counted cycles, %.1f ms with the first after start (goal <= 100)\n",
              lock_counted, lock_all);
  std::printf("  longest cycle %.1f s; longest gap between cycle starts %.1f s (pause %d s after each cycle's end); "
              "latest cycle start %.2f s after it was due (goal <= 1)\n",
              longest_cycle, longest_gap, o.interval, latest_start);
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    return bench::fail(error.what());
  }
}
