// One station's refresh: logging it in by its type when it uses account login, fetching through its
// provider, one re-login after an error that looks like an expired session, and three tries in all.
#include <string>
#include <utility>

#include "core/refresh/refresh.hpp"
#include "core/refresh/refresh_deps.hpp"
#include "core/refresh/refresh_text.hpp"

namespace quibrelle::refresh {
namespace {

bool is_known_type(const std::string& type) {
  return type.empty() || type == "newapi" || type == "sub2api" || type == "deepseek";
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A login may name a station that has no name yet; a station the user named keeps its name.
void adopt_name(Station& station, const std::string& reported) {
  if (text::is_blank(station.name) && !text::is_blank(reported)) station.name = reported;
}

}  // namespace

bool station_uses_login(const Station& station) {
  return is_known_type(station.stationType) && station.authMode == "login" && !text::is_blank(station.loginUsername) &&
         !station.loginPassword.empty();
}

bool station_needs_login(const Station& station) {
  if (!station_uses_login(station)) return false;
  if (station.stationType == "sub2api") return deps::normalize_bearer_token(station.cookie).empty();
  if (station.stationType == "deepseek") return text::is_blank(station.cookie);
  return text::is_blank(station.cookie) || text::is_blank(station.newApiUser);
}

bool should_retry_with_login(const Station& station, std::string_view error) {
  if (!station_uses_login(station)) return false;
  // A DeepSeek login is a chain of several sign-in requests; one per try is enough.
  if (station.stationType == "deepseek") return false;
  const std::string lower = ascii_lower(error);
  for (std::string_view word : {"http 401", "http 403", "unauthorized", "forbidden", "invalid session", "请登录", "登录"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

LoginResult<Station> login_station_credentials(StationClient& client, const Station& station) {
  Station copy = station;
  copy.baseUrl = deps::normalize_url(station.baseUrl);
  const std::string& type = station.stationType;
  if (type.empty() || type == "newapi") {
    auto session = client.login_newapi(copy.baseUrl, station.loginUsername, station.loginPassword);
    if (!session) return std::unexpected(std::move(session.error()));
    copy.cookie = deps::sanitize_cookie(session->credential);
    copy.newApiUser = std::string(text::trim(session->user_id));
    adopt_name(copy, session->user_name);
  } else if (type == "sub2api") {
    auto login = client.login_sub2api(copy.baseUrl, station.loginUsername, station.loginPassword);
    if (!login) return std::unexpected(std::move(login.error()));
    copy.cookie = deps::normalize_bearer_token(login->credential);
    copy.newApiUser.clear();
    adopt_name(copy, login->user_name);
  } else if (type == "deepseek") {
    // A DeepSeek account signs in at DeepSeek's own sites; the station's address plays no part.
    auto login = client.login_deepseek(station.loginUsername, station.loginPassword);
    if (!login) return std::unexpected(std::move(login.error()));
    copy.cookie = deps::normalize_bearer_token(login->credential);
    copy.newApiUser = std::string(text::trim(login->user_name));
    adopt_name(copy, login->user_name);
  } else {
    return fail("不支持的站点类型: " + type);
  }
  // A credential the data file could not give back (a cookie header is bytes, not text) is refused
  // where it arrives: saved, it would make the next start refuse every credential. The site would
  // answer the same again, so it counts as refused.
  if (!deps::credentials_are_text(copy)) return refuse(std::string(kLoginCredentialNotText));
  return copy;
}

LoginResult<Station> login_station_credentials(const Station& station) {
  return login_station_credentials(*provider_client(), station);
}

LoginResult<Station> ensure_station_credentials(StationClient& client, const Station& station) {
  if (station_needs_login(station)) return login_station_credentials(client, station);
  return station;
}

LoginResult<Station> ensure_station_credentials(const Station& station) {
  return ensure_station_credentials(*provider_client(), station);
}

RefreshOutcome fetch_station_snapshot_once(StationClient& client, const Station& station, const AppSettings& settings) {
  auto current = ensure_station_credentials(client, station);
  if (!current) return std::unexpected(std::move(current.error()));

  auto snapshot = client.fetch_snapshot(*current, settings);
  if (snapshot) return StationRefreshResult{std::move(*current), std::move(*snapshot)};

  if (!should_retry_with_login(*current, snapshot.error())) return fail(std::move(snapshot.error()));
  auto relogged = login_station_credentials(client, *current);
  if (!relogged) return std::unexpected(std::move(relogged.error()));
  auto second = client.fetch_snapshot(*relogged, settings);
  if (!second) return fail(std::move(second.error()));
  return StationRefreshResult{std::move(*relogged), std::move(*second)};
}

RefreshOutcome fetch_station_snapshot_with_retry(StationClient& client, Sleeper& sleeper, const Station& station,
                                                 const AppSettings& settings) {
  std::string last_error;
  for (int attempt = 0; attempt <= kRetryCount; ++attempt) {
    // Every try starts from the caller's copy: credentials of a failed try are not carried over.
    auto outcome = fetch_station_snapshot_once(client, station, settings);
    if (outcome) return outcome;
    // The site said no to the login: asking again would only be refused again (and count
    // against the site's login limit), so the refresh ends here with the site's words.
    if (outcome.error().refused) return outcome;
    last_error = std::move(outcome.error().message);
    if (attempt < kRetryCount) sleeper.sleep_for(kRetryPause);
  }
  return fail("获取站点信息失败，已自动重试" + std::to_string(kRetryCount) + "次：" + last_error);
}

StationRefreshResult refresh_station_once(StationClient& client, Sleeper& sleeper, const Clock& clock,
                                          Station station, AppSettings settings) {
  auto outcome = fetch_station_snapshot_with_retry(client, sleeper, station, settings);
  if (outcome) return std::move(*outcome);
  LoginFailure& failure = outcome.error();
  BalanceSnapshot failed = failed_snapshot(station, failure.message, clock());
  if (failure.refused) failed.errorMessage = refused_login_reason(failure.message);
  return StationRefreshResult{std::move(station), std::move(failed), failure.refused};
}

// ---- Refused logins ----

namespace {

// What makes a login: a station whose login details still read the same would be refused again.
std::string login_identity(const Station& station) {
  std::string key;
  for (const std::string* part : {&station.stationType, &station.authMode, &station.baseUrl, &station.loginUsername,
                                  &station.loginPassword}) {
    key += std::to_string(part->size());
    key += ':';
    key += *part;
  }
  return key;
}

}  // namespace

void remember_refused_login(AppState& state, const Station& started_from) {
  (*state.refused_logins.lock())[started_from.id] = login_identity(started_from);
}

bool login_refused_before(AppState& state, const Station& station) {
  auto refused = state.refused_logins.lock();
  auto found = refused->find(station.id);
  return found != refused->end() && found->second == login_identity(station);
}

void forget_refused_login(AppState& state, std::string_view station_id) {
  auto refused = state.refused_logins.lock();
  if (auto found = refused->find(std::string(station_id)); found != refused->end()) refused->erase(found);
}

void forget_refused_logins(AppState& state) { state.refused_logins.lock()->clear(); }

}  // namespace quibrelle::refresh
