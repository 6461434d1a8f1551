#include "core/json.hpp"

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
          if (!open_objects.back().insert(key).second) {
            throw ParseAbort("duplicate field `" + key + "`");
          }
        }
        break;
      default:
        break;
    }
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

}  // namespace quibrelle
