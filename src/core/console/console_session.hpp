#pragma once
// What a station's web front end keeps in the browser after a sign-in, fetched from the site so the
// console's login script can put it there: for New API the current user and the site's status, for
// Sub2API the user of a stored token. The builders read no stored data, take no lock and save
// nothing; the console command decides what is written back.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/net/data_request.hpp"
#include "core/store/models.hpp"

namespace quibrelle::console {

struct NewApiWebSession {
  std::string session_cookie;      // the station's cookie, unchanged
  std::string user_id;             // the station's newApiUser, unchanged
  std::string user_json;           // `data` of GET /api/user/self, compact
  std::string status_json;         // `data` of GET /api/status, compact
  std::string quota_display_type;  // the status's text, else "USD"
  std::string quota_per_unit;      // the status's text, or its other JSON value written out; "500000" when missing
  std::string system_name;         // the status's text, else empty
};

struct Sub2ApiWebSession {
  std::string access_token;
  std::string user_json;
  std::string refresh_token;
  std::int64_t token_expires_at = 0;  // milliseconds since the Unix epoch
};

// The three console values of a New API status record.
struct NewApiStatusValues {
  std::string quota_display_type;
  std::string quota_per_unit;
  std::string system_name;
};
NewApiStatusValues newapi_status_values(const Json& status);

// GET /api/user/self, then GET /api/status, both signed as the station's own console signs them.
Result<NewApiWebSession> build_web_session(const Station& station, const StationRequestOptions& options = {});

// GET /api/v1/auth/me with the bearer token; the expiry is the token's own, else now.
Result<Sub2ApiWebSession> build_web_session_from_token(std::string_view base_url, std::string_view token,
                                                       const StationRequestOptions& options = {});

inline constexpr std::string_view kMissingSub2ApiToken = "缺少 Sub2API access token";

}  // namespace quibrelle::console
