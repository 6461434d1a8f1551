#pragma once
// The rules that turn what a user types or pastes into the values the app stores and sends:
// request addresses, session cookies, bearer tokens and station types. All are pure functions.
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace quibrelle {

// Unicode white space (the White_Space property), as every rule below trims it.
bool is_white_space(char32_t c);
// Removes Unicode white space from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);
// Removes every occurrence of one ASCII character from both ends (none inside).
std::string_view trim_char(std::string_view text, char c);

// The lenient address form used to build requests, origins and comparison keys: scheme, host and
// port when the text parses with a host (any scheme, user information dropped); otherwise the
// trimmed text without its trailing slashes. Blank text gives empty text.
std::string normalize_url(std::string_view text);

// Extracts one cookie pair from a pasted cookie header or copied command line: the "session=" pair
// when there is one, else the first pair; possibly empty.
std::string sanitize_cookie(std::string_view text);

// Cleans a pasted or received bearer token: surrounding white space, backslashes and quotes go, and
// one leading "Bearer " or "bearer ".
std::string normalize_bearer_token(std::string_view text);

// "newapi", "sub2api" or "deepseek" (blank means "newapi"); any other type is refused.
Result<std::string> normalize_station_type(std::string_view text);

}  // namespace quibrelle
