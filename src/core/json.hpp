#pragma once
// One JSON reader for everything the app reads: station replies, the data file, command arguments.
// Parsing is bounded (nesting depth) so hostile input can neither overflow the stack nor pile up
// memory in deep structures; records that must refuse repeated keys ask for it.
#include <nlohmann/json.hpp>

#include <string_view>

#include "core/result.hpp"

namespace quibrelle {

// Insertion-ordered so records are written with their keys in declaration order.
using Json = nlohmann::ordered_json;

struct JsonParseOptions {
  int max_depth = 128;
  bool reject_duplicate_keys = false;
};

// Parses a whole JSON text. The error is the reader's own description.
Result<Json> parse_json(std::string_view text, JsonParseOptions options = {});

}  // namespace quibrelle
