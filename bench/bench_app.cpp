// How long a page's get_app_data waits while update_station logs a station in, against a login that
// takes 50, 200 and 800 ms. The login holds only the change lock, which keeps other changes out, so
// a page's read should cost what it costs with nothing under way (the last benchmark).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "../tests/app/app_fakes.hpp"
#include "fakes/fake_newapi.hpp"
#include "quick.hpp"

namespace {

using namespace quibrelle;
using Clock = std::chrono::steady_clock;
using bench::usable;

void BM_GetAppDataDuringLogin(benchmark::State& st) {
  const auto login_time = std::chrono::milliseconds(st.range(0));
  AppData data;
  Station s = test::make_station("s1");
  s.authMode = "login";
  s.loginUsername = "u";
  s.loginPassword = "p";
  data.stations.push_back(s);
  test::AppFixture app(data);
  double total_wait_ms = 0;
  for (auto _ : st) {
    std::promise<void> in_login;
    auto entered = in_login.get_future();
    bool signalled = false;
    app.client->during_login = [&] {
      if (!signalled) {
        signalled = true;
        in_login.set_value();
      }
      std::this_thread::sleep_for(login_time);
    };
    Result<Json> updated = Json(nullptr);
    std::thread update([&] { updated = app.call("update_station", {{"station", to_json(s)}}); });
    entered.wait();
    const auto start = Clock::now();
    auto reply = app.call("get_app_data");
    const auto waited = std::chrono::duration<double>(Clock::now() - start);
    update.join();
    if (!usable(st, reply, "get_app_data") || !usable(st, updated, "update_station")) break;
    st.SetIterationTime(waited.count());
    total_wait_ms += waited.count() * 1000;
  }
  st.counters["login_ms"] = static_cast<double>(login_time.count());
  st.counters["get_app_data_wait_ms"] = total_wait_ms / static_cast<double>(st.iterations());
}
BENCHMARK(BM_GetAppDataDuringLogin)
    ->ArgsProduct({bench::args({50, 200, 800}, {50})})
    ->UseManualTime()
    ->Iterations(bench::pick(3, 1))
    ->Unit(benchmark::kMillisecond);

// The same against a loopback New API site whose every reply takes 200 ms, through the providers.
void BM_GetAppDataDuringLoopbackLogin(benchmark::State& st) {
  fakes::FakeNewApi site;
  site.add_account(fakes::NewApiAccount{});
  site.set_delay(std::chrono::milliseconds(st.range(0)));
  AppData data;
  Station s = test::make_station("s1", site.origin());
  s.authMode = "login";
  s.loginUsername = "alice";
  s.loginPassword = "alice-password";
  data.stations.push_back(s);
  test::AppFixture app(data);
  app.env->client = refresh::provider_client();
  double total_wait_ms = 0;
  double total_update_ms = 0;
  for (auto _ : st) {
    const int logins_before = site.login_count();
    const auto update_start = Clock::now();
    Result<Json> updated = Json(nullptr);
    std::atomic<bool> update_done{false};
    std::thread update([&] {
      updated = app.call("update_station", {{"station", to_json(s)}});
      update_done = true;
    });
    // The login request has reached the site: the update holds the change lock from here on.
    while (site.server().count("/api/user/login") <= static_cast<std::size_t>(logins_before) && !update_done) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const bool reached_site = site.server().count("/api/user/login") > static_cast<std::size_t>(logins_before);
    const auto start = Clock::now();
    auto reply = app.call("get_app_data");
    const auto waited = std::chrono::duration<double>(Clock::now() - start);
    update.join();
    total_update_ms += std::chrono::duration<double, std::milli>(Clock::now() - update_start).count();
    if (!usable(st, reply, "get_app_data") || !usable(st, updated, "update_station")) break;
    if (!reached_site) {
      st.SkipWithError("update_station never sent the login to the site");
      break;
    }
    st.SetIterationTime(waited.count());
    total_wait_ms += waited.count() * 1000;
  }
  st.counters["reply_delay_ms"] = static_cast<double>(st.range(0));
  st.counters["update_station_ms"] = total_update_ms / static_cast<double>(st.iterations());
  st.counters["get_app_data_wait_ms"] = total_wait_ms / static_cast<double>(st.iterations());
}
BENCHMARK(BM_GetAppDataDuringLoopbackLogin)
    ->ArgsProduct({bench::args({200}, {50})})
    ->UseManualTime()
    ->Iterations(bench::pick(3, 1))
    ->Unit(benchmark::kMillisecond);

// The same call with nothing holding the lock, as the floor.
void BM_GetAppDataIdle(benchmark::State& st) {
  AppData data;
  for (int i = 0; i < 20; ++i) data.stations.push_back(test::make_station("s" + std::to_string(i)));
  test::AppFixture app(data);
  for (auto _ : st) {
    auto reply = app.call("get_app_data");
    if (!usable(st, reply, "get_app_data")) break;
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_GetAppDataIdle)->Unit(benchmark::kMicrosecond);

}  // namespace

QUIBRELLE_BENCH_MAIN()
