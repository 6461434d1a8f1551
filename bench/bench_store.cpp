// Save and load times of the data file for documents of 1, 10 and 50 stations (3,000 history
// points each, 20 model rows per snapshot), against the floor every save must pay anyway: one
// derivation of the credential key plus writing and syncing the same number of bytes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/store/data.hpp"
#include "core/store/device_id.hpp"
#include "core/store/key_derivation.hpp"
#include "core/store/key_storage.hpp"
#include "quick.hpp"

namespace {

using namespace quibrelle;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds one synthetic document per size, writes it through the store's own save path into a
// temporary directory, reads it back and prints one table row per size. Generated values follow
// from the station, row and point indexes plus the current time, so the documents keep the same
// shape from run to run. The measuring steps share that directory and run in a fixed order: an
// untimed first save, timed saves, timed loads, then the floor. A failure at a step travels up as
// an error Status, and main turns it into a non-zero exit.
AppData make_document(int stations, int points) {
  AppData data;
  const std::int64_t now = now_ts();
  for (int i = 0; i < stations; ++i) {
    Station s;
    // Starting at 100000000000 keeps the last group at twelve digits, so ids have the same length
    // for every station: station 7 ends in 100000000007.
    s.id = "3f9a1c2e-0000-4000-8000-" + std::to_string(100000000000 + i);
    s.name = "中转站 " + std::to_string(i);
    s.baseUrl = "https://relay" + std::to_string(i) + ".example.com";
    s.cookie = "session=MTcwMDAwMDAwMHxEdi1CQkFFQ180SUFBUkFCRUFBQV80UV9nZ0FCQm5OMGNtbHVad3dFQUFKcFpBTnBiblFFQWdBQw==";
    s.newApiUser = std::to_string(1000 + i);
    s.authMode = "login";
    s.loginUsername = "user" + std::to_string(i) + "@example.com";
    s.loginPassword = "correct horse battery staple";
    s.stationType = "newapi";
    s.createdAt = now - 86400;
    s.updatedAt = now;
    data.stations.push_back(s);

    BalanceSnapshot snap;
    snap.stationId = s.id;
    snap.stationName = s.name;
    snap.username = "user";
    snap.currentBalance = 123.456 + i;
    snap.historicalConsumption = 9876.54321;
    snap.requestCount = 12345;
    snap.statsCount = 678;
    snap.totalQuota = 4567890;
    snap.totalTokens = 98765432;
    snap.averageRpm = 1.25;
    snap.averageTpm = 2048.5;
    snap.quotaPerUnit = 500000;
    snap.currency = "USD";
    for (int m = 0; m < 20; ++m) {
      snap.models.push_back({"model-" + std::to_string(m), 1234567.0 + m, 321.0 + m, 45678.9 + m, 0.0913578 * m,
                             0.000123 * (m + 1), now - m * 60});
    }
    snap.fetchedAt = now;
    snap.status = "success";
    data.snapshots.push_back(snap);
  }
  // Points form the outer loop, so the stations' histories are interleaved, oldest step first,
  // instead of stored station by station.
  for (int p = 0; p < points; ++p) {
    for (int i = 0; i < stations; ++i) {
      // Steps are 180 seconds apart, counted back from now: p = 0 is 540,000 seconds old and p =
      // 2999 is 180. The balance falls by 0.01337 per step, so the values differ along the
      // history.
      data.balanceHistory.push_back({data.stations[static_cast<std::size_t>(i)].id, "USD",
                                     123.456 + i - p * 0.01337, now - (3000 - p) * 180});
    }
  }
  return data;
}

// The median time of `runs` calls of `f`; the first failure of `f` (a Status) instead.
template <class F>
Result<double> median_ms(int runs, F&& f) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    const Status done = f();
    if (!done) return std::unexpected(done.error());
    // Reached only after a successful call, so a failed run never contributes a time.
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  // With 7 runs this is index 3, the true middle; an even count would give the upper of the two
  // middle values. At least one run is required, since an empty vector has no element to return.
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Handles the library's command-line flags only; the timings below come from median_ms, not from
  // registered benchmarks.
  benchmark::Initialize(&argc, argv);
  using bench::fail;
  // A writable array, because mkdtemp replaces the X characters in place; afterwards tmpl holds
  // the real directory name.
  char tmpl[] = "/tmp/quibrelle-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return fail("no temporary directory");
  // One level below the temporary root, so measure can delete the data directory between sizes
  // while the root stays until the end.
  const fs::path dir = fs::path(tmpl) / "data";
  const fs::path path = dir / "quibrelle.json";
  if (!machine_id()) {
    // Without /etc/machine-id (some containers) a fixed id keeps the figures comparable.
    set_machine_id_source([]() -> Result<std::string> { return std::string("00000000000000000000000000000000"); });
  }

  std::printf("%-9s %12s %10s %10s %10s %10s %7s\n", "stations", "file bytes", "save ms", "load ms", "floor ms",
              "pbkdf2 ms", "ratio");
  // Quick mode: 1 and 2 stations of 30 points, one run each.
  const std::vector<int> sizes = bench::pick<std::vector<int>>({1, 10, 50}, {1, 2});
  const int points = bench::pick(3000, 30);
  const int runs = bench::pick(7, 1);
  // The loads read the file left by the last timed save, and the salt is fetched from the
  // directory those saves have filled, so these steps cannot be reordered freely.
  auto measure = [&](int stations) -> Status {
    const AppData data = make_document(stations, points);
    fs::remove_all(dir);
    // Untimed, so that each timed save replaces an existing file and none of them pays for setting
    // up the directory.
    if (auto first = persist_data(path, data); !first) return std::unexpected("first save: " + first.error());
    const auto size = fs::file_size(path);
    auto save = median_ms(runs, [&]() -> Status { return persist_data(path, data); });
    if (!save) return std::unexpected("save: " + save.error());
    auto load = median_ms(runs, [&]() -> Status {
      auto loaded = load_data(path);
      if (!loaded) return std::unexpected(loaded.error());
      // A load that raised a notice or fell back to the backup took another path than a normal
      // one, so its time would not be comparable.
      if (loaded->notice || loaded->restored_from_backup) {
        return std::unexpected(std::string("the saved file was not read back as it was written"));
      }
      if (loaded->app_data.stations.size() != data.stations.size() ||
          loaded->app_data.balanceHistory.size() != data.balanceHistory.size()) {
        return std::unexpected(std::string("the loaded document differs from the saved one"));
      }
      return {};
    });
    if (!load) return std::unexpected("load: " + load.error());

    // The text, salt and machine id are obtained once outside the timed lambdas, leaving only
    // derivation and file work in the floor.
    const std::string bytes = to_file_json(data);
    const auto salt = read_or_create_salt(dir);
    if (!salt) return std::unexpected("salt: " + salt.error());
    const auto password = fetch_machine_id();
    if (!password) return std::unexpected("machine id: " + password.error());
    auto pbkdf2 = median_ms(runs, [&]() -> Status {
      // The derived key is otherwise unused; DoNotOptimize keeps the compiler from dropping the
      // work being timed.
      benchmark::DoNotOptimize(derive_key_with_salt(*password, *salt));
      return {};
    });
    if (!pbkdf2) return std::unexpected("key derivation: " + pbkdf2.error());
    const fs::path floor_file = dir / "floor.tmp";
    auto floor = median_ms(runs, [&]() -> Status {
      benchmark::DoNotOptimize(derive_key_with_salt(*password, *salt));
      const std::string_view pieces[] = {bytes};
      // The result is held while the file is removed, so every run starts with the name free and a
      // failed write is still reported. The removal counts towards the floor time.
      auto written = system_file_ops().write_new_file(floor_file, pieces);
      fs::remove(floor_file);
      return written;
    });
    if (!floor) return std::unexpected("floor: " + floor.error());
    // The last column is save time over floor time: a 30 ms save against a 20 ms floor prints
    // 1.50x.
    std::printf("%-9d %12ju %10.1f %10.1f %10.1f %10.1f %6.2fx\n", stations, static_cast<std::uintmax_t>(size), *save,
                *load, *floor, *pbkdf2, *save / *floor);
    return {};
  };
  for (int stations : sizes) {
    // The first size that fails ends the run, and the temporary root is removed on this path as
    // well as on success.
    if (auto measured = measure(stations); !measured) {
      fs::remove_all(tmpl);
      return fail(std::to_string(stations) + " stations: " + measured.error());
    }
  }
  fs::remove_all(tmpl);
  return 0;
}
