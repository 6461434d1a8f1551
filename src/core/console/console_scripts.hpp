#pragma once
// The scripts a station console runs at the start of every top-level page: one login script per
// station type, which writes the credentials the app holds into the station's own site (cookie and
// web storage, under the keys the site's front end reads) and sends the page to the site's console
// page, followed by the external-link guard, which keeps the console on the station's site and
// hands links that leave it to the app's confirmation.
//
// No value ever enters a script except as a string literal made by json_string_literal (the
// Sub2API expiry alone enters as a decimal integer), so no stored text can change what a script does.
#include <cstdint>
#include <string>
#include <string_view>

namespace quibrelle::console {

// A JSON string literal for the text that is also a safe script literal: quotes, backslashes and
// control characters escaped as JSON escapes them, and U+2028, U+2029 and "</" escaped as well, so
// the literal can neither end a line of script nor close a script element. Invalid UTF-8 becomes
// U+FFFD. Reading the literal back gives exactly the text that went in.
std::string json_string_literal(std::string_view text);

// The texts each login script writes to the page's console when a write fails.
inline constexpr std::string_view kNewApiInitFailed = "Quibrelle NewAPI init failed";
inline constexpr std::string_view kSub2ApiInitFailed = "Quibrelle Sub2API init failed";
inline constexpr std::string_view kDeepseekInitFailed = "Quibrelle DeepSeek init failed";

struct NewApiScriptValues {
  std::string new_api_user;
  std::string user;
  std::string status;
  std::string quota_display_type;
  std::string quota_per_unit;
  std::string system_name;
};

// On the station's origin: the session cookie (path=/, SameSite=Lax), then each local-storage value
// that is not blank; then the page goes to <origin>/console.
std::string newapi_console_script(std::string_view base_url, std::string_view session_cookie,
                                  const NewApiScriptValues& values);

// On the station's origin: auth_token, auth_user, refresh_token (when not blank) and
// token_expires_at in local storage; then the page goes to <origin>/dashboard.
std::string sub2api_console_script(std::string_view base_url, std::string_view token, std::string_view user,
                                   std::string_view refresh_token, std::int64_t expires_at_ms);

// On the platform's origin: the token record {"__version":"0","value":<token>} under "userToken" in
// local and session storage; then the page goes to <origin>/usage.
std::string deepseek_console_script(std::string_view base_url, std::string_view token);

// The compact token record the DeepSeek platform keeps in web storage.
std::string deepseek_token_record(std::string_view token);

// Clicked links that open a new tab or leave `origin`, and scripted location changes that leave it,
// go to `confirm_open_external_url` with `station_name`; pop-ups and form posts stay in the console
// (a pop-up to another origin as the page's own new-window request, which the console takes in).
std::string external_link_guard_script(std::string_view origin, std::string_view station_name);

}  // namespace quibrelle::console
