#pragma once
// Sub2API sites: the e-mail and password login that yields a bearer token (with its refresh token,
// user record and expiry), the bearer-signed GET of the site's `{code, message, data}` envelope, and
// the snapshot read from the account, the dashboard statistics, the public settings and the
// per-model usage of the statistics range (dates in UTC+8, the site's time zone).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/net/data_request.hpp"
#include "core/net/http_client.hpp"
#include "core/base/json.hpp"
#include "core/store/models.hpp"
#include "core/base/result.hpp"

namespace quibrelle::providers::sub2api {

// ---- Records of the replies ----

struct LoginData {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;
  Json user;
};

struct Sub2ApiLoginResult {
  std::string access_token;
  std::string username;
  std::string refresh_token;
  std::string user_json;
  std::int64_t token_expires_at = 0;  // milliseconds since the Unix epoch
};

struct Sub2ApiUser {
  std::optional<std::string> username;
  std::optional<std::string> email;
  double balance = 0;
};

struct DashboardStats {
  double total_requests = 0;
  double total_tokens = 0;
  double total_cost = 0;
  double total_actual_cost = 0;
  double today_requests = 0;
  double today_tokens = 0;
  double today_input_tokens = 0;
  double today_output_tokens = 0;
  double today_cost = 0;
  double today_actual_cost = 0;
  double average_duration_ms = 0;
  double rpm = 0;
  double tpm = 0;
};

struct PublicSettings {
  std::optional<std::string> site_name;
};

struct DashboardModel {
  std::string model;
  double requests = 0;
  double total_tokens = 0;
  double cost = 0;
  double actual_cost = 0;
};

struct DashboardModelsResponse {
  std::vector<DashboardModel> models;
};

Result<LoginData> read_login_data(const Json& value);
Result<Sub2ApiUser> read_user(const Json& value);
Result<DashboardStats> read_dashboard_stats(const Json& value);
Result<PublicSettings> read_public_settings(const Json& value);
Result<DashboardModelsResponse> read_dashboard_models(const Json& value);

// The envelope {code, message, data} with `data` read by `read`. The error is the reader's
// description; `code` and `message` are handed back for the caller to judge (a failure, whose
// `code` is not 0, needs no `data` and hands back null).
template <class T>
struct ApiEnvelope {
  std::int32_t code = 0;
  std::string message;
  T data;
};
Result<ApiEnvelope<Json>> read_envelope(const Json& value);

// ---- Client, login and token expiry ----

// A client with the request time-out (20 s unless a test injects another) and no cookie jar.
Result<http::Client> build_client(const StationRequestOptions& options = {});

// A refusal (wrong credentials, disabled account, captcha, two-step verification, 4xx) is marked
// as such.
LoginResult<Sub2ApiLoginResult> login(std::string_view base_url, std::string_view username,
                                      std::string_view password, const StationRequestOptions& options = {});

// The trimmed "username" of the user record when not blank, else its trimmed "email", else
// "Sub2API 用户".
std::string extract_login_username(const Json& user);
// The "exp" claim of a JWT's payload in milliseconds; none when the token carries none.
std::optional<std::int64_t> token_expires_at_from_jwt(std::string_view token);
// Now plus `seconds` (a negative lifetime counts as 0), in milliseconds; saturates at the end of the
// signed 64-bit range.
std::int64_t token_expires_at_from_now(std::int64_t seconds, const StationRequestOptions& options = {});

// ---- Bearer-signed requests and the snapshot ----

// One GET with the bearer token; the result is the envelope's `data` (any JSON value) when `code` is 0.
Result<Json> fetch_with_bearer(http::Client& client, const std::string& url, std::string_view token);
// The same with `data` read as a record (after `stream`, when given, has taken its arrays).
Result<void> fetch_with_bearer_with(http::Client& client, const std::string& url, std::string_view token,
                                    const std::function<Status(const Json& data)>& read,
                                    JsonArrayStream* stream = nullptr);
template <class T>
Result<T> fetch_with_bearer(http::Client& client, const std::string& url, std::string_view token,
                            const ReplyReader<T>& read) {
  return read_fetched_data(read, [&](const auto& take) { return fetch_with_bearer_with(client, url, token, take); });
}

// The per-model reply that `url` answered with `body`, read the way the snapshot reads it: the
// envelope judged as fetch_with_bearer does, and the rows of `data.models` read one at a time (never
// held all at once as a document) into the snapshot's per-model rows, ordered by quotaUsd, largest
// first. The errors are fetch_with_bearer's.
Result<std::vector<ModelUsageSummary>> read_models_reply(const std::string& url, std::string_view body);

// Start and end dates ("%Y-%m-%d") of the per-model query: today in UTC+8, and the UTC+8 date
// `hours` hours before now.
std::pair<std::string, std::string> shanghai_date_range(std::uint64_t hours, std::int64_t now_seconds);

Result<BalanceSnapshot> fetch(const Station& station, const AppSettings& settings,
                              const StationRequestOptions& options = {});

}  // namespace quibrelle::providers::sub2api
