#pragma once
// One JSON reader for everything the app reads: station replies, the data file, command arguments.
// Parsing is bounded so that hostile input can neither overflow the stack (nesting depth) nor cost
// more memory than a fixed multiple of its own size (the document built from it is counted as it
// grows, and the parse stops when it would pass the bound).
#include <nlohmann/json.hpp>

#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "core/base/result.hpp"

namespace quibrelle {

// Insertion-ordered so records are written with their keys in declaration order.
using Json = nlohmann::ordered_json;

// What becomes of a key that occurs twice in one object.
enum class RepeatedKeys {
  last_wins,  // one member, holding the last value (as most JSON readers do)
  keep_all,   // every member stays, in order; find() sees the first, records check their own keys
  refuse,     // the parse fails with "duplicate field `k`"
};

struct JsonParseOptions {
  int max_depth = 128;
  RepeatedKeys repeated_keys = RepeatedKeys::last_wins;
  // The document may cost at most this many times the text's size in memory (never less than
  // kMinJsonBudget), and at most max_cost_bytes in all.
  std::size_t max_cost_factor = 16;
  std::size_t max_cost_bytes = std::numeric_limits<std::size_t>::max();
};

inline constexpr std::size_t kMinJsonBudget = 64 * 1024;
// The overall bound of a station reply's document: with replies capped at 8 MiB and at most ten
// stations refreshed at once, what they send costs a few hundred MiB at worst.
inline constexpr std::size_t kMaxReplyDocumentBytes = 32 * 1024 * 1024;

// Parses a whole JSON text. The error is the reader's own description.
// Memory is counted the way the allocator hands it out (each block rounded up, with its header), so
// that the bound holds for what the process really spends.
Result<Json> parse_json(std::string_view text, JsonParseOptions options = {});

// The first of `keys` met a second time among the members of an object read with keep_all (in the
// order of the members), or none when each of them occurs at most once.
std::optional<std::string_view> repeated_key(const Json& object, std::span<const std::string_view> keys);

// Length of the valid UTF-8 sequence that starts s, or 0 when s does not start with one.
std::size_t utf8_sequence_length(std::string_view s);

// Offset of the first byte that does not start a valid UTF-8 sequence, or none when all of it is.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// The text with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

}  // namespace quibrelle
