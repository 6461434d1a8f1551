// Refresh cycles (chunks of parallel station tasks, merged in station order), the scheduler that
// runs them, and the two refresh commands.
#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "core/refresh/refresh.hpp"

namespace quibrelle::refresh {
namespace {

// Fetches one station on a thread of its own. The thread owns its copies and shares the client,
// the sleeper and the promise, so it may outlive a cycle that stopped waiting for it.
std::future<StationRefreshResult> spawn_station_task(const RefreshContext& context, Station station,
                                                     AppSettings settings) {
  auto promise = std::make_shared<std::promise<StationRefreshResult>>();
  auto future = promise->get_future();
  try {
    std::thread([client = context.client, sleeper = context.sleeper, clock = context.clock,
                 station = std::move(station), settings = std::move(settings), promise]() mutable {
      try {
        promise->set_value(refresh_station_once(*client, *sleeper, clock, std::move(station), std::move(settings)));
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    }).detach();
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
  return future;
}

std::string describe_task_failure(std::future<StationRefreshResult>& future, StationRefreshResult& out) {
  try {
    out = future.get();
    return {};
  } catch (const std::exception& error) {
    return std::string("刷新任务异常结束：") + error.what();
  } catch (...) {
    return "刷新任务异常结束";
  }
}

}  // namespace

std::size_t chunk_limit(std::uint64_t refresh_concurrency) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(refresh_concurrency, 1, 10));
}

std::vector<Station> enabled_stations(const AppData& data) {
  std::vector<Station> out;
  for (const auto& station : data.stations) {
    if (station.enabled) out.push_back(station);
  }
  return out;
}

Status refresh_stations_with_limit(const RefreshContext& context, std::vector<Station> stations,
                                   const AppSettings& settings, bool announce) {
  const std::size_t limit = chunk_limit(settings.refreshConcurrency);
  std::vector<LowBalanceAlertItem> alerts;
  std::string error;
  bool merged_any = false;

  for (std::size_t begin = 0; begin < stations.size() && error.empty(); begin += limit) {
    const std::size_t end = std::min(begin + limit, stations.size());
    std::vector<std::future<StationRefreshResult>> pending;
    pending.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) pending.push_back(spawn_station_task(context, stations[i], settings));

    // Merged in station order; a fast station waits for the ones before it. On an error the tasks
    // not yet merged run to their end and their results are dropped with their futures.
    for (std::size_t k = 0; k < pending.size(); ++k) {
      StationRefreshResult result;
      if (error = describe_task_failure(pending[k], result); !error.empty()) break;
      if (result.login_refused) remember_refused_login(*context.state, stations[begin + k]);
      auto alert = apply_station_refresh_result(context, stations[begin + k], std::move(result), announce);
      merged_any = true;
      if (alert) alerts.push_back(std::move(*alert));
    }
  }

  // One save for the whole cycle: a crash before it costs the results merged in this cycle, which
  // the next cycle fetches again; every change a user made was saved when it was made.
  if (merged_any) {
    if (auto saved = save_refresh_results(context); !saved && error.empty()) error = std::move(saved.error());
  }

  // Alerts already counted for this run are shown whatever ended the cycle, or they would never be.
  if (!alerts.empty()) {
    sort_alert_items(alerts);
    LowBalanceAlertPayload payload;
    payload.totalCount = alerts.size();
    payload.items = std::move(alerts);
    if (auto shown = show_low_balance_alert_payload(context, payload); !shown && error.empty()) {
      error = std::move(shown.error());
    }
  }
  if (!error.empty()) return fail(std::move(error));
  return {};
}

void do_refresh_cycle(const RefreshContext& context) {
  std::vector<Station> stations;
  AppSettings settings;
  {
    auto data = context.state->data.lock();
    stations = enabled_stations(*data);
    settings = data->settings;
  }
  // No scheduled login where the site refused the very same login before.
  std::erase_if(stations, [&](const Station& station) { return login_refused_before(*context.state, station); });
  // A failed cycle is retried by the next one; nobody is waiting for its outcome.
  (void)refresh_stations_with_limit(context, std::move(stations), settings, false);
}

std::chrono::seconds scheduler_pause(std::uint64_t global_refresh_interval_sec) {
  const auto minimum = static_cast<std::uint64_t>(kMinimumSchedulerPause.count());
  // The interval comes from the settings, which an import can fill with any u64; a century is
  // as good as forever and keeps the sleep's nanosecond arithmetic from overflowing.
  constexpr std::uint64_t maximum = 100ULL * 365 * 24 * 3600;
  return std::chrono::seconds(
      static_cast<std::int64_t>(std::clamp(global_refresh_interval_sec, minimum, maximum)));
}

void run_scheduler(const RefreshContext& context, std::stop_token stop) {
  while (!stop.stop_requested()) {
    do_refresh_cycle(context);
    const std::uint64_t interval = context.state->data.lock()->settings.globalRefreshIntervalSec;
    context.sleeper->sleep_for(scheduler_pause(interval));
  }
}

void start_scheduler(RefreshContext context) {
  std::thread([context = std::move(context)] { run_scheduler(context, std::stop_token{}); }).detach();
}

Result<AppData> refresh_station(const RefreshContext& context, std::string_view id) {
  Station station;
  AppSettings settings;
  {
    auto data = context.state->data.lock();
    auto found = std::find_if(data->stations.begin(), data->stations.end(),
                              [&](const Station& s) { return s.id == id; });
    if (found == data->stations.end()) return fail("未找到中转站");
    station = *found;
    settings = data->settings;
  }

  // Asked for by hand: a login refused before is tried again, once.
  forget_refused_login(*context.state, station.id);
  StationRefreshResult result = refresh_station_once(*context.client, *context.sleeper, context.clock, station, settings);
  if (result.login_refused) remember_refused_login(*context.state, station);
  auto alert = apply_station_refresh_result(context, station, std::move(result), true);
  auto saved = save_refresh_results(context);
  // The alert is counted for this run already: it is shown even when the save failed.
  if (alert) {
    LowBalanceAlertPayload payload;
    payload.items.push_back(std::move(*alert));
    payload.totalCount = 1;
    auto shown = show_low_balance_alert_payload(context, payload);
    if (saved && !shown) return fail(std::move(shown.error()));
  }
  if (!saved) return fail(std::move(saved.error()));
  return context.state->data.copy();
}

Result<AppData> refresh_all(const RefreshContext& context) {
  forget_refused_logins(*context.state);  // asked for by hand
  std::vector<Station> stations;
  AppSettings settings;
  {
    auto data = context.state->data.lock();
    stations = enabled_stations(*data);
    settings = data->settings;
  }
  if (auto done = refresh_stations_with_limit(context, std::move(stations), settings, false); !done) {
    return fail(std::move(done.error()));
  }
  return context.state->data.copy();
}

}  // namespace quibrelle::refresh
