// One refresh cycle over 10, 100 and 200 loopback New API stations (every reply 50 ms late), each
// station with a full balance history (3,000 points), at the default concurrency, saving to a real
// data file. Printed against floors measured in the same run: the network alone (the sum over
// chunks of the slowest station's fetch) and one save of the document the cycle ends with.
// Also: CPU time, bytes the store wrote, number of saves, the longest hold of the data lock while
// the cycle ran (as a reader that only takes the lock waits for it), and one read of the whole
// document as get_app_data makes it.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/clock.hpp"
#include "core/refresh/refresh.hpp"
#include "core/store/data.hpp"
#include "core/store/device_id.hpp"
#include "fakes/fake_newapi.hpp"
#include "quick.hpp"

namespace {

using namespace quibrelle;
using namespace quibrelle::refresh;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

constexpr std::uint64_t kConcurrency = 3;  // the default setting
const std::size_t kPointsPerStation = bench::pick<std::size_t>(3000, 30);

class NullEvents final : public EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};
class NullWindows final : public WindowHost {
 public:
  Status show_low_balance_alert_window(const LowBalanceAlertPayload&) override { return {}; }
};

// The provider client, timing each station's fetch.
class TimedClient final : public StationClient {
 public:
  explicit TimedClient(std::shared_ptr<StationClient> inner) : inner_(std::move(inner)) {}

  Result<BalanceSnapshot> fetch_snapshot(const Station& station, const AppSettings& settings) override {
    const auto start = Clock::now();
    auto result = inner_->fetch_snapshot(station, settings);
    const Millis took = Clock::now() - start;
    std::lock_guard lock(mutex_);
    fetch_ms_[station.id] += took.count();
    if (!result) errors_.push_back(result.error());
    return result;
  }
  LoginResult<LoginOutcome> login_newapi(const std::string& b, const std::string& u, const std::string& p) override {
    return inner_->login_newapi(b, u, p);
  }
  LoginResult<LoginOutcome> login_sub2api(const std::string& b, const std::string& u, const std::string& p) override {
    return inner_->login_sub2api(b, u, p);
  }
  LoginResult<LoginOutcome> login_deepseek(const std::string& u, const std::string& p) override {
    return inner_->login_deepseek(u, p);
  }
  void reset() {
    std::lock_guard lock(mutex_);
    fetch_ms_.clear();
    errors_.clear();
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  std::map<std::string, double> fetch_ms() {
    std::lock_guard lock(mutex_);
    return fetch_ms_;
  }

 private:
  std::shared_ptr<StationClient> inner_;
  std::mutex mutex_;
  std::map<std::string, double> fetch_ms_;
  std::vector<std::string> errors_;
};

// The system's file operations, counting the bytes written (the document and the backup copy).
class CountingFileOps final : public FileOps {
 public:
  Status write_new_file(const std::filesystem::path& path, std::span<const std::string_view> pieces) override {
    for (auto piece : pieces) bytes += piece.size();
    return FileOps::write_new_file(path, pieces);
  }
  Status copy_new(const std::filesystem::path& from, const std::filesystem::path& to) override {
    std::error_code ec;
    const auto size = std::filesystem::file_size(from, ec);
    if (!ec) bytes += size;
    return FileOps::copy_new(from, to);
  }
  std::atomic<std::uint64_t> bytes{0};
};

double cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

AppData full_document(int stations, const fakes::FakeNewApi& site, const std::string& cookie) {
  AppData data;
  data.settings.refreshConcurrency = kConcurrency;
  std::vector<std::string> ids;
  for (int i = 0; i < stations; ++i) {
    Station s;
    s.id = random_uuid_v4();
    s.name = "Station " + std::to_string(i);
    s.baseUrl = site.origin();
    s.stationType = "newapi";
    s.authMode = "manual";
    s.cookie = cookie;
    s.newApiUser = "1";
    s.enabled = true;
    s.refreshIntervalSec = 180;
    s.lowBalanceThreshold = 5;
    ids.push_back(s.id);
    data.stations.push_back(std::move(s));
  }
  // A cycle a minute for the last 3,000 minutes: every station at its limit, interleaved as the
  // cycles appended them.
  const std::int64_t now = now_ts();
  data.balanceHistory.reserve(static_cast<std::size_t>(stations) * kPointsPerStation);
  for (std::size_t p = 0; p < kPointsPerStation; ++p) {
    for (const auto& id : ids) {
      data.balanceHistory.push_back(
          {id, "USD", 20.0 + static_cast<double>(p % 97) / 10, now - static_cast<std::int64_t>((kPointsPerStation - p) * 60)});
    }
  }
  return data;
}

void BM_RefreshCycle(benchmark::State& bench) {
  const int station_count = static_cast<int>(bench.range(0));

  char tmpl[] = "/tmp/quibrelle-bench-refresh-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    bench.SkipWithError("no temporary directory");
    return;
  }
  const std::filesystem::path root = tmpl;
  set_machine_id_source([]() -> Result<std::string> { return std::string("4C4C4544-0035-4410-8044-B4C04F4E4A31"); });

  fakes::FakeNewApi site;
  fakes::NewApiAccount account;
  account.quota = 12'345'678;
  site.add_account(account);
  site.set_delay(std::chrono::milliseconds(50));
  const AppData data = full_document(station_count, site, site.session_for("alice"));

  for (auto _ : bench) {
    const auto path = root / "data" / "quibrelle.json";
    // The file, its salt and the key exist before the cycle, as in the running app.
    if (auto first = persist_data(path, data); !first) {
      bench.SkipWithError(first.error().c_str());
      break;
    }
    auto state = std::make_shared<AppState>(data, path);
    auto client = std::make_shared<TimedClient>(provider_client());
    CountingFileOps ops;
    std::atomic<int> saves{0};

    RefreshContext context = make_refresh_context(state, std::make_shared<NullEvents>(), std::make_shared<NullWindows>());
    context.client = client;
    context.persist = [&](const std::filesystem::path& p, const AppData& d) {
      ++saves;
      return persist_data(p, d, ops);
    };

    // The app's first cycle after start also makes the first copy for a save, whose storage later
    // saves reuse; the cycle measured is the next one.
    (void)state->data.take_longest_hold();
    const auto warm_start = Clock::now();
    if (!bench::usable(bench, refresh_stations_with_limit(context, data.stations, data.settings, false), "first cycle")) {
      break;
    }
    const double first_cycle_ms = Millis(Clock::now() - warm_start).count();
    // Timed by the test build's lock: the first cycle makes the run's first save copy.
    const double first_cycle_hold_ms =
        std::chrono::duration<double, std::milli>(state->data.take_longest_hold()).count();
    if (!client->errors().empty()) {
      bench.SkipWithError(("first cycle: a station failed: " + client->errors().front()).c_str());
      break;
    }
    saves = 0;
    ops.bytes = 0;
    client->reset();

    // A page waiting for the data lock while the cycle runs: it only takes the lock, so its longest
    // wait is the cycle's longest hold of it.
    std::atomic<bool> done{false};
    double longest_wait_ms = 0;
    std::thread locker([&] {
      while (!done.load()) {
        const auto start = Clock::now();
        {
          auto lock = state->data.lock();
          benchmark::DoNotOptimize(lock->settings.opacity);
        }
        longest_wait_ms = std::max(longest_wait_ms, Millis(Clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });

    const double cpu_start = cpu_ms();
    const auto start = Clock::now();
    const Status cycle = refresh_stations_with_limit(context, data.stations, data.settings, false);
    const Millis wall = Clock::now() - start;
    const double cpu = cpu_ms() - cpu_start;
    done = true;
    locker.join();
    if (!bench::usable(bench, cycle, "cycle")) break;
    if (!client->errors().empty()) {
      bench.SkipWithError(("a station failed: " + client->errors().front()).c_str());
      break;
    }
    if (client->fetch_ms().size() != data.stations.size()) {
      bench.SkipWithError("the cycle did not fetch every station");
      break;
    }
    bench.SetIterationTime(wall.count() / 1e3);

    // Floors: the network alone, and one save of the document the cycle ended with.
    const auto fetches = client->fetch_ms();
    const std::size_t limit = chunk_limit(kConcurrency);
    double network_ms = 0;
    for (std::size_t begin = 0; begin < data.stations.size(); begin += limit) {
      double slowest = 0;
      for (std::size_t i = begin; i < std::min(begin + limit, data.stations.size()); ++i) {
        auto it = fetches.find(data.stations[i].id);
        if (it != fetches.end()) slowest = std::max(slowest, it->second);
      }
      network_ms += slowest;
    }
    const auto read_start = Clock::now();
    const AppData after = state->data.copy();  // what get_app_data holds the lock for
    const double full_read_ms = Millis(Clock::now() - read_start).count();
    const std::uint64_t cycle_bytes = ops.bytes.load();
    const auto save_start = Clock::now();
    CountingFileOps one_save_ops;
    if (!bench::usable(bench, persist_data(path, after, one_save_ops), "one save")) break;
    const double one_save_ms = Millis(Clock::now() - save_start).count();
    const double document_bytes = static_cast<double>(one_save_ops.bytes.load()) / 2;  // the file and .bak1

    const double ratio = wall.count() / (network_ms + one_save_ms);
    const double documents = static_cast<double>(cycle_bytes) / document_bytes;
    bench.counters["network_ms"] = network_ms;
    bench.counters["one_save_ms"] = one_save_ms;
    bench.counters["ratio"] = ratio;
    bench.counters["cpu_ms"] = cpu;
    bench.counters["written_MB"] = static_cast<double>(cycle_bytes) / 1e6;
    bench.counters["saves"] = saves.load();
    bench.counters["lock_wait_max_ms"] = longest_wait_ms;
    bench.counters["first_cycle_hold_ms"] = first_cycle_hold_ms;
    std::printf(
        "%3d stations, %zu history points, concurrency %llu (the cycle after the first, which took %.0f ms):\n"
        "  wall %.0f ms; network floor %.0f ms + one save %.0f ms = %.0f ms; ratio %.2f (goal <= 1.2)\n"
        "  CPU %.0f ms; written %.1f MB = %.2f documents of %.1f MB (goal <= 2); saves %d\n"
        "  longest hold of the data lock %.1f ms (goal <= 100); one full read (lock + copy, as get_app_data) %.1f ms\n"
        "  longest hold of the data lock in the first cycle %.1f ms (goal <= 100)\n",
        station_count, data.balanceHistory.size(), static_cast<unsigned long long>(kConcurrency), first_cycle_ms,
        wall.count(),
        network_ms, one_save_ms, network_ms + one_save_ms, ratio, cpu, static_cast<double>(cycle_bytes) / 1e6,
        documents, document_bytes / 1e6, saves.load(), longest_wait_ms, full_read_ms, first_cycle_hold_ms);
    std::fflush(stdout);
  }

  set_machine_id_source({});
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

BENCHMARK(BM_RefreshCycle)
    ->ArgsProduct({bench::args({10, 100, 200}, {2})})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

QUIBRELLE_BENCH_MAIN()
