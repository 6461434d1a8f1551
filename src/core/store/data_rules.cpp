/*
 * Pure text rules that mostly narrow a view over the caller's text and copy it into a string at
 * the end. They share trim_white_space, which decodes UTF-8 at both ends, so multi-byte spaces go
 * as well. The order of the trims and cuts matters, since each step exposes the characters that
 * the next one looks for.
 */
#include "core/store/data_rules.hpp"

#include "core/store/url.hpp"

namespace quibrelle {
namespace {

// Decodes the code point that starts at text[i]; returns its length, or 0 when the bytes there are
// not a well-formed sequence (such bytes are never white space).
std::size_t decode_at(std::string_view text, std::size_t i, char32_t& cp) {
  auto b0 = static_cast<unsigned char>(text[i]);
  // The lead byte gives the length: 0xE3 means 3, while a continuation byte such as 0x80 matches
  // no pattern and gives 0.
  std::size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  // Keeps the payload bits of the lead byte; each later byte adds six. E3 80 80 gives 0x3, 0xC0,
  // then 0x3000, the ideographic space. The value means nothing when 0 is returned, so callers
  // check the length first.
  cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

// Tries each possible start of the last code point (1 to 4 bytes back).
std::size_t trailing_white_space_length(std::string_view text) {
  for (std::size_t len = 1; len <= 4 && len <= text.size(); ++len) {
    char32_t cp = 0;
    // The sequence must end exactly at the end of the text. For E3 80 80, one and two bytes back
    // land on continuation bytes, and three bytes back matches. Returning 0 also ends the caller's
    // trim loop.
    if (decode_at(text, text.size() - len, cp) == len) return is_white_space(cp) ? len : 0;
  }
  return 0;
}

std::string_view clean_quoted(std::string_view s) {
  // Backslashes before apostrophes before double quotes: pasted command-line arguments nest them so.
  s = trim_white_space(s);
  s = trim_char(s, '\\');
  // Dropping a final backslash can leave a space after the closing apostrophe, which would hide
  // that apostrophe from the next trim.
  s = trim_white_space(s);
  s = trim_char(s, '\'');
  s = trim_char(s, '"');
  return trim_white_space(s);
}

void cut_at(std::string_view& s, std::string_view marker) {
  if (auto at = s.find(marker); at != std::string_view::npos) s = s.substr(0, at);
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    char32_t cp = 0;
    std::size_t len = decode_at(text, 0, cp);
    if (len == 0 || !is_white_space(cp)) break;
    text.remove_prefix(len);
  }
  while (std::size_t len = trailing_white_space_length(text)) text.remove_suffix(len);
  return text;
}

std::string_view trim_char(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

std::string normalize_url(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return {};
  std::string candidate(trimmed);
  if (candidate.find("://") == std::string::npos) candidate = "https://" + candidate;
  if (auto url = parse_url(candidate); url && url->host && !url->host->empty()) return scheme_host_port(*url);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

std::string sanitize_cookie(std::string_view text) {
  std::string_view s = trim_white_space(text);
  // Runs first, so options and pairs before the session pair vanish: -b 'theme=dark; session=abc;
  // x=1' becomes session=abc; x=1' here, loses the apostrophe in clean_quoted and ends as
  // session=abc at the semicolon cut.
  if (auto at = s.find("session="); at != std::string_view::npos) s = s.substr(at);
  while (s.starts_with("-b")) s.remove_prefix(2);
  s = clean_quoted(s);
  // The end of a quoted command-line argument followed by a line continuation.
  cut_at(s, "' \\");
  cut_at(s, "\" \\");
  cut_at(s, ";");
  return std::string(trim_white_space(s));
}

std::string normalize_bearer_token(std::string_view text) {
  // Quotes go first, because the prefix is recognised only at the very start. The last trim
  // handles extra spaces after it.
  std::string_view s = clean_quoted(text);
  if (s.starts_with("Bearer ") || s.starts_with("bearer ")) s.remove_prefix(7);
  return std::string(trim_white_space(s));
}

Result<std::string> normalize_station_type(std::string_view text) {
  std::string_view s = trim_white_space(text);
  if (s.empty()) return std::string("newapi");
  // The match is case-sensitive.
  if (s == "newapi" || s == "sub2api" || s == "deepseek") return std::string(s);
  return fail("站点类型不支持（仅支持 NewAPI / Sub2API / DeepSeek）");
}

}  // namespace quibrelle
