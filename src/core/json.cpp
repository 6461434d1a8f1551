/*
 * Parses JSON under a depth limit and, on request, without repeated keys, and finds the first byte
 * that breaks UTF-8. The parser reports each event to a callback that enforces both limits while
 * the document is still being built, and every parse failure leaves as an error value, not an
 * exception. The UTF-8 search skips ASCII in blocks and measures other characters one by one.
 */
#include "core/json.hpp"

#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace quibrelle {
namespace {

struct ParseAbort : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

Result<Json> parse_json(std::string_view text, JsonParseOptions options) {
  // Keys seen so far in each open object, innermost last (only kept when duplicates are refused).
  std::vector<std::set<std::string>> open_objects;
  auto check = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // The outermost container arrives with depth 0, so a limit of 128 admits depths 0 to 127
        // and the 129th nested level throws.
        if (depth >= options.max_depth) {
          throw ParseAbort("JSON nesting deeper than " + std::to_string(options.max_depth) + " levels");
        }
        if (options.reject_duplicate_keys && event == Json::parse_event_t::object_start) {
          open_objects.emplace_back();
        }
        break;
      case Json::parse_event_t::object_end:
        if (options.reject_duplicate_keys && !open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (options.reject_duplicate_keys && !open_objects.empty()) {
          const auto& key = parsed.get_ref<const std::string&>();
          // Each open object has its own set: {"a":{"a":1}} passes, {"a":1,"a":2} does not. Keys
          // arrive decoded, so an escaped spelling of the same name also counts as a repeat.
          if (!open_objects.back().insert(key).second) {
            throw ParseAbort("duplicate field `" + key + "`");
          }
        }
        break;
      default:
        break;
    }
    // Returning false would only drop the value and go on parsing, which is why the limits throw.
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const ParseAbort& e) {
    return fail(e.what());
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

// Length of the valid UTF-8 sequence at the start of s, or 0 when it is not valid.
std::size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  auto cont = [&](std::size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  // Leads 0x80 to 0xC1 match no branch and give 0: they are continuation bytes or overlong
  // two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    // F4 90 and above would lie past U+10FFFF.
    if (b0 == 0xF4 && b1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= text.size()) {
      std::uint64_t chunk;
      std::memcpy(&chunk, text.data() + i, 8);
      // A set top bit in one of the eight bytes means non-ASCII; the bytes before it are then
      // stepped over singly.
      if (chunk & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= text.size()) break;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(text.substr(i));
    // A sequence cut off by the end of the text is reported at its lead byte.
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

}  // namespace quibrelle
