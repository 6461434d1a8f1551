/*
 * Answers the commands that the app's pages call by name, from station edits and settings to
 * window control and exit. A handler registered at the end reads its JSON arguments, finds the
 * registered AppState where it needs one, calls a typed function and turns the result into JSON or
 * ready-made text. The functions here that change the document share one path: take the change
 * lock, copy the data, edit the copy, save it, and send an event once the save has succeeded.
 * CommandEnv supplies the replaceable parts, such as windows, autostart, network client, clock and
 * exit, and most of them may be absent.
 */
#include "core/app/commands.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/app/permissions.hpp"
#include "core/store/data.hpp"
#include "core/store/data_import.hpp"
#include "core/store/data_rules.hpp"
#include "core/store/security.hpp"
#include "core/vendor/force_reminder.hpp"
#include "core/vendor/station_detect.hpp"

namespace quibrelle::commands {

// The same set of names that register_app_commands adds to the dispatcher, though not in the same
// order. A command added or renamed there needs the same change here to keep the two in step.
const std::vector<std::string_view> kCommandNames = {
    "get_app_data",
    "get_station_balance_history",
    "add_station",
    "update_station",
    "delete_station",
    "reorder_stations",
    "save_settings",
    "import_app_data",
    "refresh_all",
    "refresh_station",
    "login_newapi",
    "save_station_review_record",
    "get_persistence_notice",
    "get_machine_uuid",
    "request_app_exit",
    "detect_station_type",
    "acknowledge_force_reminder",
    "open_station_console",
    "confirm_open_external_url",
    "acknowledge_security_notice",
    "get_force_reminder_payload",
    "get_update_window_payload",
    "get_low_balance_alert_payload",
    "show_update_window",
    "hide_update_window",
    "hide_security_notice_window",
    "hide_force_reminder_window",
    "hide_low_balance_alert_window",
    "show_main_window",
    "hide_main_window",
    "snap_to_edge",
    "set_always_on_top",
    "push_android_low_balance_notification",
    "update_android_persistent_notification",
    "update_android_widgets",
    "set_android_background_refresh",
};

// Empty because each name above has a handler. A handler may still answer kNotAvailable at run
// time when the part of the env it needs is absent.
const std::vector<std::string_view> kUnavailableCommands = {
};

namespace {

// This event is sent with a null payload, so a listener has to fetch the document again; the
// settings event below carries the new settings with it.
constexpr std::string_view kStationsChanged = "stations-changed";
constexpr std::string_view kSettingsUpdated = "settings-updated";

// ---- Arguments ----------------------------------------------------------------------------------

// How a JSON value is named in an argument error ("integer `5`", "string", "map", ...).
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string: return "string";  // never its text: it may be a credential
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    // Covers the library's two remaining kinds, binary and discarded.
    default: return "value";
  }
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(message);
}

// For command delete_station and key id the whole text is: invalid args `id` for command
// `delete_station`: command delete_station missing required key id.
std::string missing_key(std::string_view command, std::string_view key) {
  return invalid_args(command, key,
                      "command " + std::string(command) + " missing required key " + std::string(key));
}

// With the number 5 given as `value` to set_always_on_top, this reads: invalid args `value` for
// command `set_always_on_top`: invalid type: integer `5`, expected a boolean.
std::string wrong_type(std::string_view command, std::string_view key, const Json& value, std::string_view expected) {
  return invalid_args(command, key, "invalid type: " + describe(value) + ", expected " + std::string(expected));
}

// The argument readers share one scheme: an absent key and a wrong type are separate errors. An
// explicit null is present, so here it is a wrong type. Arguments that are not an object at all
// count as having no keys, because find then returns end().
Result<std::string> arg_text(const Json& args, std::string_view command, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) return fail(missing_key(command, key));
  if (!it->is_string()) return fail(wrong_type(command, key, *it, "a string"));
  return it->get<std::string>();
}

// There is no conversion: 0, 1 and "true" are refused like any other value that is not a boolean.
Result<bool> arg_bool(const Json& args, std::string_view command, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) return fail(missing_key(command, key));
  if (!it->is_boolean()) return fail(wrong_type(command, key, *it, "a boolean"));
  return it->get<bool>();
}

// A missing key and null both mean that no value was given.
Result<std::optional<bool>> arg_optional_bool(const Json& args, std::string_view command, std::string_view key) {
  // The empty optional is a success, which leaves the default to the caller. Testing for null has
  // to come before the type test, which would refuse it.
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<bool>();
  if (!it->is_boolean()) return fail(wrong_type(command, key, *it, "a boolean"));
  return std::optional<bool>(it->get<bool>());
}

Result<std::vector<std::string>> arg_text_list(const Json& args, std::string_view command, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) return fail(missing_key(command, key));
  if (!it->is_array()) return fail(wrong_type(command, key, *it, "a sequence"));
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const auto& element : *it) {
    // One wrong element refuses the whole list instead of shortening it. The error describes the
    // element but names the key of the list, without its position.
    if (!element.is_string()) return fail(wrong_type(command, key, element, "a string"));
    out.push_back(element.get<std::string>());
  }
  return out;
}

// Checks for presence alone, so an explicit null is accepted here, unlike in arg_text and
// arg_bool.
Result<Json> arg_any(const Json& args, std::string_view command, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) return fail(missing_key(command, key));
  return *it;
}

// ---- Shared steps -------------------------------------------------------------------------------

void emit(const CommandEnv& env, std::string_view event, const Json& payload) {
  // With no event sink the event is dropped and the command still succeeds, since the change it
  // reports has been saved already.
  if (env.events) env.events->emit(event, payload);
}

// Without a clock the stamps written to records are 0.
std::int64_t now(const CommandEnv& env) { return env.clock ? env.clock() : 0; }

// Cleans the credential slot by station type: a bearer token for Sub2API, a cookie pair otherwise.
void normalize_manual_credentials(Station& station) {
  // The comparison is exact, so stationType must have gone through normalize_station_type first;
  // add_station and update_station both do that before they get here.
  if (station.stationType == "sub2api") {
    station.cookie = normalize_bearer_token(station.cookie);
    station.newApiUser.clear();
  } else {
    station.cookie = sanitize_cookie(station.cookie);
    station.newApiUser = trim_unicode(station.newApiUser);
  }
}

Result<Station> login_station(const CommandEnv& env, const Station& station) {
  // Without a client a login station cannot be settled, so this is an error and the station is not
  // saved without a session.
  if (!env.client) return fail(std::string(kNotAvailable));
  auto logged_in = refresh::login_station_credentials(*env.client, station);
  if (!logged_in) return fail(std::move(logged_in.error().message));
  return std::move(*logged_in);
}

// A login station needs both login fields and is logged in; a manual one has its credentials
// cleaned and keeps no password.
Status settle_credentials(const CommandEnv& env, Station& station) {
  // Any mode other than exactly "login" is treated as manual, which is why the callers trim
  // authMode and fill in a blank one before this call. The username must be trimmed by then too,
  // so that one made of blanks counts as missing.
  if (station.authMode == "login") {
    if (station.loginUsername.empty() || station.loginPassword.empty()) {
      return fail(std::string(kLoginCredentialsRequired));
    }
    auto logged_in = login_station(env, station);
    if (!logged_in) return fail(logged_in.error());
    // The station is replaced as a whole by the one the login returned. When the login fails, the
    // caller's station is left as it was.
    station = std::move(*logged_in);
  } else {
    normalize_manual_credentials(station);
    station.loginPassword.clear();
  }
  return {};
}

// Saves `next` and makes it the document only when the save succeeded, so a failed save leaves
// AppData as it was before the command and a retry starts from the same place; then tells the
// pages that the stations changed. The answer is the document as saved.
Result<AppData> commit_and_announce(const CommandEnv& env, AppState& state, const std::unique_lock<std::mutex>& change,
                                    AppData next) {
  // The caller must already hold the change lock and have built `next` from a copy taken under it;
  // otherwise a change made in between would be overwritten. The lock is still held when the event
  // goes out.
  auto saved = save_change(state, change, std::move(next), env.persist);
  if (saved) emit(env, kStationsChanged, Json(nullptr));
  return saved;
}

// Waits for the app state that startup registers (with the env's sleeper, or a real one).
Result<std::shared_ptr<AppState>> loaded_state(const CommandEnv& env) {
  // Lives on the stack because it is needed just for the length of the wait. The cast below gives
  // both branches of the choice the type Sleeper&. env.registry must be set, as it is used without
  // a test.
  SystemSleeper real;
  return wait_for_app_state(*env.registry, env.sleeper ? *env.sleeper : static_cast<Sleeper&>(real));
}

}  // namespace

std::size_t count_scalar_values(std::string_view text) {
  // Every scalar value starts with exactly one byte that is not a continuation byte (10xxxxxx).
  std::size_t count = 0;
  for (char c : text) {
    // The top two bits tell the bytes apart. For "é", bytes C3 A9, C3 masks to C0 and counts while
    // A9 masks to 80 and does not, giving 1. The text is taken to be valid UTF-8; malformed bytes
    // are counted by the same rule without an error.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Returns a string of its own, so the result can be assigned back to the field it was trimmed
// from.
std::string trim_unicode(std::string_view text) { return std::string(trim_white_space(text)); }

// Applies the window pin, the widget and autostart in that order and stops at the first failure.
// Steps already done are not undone here, so save_settings and import_app_data call it again with
// the old settings when something fails. Absent windows or autostart are skipped and count as
// success.
Status apply_runtime_settings(const CommandEnv& env, const AppSettings& settings) {
  if (env.windows) {
    if (auto pinned = env.windows->apply_always_on_top(settings.alwaysOnTop); !pinned) return pinned;
    if (auto widget = env.windows->apply_widget_visibility(settings.widgetEnabled); !widget) return widget;
  }
  if (!env.autostart) return {};
  auto enabled = env.autostart->is_enabled();
  if (!enabled) return fail(enabled.error());
  // The present state is asked for first, so enable or disable runs only when the setting really
  // differs from it.
  if (*enabled == settings.autoLaunchEnabled) return {};
  return settings.autoLaunchEnabled ? env.autostart->enable() : env.autostart->disable();
}

// Waits for startup to register the state, where most other commands fail at once through
// registered_state. A page may therefore ask for its first document before loading has finished.
Result<AppData> get_app_data(const CommandEnv& env) {
  auto state = loaded_state(env);
  if (!state) return fail(state.error());
  // The lock is a temporary that lives until the end of the whole expression, so page_document
  // finishes copying before the data is unlocked.
  return page_document(*(*state)->data.lock());
}

// Copies field by field, so the balance history is not copied at all while the caller holds the
// data lock. A field added to AppData reaches get_app_data's reply only if it is copied here as
// well.
AppData page_document(const AppData& data) {
  AppData page;
  page.stations = data.stations;
  page.settings = data.settings;
  page.snapshots = data.snapshots;
  page.securityNoticeAcknowledged = data.securityNoticeAcknowledged;
  page.localStationReviews = data.localStationReviews;
  page.readForceReminderUpdatedAts = data.readForceReminderUpdatedAts;
  return page;
}

std::vector<BalanceHistoryPoint> get_station_balance_history(AppState& state, const std::string& station_id) {
  // The copy shares the history's blocks; the station's points are picked out after the unlock.
  const BalanceHistory history = state.data.lock()->balanceHistory;
  // Points keep the order they have in the history. An id that matches nothing gives an empty
  // list, not an error.
  std::vector<BalanceHistoryPoint> points;
  for (const auto& point : history) {
    if (point.stationId == station_id) points.push_back(point);
  }
  return points;
}

Result<std::optional<PersistenceNotice>> get_persistence_notice(const CommandEnv& env) {
  auto state = loaded_state(env);
  if (!state) return fail(state.error());
  // The result has two layers: an error when the state did not arrive, and an empty optional when
  // there is no notice to show.
  return (*state)->persistence_notice.copy();
}

// An absent source and a failed lookup both give an empty string, so the caller gets no error in
// either case.
std::string get_machine_uuid(const CommandEnv& env) {
  if (!env.machine_id) return "";
  auto id = env.machine_id();
  return id ? *id : std::string();
}

// Logs in and hands the session back to the page without touching AppState; nothing is stored
// until a station is saved with it. The address is checked before the client, so a bad address is
// reported even when no client is available.
Result<NewApiLoginOutput> login_newapi(const CommandEnv& env, const NewApiLoginInput& input) {
  auto base = normalize_station_base_url(input.baseUrl);
  if (!base) return fail(base.error());
  if (!env.client) return fail(std::string(kNotAvailable));
  auto session = env.client->login_newapi(*base, input.username, input.password);
  if (!session) return fail(std::move(session.error().message));
  return NewApiLoginOutput{sanitize_cookie(session->credential), session->user_id, session->user_name};
}

Result<AppData> add_station(const CommandEnv& env, AppState& state, Station station) {
  // Held until the function returns. The copy, the edit and the save then form one step, and a
  // second change waits instead of overwriting this one.
  auto change = state.change();
  const std::int64_t stamp = now(env);
  // An id the page has already chosen is kept; only an empty one is filled in.
  if (station.id.empty()) station.id = env.new_station_id ? env.new_station_id() : random_uuid_v4();
  // The type is settled early because the cleaning of credentials in settle_credentials branches
  // on it.
  auto type = normalize_station_type(station.stationType);
  if (!type) return fail(type.error());
  station.stationType = *type;
  auto base = normalize_station_base_url(station.baseUrl);
  if (!base) return fail(base.error());
  station.baseUrl = *base;
  station.authMode = trim_unicode(station.authMode);
  // A blank mode, such as two spaces that trim to nothing, becomes manual here. update_station
  // falls back to the stored mode instead.
  if (station.authMode.empty()) station.authMode = "manual";
  station.createdAt = stamp;
  station.updatedAt = stamp;
  // Trimmed before settle_credentials tests it for being empty. The password is left alone, since
  // spaces may belong to it.
  station.loginUsername = trim_unicode(station.loginUsername);
  // The login runs with the change lock held, so nothing else changes the stations meanwhile, while
  // the pages can still read the document.
  if (auto settled = settle_credentials(env, station); !settled) return fail(settled.error());
  AppData next = state.data.copy();
  next.stations.push_back(std::move(station));
  return commit_and_announce(env, state, change, std::move(next));
}

Result<AppData> update_station(const CommandEnv& env, AppState& state, Station station) {
  auto change = state.change();
  AppData next = state.data.copy();
  // The search runs in the copy, so `stored` points into `next` and assigning through it edits
  // what will be saved. Nothing may add or remove stations in `next` while it is in use.
  auto stored = std::find_if(next.stations.begin(), next.stations.end(),
                             [&](const Station& s) { return s.id == station.id; });
  // An edit of a station that is gone is an error, not a silent success that drops the edit.
  if (stored == next.stations.end()) return fail(std::string(kStationNotFound));

  // The page's station replaces the stored one as a whole; it is not merged field by field. Only a
  // blank type and a blank authMode fall back to the stored values.
  Station working = std::move(station);
  std::string type_text = trim_unicode(working.stationType).empty() ? stored->stationType : working.stationType;
  auto type = normalize_station_type(type_text);
  if (!type) return fail(type.error());
  working.stationType = *type;
  auto base = normalize_station_base_url(working.baseUrl);
  if (!base) return fail(base.error());
  working.baseUrl = *base;
  // Runs for login stations too, so the login starts from a cleaned credential slot. A manual
  // station is cleaned a second time in settle_credentials. The type must be settled before this
  // line.
  normalize_manual_credentials(working);
  working.authMode = trim_unicode(working.authMode);
  if (working.authMode.empty()) working.authMode = stored->authMode;
  working.loginUsername = trim_unicode(working.loginUsername);
  if (auto settled = settle_credentials(env, working); !settled) return fail(settled.error());
  // Stamped after the login, so the time spent waiting for the server is included.
  working.updatedAt = now(env);
  // Kept apart because `working` is moved from on the next line, while the id is still needed
  // after the save.
  const std::string id = working.id;
  *stored = std::move(working);
  auto reply = commit_and_announce(env, state, change, std::move(next));
  // An edited station may log in again on schedule, even if its login was refused before.
  if (reply) refresh::forget_refused_login(state, id);
  return reply;
}

// Removes the station together with its snapshots, balance history and review records, so nothing
// in these lists still points to it. An unknown id removes nothing, yet the document is saved and
// announced all the same, unlike in update_station.
Result<AppData> delete_station(const CommandEnv& env, AppState& state, const std::string& id) {
  auto change = state.change();
  AppData next = state.data.copy();
  std::erase_if(next.stations, [&](const Station& s) { return s.id == id; });
  std::erase_if(next.snapshots, [&](const BalanceSnapshot& s) { return s.stationId == id; });
  (void)next.balanceHistory.remove_if([&](const BalanceHistoryPoint& p) { return p.stationId == id; });
  std::erase_if(next.localStationReviews, [&](const LocalStationReviewRecord& r) { return r.stationId == id; });
  return commit_and_announce(env, state, change, std::move(next));
}

// Cannot lose or invent a station, whatever the list holds. With A, B, C, D stored and the list C,
// X, A, C, the first pass places C and A, ignores X and skips the second C; the last pass appends
// B and D, giving C, A, B, D.
Result<AppData> reorder_stations(const CommandEnv& env, AppState& state, const std::vector<std::string>& ids) {
  auto change = state.change();
  AppData next = state.data.copy();
  // Leaves `next` without its stations until the ordered list is put back below, so no early
  // return that saves `next` may come in between.
  std::vector<Station> old = std::move(next.stations);
  std::vector<bool> taken(old.size(), false);
  std::vector<Station> ordered;
  ordered.reserve(old.size());
  // Holds views into `ids`, which outlives the set, so no text is copied.
  std::set<std::string_view> named;
  for (const auto& id : ids) {
    // An unknown id takes nothing; a repeated one is skipped. Of two stored stations sharing an id
    // the first is placed here and the second keeps its place among the unnamed ones.
    if (!named.insert(id).second) continue;
    for (std::size_t i = 0; i < old.size(); ++i) {
      if (!taken[i] && old[i].id == id) {
        taken[i] = true;
        ordered.push_back(old[i]);
        break;
      }
    }
  }
  // Stations the list did not name keep their relative order after the named ones.
  for (std::size_t i = 0; i < old.size(); ++i) {
    if (!taken[i]) ordered.push_back(std::move(old[i]));
  }
  next.stations = std::move(ordered);
  return commit_and_announce(env, state, change, std::move(next));
}

Result<AppData> save_settings(const CommandEnv& env, AppState& state, AppSettings settings) {
  // Keeps the number of parallel refreshes within 1 to 10: 0 becomes 1, 25 becomes 10 and 4 stays.
  // The corrected settings are the ones applied, saved and sent in the event.
  if (settings.refreshConcurrency == 0) settings.refreshConcurrency = 1;
  if (settings.refreshConcurrency > 10) settings.refreshConcurrency = 10;
  settings.opacity = clamp_opacity(settings.opacity);
  auto change = state.change();
  AppData next = state.data.copy();
  const AppSettings old = next.settings;
  // The settings are applied before they are saved, so the document does not record a setting the
  // system refused. Applying may have stopped half-way, hence the return to the old settings; the
  // result of that second call is ignored so that the page sees the first error.
  if (auto applied = apply_runtime_settings(env, settings); !applied) {
    (void)apply_runtime_settings(env, old);
    return fail(applied.error());
  }
  next.settings = settings;
  auto saved = save_change(state, change, std::move(next), env.persist);
  // The new settings are in force by now but not on record, so the old ones are applied again to
  // match the document, which a failed save leaves unchanged.
  if (!saved) {
    (void)apply_runtime_settings(env, old);
    return saved;
  }
  emit(env, kSettingsUpdated, to_json(settings));
  return saved;
}

Result<AppData> import_app_data(const CommandEnv& env, AppState& state, const AppDataImport& input) {
  // Done before the change lock is taken: unusable input is refused without holding up other
  // changes or touching any setting.
  auto imported = normalize_imported_data(input);
  if (!imported) return fail(imported.error());
  {
    auto change = state.change();
    // Only the settings are copied, as they are needed for going back. The import replaces the
    // document as a whole, so no copy of the rest is made.
    const AppSettings old = state.data.lock()->settings;
    if (auto applied = apply_runtime_settings(env, imported->settings); !applied) {
      (void)apply_runtime_settings(env, old);
      return fail(applied.error());
    }
    // Saves a copy, since the imported document is still needed as the answer. A failure here puts
    // the old settings back in force, as in save_settings.
    if (auto saved = save_change(state, change, *imported, env.persist); !saved) {
      (void)apply_runtime_settings(env, old);
      return fail(saved.error());
    }
  }
  // Reached only after a successful save, so a failed import leaves the notice and the list of
  // refused logins as they were. The change lock has been released by this point.
  state.persistence_notice.set(std::nullopt);
  refresh::forget_refused_logins(state);
  emit(env, kStationsChanged, Json(nullptr));
  return std::move(*imported);
}

Result<AppData> save_station_review_record(const CommandEnv& env, AppState& state,
                                           const SaveStationReviewRecordInput& input) {
  LocalStationReviewRecord record;
  record.stationId = trim_unicode(input.stationId);
  record.stationName = trim_unicode(input.stationName);
  record.stationType = trim_unicode(input.stationType);
  record.content = trim_unicode(input.content);
  // Stored in normalized form so that the duplicate check below compares like with like. An
  // address that normalizes to nothing is treated as missing.
  record.baseUrl = normalize_url(input.baseUrl);
  record.rating = input.rating;

  if (record.stationId.empty()) return fail("缺少中转站 ID，无法保存本机评价记录。");
  if (record.baseUrl.empty()) return fail("缺少中转站地址，无法保存本机评价记录。");
  if (record.rating < 1 || record.rating > 5) return fail("评分必须在 1 到 5 星之间。");
  // Length is counted in scalar values, not bytes: four Chinese characters take 12 bytes but count
  // as 4. With the two tests below, 4 and 120 are accepted while 3 and 121 are refused. Outer
  // blanks were trimmed earlier and do not count.
  const std::size_t length = count_scalar_values(record.content);
  if (length <= 3) return fail("评价内容至少需要 4 个字符。");
  if (length >= 121) return fail("评价内容请控制在 120 个字符以内。");

  // The checks above need just the input and run without the lock. The duplicate check must share
  // the lock with the save, or two requests arriving together could both pass it.
  auto change = state.change();
  AppData next = state.data.copy();
  for (const auto& existing : next.localStationReviews) {
    // Either match is enough, so the same address under another station id is refused as well. The
    // stored address is normalized again for the comparison.
    if (existing.stationId == record.stationId || normalize_url(existing.baseUrl) == record.baseUrl) {
      return fail("当前设备已经提交过该中转站评价，不能重复提交。");
    }
  }
  record.submittedAt = now(env);
  next.localStationReviews.push_back(std::move(record));
  return commit_and_announce(env, state, change, std::move(next));
}

void request_app_exit(const CommandEnv& env) {
  // Without a registry or a registered state there is no document to protect, and the exit at the
  // end of the function follows at once.
  auto state = env.registry ? env.registry->find() : nullptr;
  if (state) {
    // Every change reaches the document under the data mutex and every save is written under the
    // save order's lock: holding both means no save is under way, and holding them until the process
    // ends means none starts half-way through the exit (a command whose write is done does not put
    // its document in place, and one about to write never starts).
    struct Handoff {
      std::mutex mutex;
      std::condition_variable changed;
      bool locked = false;
      bool released = false;
    };
    // Shared because the wait below can time out: the detached thread may still be blocked on a
    // lock after this function has returned, and it must then find the handoff alive.
    auto handoff = std::make_shared<Handoff>();
    // The locks are taken on a thread of their own so that this one can stop waiting after
    // exit_save_wait. Locking them here could block the exit for as long as a save takes.
    std::thread([state, handoff] {
      auto data = state->data.lock();
      auto saving = state->saves.hold();
      std::unique_lock lock(handoff->mutex);
      handoff->locked = true;
      handoff->changed.notify_all();
      // Waiting gives up the handoff mutex but keeps the data and save locks, which this thread
      // owns until it returns. That is what holds back changes and saves while the process ends.
      handoff->changed.wait(lock, [&] { return handoff->released; });
    }).detach();
    {
      std::unique_lock lock(handoff->mutex);
      // The predicate covers both a wake-up without cause and the case where the locks were taken
      // before this wait began. The result is ignored on purpose: after the time limit the exit
      // goes ahead without the locks.
      handoff->changed.wait_for(lock, env.exit_save_wait, [&] { return handoff->locked; });
    }
    // A null argument flushes all open output streams, so buffered output does not depend on how
    // the exit below ends the process.
    std::fflush(nullptr);
    if (env.exit) env.exit->exit(0);
    // Reached only where exiting returns (tests): let the data go again.
    std::lock_guard lock(handoff->mutex);
    handoff->released = true;
    handoff->changed.notify_all();
    return;
  }
  std::fflush(nullptr);
  if (env.exit) env.exit->exit(0);
}

// Returned by value, so the detached receipt thread below can own its copy.
vendor::VendorService vendor_service(const CommandEnv& env) {
  return env.vendor ? *env.vendor : vendor::configured_service(env.machine_id);
}

Status acknowledge_force_reminder(const CommandEnv& env, AppState& state) {
  vendor::AcknowledgeReminderDeps deps;
  deps.persist = env.persist;
  deps.start_receipt = env.start_reminder_receipt;
  if (!deps.start_receipt) {
    // The receipt goes out on a detached thread, so closing the reminder does not wait for it.
    // Service and stamp are captured by value because that thread can outlive both this call and
    // the env.
    deps.start_receipt = [service = vendor_service(env)](std::string stamp) {
      std::thread([service, stamp = std::move(stamp)] { vendor::submit_force_reminder_read(service, stamp); }).detach();
    };
  }
  // Holds the env by reference, so this callback must not be kept beyond the call below. Without
  // notices there is no window to hide, which counts as success.
  deps.hide_window = [&env]() -> Status {
    if (!env.notices) return {};
    return env.notices->hide_force_reminder_window_internal();
  };
  return vendor::acknowledge_force_reminder(state, deps);
}

// ---- Table --------------------------------------------------------------------------------------

namespace {

using Env = std::shared_ptr<const CommandEnv>;

// Fails at once with kStateNotReady if startup has not registered the state yet, where
// loaded_state would wait.
Result<std::shared_ptr<AppState>> registered_state(const Env& env) {
  auto state = env->registry ? env->registry->find() : nullptr;
  if (!state) return fail(std::string(kStateNotReady));
  return state;
}

// The document as the pages' bridge sends it, written straight from the records: without the
// balance history, which the pages ask for one station at a time.
Result<std::string> app_data_reply(Result<AppData> result) {
  if (!result) return fail(result.error());
  // Needed for the commands that change the document, because they answer with the saved document,
  // history included. Their lock is already released and this is their own copy, so clearing it
  // does not affect the stored data.
  result->balanceHistory.clear();
  return to_ascii_json(*result);
}

// For commands with no data to return: success becomes a JSON null, and an error passes through
// unchanged.
Result<Json> nothing(const Status& status) {
  if (!status) return fail(status.error());
  return Json(nullptr);
}

Result<Json> unavailable() { return fail(std::string(kNotAvailable)); }

// A notice payload slot's content as the pages read it: a copy, or null when it is empty.
template <class Payload>
Result<Json> payload_reply(const Env& env, Guarded<std::optional<Payload>> AppState::*slot) {
  auto state = registered_state(env);
  if (!state) return fail(state.error());
  // The member pointer picks the slot, so one function serves the three notice windows. The JSON
  // is built from a copy, not from the slot itself.
  auto payload = ((**state).*slot).copy();
  return payload ? to_json(*payload) : Json(nullptr);
}

}  // namespace

// The handlers capture the shared env by value, which keeps it alive for as long as the dispatcher
// holds them. The command name is written again in the argument calls inside a handler, where it
// serves the error text, so a rename has to change both.
void register_app_commands(Dispatcher& dispatcher, std::shared_ptr<const CommandEnv> env) {
  // The commands that replace a whole part of the data with the page's copy run in arrival order.
  static constexpr std::array<std::string_view, 2> kInOrder = {"save_settings", "reorder_stations"};
  auto add = [&](std::string_view name, std::function<Result<Json>(const Env&, const Json&)> body) {
    // Worked out once, at registration: true for save_settings, false for add_station, for
    // example.
    const bool in_order = std::find(kInOrder.begin(), kInOrder.end(), name) != kInOrder.end();
    dispatcher.add(
        std::string(name), [env, body](const Json& args, const CallContext&) { return body(env, args); }, in_order);
  };
  // Like `add`, but for bodies that return finished JSON text. The commands that answer with the
  // whole document use it, through app_data_reply, and so skip building a JSON tree of it.
  auto add_text = [&](std::string_view name, std::function<Result<std::string>(const Env&, const Json&)> body) {
    const bool in_order = std::find(kInOrder.begin(), kInOrder.end(), name) != kInOrder.end();
    dispatcher.add_text(
        std::string(name), [env, body](const Json& args, const CallContext&) { return body(env, args); }, in_order);
  };

  add_text("get_app_data", [](const Env& e, const Json&) { return app_data_reply(get_app_data(*e)); });

  add("get_station_balance_history", [](const Env& e, const Json& args) -> Result<Json> {
    auto id = arg_text(args, "get_station_balance_history", "stationId");
    if (!id) return fail(id.error());
    auto state = registered_state(e);
    if (!state) return fail(state.error());
    // Starts as an array so that a station without points is answered with [] and not null.
    Json reply = Json::array();
    for (const auto& point : get_station_balance_history(**state, *id)) reply.push_back(to_json(point));
    return reply;
  });

  add_text("add_station", [](const Env& e, const Json& args) -> Result<std::string> {
    // Handlers read their arguments before they look for the state, so a malformed call gets the
    // same argument error whether or not startup has finished.
    auto station = read_command_arg<Station>(args, "add_station", "station");
    if (!station) return fail(station.error());
    auto state = registered_state(e);
    if (!state) return fail(state.error());
    return app_data_reply(add_station(*e, **state, std::move(*station)));
  });

  add_text("update_station", [](const Env& e, const Json& args) -> Result<std::string> {
    auto station = read_command_arg<Station>(args, "update_station", "station");
    if (!station) return fail(station.error());
    auto state = registered_state(e);
    if (!state) return fail(state.error());
    return app_data_reply(update_station(*e, **state, std::move(*station)));
  });

  add_text("delete_station", [](const Env& e, const Json& args) -> Result<std::string> {
    auto id = arg_text(args, "delete_station", "id");
    if (!id) return fail(id.error());
    auto state = registered_state(e);
    if (!state) return fail(state.error());
    return app_data_reply(delete_station(*e, **state, *id));
  });

  add_text("reorder_stations", [](const Env& e, const Json& args) -> Result<std::string> {
    auto ids = arg_text_list(args, "reorder_stations", "stationIds");
    if (!ids) return fail(ids.error());
    auto state = registered_state(e);
    if (!state) return fail(state.error());
    return app_data_reply(reorder_stations(*e, **state, *ids));
  });

  add_text("save_settings", [](const Env& e, const Json& args) -> Result<std::string> {
    auto settings = read_command_arg<AppSettings>(args, "save_settings", "settings");
    if (!settings) return fail(settings.error());
    auto state = registered_state(e);
    if (!state) return fail(state.error());
    return app_data_reply(save_settings(*e, **state, std::move(*settings)));
  });

  add_text("import_app_data", [](const Env& e, const Json& args) -> Result<std::string> {
    auto input = read_command_arg<AppDataImport>(args, "import_app_data", "input");
    if (!input) return fail(input.error());
    auto state = registered_state(e);
    if (!state) return fail(state.error());
    return app_data_reply(import_app_data(*e, **state, *input));
  });

  add_text("refresh_all", [](const Env& e, const Json&) -> Result<std::string> {
    auto state = registered_state(e);
    if (!state) return fail(state.error());
    // The context is built from the state for this one call. Without a builder there is no way to
    // refresh, and the page is told that the command is not available.
    if (!e->refresh_context) return fail(std::string(kNotAvailable));
    return app_data_reply(refresh::refresh_all(e->refresh_context(*state)));
  });

  add_text("refresh_station", [](const Env& e, const Json& args) -> Result<std::string> {
    auto id = arg_text(args, "refresh_station", "id");
    if (!id) return fail(id.error());
    auto state = registered_state(e);
    if (!state) return fail(state.error());
    if (!e->refresh_context) return fail(std::string(kNotAvailable));
    return app_data_reply(refresh::refresh_station(e->refresh_context(*state), *id));
  });

  // Needs no registered state, so a page can log in even before the document has loaded.
  add("login_newapi", [](const Env& e, const Json& args) -> Result<Json> {
    auto input = read_command_arg<NewApiLoginInput>(args, "login_newapi", "input");
    if (!input) return fail(input.error());
    auto output = login_newapi(*e, *input);
    if (!output) return fail(output.error());
    return to_json(*output);
  });

  add_text("save_station_review_record", [](const Env& e, const Json& args) -> Result<std::string> {
    auto input = read_command_arg<SaveStationReviewRecordInput>(args, "save_station_review_record", "input");
    if (!input) return fail(input.error());
    auto state = registered_state(e);
    if (!state) return fail(state.error());
    return app_data_reply(save_station_review_record(*e, **state, *input));
  });

  add("get_persistence_notice", [](const Env& e, const Json&) -> Result<Json> {
    auto notice = get_persistence_notice(*e);
    if (!notice) return fail(notice.error());
    // The first star opens the Result and the second the optional inside it. No notice is answered
    // with null.
    return *notice ? to_json(**notice) : Json(nullptr);
  });

  add("get_machine_uuid", [](const Env& e, const Json&) -> Result<Json> { return Json(get_machine_uuid(*e)); });

  add("request_app_exit", [](const Env& e, const Json&) -> Result<Json> {
    request_app_exit(*e);
    // Reached when there is no exit in the env or when it returns, as in tests.
    return Json(nullptr);
  });

  add("detect_station_type", [](const Env& e, const Json& args) -> Result<Json> {
    auto url = arg_text(args, "detect_station_type", "baseUrl");
    if (!url) return fail(url.error());
    auto detected = vendor::detect_station_type(vendor_service(*e), *url);
    if (!detected) return fail(detected.error());
    return vendor::to_json(*detected);
  });

  add("acknowledge_force_reminder", [](const Env& e, const Json&) -> Result<Json> {
    auto state = registered_state(e);
    if (!state) return fail(state.error());
    return nothing(acknowledge_force_reminder(*e, **state));
  });

  add("open_station_console", [](const Env& e, const Json& args) -> Result<Json> {
    auto id = arg_text(args, "open_station_console", "id");
    if (!id) return fail(id.error());
    auto state = registered_state(e);
    if (!state) return fail(state.error());
    if (!e->console) return unavailable();
    return nothing(console::open_station_console(*e->console, **state, *id));
  });
  // Registered without the `add` helper because that one drops the call context, and this command
  // needs the label of the calling window.
  dispatcher.add("confirm_open_external_url", [env](const Json& args, const CallContext& context) -> Result<Json> {
    console::ExternalLinkRequest request;
    request.label = context.label;
    // Taken from the window that made the call and not from an argument, so a page cannot state it
    // differently.
    request.from_console = permissions::window_kind(context.label) == permissions::WindowKind::Console;
    // Pairs an argument name with the field it fills. All three are required, and the first one
    // missing or of the wrong type, in this order, is the one reported.
    for (auto [key, field] : {std::pair{"url", &request.url}, std::pair{"stationName", &request.station_name},
                              std::pair{"reason", &request.reason}}) {
      auto value = arg_text(args, "confirm_open_external_url", key);
      if (!value) return fail(value.error());
      *field = std::move(*value);
    }
    if (!env->console) return unavailable();
    return nothing(console::confirm_open_external_url(*env->console, request));
  });

  add("acknowledge_security_notice", [](const Env& e, const Json&) -> Result<Json> {
    auto state = registered_state(e);
    if (!state) return fail(state.error());
    return nothing(acknowledge_security_notice(*e, **state));
  });
  add("get_force_reminder_payload",
      [](const Env& e, const Json&) { return payload_reply(e, &AppState::force_reminder_payload); });
  add("get_update_window_payload",
      [](const Env& e, const Json&) { return payload_reply(e, &AppState::update_window_payload); });
  add("get_low_balance_alert_payload",
      [](const Env& e, const Json&) { return payload_reply(e, &AppState::low_balance_alert_payload); });
  add("show_update_window", [](const Env& e, const Json& args) -> Result<Json> {
    auto payload = read_command_arg<UpdateWindowPayload>(args, "show_update_window", "payload");
    if (!payload) return fail(payload.error());
    return nothing(show_update_window(*e, std::move(*payload)));
  });
  add("hide_update_window", [](const Env& e, const Json& args) -> Result<Json> {
    auto allow = arg_optional_bool(args, "hide_update_window", "allowRequired");
    if (!allow) return fail(allow.error());
    auto state = registered_state(e);
    if (!state) return fail(state.error());
    // A missing or null allowRequired counts as false, so a page has to ask for it outright.
    return nothing(hide_update_window(*e, **state, allow->value_or(false)));
  });
  add("hide_security_notice_window",
      [](const Env& e, const Json&) -> Result<Json> { return nothing(hide_security_notice_window(*e)); });
  add("hide_force_reminder_window", [](const Env& e, const Json&) -> Result<Json> {
    auto state = registered_state(e);
    if (!state) return fail(state.error());
    return nothing(hide_force_reminder_window(*e, **state));
  });
  add("hide_low_balance_alert_window", [](const Env& e, const Json&) -> Result<Json> {
    auto state = registered_state(e);
    if (!state) return fail(state.error());
    return nothing(hide_low_balance_alert_window(*e, **state));
  });
  add("snap_to_edge", [](const Env& e, const Json& args) -> Result<Json> {
    auto hide = arg_optional_bool(args, "snap_to_edge", "autoHide");
    if (!hide) return fail(hide.error());
    // Auto-hide is off unless the page asks for it.
    return nothing(snap_to_edge(*e, hide->value_or(false)));
  });

  add("show_main_window", [](const Env& e, const Json&) -> Result<Json> {
    // Without windows this answers null, as a success, in contrast to the console commands, which
    // report that they are not available. hide_main_window and set_always_on_top do the same.
    if (!e->windows) return Json(nullptr);
    return nothing(e->windows->show_main_window_internal());
  });
  add("hide_main_window", [](const Env& e, const Json&) -> Result<Json> {
    if (!e->windows) return Json(nullptr);
    return nothing(e->windows->hide_main_window_internal());
  });
  add("set_always_on_top", [](const Env& e, const Json& args) -> Result<Json> {
    auto value = arg_bool(args, "set_always_on_top", "value");
    if (!value) return fail(value.error());
    if (!e->windows) return Json(nullptr);
    // Changes the window alone and not the saved settings, so the next apply_runtime_settings sets
    // the pin back to whatever alwaysOnTop says there.
    return nothing(e->windows->apply_always_on_top(*value));
  });

  // The mobile variant's commands: arguments read, nothing done.
  add("push_android_low_balance_notification", [](const Env&, const Json& args) -> Result<Json> {
    // Both texts are still required, so a malformed call fails here with the usual argument error
    // even though a correct one has no effect.
    for (std::string_view key : {"title", "body"}) {
      if (auto v = arg_text(args, "push_android_low_balance_notification", key); !v) return fail(v.error());
    }
    return Json(nullptr);
  });
  add("update_android_persistent_notification", [](const Env&, const Json& args) -> Result<Json> {
    for (std::string_view key : {"title", "summary"}) {
      if (auto v = arg_text(args, "update_android_persistent_notification", key); !v) return fail(v.error());
    }
    return Json(nullptr);
  });
  add("update_android_widgets", [](const Env&, const Json& args) -> Result<Json> {
    // The payload may have any shape, null included; only its absence is an error.
    if (auto v = arg_any(args, "update_android_widgets", "payload"); !v) return fail(v.error());
    return Json(nullptr);
  });
  add("set_android_background_refresh", [](const Env&, const Json& args) -> Result<Json> {
    if (auto v = arg_bool(args, "set_android_background_refresh", "enabled"); !v) return fail(v.error());
    return Json(nullptr);
  });
}

}  // namespace quibrelle::commands
