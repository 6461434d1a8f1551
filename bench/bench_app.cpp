// How long a page's get_app_data waits while update_station logs a station in. The station login
// runs with the data mutex held, so every data command waits for the whole login; this prints what
// that costs against a login that takes 50, 200 and 800 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <thread>

#include "../tests/app/app_fakes.hpp"
#include "fakes/fake_newapi.hpp"

namespace {

using namespace quibrelle;
using Clock = std::chrono::steady_clock;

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
    std::thread update([&] { (void)app.call("update_station", {{"station", to_json(s)}}); });
    entered.wait();
    const auto start = Clock::now();
    auto reply = app.call("get_app_data");
    const auto waited = std::chrono::duration<double>(Clock::now() - start);
    update.join();
    if (!reply) st.SkipWithError(reply.error().c_str());
    st.SetIterationTime(waited.count());
    total_wait_ms += waited.count() * 1000;
  }
  st.counters["login_ms"] = static_cast<double>(login_time.count());
  st.counters["get_app_data_wait_ms"] = total_wait_ms / static_cast<double>(st.iterations());
}
BENCHMARK(BM_GetAppDataDuringLogin)->Arg(50)->Arg(200)->Arg(800)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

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
    std::thread update([&] { (void)app.call("update_station", {{"station", to_json(s)}}); });
    // The login request has reached the site: the update holds the data lock from here on.
    while (site.server().count("/api/user/login") <= static_cast<std::size_t>(logins_before)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto start = Clock::now();
    auto reply = app.call("get_app_data");
    const auto waited = std::chrono::duration<double>(Clock::now() - start);
    update.join();
    total_update_ms += std::chrono::duration<double, std::milli>(Clock::now() - update_start).count();
    if (!reply) st.SkipWithError(reply.error().c_str());
    st.SetIterationTime(waited.count());
    total_wait_ms += waited.count() * 1000;
  }
  st.counters["reply_delay_ms"] = static_cast<double>(st.range(0));
  st.counters["update_station_ms"] = total_update_ms / static_cast<double>(st.iterations());
  st.counters["get_app_data_wait_ms"] = total_wait_ms / static_cast<double>(st.iterations());
}
BENCHMARK(BM_GetAppDataDuringLoopbackLogin)->Arg(200)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The same call with nothing holding the lock, as the floor.
void BM_GetAppDataIdle(benchmark::State& st) {
  AppData data;
  for (int i = 0; i < 20; ++i) data.stations.push_back(test::make_station("s" + std::to_string(i)));
  test::AppFixture app(data);
  for (auto _ : st) benchmark::DoNotOptimize(app.call("get_app_data"));
}
BENCHMARK(BM_GetAppDataIdle)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
