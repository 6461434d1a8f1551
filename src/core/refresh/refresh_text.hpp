#pragma once
// Text helpers of the refresh engine: Unicode-aware trimming and character counts over UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

namespace quibrelle::refresh::text {

// Removes Unicode white space from both ends.
std::string_view trim(std::string_view text);
// Characters (Unicode scalar values); a malformed byte counts as one character.
std::size_t char_count(std::string_view text);
// True when the text is empty or white space only.
inline bool is_blank(std::string_view text) { return trim(text).empty(); }

}  // namespace quibrelle::refresh::text
