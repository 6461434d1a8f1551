/*
 * Builds the records that fill a station's browser storage, by asking the site itself. Both
 * builders normalize the base URL, create a client, fetch JSON and write it back out compactly,
 * and they stop at the first step that fails, so a caller gets a full session or an error and
 * never a half-filled one. The New API path signs with the stored station and derives its console
 * values from the status reply; the token path needs only a bearer token.
 */
#include "core/console/console_session.hpp"

#include "core/net/http_client.hpp"
#include "core/providers/sub2api.hpp"
#include "core/store/data_rules.hpp"

namespace quibrelle::console {
namespace {

// Invalid UTF-8 inside a string is replaced by U+FFFD here; the default handler would throw from
// dump instead.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The pointer refers into `object`, so it may be used only while that object lives.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text_or(const Json* value, std::string_view fallback) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

}  // namespace

NewApiStatusValues newapi_status_values(const Json& status) {
  NewApiStatusValues values;
  values.quota_display_type = text_or(member(status, "quota_display_type"), "USD");
  const Json* per_unit = member(status, "quota_per_unit");
  if (per_unit == nullptr) {
    values.quota_per_unit = "500000";
  } else {
    // A number 500000 becomes the text "500000". A JSON null counts as present and is written as
    // "null", not replaced by the default.
    values.quota_per_unit = per_unit->is_string() ? per_unit->get<std::string>() : compact(*per_unit);
  }
  values.system_name = text_or(member(status, "system_name"), "");
  return values;
}

Result<NewApiWebSession> build_web_session(const Station& station, const StationRequestOptions& options) {
  auto client = http::Client::create(http::ClientOptions{.timeout = options.effective_timeout()});
  if (!client) return fail(std::move(client.error()));
  const std::string base = normalize_url(station.baseUrl);
  auto user = fetch_json(*client, base + "/api/user/self", station);
  if (!user) return fail(std::move(user.error()));
  auto status = fetch_json(*client, base + "/api/status", station);
  if (!status) return fail(std::move(status.error()));

  NewApiStatusValues values = newapi_status_values(*status);
  NewApiWebSession session;
  session.session_cookie = station.cookie;
  session.user_id = station.newApiUser;
  session.user_json = compact(*user);
  session.status_json = compact(*status);
  session.quota_display_type = std::move(values.quota_display_type);
  session.quota_per_unit = std::move(values.quota_per_unit);
  session.system_name = std::move(values.system_name);
  return session;
}

Result<Sub2ApiWebSession> build_web_session_from_token(std::string_view base_url, std::string_view token,
                                                       const StationRequestOptions& options) {
  const std::string base = normalize_url(base_url);
  const std::string bearer = normalize_bearer_token(token);
  // Checked before a client is built, so a blank token costs no request.
  if (bearer.empty()) return fail(std::string(kMissingSub2ApiToken));
  auto client = providers::sub2api::build_client(options);
  if (!client) return fail(std::move(client.error()));
  auto user = providers::sub2api::fetch_with_bearer(*client, base + "/api/v1/auth/me?timezone=Asia%2FShanghai", bearer);
  if (!user) return fail(std::move(user.error()));

  Sub2ApiWebSession session;
  session.access_token = bearer;
  session.user_json = compact(*user);
  // The fallback is the moment of building, so a token without a readable expiry counts as
  // expiring at once.
  session.token_expires_at = providers::sub2api::token_expires_at_from_jwt(bearer).value_or(options.now_ms());
  return session;
}

}  // namespace quibrelle::console
