#pragma once
// Small text and time helpers shared by the DeepSeek files (not part of the provider's interface).
#include <cstdint>
#include <string>
#include <string_view>

#include "core/store/data_rules.hpp"
#include "core/net/http_client.hpp"
#include "core/providers/deepseek.hpp"

namespace quibrelle::providers::deepseek::detail {

// Removes Unicode white space (the White_Space property) from both ends of UTF-8 text.
inline std::string_view trim_ws(std::string_view text) { return trim_white_space(text); }

// ASCII lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

// The platform's words for a token it does not take ("invalid token", "authorization failed"),
// in any letter case.
bool mentions_rejected_token(std::string_view text);

// The clock's time, or the system clock's when it is empty.
std::int64_t now_seconds(const Clock& clock);

// The calendar date at UTC+8 (DeepSeek's day boundary, whatever the machine's time zone).
struct Utc8Date {
  int year;
  int month;  // 1 to 12
  int day;
};
Utc8Date utc8_date(std::int64_t unix_seconds);
// "2026-01-05".
std::string utc8_date_text(std::int64_t unix_seconds);

// "<what> failed" with the reader's cleaned description and the quoted start of the body.
std::string parse_failure(std::string_view what, std::string_view description, std::string_view body);

// The host of an origin ("platform.deepseek.com"), or the origin itself when it does not parse.
std::string host_of(std::string_view origin);

// An origin as configured, without surrounding blanks or trailing slashes.
std::string trim_origin(std::string_view origin);

// The browser that every DeepSeek web request claims to come from.
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/148.0.0.0 Safari/537.36";

// The header sets, in the order they are sent.
// Every request to the platform (account summary, usage reports), ending in the authorization.
http::Headers platform_headers(const DeepseekEndpoints& endpoints, std::string_view token);
// The sign-in page of the platform and of the chat site (fetched only for its cookies).
http::Headers sign_in_page_headers();
http::Headers platform_login_headers(const std::string& origin);
http::Headers chat_login_headers(const std::string& origin);
// The login request body: members in ascending key order, every value a string, compact.
std::string login_body(std::string_view login_name, std::string_view password, const std::string& device_id);

}  // namespace quibrelle::providers::deepseek::detail
