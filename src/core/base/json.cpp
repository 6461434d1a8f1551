#include "core/base/json.hpp"

#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace quibrelle {
namespace {

// Builds the document through nlohmann's own DOM builder while enforcing the nesting limit and,
// when asked, refusing repeated keys. (The library's callback parser would do the same checks but
// rescans every finished container's parent, which is quadratic on long arrays of objects.)
class BoundedDomBuilder {
 public:
  BoundedDomBuilder(Json& root, JsonParseOptions options) : dom_(root, /*allow_exceptions=*/false), options_(options) {}

  const std::string& error() const { return error_; }

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const Json::string_t& text) { return dom_.number_float(value, text); }
  bool string(Json::string_t& value) { return dom_.string(value); }
  bool binary(Json::binary_t& value) { return dom_.binary(value); }

  bool start_object(std::size_t elements) {
    if (!enter()) return false;
    if (options_.reject_duplicate_keys) open_objects_.emplace_back();
    return dom_.start_object(elements);
  }
  bool key(Json::string_t& key) {
    if (options_.reject_duplicate_keys && !open_objects_.empty() && !open_objects_.back().insert(key).second) {
      return abort("duplicate field `" + key + "`");
    }
    return dom_.key(key);
  }
  bool end_object() {
    --depth_;
    if (options_.reject_duplicate_keys && !open_objects_.empty()) open_objects_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t elements) {
    if (!enter()) return false;
    return dom_.start_array(elements);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) { return abort(e.what()); }

 private:
  bool enter() {
    if (depth_ >= options_.max_depth) {
      return abort("JSON nesting deeper than " + std::to_string(options_.max_depth) + " levels");
    }
    ++depth_;
    return true;
  }
  bool abort(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  JsonParseOptions options_;
  int depth_ = 0;
  // Keys seen so far in each open object, innermost last (only kept when duplicates are refused).
  std::vector<std::set<std::string>> open_objects_;
  std::string error_;
};

}  // namespace

Result<Json> parse_json(std::string_view text, JsonParseOptions options) {
  Json root;
  BoundedDomBuilder builder(root, options);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  if (!ok) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return root;
}

// Length of the valid UTF-8 sequence at the start of s, or 0 when it is not valid.
std::size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  auto cont = [&](std::size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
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
      if (chunk & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= text.size()) break;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(text.substr(i));
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

}  // namespace quibrelle
