// Merging a refresh result into the shared AppData, and the low-balance alerts it may raise.
#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include "core/refresh/refresh.hpp"
#include "core/refresh/refresh_deps.hpp"

namespace quibrelle::refresh {
namespace {

Station* find_station(AppData& data, const std::string& id) {
  for (auto& station : data.stations) {
    if (station.id == id) return &station;
  }
  return nullptr;
}

// Pages that miss an event catch up with the next one or the next AppData they load.
void emit_quietly(EventSink* events, std::string_view name, const Json& payload) {
  if (!events) return;
  try {
    events->emit(name, payload);
  } catch (const std::exception&) {
  }
}

}  // namespace

bool login_unchanged_since(const Station& stored, const Station& started_from) {
  return stored.baseUrl == started_from.baseUrl && stored.stationType == started_from.stationType &&
         stored.authMode == started_from.authMode && stored.loginUsername == started_from.loginUsername &&
         stored.loginPassword == started_from.loginPassword && stored.cookie == started_from.cookie &&
         stored.newApiUser == started_from.newApiUser;
}

std::optional<LowBalanceAlertItem> build_low_balance_alert_item(const Station& station,
                                                                const BalanceSnapshot& snapshot) {
  if (snapshot.status != "success" || !std::isfinite(snapshot.currentBalance)) return std::nullopt;
  if (snapshot.currentBalance > station.lowBalanceThreshold) return std::nullopt;
  LowBalanceAlertItem item;
  item.stationId = station.id;
  item.stationName = snapshot.apiStationName.value_or(station.name);
  item.currentBalance = snapshot.currentBalance;
  item.threshold = station.lowBalanceThreshold;
  item.currency = snapshot.currency;
  return item;
}

std::optional<LowBalanceAlertItem> apply_station_refresh_result(const RefreshContext& context,
                                                                const Station& started_from,
                                                                StationRefreshResult result, bool announce) {
  AppState& state = *context.state;
  const Station& refreshed = result.station;
  BalanceSnapshot& snapshot = result.snapshot;

  auto change = state.change();
  auto data = state.data.lock();

  if (Station* stored = find_station(*data, refreshed.id); stored && login_unchanged_since(*stored, started_from)) {
    stored->cookie = refreshed.cookie;
    stored->newApiUser = refreshed.newApiUser;
    stored->loginUsername = refreshed.loginUsername;
    stored->loginPassword = refreshed.loginPassword;
    stored->authMode = refreshed.authMode;
    stored->baseUrl = deps::normalize_url(refreshed.baseUrl);
  }

  std::erase_if(data->snapshots, [&](const BalanceSnapshot& s) { return s.stationId == snapshot.stationId; });

  Station* owner = find_station(*data, snapshot.stationId);
  const bool renamed = snapshot.apiStationName && owner && owner->name != *snapshot.apiStationName;
  if (renamed) owner->name = *snapshot.apiStationName;

  // The stored settings decide, not the cycle's copy: switching pop-ups off takes effect at once.
  std::optional<LowBalanceAlertItem> candidate;
  if (data->settings.lowBalancePopupEnabled && owner) candidate = build_low_balance_alert_item(*owner, snapshot);

  data->snapshots.push_back(snapshot);

  std::optional<BalanceHistoryPoint> point;
  if (snapshot.status == "success" && std::isfinite(snapshot.currentBalance)) {
    point = BalanceHistoryPoint{snapshot.stationId, snapshot.currency, snapshot.currentBalance, snapshot.fetchedAt};
    deps::append_balance_history_point(data->balanceHistory, *point, context.clock() - kHistoryWindowSec,
                                       kHistoryMaxPointsPerStation);
  }

  // Sent under the lock so the pages see the changes in the order they were made. Within a cycle a
  // site name tells the pages to reload their stations only when it renamed one: a site reporting
  // the name it already has (every New API reply does) changes nothing the pages hold, and a reload
  // for each such station in every cycle moves the whole document to the pages again and again.
  EventSink* events = context.events.get();
  if (announce || renamed) emit_quietly(events, "stations-changed", Json(nullptr));
  emit_quietly(events, "snapshot-updated", to_json(snapshot));
  if (point) emit_quietly(events, "balance-history-updated", to_json(*point));

  if (candidate) {
    auto alerted = state.alerted_station_ids.lock();
    if (!alerted->insert(candidate->stationId).second) candidate.reset();
  }
  return candidate;
}

Status save_refresh_results(const RefreshContext& context) {
  AppState& state = *context.state;
  SaveOrder::Copy copy;
  {
    // Only the copy is made under the locks; encrypting, writing and syncing happen outside them.
    // The change lock keeps a command's save, numbered but not yet in place, from being followed by
    // this older copy.
    auto change = state.change();
    auto data = state.data.lock();
    copy = state.saves.copy(*data);
  }
  return state.saves.write(std::move(copy), context.persist, state.data_path);
}

void sort_alert_items(std::vector<LowBalanceAlertItem>& items) {
  // A total order on doubles (-0 before +0); NaN never reaches an item.
  std::stable_sort(items.begin(), items.end(), [](const LowBalanceAlertItem& a, const LowBalanceAlertItem& b) {
    if (a.currentBalance == b.currentBalance) return std::signbit(a.currentBalance) && !std::signbit(b.currentBalance);
    return a.currentBalance < b.currentBalance;
  });
}

Status show_low_balance_alert_payload(const RefreshContext& context, const LowBalanceAlertPayload& payload) {
  context.state->low_balance_alert_payload.set(payload);
  if (!context.windows) return {};
  return context.windows->show_low_balance_alert_window(payload);
}

}  // namespace quibrelle::refresh
