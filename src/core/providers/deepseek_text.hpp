#pragma once
// Small text and time helpers shared by the DeepSeek files (not part of the provider's interface).
#include <cstdint>
#include <string>
#include <string_view>

#include "core/providers/deepseek.hpp"

namespace quibrelle::providers::deepseek::detail {

// Removes Unicode white space (the White_Space property) from both ends of UTF-8 text.
std::string_view trim_ws(std::string_view text);

// ASCII lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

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

// The token as it is sent: quotes, backslashes, white space and one "Bearer " prefix removed.
std::string clean_token(std::string_view text);

// The part of a reply body that a message may quote: at most 200 characters, control characters
// removed and the values of secret-looking members masked.
std::string excerpt(std::string_view body);

// "HTTP 404 Not Found <url>\n<excerpt of the body>".
std::string http_status_message(int status, std::string_view url, std::string_view body);

// The host of an origin ("platform.deepseek.com"), or the origin itself when it does not parse.
std::string host_of(std::string_view origin);

// An origin without trailing slashes.
std::string trim_origin(std::string_view origin);

// A figure that is not finite never reaches a snapshot.
inline double finite_or_zero(double v) { return v - v == 0 ? v : 0.0; }

}  // namespace quibrelle::providers::deepseek::detail
