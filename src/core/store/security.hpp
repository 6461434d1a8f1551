#pragma once
// Checks of the web addresses a user gives the app: station addresses, console windows and the
// links a console asks to open.
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/store/url.hpp"

namespace quibrelle {

// An http or https address without user name or password and with a host; plain http only when
// allow_http is set. The error is a message for the user.
Result<Url> validate_http_url(std::string_view text, bool allow_http);

// The canonical station address: lower-case scheme, "://", host and a non-default port; a bare
// host name gains "https://". The error is a message for the user.
Result<std::string> normalize_station_base_url(std::string_view text);

}  // namespace quibrelle
