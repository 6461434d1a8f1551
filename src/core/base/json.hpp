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
// The overall bound of a station reply's document (and of what a stream keeps of its rows): with
// replies capped at 8 MiB, one reply costs at most four times the cap with its text, and ten
// stations refreshed at once stay within 320 MiB whatever they send.
inline constexpr std::size_t kMaxReplyDocumentBytes = 24 * 1024 * 1024;

// Parses a whole JSON text. The error is the reader's own description.
// Memory is counted the way the allocator hands it out (each block rounded up, with its header), so
// that the bound holds for what the process really spends.
Result<Json> parse_json(std::string_view text, JsonParseOptions options = {});

// The size of the block the allocator hands out for a request of n bytes, as the bound counts it.
std::size_t allocation_size(std::size_t n);
// What a vector of `capacity` elements of `element_size` bytes, that doubles (from at least 8) when
// full, costs at most before it next grows: its block and the next one, which it holds together
// while it grows (and which also covers a stable sort's buffer).
std::size_t vector_cost(std::size_t capacity, std::size_t element_size);

// One step from a container to a value inside it: a member's name, or an element's position.
struct JsonStep {
  std::string key;
  std::size_t index = 0;
  bool in_array = false;

  bool is(std::string_view name) const { return !in_array && key == name; }
  bool is(std::size_t position) const { return in_array && index == position; }
};
// Where a value stands: the steps from the document's root to it.
using JsonPath = std::span<const JsonStep>;

// Large arrays read element by element. Each element of an array the stream takes is built on its
// own, handed to take() and dropped; the document holds an empty array in the array's place. So a
// reply of many rows costs the memory of one row plus what the stream keeps of them, which is
// counted against the document's bound like the document itself. Arrays inside an element are
// part of the element.
class JsonArrayStream {
 public:
  virtual ~JsonArrayStream() = default;
  // Whether the array that starts at `path` is read element by element.
  virtual bool takes(JsonPath path) const = 0;
  // An array it takes starts (a repeated member starts anew).
  virtual void begin(JsonPath path) { (void)path; }
  // One element of the array at `path`. Returns the memory the stream holds from now on, in all
  // (in allocation_size() blocks).
  virtual std::size_t take(JsonPath path, const Json& element) = 0;
};

Result<Json> parse_json(std::string_view text, JsonParseOptions options, JsonArrayStream& stream);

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
