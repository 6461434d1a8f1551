#pragma once
// The program's own commands: the table of all 36 names with their argument readers, and the bodies
// of the data commands. Each body runs on a thread of the dispatcher; bodies meet only in the
// mutexes of AppState. Everything a body reaches outside the core comes through CommandEnv, so every
// body can be driven from a test without a display.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/app_state.hpp"
#include "core/app/commands_host.hpp"
#include "core/app/dispatcher.hpp"
#include "core/state/host.hpp"
#include "core/state/notice_windows.hpp"
#include "core/base/json.hpp"
#include "core/store/models.hpp"
#include "core/refresh/refresh.hpp"
#include "core/base/result.hpp"
#include "core/app/windowing.hpp"
#include "core/console/console.hpp"
#include "core/vendor/vendor_service.hpp"

namespace quibrelle::commands {

// The answer of a command whose body belongs to a part of the program this build does not carry yet.
inline constexpr std::string_view kNotAvailable = "该功能在此版本中尚不可用";
inline constexpr std::string_view kStationNotFound = "未找到中转站";
inline constexpr std::string_view kLoginCredentialsRequired = "请输入登录账号和密码";
inline constexpr std::string_view kStateNotReady = "应用尚未完成初始化，请稍后再试";
inline constexpr std::string_view kUpdateLinkRefused = "更新链接无效：只允许 HTTPS 地址";

// How long quitting waits for a save that is under way.
inline constexpr std::chrono::milliseconds kExitSaveWait{2000};

// The 36 command names, in table order.
extern const std::vector<std::string_view> kCommandNames;
// The names registered but refused with kNotAvailable in this build.
extern const std::vector<std::string_view> kUnavailableCommands;

// The application handle as the command bodies see it.
struct CommandEnv {
  std::shared_ptr<AppStateRegistry> registry;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<windowing::WindowManager> windows;
  // The notice windows' shows and hides, carried out on the GUI thread.
  std::shared_ptr<NoticeWindows> notices;
  // The thread that owns the windows; without it window work runs on the calling thread.
  std::shared_ptr<windowing::MainThread> main_thread;
  std::shared_ptr<Autostart> autostart;
  std::shared_ptr<AppExit> exit;
  std::shared_ptr<Sleeper> sleeper;
  // Station logins (add and update) and the stand-alone New API login go through the providers.
  std::shared_ptr<refresh::StationClient> client;
  refresh::PersistFn persist;
  refresh::Clock clock;
  std::function<std::string()> new_station_id;  // a version-4 UUID, lower-case 8-4-4-4-12
  std::function<Result<std::string>()> machine_id;
  // The refresh engine's context for the two refresh commands (built once the state exists).
  std::function<refresh::RefreshContext(std::shared_ptr<AppState>)> refresh_context;
  std::chrono::milliseconds exit_save_wait = kExitSaveWait;
  // Station consoles and the external-link confirmation; none: both commands are refused.
  std::shared_ptr<console::ConsoleEnv> console;
  // The vendor service (address, identity, time-outs); none: this build's service with machine_id.
  std::shared_ptr<const vendor::VendorService> vendor;
  // Starts a reminder's read receipt on its own; empty: a detached thread sends it.
  std::function<void(std::string stamp)> start_reminder_receipt;
};

// The vendor service the commands talk to.
vendor::VendorService vendor_service(const CommandEnv& env);

// ---- Bodies -------------------------------------------------------------------------------------

// The windows and the launch-at-login registration made to follow the settings; the first error
// ends it.
Status apply_runtime_settings(const CommandEnv& env, const AppSettings& settings);

// The document as the pages receive it: everything but the balance history, which a page asks for
// one station at a time (get_station_balance_history). The copy under the data mutex leaves the
// history out, so it costs the size of the rest of the document.
Result<AppData> get_app_data(const CommandEnv& env);
// The copy get_app_data takes: `data` without its balance history.
AppData page_document(const AppData& data);
// One station's balance history points, in stored order (oldest first).
std::vector<BalanceHistoryPoint> get_station_balance_history(AppState& state, const std::string& station_id);
Result<std::optional<PersistenceNotice>> get_persistence_notice(const CommandEnv& env);
std::string get_machine_uuid(const CommandEnv& env);
Result<NewApiLoginOutput> login_newapi(const CommandEnv& env, const NewApiLoginInput& input);

Result<AppData> add_station(const CommandEnv& env, AppState& state, Station station);
Result<AppData> update_station(const CommandEnv& env, AppState& state, Station station);
Result<AppData> delete_station(const CommandEnv& env, AppState& state, const std::string& id);
Result<AppData> reorder_stations(const CommandEnv& env, AppState& state, const std::vector<std::string>& ids);

Result<AppData> save_settings(const CommandEnv& env, AppState& state, AppSettings settings);
Result<AppData> import_app_data(const CommandEnv& env, AppState& state, const AppDataImport& input);

Result<AppData> save_station_review_record(const CommandEnv& env, AppState& state,
                                           const SaveStationReviewRecordInput& input);

// The notice windows. Each hide empties its payload slot first; a hide of the update window leaves
// a "required" payload and its window alone unless `allow_required`.
Status check_update_links(const UpdateWindowPayload& payload);
Status show_update_window(const CommandEnv& env, UpdateWindowPayload payload);
Status hide_update_window(const CommandEnv& env, AppState& state, bool allow_required);
Status hide_force_reminder_window(const CommandEnv& env, AppState& state);
Status hide_low_balance_alert_window(const CommandEnv& env, AppState& state);
Status hide_security_notice_window(const CommandEnv& env);
// Sets and saves `securityNoticeAcknowledged` (memory changes only when the save succeeds), then
// hides the notice.
Status acknowledge_security_notice(const CommandEnv& env, AppState& state);
// Moves the widget (else the main window) to the nearer side edge of its monitor, visible or
// retracted to a narrow strip.
Status snap_to_edge(const CommandEnv& env, bool auto_hide);

// Waits until no save is under way (at most env.exit_save_wait), then ends the program with status 0.
// Every change was saved when it was made, so nothing else runs at exit.
void request_app_exit(const CommandEnv& env);

// Records an acknowledged "once" reminder as read, starts its read receipt, clears the pending
// reminder and hides its window.
Status acknowledge_force_reminder(const CommandEnv& env, AppState& state);

// Number of Unicode scalar values in UTF-8 text.
std::size_t count_scalar_values(std::string_view text);
// Removes Unicode white space from both ends.
std::string trim_unicode(std::string_view text);

// ---- Table --------------------------------------------------------------------------------------

// Registers all 36 commands with their argument readers and bodies.
void register_app_commands(Dispatcher& dispatcher, std::shared_ptr<const CommandEnv> env);

}  // namespace quibrelle::commands
