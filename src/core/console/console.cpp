/*
 * Turns a stored station into a signed-in browser window and sends links that leave its site
 * through a user confirmation. Opening a console runs in a fixed order: copy the station, settle
 * its credentials, build the start-up script for its site type, save what was refreshed, then
 * record the name and create the window. Confirming a link uses that recorded name, found through
 * the window label derived from the station id. The registry is the state the two commands share,
 * and its mutex is held just for each single call, never across a dialog.
 */
#include "core/console/console.hpp"

#include <utility>

#include "core/console/console_scripts.hpp"
#include "core/console/console_session.hpp"
#include "core/providers/deepseek.hpp"
#include "core/providers/sub2api.hpp"
#include "core/store/data_rules.hpp"
#include "core/store/security.hpp"

namespace quibrelle::console {

// Overwrites an earlier name under the label, so reopening a renamed station changes what its next
// confirmation shows.
void ConsoleRegistry::set_station_name(const std::string& label, std::string name) {
  std::lock_guard lock(mutex_);
  names_[label] = std::move(name);
}

std::optional<std::string> ConsoleRegistry::station_name(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = names_.find(label);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

// The test and the mark are one insert under one lock, so of two threads asking for the same label
// just one gets true. Each true must be paired with end_confirmation, or the label stays blocked.
bool ConsoleRegistry::begin_confirmation(const std::string& label) {
  std::lock_guard lock(mutex_);
  return pending_.insert(label).second;
}

void ConsoleRegistry::end_confirmation(const std::string& label) {
  std::lock_guard lock(mutex_);
  pending_.erase(label);
}

// Removes just the name: a dialog still open on another thread keeps its pending mark until
// end_confirmation clears it. Later requests from this console find no name and are dropped.
void ConsoleRegistry::forget(const std::string& label) {
  std::lock_guard lock(mutex_);
  names_.erase(label);
}

std::size_t ConsoleRegistry::size() const {
  std::lock_guard lock(mutex_);
  return names_.size();
}

// Depends on the id alone, so station "7" maps to "console-7" each time. That is how a second
// opening finds and replaces the first window, and how a confirmation finds its station's name.
std::string console_label(std::string_view station_id) { return "console-" + std::string(station_id); }

Status open_console_webview(ConsoleHost& host, ConsoleWindowRequest request) {
  host.close_console(request.label);
  auto url = validate_http_url(request.url, true);
  if (!url) return fail(std::move(url.error()));
  request.url = url->href();
  return host.create_console(request);
}

namespace {

enum class Kind { NewApi, Sub2Api, Deepseek };

// What a site type contributes to the window: the complete script with the guard appended, and a
// cookie that only the New API path fills in.
struct Prepared {
  std::string script;
  std::optional<ConsoleCookie> cookie;
};

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

// A configured function is asked first; without one the provider's endpoints are read at the time
// of the call.
std::string platform_origin(const ConsoleEnv& env) {
  if (env.deepseek_platform_origin) return env.deepseek_platform_origin();
  return providers::deepseek::current_endpoints().platform_origin;
}

// Writes the fields `apply` sets into the stored station, but only while it is still the copy the
// command started from: a station edited meanwhile keeps the user's edit, and one deleted
// meanwhile gets no console. The data file is saved whenever the station is still there.
Status write_back(const ConsoleEnv& env, AppState& state, const Station& started_from,
                  const std::function<void(Station&)>& apply) {
  auto change = state.change();
  AppData next = state.data.copy();
  Station* stored = nullptr;
  for (auto& station : next.stations) {
    if (station.id == started_from.id) {
      stored = &station;
      break;
    }
  }
  if (stored == nullptr) return fail(std::string(kStationNotFound));
  // When the login was edited meanwhile, apply is skipped but the result is still success, so the
  // console opens with the credentials already obtained while the stored ones stay as the user
  // left them.
  if (refresh::login_unchanged_since(*stored, started_from)) apply(*stored);
  // Memory keeps what the file holds: the credentials of a failed save never reach a later one.
  if (auto saved = save_change(state, change, std::move(next), env.persist); !saved) return fail(saved.error());
  return {};
}

// "session=abc" as a cookie for the console's cookie store; none when the text is no name=value pair.
std::optional<ConsoleCookie> session_cookie(const std::string& origin, const std::string& pair) {
  // Splits at the first equals sign, so "session=a=b" gives the name "session" and the value
  // "a=b". "session=" is accepted with an empty value, while "=abc" is refused for lack of a name.
  auto equals = pair.find('=');
  if (equals == std::string::npos || equals == 0) return std::nullopt;
  return ConsoleCookie{origin, pair.substr(0, equals), pair.substr(equals + 1)};
}

// Builds the session before writing anything back, so a failed session leaves the stored station
// untouched. The same sanitized cookie goes into the script and the cookie store, which keeps the
// two from disagreeing.
Result<Prepared> prepare_newapi(const ConsoleEnv& env, AppState& state, const Station& started_from,
                                const Station& station, const std::string& guard) {
  auto session = build_web_session(station, env.request_options);
  if (!session) return fail(std::move(session.error()));
  const std::string cookie = sanitize_cookie(session->session_cookie);
  Prepared prepared;
  prepared.script = newapi_console_script(
      station.baseUrl, cookie,
      {session->user_id, session->user_json, session->status_json, session->quota_display_type,
       session->quota_per_unit, session->system_name});
  prepared.script += guard;
  prepared.cookie = session_cookie(normalize_url(station.baseUrl), cookie);
  auto written = write_back(env, state, started_from, [&](Station& stored) {
    stored.cookie = station.cookie;
    stored.newApiUser = station.newApiUser;
    stored.loginUsername = station.loginUsername;
    stored.loginPassword = station.loginPassword;
    stored.authMode = station.authMode;
    stored.baseUrl = normalize_url(station.baseUrl);
  });
  if (!written) return fail(std::move(written.error()));
  return prepared;
}

// With a login, the fresh access token is stored and the whole login reply goes into the script.
// With a manual token, the session is built from that token and the stored station is not written
// at all.
Result<Prepared> prepare_sub2api(const ConsoleEnv& env, AppState& state, const Station& started_from,
                                 const Station& station, const std::string& guard) {
  Sub2ApiWebSession session;
  if (refresh::station_uses_login(station)) {
    // A fresh login even when the credential check just logged in: the console needs the refresh
    // token and the user record, which only the login reply carries.
    auto login =
        providers::sub2api::login(station.baseUrl, station.loginUsername, station.loginPassword, env.request_options);
    if (!login) return fail(std::move(login.error().message));
    auto written = write_back(env, state, started_from, [&](Station& stored) {
      // Only the normalized access token is kept in the data file; the refresh token and the user
      // record go to the page alone.
      stored.cookie = normalize_bearer_token(login->access_token);
    });
    if (!written) return fail(std::move(written.error()));
    session = {login->access_token, login->user_json, login->refresh_token, login->token_expires_at};
  } else {
    auto built = build_web_session_from_token(station.baseUrl, station.cookie, env.request_options);
    if (!built) return fail(std::move(built.error()));
    session = std::move(*built);
  }
  Prepared prepared;
  prepared.script = sub2api_console_script(station.baseUrl, session.access_token, session.user_json,
                                           session.refresh_token, session.token_expires_at);
  prepared.script += guard;
  return prepared;
}

// Refuses a station without a login before anything is written, so a manual credential is neither
// changed nor put into a script.
Result<Prepared> prepare_deepseek(const ConsoleEnv& env, AppState& state, const Station& started_from,
                                  const Station& station, const std::string& origin, const std::string& guard) {
  if (!refresh::station_uses_login(station)) return fail(std::string(kDeepseekNeedsLogin));
  auto written = write_back(env, state, started_from, [&](Station& stored) {
    stored.cookie = normalize_bearer_token(station.cookie);
    stored.newApiUser = station.newApiUser;
    stored.loginUsername = station.loginUsername;
    stored.loginPassword = station.loginPassword;
    stored.authMode = station.authMode;
    // The platform origin replaces the station's stored address, whatever it was before.
    stored.baseUrl = normalize_url(origin);
  });
  if (!written) return fail(std::move(written.error()));
  Prepared prepared;
  prepared.script = deepseek_console_script(origin, station.cookie) + guard;
  return prepared;
}

}  // namespace

// Any failure up to the window's creation ends the command with that step's message. The station
// is worked on as a copy, since it may be edited or deleted while the credentials are being
// checked.
Status open_station_console(const ConsoleEnv& env, AppState& state, const std::string& id) {
  std::optional<Station> copied;
  {
    // The lock ends with this block, so other threads can use the data during the login requests
    // that follow.
    auto data = state.data.lock();
    for (const auto& station : data->stations) {
      if (station.id == id) {
        copied = station;
        break;
      }
    }
  }
  if (!copied) return fail(std::string(kStationNotFound));

  Kind kind;
  // An empty type counts as "newapi". An unknown type is refused here, before its credentials are
  // checked or used.
  if (copied->stationType.empty() || copied->stationType == "newapi") {
    kind = Kind::NewApi;
  } else if (copied->stationType == "sub2api") {
    kind = Kind::Sub2Api;
  } else if (copied->stationType == "deepseek") {
    kind = Kind::Deepseek;
  } else {
    return fail("不支持的站点类型: " + copied->stationType);
  }

  // The result is kept apart from the copy: write_back compares the stored station with the copy
  // as it was first read, so the refreshed values must not overwrite it.
  auto ensured = env.client ? refresh::ensure_station_credentials(*env.client, *copied)
                            : refresh::ensure_station_credentials(*copied);
  if (!ensured) return fail(std::move(ensured.error().message));
  const Station& station = *ensured;

  const std::string deepseek_origin = kind == Kind::Deepseek ? platform_origin(env) : std::string();
  const std::string origin = normalize_url(kind == Kind::Deepseek ? deepseek_origin : station.baseUrl);
  // A name of nothing but white space counts as none: the dialogs then show the origin and the
  // window gets a fixed title.
  const bool named = !blank(station.name);
  const std::string display_name = named ? station.name : origin;
  const std::string guard = external_link_guard_script(origin, display_name);

  // Starts as an error only so that it can be declared ahead of the switch; each kind assigns its
  // own result.
  Result<Prepared> prepared = fail(std::string());
  ConsoleWindowRequest request;
  switch (kind) {
    case Kind::NewApi:
      prepared = prepare_newapi(env, state, *copied, station, guard);
      request.title = named ? station.name + " · 控制台" : "Quibrelle Console";
      request.url = origin + "/login";
      break;
    case Kind::Sub2Api:
      prepared = prepare_sub2api(env, state, *copied, station, guard);
      request.title = named ? station.name + " · 仪表盘" : "Quibrelle Dashboard";
      request.url = origin + "/login";
      break;
    case Kind::Deepseek:
      prepared = prepare_deepseek(env, state, *copied, station, deepseek_origin, guard);
      request.title = named ? station.name + " · DeepSeek" : "Quibrelle DeepSeek";
      request.url = origin + "/sign_in";
      break;
  }
  if (!prepared) return fail(std::move(prepared.error()));

  request.label = console_label(station.id);
  request.script = std::move(prepared->script);
  request.origin = origin;
  request.cookie = std::move(prepared->cookie);
  // Comes after the write-back, so refreshed credentials stay saved even when there is no host to
  // show a window.
  if (!env.host) return fail("console windows are not available");
  // Known before the window exists, so a confirmation asked for by its first page names the station.
  env.registry->set_station_name(request.label, display_name);
  if (auto opened = open_console_webview(*env.host, std::move(request)); !opened) return opened;
  // Reached only once the console exists. An error from minimizing becomes the command's result
  // although the console stays open.
  if (!env.minimize_main_window) return {};
  return env.minimize_main_window();
}

// The guard script sends "target_blank" and "cross_origin", so these strings must match the ones
// there; an unmatched reason gets the general label.
std::string reason_label(std::string_view reason) {
  if (reason == "target_blank") return "新标签页链接";
  if (reason == "cross_origin") return "跨域跳转";
  if (reason == "window.open") return "弹出新窗口";
  return "外部链接";
}

Status confirm_open_external_url(const ConsoleEnv& env, const ExternalLinkRequest& request) {
  auto url = validate_http_url(trim_white_space(request.url), true);
  if (!url) return fail(std::move(url.error()));
  // The dialog shows this parsed form and the browser receives the same string, so the user
  // approves exactly what is opened.
  const std::string address = url->href();

  std::string station_name = request.station_name;
  if (request.from_console) {
    auto known = env.registry->station_name(request.label);
    // A window the core opened no console for has nothing to name: its request is dropped.
    if (!known) return {};
    station_name = std::move(*known);
  }
  if (!env.host) return fail("console windows are not available");
  // One open confirmation per window; what a page asks for meanwhile is dropped.
  if (!env.registry->begin_confirmation(request.label)) return {};

  ConfirmDialog dialog;
  dialog.title = station_name + " · 外部链接确认";
  dialog.message = "来源：" + station_name + "\n类型：" + reason_label(request.reason) + "\n目标：" + address +
                   "\n\n是否使用系统浏览器打开此链接？";
  dialog.ok_label = "使用浏览器打开";
  dialog.cancel_label = "取消";
  // Blocks until the user answers. The mark is cleared before the answer is looked at, so a dialog
  // that fails does not leave the window unable to ask again.
  auto answer = env.host->confirm(request.label, dialog);
  env.registry->end_confirmation(request.label);
  if (!answer) return fail(std::move(answer.error()));
  // Declining is a normal outcome, reported as success like a dropped request.
  if (!*answer) return {};
  return env.host->open_url(address);
}

}  // namespace quibrelle::console
