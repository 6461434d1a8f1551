// One refresh cycle over 100 loopback New API stations (every reply 50 ms late) at concurrency 1,
// 3 and 10, against its floor: the sum over chunks of the slowest station's fetch, plus every save
// as measured. Also how long a reader of the whole document (lock + copy, as get_app_data does)
// waits for the AppData lock while the cycle merges and saves.
#include <benchmark/benchmark.h>
#include <stdlib.h>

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

#include "core/store/data.hpp"
#include "core/store/device_id.hpp"
#include "core/refresh/refresh.hpp"
#include "fakes/fake_newapi.hpp"

namespace {

using namespace quibrelle;
using namespace quibrelle::refresh;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

constexpr int kStations = 100;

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
    const Micros took = Clock::now() - start;
    std::lock_guard lock(mutex_);
    fetch_us_[station.id] += took.count();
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
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  std::map<std::string, double> fetch_us() {
    std::lock_guard lock(mutex_);
    return fetch_us_;
  }

 private:
  std::shared_ptr<StationClient> inner_;
  std::mutex mutex_;
  std::map<std::string, double> fetch_us_;
  std::vector<std::string> errors_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void BM_RefreshCycle(benchmark::State& bench) {
  const auto concurrency = static_cast<std::uint64_t>(bench.range(0));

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

  AppData data;
  data.settings.refreshConcurrency = concurrency;
  for (int i = 0; i < kStations; ++i) {
    Station s;
    s.id = "station-" + std::to_string(i);
    s.name = "Station " + std::to_string(i);
    s.baseUrl = site.origin();
    s.stationType = "newapi";
    s.authMode = "manual";
    s.cookie = site.session_for("alice");
    s.newApiUser = "1";
    s.enabled = true;
    data.stations.push_back(std::move(s));
  }

  for (auto _ : bench) {
    const auto path = root / "data" / "quibrelle.json";
    auto state = std::make_shared<AppState>(data, path);
    auto client = std::make_shared<TimedClient>(provider_client());
    std::mutex saves_mutex;
    std::vector<double> saves_us;

    RefreshContext context = make_refresh_context(state, std::make_shared<NullEvents>(), std::make_shared<NullWindows>());
    context.client = client;
    context.persist = [&](const std::filesystem::path& p, const AppData& d) {
      const auto start = Clock::now();
      auto saved = persist_data(p, d);
      const Micros took = Clock::now() - start;
      std::lock_guard lock(saves_mutex);
      saves_us.push_back(took.count());
      return saved;
    };
    (void)persist_data(path, data);  // the directory, salt and key exist before the cycle, as in the app

    // A page reading the whole document every millisecond while the cycle runs.
    std::atomic<bool> done{false};
    std::vector<double> waits_us;
    std::thread reader([&] {
      while (!done.load()) {
        const auto start = Clock::now();
        Micros waited{};
        {
          auto lock = state->data.lock();
          waited = Clock::now() - start;
          AppData copy = *lock;
          benchmark::DoNotOptimize(copy);
        }
        waits_us.push_back(waited.count());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });

    const auto start = Clock::now();
    const Status cycle = refresh_stations_with_limit(context, data.stations, data.settings, false);
    const Micros wall = Clock::now() - start;
    done = true;
    reader.join();
    if (!cycle) {
      bench.SkipWithError(cycle.error().c_str());
      break;
    }
    bench.SetIterationTime(wall.count() / 1e6);

    const auto fetches = client->fetch_us();
    const std::size_t limit = chunk_limit(concurrency);
    double floor_us = 0;
    for (std::size_t begin = 0; begin < data.stations.size(); begin += limit) {
      double slowest = 0;
      for (std::size_t i = begin; i < std::min(begin + limit, data.stations.size()); ++i) {
        auto it = fetches.find(data.stations[i].id);
        if (it != fetches.end()) slowest = std::max(slowest, it->second);
      }
      floor_us += slowest;
    }
    double save_total_us = 0;
    for (double s : saves_us) save_total_us += s;
    floor_us += save_total_us;
    const double mean_save_us = saves_us.empty() ? 0 : save_total_us / static_cast<double>(saves_us.size());
    const double p50 = percentile(waits_us, 0.50), p99 = percentile(waits_us, 0.99);

    for (const auto& error : client->errors()) std::printf("  fetch error: %s\n", error.c_str());
    bench.counters["floor_ms"] = floor_us / 1000;
    bench.counters["ratio"] = wall.count() / floor_us;
    bench.counters["save_ms"] = mean_save_us / 1000;
    bench.counters["lock_p50_ms"] = p50 / 1000;
    bench.counters["lock_p99_ms"] = p99 / 1000;
    std::printf(
        "concurrency %2llu: cycle %8.1f ms, floor %8.1f ms, ratio %.3f (goal <= 1.10); "
        "save %.2f ms; get_app_data lock wait p50 %.3f ms, p99 %.3f ms over %zu reads (goal p99 < %.2f ms)\n",
        static_cast<unsigned long long>(concurrency), wall.count() / 1000, floor_us / 1000, wall.count() / floor_us,
        mean_save_us / 1000, p50 / 1000, p99 / 1000, waits_us.size(), 2 * mean_save_us / 1000);
  }

  set_machine_id_source({});
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

BENCHMARK(BM_RefreshCycle)->Arg(1)->Arg(3)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
