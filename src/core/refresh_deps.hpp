/*
 * Reduces addresses, cookies and tokens to one plain form and cuts the balance history down to its
 * limits. The text helpers return new strings, so no result points into its input. Both credential
 * helpers build on strip_quotes and finish with the Unicode-aware trim.
 */
#pragma once
// The store and rule helpers the refresh engine calls, gathered in one place.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/models.hpp"
#include "core/refresh_text.hpp"
#include "core/result.hpp"

namespace quibrelle::refresh::deps {

// Scheme, host and port of an address; the trimmed text without a trailing slash when it does not
// parse.
inline std::string normalize_url(std::string_view value) {
  std::string text(text::trim(value));
  const auto scheme_end = text.find("://");
  if (scheme_end != std::string::npos) {
    // For an https address scheme_end is 5, so the search starts at 8, past the scheme's own
    // slashes.
    const auto path = text.find_first_of("/?#", scheme_end + 3);
    if (path != std::string::npos && path > scheme_end + 3) return text.substr(0, path);
  }
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Strips edges only, paired or not; backslashes count, so a value pasted with escaped quotes comes
// out bare.
inline std::string strip_quotes(std::string_view value) {
  auto is_edge = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\\' || c == '\'' || c == '"'; };
  std::size_t begin = 0, end = value.size();
  while (begin < end && is_edge(value[begin])) ++begin;
  while (end > begin && is_edge(value[end - 1])) --end;
  return std::string(value.substr(begin, end - begin));
}

inline std::string sanitize_cookie(std::string_view value) {
  std::string text(text::trim(value));
  // Must precede the semicolon cut: "a=1; session=x; b=2" becomes "session=x", whereas cutting
  // first would leave "a=1".
  if (auto at = text.find("session="); at != std::string::npos) text = text.substr(at);
  if (auto semi = text.find(';'); semi != std::string::npos) text.resize(semi);
  return std::string(text::trim(strip_quotes(text)));
}

inline std::string normalize_bearer_token(std::string_view value) {
  std::string text = strip_quotes(value);
  // The edges are already stripped, so the prefix can only sit at the start; 7 is its length with
  // the space.
  if (text.starts_with("Bearer ") || text.starts_with("bearer ")) text = text.substr(7);
  return std::string(text::trim(text));
}

// Drops points older than the cutoff, then keeps each station's last max_per_station points in
// vector order. Returns whether anything was dropped.
inline bool trim_balance_history(std::vector<BalanceHistoryPoint>& history, std::int64_t cutoff,
                                 std::size_t max_per_station) {
  const auto before = history.size();
  std::vector<BalanceHistoryPoint> kept;
  for (auto& point : history) {
    if (point.fetchedAt >= cutoff) kept.push_back(point);
  }
  std::map<std::string, std::size_t> remaining;
  for (auto& point : kept) ++remaining[point.stationId];
  std::vector<BalanceHistoryPoint> out;
  for (auto& point : kept) {
    auto& left = remaining[point.stationId];
    // The count includes the current point: with 5 points and a limit of 3, 5 and 4 are dropped
    // and 3, 2, 1 kept.
    if (left-- <= max_per_station) out.push_back(point);
  }
  history = std::move(out);
  return history.size() != before;
}

inline std::int64_t now_ts() { return static_cast<std::int64_t>(std::time(nullptr)); }

inline Status persist_data(const std::filesystem::path&, const AppData&) { return fail("data file writer missing"); }

}  // namespace quibrelle::refresh::deps
