#pragma once
// One JSON reader for everything the app reads: station replies, the data file, command arguments.
// Parsing is bounded (nesting depth) so hostile input can neither overflow the stack nor pile up
// memory in deep structures; records that must refuse repeated keys ask for it.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/base/result.hpp"

namespace quibrelle {

// Insertion-ordered so records are written with their keys in declaration order.
using Json = nlohmann::ordered_json;

struct JsonParseOptions {
  int max_depth = 128;
  bool reject_duplicate_keys = false;
};

// Parses a whole JSON text. The error is the reader's own description.
Result<Json> parse_json(std::string_view text, JsonParseOptions options = {});

// Length of the valid UTF-8 sequence that starts s, or 0 when s does not start with one.
std::size_t utf8_sequence_length(std::string_view s);

// Offset of the first byte that does not start a valid UTF-8 sequence, or none when all of it is.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

}  // namespace quibrelle
