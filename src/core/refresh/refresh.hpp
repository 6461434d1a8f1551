#pragma once
// The refresh engine: fetches stations through their providers with retries and re-login, turns a
// station that cannot be fetched into a failed snapshot with a readable reason, merges each result
// into the shared AppData (saving it and telling the pages), raises low-balance alerts, and runs the
// periodic refresh cycle and the two refresh commands.
//
// Threads: every station of a chunk is fetched on a thread of its own; its result comes back through
// a promise and the results are merged one by one in station order. Fetches hold no lock; merges
// hold the AppData mutex (and the alert set inside it). Sleeps and the clock are injected.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/app_state.hpp"
#include "core/state/host.hpp"
#include "core/net/login_failure.hpp"
#include "core/store/models.hpp"
#include "core/base/result.hpp"

namespace quibrelle::refresh {

// ---- What the engine needs from the providers ---------------------------------------------------

// The credentials a station login hands back, whatever the station type:
// New API: session cookie, user id, user name; Sub2API: access token, -, user name;
// DeepSeek: token, -, display name.
struct LoginOutcome {
  std::string credential;
  std::string user_id;
  std::string user_name;
};

// The provider calls of a refresh. The real one goes to the stations; tests script their own.
// Implementations must be safe to call from several threads at once.
class StationClient {
 public:
  virtual ~StationClient() = default;
  virtual Result<BalanceSnapshot> fetch_snapshot(const Station& station, const AppSettings& settings) = 0;
  // A login the site refused comes back marked (LoginFailure::refused).
  virtual LoginResult<LoginOutcome> login_newapi(const std::string& base_url, const std::string& username,
                                                 const std::string& password) = 0;
  virtual LoginResult<LoginOutcome> login_sub2api(const std::string& base_url, const std::string& username,
                                                  const std::string& password) = 0;
  virtual LoginResult<LoginOutcome> login_deepseek(const std::string& username, const std::string& password) = 0;
};

// The client that talks to the stations through the providers, with their default time-outs.
std::shared_ptr<StationClient> provider_client();
// The same with another time-out per New API and Sub2API request (DeepSeek's time-out belongs to
// its endpoints).
std::shared_ptr<StationClient> provider_client(std::chrono::milliseconds request_timeout);

// Whole seconds since the Unix epoch.
using Clock = std::function<std::int64_t()>;
// Writes the whole document to the data file; the only writer of it, run only through the save order.
using PersistFn = DataWriter;

// Everything a refresh reaches: the shared state, the windows, the providers, sleeps and the clock.
// Copies share the same objects; a station task keeps what it uses alive even when the cycle that
// started it has already returned.
struct RefreshContext {
  std::shared_ptr<AppState> state;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<WindowHost> windows;
  std::shared_ptr<StationClient> client;
  std::shared_ptr<Sleeper> sleeper;
  Clock clock;
  PersistFn persist;
};

// The running app's context: the provider client, real sleeps, the system clock and the data file.
RefreshContext make_refresh_context(std::shared_ptr<AppState> state, std::shared_ptr<EventSink> events,
                                    std::shared_ptr<WindowHost> windows);

// ---- Failed snapshots --------------------------------------------------------------------------

// A short reason for the pages: the error itself when it is one short line, else a fixed sentence
// chosen by the HTTP status or the transport's words, else the first line when short enough.
std::string readable_failure_reason(std::string_view error);

// The reason for a login the site refused: its message when that is one line (it already says what
// the site said), else the reason readable_failure_reason() finds.
std::string refused_login_reason(std::string_view error);

// The snapshot stored for a station that could not be fetched: zero figures, "failed", the reason.
BalanceSnapshot failed_snapshot(const Station& station, std::string error, std::int64_t now);

// ---- Station login -----------------------------------------------------------------------------

// Account login with a user name and a password on one of the known station types.
bool station_uses_login(const Station& station);
// An account-login station that lacks the credential its type needs.
bool station_needs_login(const Station& station);
// A fetch error that looks like an expired login, on a station that may log in again (not DeepSeek).
bool should_retry_with_login(const Station& station, std::string_view error);

// A login whose credentials are not UTF-8 text, which the data file could not give back.
inline constexpr std::string_view kLoginCredentialNotText =
    "站点返回的登录凭据不是有效的 UTF-8 文本，无法保存，请检查站点或改用手动凭据";

// A copy of the station logged in by its type, with fresh credentials and a normalised address.
// Refused with kLoginCredentialNotText when a credential it got back is not UTF-8.
LoginResult<Station> login_station_credentials(StationClient& client, const Station& station);
LoginResult<Station> login_station_credentials(const Station& station);
// Logs in only when the station needs it; otherwise an unchanged copy.
LoginResult<Station> ensure_station_credentials(StationClient& client, const Station& station);
LoginResult<Station> ensure_station_credentials(const Station& station);

// ---- One station -------------------------------------------------------------------------------

// The refreshed station (with the credentials of a login made in the successful try) and its
// snapshot.
struct StationRefreshResult {
  Station station;
  BalanceSnapshot snapshot;
  bool login_refused = false;  // the refresh ended because the site refused the station's login
};

inline constexpr int kRetryCount = 2;  // three tries in all
inline constexpr std::chrono::milliseconds kRetryPause{800};

// A failure marked `refused` is a login the site refused: it ends the refresh at once, with no
// further try and no further login.
using RefreshOutcome = std::expected<StationRefreshResult, LoginFailure>;

RefreshOutcome fetch_station_snapshot_once(StationClient& client, const Station& station, const AppSettings& settings);
RefreshOutcome fetch_station_snapshot_with_retry(StationClient& client, Sleeper& sleeper, const Station& station,
                                                 const AppSettings& settings);
// Never fails: after the last failed try the result is the unchanged station with a failed snapshot.
StationRefreshResult refresh_station_once(StationClient& client, Sleeper& sleeper, const Clock& clock,
                                          Station station, AppSettings settings);

// ---- Merging and alerts ------------------------------------------------------------------------

// The stored station still is the one a task started from, as far as its login goes. When the
// user saved another address, type, login mode, login or credential meanwhile, the task's
// credentials belong to the old settings and must not overwrite the new ones.
bool login_unchanged_since(const Station& stored, const Station& started_from);

inline constexpr std::int64_t kHistoryWindowSec = 604800;  // seven days
inline constexpr std::size_t kHistoryMaxPointsPerStation = 3000;

// An alert item when the fetch succeeded with a finite balance at or below the station's threshold.
std::optional<LowBalanceAlertItem> build_low_balance_alert_item(const Station& station,
                                                                const BalanceSnapshot& snapshot);

// Merges one result under the AppData mutex: credentials back, snapshot replaced, station renamed
// after the reported site name, history point on success, pages told. It does not save: a cycle
// saves once after its merges, refresh_station once after its merge (save_refresh_results).
// `started_from` is the copy the refresh began with: credentials are written back only while the
// stored station still holds that copy's address, type, login mode, login and credentials, so an
// edit saved during the refresh is never undone. Returns the alert item of a station that alerts
// for the first time.
std::optional<LowBalanceAlertItem> apply_station_refresh_result(const RefreshContext& context,
                                                                const Station& started_from,
                                                                StationRefreshResult result, bool announce);

// Saves the merged results: a copy of AppData is taken under its mutex and written outside it, in
// the order of the data file's saves (AppState::saves). A later document already written makes
// this save unnecessary, and it succeeds.
Status save_refresh_results(const RefreshContext& context);

// Lowest balance first; equal balances keep their order.
void sort_alert_items(std::vector<LowBalanceAlertItem>& items);

// Stores the payload for the low-balance window (replacing any earlier one) and shows the window.
Status show_low_balance_alert_payload(const RefreshContext& context, const LowBalanceAlertPayload& payload);

// ---- Refused logins ----------------------------------------------------------------------------
// Once a site refuses a station's login, scheduled cycles leave the station alone (no login, no
// fetch; its failed snapshot stays) until it is edited, imported again or refreshed by hand. This
// is kept in memory for the run: a restart tries once more.

// Remembers the login of `started_from` (the copy the refresh began with) as refused.
void remember_refused_login(AppState& state, const Station& started_from);
// Whether the station's current login is one the site refused; a changed address, type, mode,
// user name or password is a new login.
bool login_refused_before(AppState& state, const Station& station);
void forget_refused_login(AppState& state, std::string_view station_id);
void forget_refused_logins(AppState& state);

// ---- Cycles and the scheduler ------------------------------------------------------------------

// Stations refreshed at once: 0 counts as 1, anything above 10 as 10.
std::size_t chunk_limit(std::uint64_t refresh_concurrency);
// Copies of the enabled stations in stored order.
std::vector<Station> enabled_stations(const AppData& data);

// Refreshes the stations in chunks, merging in station order, saves once after the last merge, then
// shows one alert window listing every new alert. A task that ends without a result ends the
// chunks early; what was merged is still saved and its alerts still shown. The error is the first
// of: the failed task, the failed save, the failed alert window.
Status refresh_stations_with_limit(const RefreshContext& context, std::vector<Station> stations,
                                   const AppSettings& settings, bool announce);

// One scheduled cycle over the enabled stations; its error is dropped.
void do_refresh_cycle(const RefreshContext& context);

inline constexpr std::chrono::seconds kMinimumSchedulerPause{15};
// The pause between two cycles: the global interval, but at least 15 seconds.
std::chrono::seconds scheduler_pause(std::uint64_t global_refresh_interval_sec);

// Runs a cycle, reads the interval, sleeps, and again, until `stop` is requested.
void run_scheduler(const RefreshContext& context, std::stop_token stop);
// Starts the scheduler on a thread of its own for the rest of the process.
void start_scheduler(RefreshContext context);

// ---- Commands ----------------------------------------------------------------------------------

// Refreshes one station (enabled or not) and replies with the whole AppData.
Result<AppData> refresh_station(const RefreshContext& context, std::string_view id);
// Refreshes every enabled station as one cycle and replies with the whole AppData.
Result<AppData> refresh_all(const RefreshContext& context);

}  // namespace quibrelle::refresh
