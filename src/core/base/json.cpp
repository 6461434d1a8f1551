#include "core/base/json.hpp"

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quibrelle {
namespace {

// The size of the block the allocator (glibc's malloc, under operator new) hands out for a request
// of n bytes: a header word, rounded up to 16 bytes, at least 32; large blocks are mapped whole pages.
std::size_t block_size(std::size_t n) {
  if (n == 0) return 0;
  if (n >= 128 * 1024) return (n + 16 + 4095) & ~std::size_t{4095};
  return std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15});
}

// Heap bytes of a string beyond the string object itself (short strings live inside it).
std::size_t text_cost(const std::string& s) { return s.size() < 16 ? 0 : block_size(s.size() + 1); }

std::string mib(std::size_t bytes) {
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// Builds the document from nlohmann's SAX events, counting the memory every container, member and
// text takes (vectors by their real capacity, with the old block still held while one grows), and
// stops as soon as the count would pass the budget. It also bounds the nesting depth and places
// repeated keys as asked. nlohmann's own DOM builder is not used: it looks every key up with a
// linear search (quadratic on wide objects) and cannot be bounded.
class BoundedBuilder {
 public:
  BoundedBuilder(Json& root, JsonParseOptions options, std::size_t text_size, JsonArrayStream* stream = nullptr)
      : root_(root), options_(options), stream_(stream) {
    const std::size_t factor = options.max_cost_factor;
    const std::size_t scaled = text_size > std::numeric_limits<std::size_t>::max() / std::max<std::size_t>(factor, 1)
                                   ? std::numeric_limits<std::size_t>::max()
                                   : text_size * factor;
    budget_ = std::min(std::max(scaled, kMinJsonBudget), options.max_cost_bytes);
  }

  const std::string& error() const { return error_; }

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool value) { return scalar(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return scalar(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return scalar(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return scalar(Json(value)); }
  bool string(Json::string_t& value) {
    const bool element = begin_value();
    // The lexer's buffer is copied, so the text gets a block of its own length.
    if (!charge(block_size(sizeof(Json::string_t)) + text_cost(value))) return false;
    if (place(Json(value)) == nullptr) return false;
    return !element || finish_element();
  }
  bool binary(Json::binary_t&) { return abort("binary values are not JSON"); }

  bool start_object(std::size_t) {
    begin_value();
    if (!enter()) return false;
    if (!charge(block_size(sizeof(Json::object_t)))) return false;
    Open frame = next_frame();
    frame.container = place(Json(Json::value_t::object));
    if (frame.container == nullptr) return false;
    open_.push_back(std::move(frame));
    return true;
  }
  bool key(Json::string_t& key) {
    key_ = key;
    return true;
  }
  bool end_object() { return leave(); }
  bool start_array(std::size_t) {
    begin_value();
    if (!enter()) return false;
    if (!charge(block_size(sizeof(Json::array_t)))) return false;
    Open frame = next_frame();
    frame.container = place(Json(Json::value_t::array));
    if (frame.container == nullptr) return false;
    open_.push_back(std::move(frame));
    if (stream_ != nullptr && !streaming_) {
      std::vector<JsonStep> path;
      for (std::size_t i = 1; i < open_.size(); ++i) path.push_back(open_[i].step);
      if (stream_->takes(path)) {
        open_.back().streamed = true;
        streaming_ = true;
        stream_path_ = std::move(path);
        stream_->begin(stream_path_);
      }
    }
    return true;
  }
  bool end_array() { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) { return abort(e.what()); }

 private:
  struct Open {
    Json* container = nullptr;
    // Member positions by key hash (position + 1; 0 is free), built for wide objects when the last
    // value of a repeated key wins.
    std::vector<std::uint32_t> index;
    JsonStep step;          // how the container stands in the one around it (none for the root)
    bool streamed = false;  // its elements go to the stream
    std::size_t taken = 0;  // elements handed to the stream so far
  };

  // The frame of a container about to be placed where the parser stands.
  Open next_frame() const {
    Open frame;
    if (open_.empty()) return frame;
    const Open& parent = open_.back();
    if (parent.container->is_array()) {
      frame.step.in_array = true;
      frame.step.index = parent.streamed ? parent.taken : parent.container->size();
    } else {
      frame.step.key = key_;
    }
    return frame;
  }

  bool scalar(Json&& value) {
    const bool element = begin_value();
    if (place(std::move(value)) == nullptr) return false;
    return !element || finish_element();
  }

  // Whether the value that starts now is an element of a streamed array; its cost is counted from here.
  bool begin_value() {
    if (open_.empty() || !open_.back().streamed) return false;
    element_mark_ = used_;
    return true;
  }

  // Hands the element just read to the stream and drops it: its cost is released, and what the
  // stream keeps from now on is counted instead.
  bool finish_element() {
    Open& array = open_.back();
    const Json element = std::move(element_);
    element_ = Json();
    const std::size_t kept = stream_->take(stream_path_, element);
    ++array.taken;
    const std::size_t element_cost = used_ - std::min(used_, element_mark_);
    const std::size_t before = kept_;
    kept_ = kept;
    // Counted while the element is still held, as it is while the stream reads it.
    if (kept > before && !charge(kept - before)) return false;
    release(element_cost);
    if (kept < before) release(before - kept);
    return true;
  }

  bool enter() {
    if (depth_ >= options_.max_depth) {
      return abort("JSON nesting deeper than " + std::to_string(options_.max_depth) + " levels");
    }
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    release(block_size(open_.back().index.capacity() * sizeof(std::uint32_t)));
    if (open_.back().streamed) {
      streaming_ = false;
      stream_path_.clear();
    }
    open_.pop_back();
    // The container just closed was an element of a streamed array.
    if (!open_.empty() && open_.back().streamed) return finish_element();
    return true;
  }

  bool charge(std::size_t bytes) {
    used_ += bytes;
    if (used_ <= budget_) return true;
    return abort("JSON document too large to hold in memory: it needs more than " + mib(budget_) + " (at most " +
                 std::to_string(options_.max_cost_factor) + " times the size of its text" +
                 (options_.max_cost_bytes == std::numeric_limits<std::size_t>::max()
                      ? std::string()
                      : ", and " + mib(options_.max_cost_bytes) + " in all") +
                 ")");
  }
  void release(std::size_t bytes) { used_ -= std::min(used_, bytes); }

  // Makes room for one more element in a vector, counting the new block while the old one is still
  // held, as the vector's growth does.
  template <class Vector>
  bool reserve_one(Vector& v) {
    if (v.size() < v.capacity()) return true;
    const std::size_t old_capacity = v.capacity();
    const std::size_t new_capacity = old_capacity + std::max<std::size_t>(old_capacity, 1);
    if (!charge(block_size(new_capacity * sizeof(typename Vector::value_type)))) return false;
    v.reserve(new_capacity);
    release(block_size(old_capacity * sizeof(typename Vector::value_type)));
    return true;
  }

  // Puts a value where the parser stands: the root, the next element of the open array, or the
  // member of the open object under the key just read. Returns where it went.
  Json* place(Json&& value) {
    // nlohmann's destructor takes a document apart through a vector of its own, into which it moves
    // the children of each container it meets (growing it by doubling while the children's old
    // places are still held): up to three value slots more per value, for a moment, at the end of
    // the document's life. That moment counts too.
    if (!charge(3 * sizeof(Json))) return nullptr;
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Open& parent = open_.back();
    if (parent.streamed) {
      element_ = std::move(value);
      return &element_;
    }
    if (parent.container->is_array()) {
      auto& array = parent.container->get_ref<Json::array_t&>();
      if (!reserve_one(array)) return nullptr;
      array.push_back(std::move(value));
      return &array.back();
    }
    auto& members = static_cast<Json::object_t::Container&>(parent.container->get_ref<Json::object_t&>());
    if (options_.repeated_keys != RepeatedKeys::keep_all) {
      const std::size_t at = find_member(parent, members);
      if (!error_.empty()) return nullptr;
      if (at != kAbsent && options_.repeated_keys == RepeatedKeys::refuse) {
        abort("duplicate field `" + key_ + "`");
        return nullptr;
      }
      if (at != kAbsent) {
        // Not released: the replaced value's memory stays counted, which only errs on the safe side.
        members[at].second = std::move(value);
        return &members[at].second;
      }
    }
    if (!reserve_one(members) || !charge(text_cost(key_))) return nullptr;
    members.emplace_back(key_, std::move(value));
    if (!parent.index.empty() && !index_member(parent, members)) return nullptr;
    return &members.back().second;
  }

  static constexpr std::size_t kAbsent = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t kLinearSearch = 16;

  std::size_t find_member(Open& parent, const Json::object_t::Container& members) {
    if (parent.index.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == key_) return i;
      }
      // Wide objects get a hash index from here on, so every further key costs constant time.
      if (members.size() >= kLinearSearch) rebuild_index(parent, members, members.size() * 4);
      return kAbsent;
    }
    const std::size_t mask = parent.index.size() - 1;
    for (std::size_t slot = std::hash<std::string_view>{}(key_) & mask;; slot = (slot + 1) & mask) {
      const std::uint32_t entry = parent.index[slot];
      if (entry == 0) return kAbsent;
      if (members[entry - 1].first == key_) return entry - 1;
    }
  }

  bool rebuild_index(Open& parent, const Json::object_t::Container& members, std::size_t minimum) {
    std::size_t size = 64;
    while (size < minimum) size *= 2;
    const std::size_t old_bytes = block_size(parent.index.capacity() * sizeof(std::uint32_t));
    if (!charge(block_size(size * sizeof(std::uint32_t)))) return false;
    std::vector<std::uint32_t> index(size, 0);
    for (std::size_t i = 0; i < members.size(); ++i) insert_index(index, members[i].first, i);
    parent.index = std::move(index);
    release(old_bytes);
    return true;
  }

  static void insert_index(std::vector<std::uint32_t>& index, const std::string& key, std::size_t position) {
    const std::size_t mask = index.size() - 1;
    std::size_t slot = std::hash<std::string_view>{}(key) & mask;
    while (index[slot] != 0) slot = (slot + 1) & mask;
    index[slot] = static_cast<std::uint32_t>(position + 1);
  }

  bool index_member(Open& parent, const Json::object_t::Container& members) {
    // Kept at most half full.
    if (members.size() * 2 > parent.index.size()) return rebuild_index(parent, members, members.size() * 4);
    insert_index(parent.index, members.back().first, members.size() - 1);
    return true;
  }

  bool abort(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  Json& root_;
  JsonParseOptions options_;
  JsonArrayStream* stream_ = nullptr;
  bool streaming_ = false;             // inside a streamed array
  std::vector<JsonStep> stream_path_;  // where that array stands
  Json element_;                       // the element of it being read
  std::size_t element_mark_ = 0;       // the count before that element
  std::size_t kept_ = 0;               // what the stream holds
  std::size_t budget_ = 0;
  std::size_t used_ = 0;
  int depth_ = 0;
  std::vector<Open> open_;
  std::string key_;
  std::string error_;
};

}  // namespace

std::size_t allocation_size(std::size_t n) { return block_size(n); }

std::size_t vector_cost(std::size_t capacity, std::size_t element_size) {
  return block_size(capacity * element_size) + block_size(std::max<std::size_t>(8, 2 * capacity) * element_size);
}

namespace {

Result<Json> parse_with(std::string_view text, JsonParseOptions options, JsonArrayStream* stream) {
  Json root;
  BoundedBuilder builder(root, options, text.size(), stream);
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

}  // namespace

Result<Json> parse_json(std::string_view text, JsonParseOptions options) { return parse_with(text, options, nullptr); }

Result<Json> parse_json(std::string_view text, JsonParseOptions options, JsonArrayStream& stream) {
  return parse_with(text, options, &stream);
}

std::optional<std::string_view> repeated_key(const Json& object, std::span<const std::string_view> keys) {
  if (!object.is_object()) return std::nullopt;
  std::vector<bool> seen(keys.size(), false);
  for (const auto& [key, value] : static_cast<const Json::object_t::Container&>(object.get_ref<const Json::object_t&>())) {
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (key != keys[k]) continue;
      if (seen[k]) return keys[k];
      seen[k] = true;
    }
  }
  return std::nullopt;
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

std::string replace_invalid_utf8(std::string_view s) {
  if (!first_invalid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = utf8_sequence_length(s.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace quibrelle
