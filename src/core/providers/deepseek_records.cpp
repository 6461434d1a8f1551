#include "core/providers/deepseek_records.hpp"

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.hpp"

namespace quibrelle::providers::deepseek {
namespace {

// ---- Repeated keys ----
//
// The DOM keeps one value per key, so repeated keys are found by a second pass over the text that
// records, for every object, the keys it held more than once. A record then refuses the reply only
// when one of its own members was repeated; repeats among members it skips do not matter.

using Path = std::vector<std::string>;

std::string path_key(const Path& path) {
  std::string key;
  for (const auto& part : path) {
    key += part;
    key += '\x1f';
  }
  return key;
}

class RepeatedKeyFinder : public nlohmann::json_sax<Json> {
 public:
  std::map<std::string, std::set<std::string>> repeated;  // object path -> keys seen twice

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }

  bool start_object(std::size_t) override {
    enter();
    frames_.push_back(Frame{true, {}, 0, {}});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    if (!f.keys.insert(k).second) repeated[path_key(path_)].insert(k);
    f.current_key = k;
    return true;
  }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override {
    enter();
    frames_.push_back(Frame{false, {}, 0, {}});
    return true;
  }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    bool object;
    std::string current_key;
    std::size_t index;
    std::set<std::string> keys;
  };

  // The path of the value about to start, as seen from its parent.
  void enter() {
    if (frames_.empty()) return;
    const Frame& f = frames_.back();
    path_.push_back(f.object ? f.current_key : std::to_string(f.index));
  }
  bool leave() {
    frames_.pop_back();
    if (!frames_.empty()) {
      path_.pop_back();
      if (!frames_.back().object) ++frames_.back().index;
    }
    return true;
  }
  bool value() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    return true;
  }

  std::vector<Frame> frames_;
  Path path_;
};

// ---- Reading records ----

struct Ctx {
  const std::map<std::string, std::set<std::string>>* repeated;
  Path path;

  Ctx child(std::string part) const {
    Ctx c{repeated, path};
    c.path.push_back(std::move(part));
    return c;
  }
};

// How a value is named in a message, in the manner of the JSON reader's own descriptions.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string";  // never its text: a misplaced token would end up in a message
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::unexpected<std::string> invalid_type(const Json& v, std::string_view expected) {
  return fail("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Status read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get<std::string>();
  return {};
}

Status read_i64(const Json& v, std::int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail("invalid value: integer `" + std::to_string(u) + "`, expected i64");
    }
    out = static_cast<std::int64_t>(u);
    return {};
  }
  return invalid_type(v, "i64");
}

template <class T, class F>
Status read_list(const Json& v, const Ctx& ctx, std::vector<T>& out, F&& read_element) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  out.clear();
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    T element{};
    if (auto st = read_element(v[i], ctx.child(std::to_string(i)), element); !st) return st;
    out.push_back(std::move(element));
  }
  return {};
}

template <class T, class F>
Status read_optional(const Json& v, const Ctx& ctx, std::optional<T>& out, F&& read_inner) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto st = read_inner(v, ctx, inner); !st) return st;
  out = std::move(inner);
  return {};
}

struct MemberRule {
  const char* key;
  // Must be present in the object form (no default).
  bool required = false;
  // Must be present in the array form even though the object form may leave it out.
  bool required_in_array = false;
};

// Reads a record given as an object (members by name) or as an array (members by position).
// `set(i, value, ctx)` reads the i-th declared member.
template <class Set>
Status read_record(const Json& v, const Ctx& ctx, std::string_view name, std::initializer_list<MemberRule> members,
                   Set&& set) {
  const std::vector<MemberRule> rules(members);
  const std::string expected = "struct " + std::string(name);
  if (v.is_object()) {
    if (auto it = ctx.repeated->find(path_key(ctx.path)); it != ctx.repeated->end()) {
      for (const auto& rule : rules) {
        if (it->second.contains(rule.key)) return fail("duplicate field `" + std::string(rule.key) + "`");
      }
    }
    for (std::size_t i = 0; i < rules.size(); ++i) {
      auto found = v.find(rules[i].key);
      if (found == v.end()) {
        if (rules[i].required) return fail("missing field `" + std::string(rules[i].key) + "`");
        continue;
      }
      if (auto st = set(i, *found, ctx.child(rules[i].key)); !st) return st;
    }
    return {};
  }
  if (v.is_array()) {
    const std::string length_message = "invalid length " + std::to_string(v.size()) + ", expected " + expected +
                                       " with " + std::to_string(rules.size()) + " elements";
    if (v.size() > rules.size()) return fail(length_message);
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (i >= v.size()) {
        if (rules[i].required || rules[i].required_in_array) {
          return fail("invalid length " + std::to_string(v.size()) + ", expected " + expected + " with " +
                      std::to_string(rules.size()) + " elements");
        }
        continue;
      }
      if (auto st = set(i, v[i], ctx.child(std::to_string(i))); !st) return st;
    }
    return {};
  }
  return invalid_type(v, expected);
}

// ---- The records ----

Status read_balance_info(const Json& v, const Ctx& ctx, DeepSeekBalanceInfo& out) {
  return read_record(v, ctx, "DeepSeekBalanceInfo", {{"currency"}, {"total_balance"}},
                     [&](std::size_t i, const Json& m, const Ctx&) -> Status {
                       return read_text(m, i == 0 ? out.currency : out.total_balance);
                     });
}

Status read_balance(const Json& v, const Ctx& ctx, DeepSeekBalanceResponse& out) {
  return read_record(v, ctx, "DeepSeekBalanceResponse", {{"balance_infos"}},
                     [&](std::size_t, const Json& m, const Ctx& c) -> Status {
                       return read_list(m, c, out.balance_infos, read_balance_info);
                     });
}

Status read_api_error(const Json& v, const Ctx& ctx, DeepSeekApiError& out) {
  return read_record(v, ctx, "DeepSeekApiError", {{"message"}, {"type"}, {"code"}},
                     [&](std::size_t i, const Json& m, const Ctx&) -> Status {
                       return read_text(m, i == 0 ? out.message : i == 1 ? out.type : out.code);
                     });
}

Status read_api_error_env(const Json& v, const Ctx& ctx, DeepSeekApiErrorEnvelope& out) {
  return read_record(v, ctx, "DeepSeekApiErrorEnvelope", {{"error", true}},
                     [&](std::size_t, const Json& m, const Ctx& c) -> Status { return read_api_error(m, c, out.error); });
}

Status read_wallet(const Json& v, const Ctx& ctx, DeepSeekWallet& out) {
  return read_record(v, ctx, "DeepSeekWallet", {{"currency"}, {"balance"}, {"token_estimation"}},
                     [&](std::size_t i, const Json& m, const Ctx&) -> Status {
                       return read_text(m, i == 0 ? out.currency : i == 1 ? out.balance : out.token_estimation);
                     });
}

Status read_cost(const Json& v, const Ctx& ctx, DeepSeekCost& out) {
  return read_record(v, ctx, "DeepSeekCost", {{"currency"}, {"amount"}},
                     [&](std::size_t i, const Json& m, const Ctx&) -> Status {
                       return read_text(m, i == 0 ? out.currency : out.amount);
                     });
}

Status read_user_summary(const Json& v, const Ctx& ctx, DeepSeekUserSummary& out) {
  return read_record(v, ctx, "DeepSeekUserSummary",
                     {{"current_token"},
                      {"monthly_usage"},
                      {"total_usage"},
                      {"normal_wallets"},
                      {"bonus_wallets"},
                      {"total_available_token_estimation"},
                      {"monthly_costs"},
                      {"monthly_token_usage"}},
                     [&](std::size_t i, const Json& m, const Ctx& c) -> Status {
                       switch (i) {
                         case 0: return read_i64(m, out.current_token);
                         case 1: return read_text(m, out.monthly_usage);
                         case 2: return read_i64(m, out.total_usage);
                         case 3: return read_list(m, c, out.normal_wallets, read_wallet);
                         case 4: return read_list(m, c, out.bonus_wallets, read_wallet);
                         case 5: return read_text(m, out.total_available_token_estimation);
                         case 6: return read_list(m, c, out.monthly_costs, read_cost);
                         default: return read_text(m, out.monthly_token_usage);
                       }
                     });
}

Status read_platform_data(const Json& v, const Ctx& ctx, DeepSeekPlatformEnvelopeData& out) {
  return read_record(v, ctx, "DeepSeekPlatformEnvelopeData", {{"biz_code"}, {"biz_msg"}, {"biz_data", false, true}},
                     [&](std::size_t i, const Json& m, const Ctx& c) -> Status {
                       if (i == 0) return read_i64(m, out.biz_code);
                       if (i == 1) return read_text(m, out.biz_msg);
                       return read_optional(m, c, out.biz_data, read_user_summary);
                     });
}

Status read_platform_env(const Json& v, const Ctx& ctx, DeepSeekPlatformEnvelope& out) {
  return read_record(v, ctx, "DeepSeekPlatformEnvelope", {{"code"}, {"msg"}, {"data", false, true}},
                     [&](std::size_t i, const Json& m, const Ctx& c) -> Status {
                       if (i == 0) return read_i64(m, out.code);
                       if (i == 1) return read_text(m, out.msg);
                       return read_optional(m, c, out.data, read_platform_data);
                     });
}

Status read_id_profile(const Json& v, const Ctx& ctx, LoginIdProfile& out) {
  return read_record(v, ctx, "LoginIdProfile", {{"name"}},
                     [&](std::size_t, const Json& m, const Ctx&) -> Status { return read_text(m, out.name); });
}

Status read_login_user(const Json& v, const Ctx& ctx, LoginUser& out) {
  return read_record(v, ctx, "LoginUser",
                     {{"id"}, {"token"}, {"email"}, {"mobile_number"}, {"id_profile", false, true}},
                     [&](std::size_t i, const Json& m, const Ctx& c) -> Status {
                       switch (i) {
                         case 0: return read_text(m, out.id);
                         case 1: return read_text(m, out.token);
                         case 2: return read_text(m, out.email);
                         case 3: return read_text(m, out.mobile_number);
                         default: return read_optional(m, c, out.id_profile, read_id_profile);
                       }
                     });
}

Status read_login_biz(const Json& v, const Ctx& ctx, LoginBizData& out) {
  return read_record(v, ctx, "LoginBizData", {{"code"}, {"msg"}, {"user", false, true}},
                     [&](std::size_t i, const Json& m, const Ctx& c) -> Status {
                       if (i == 0) return read_i64(m, out.code);
                       if (i == 1) return read_text(m, out.msg);
                       return read_optional(m, c, out.user, read_login_user);
                     });
}

Status read_login_data(const Json& v, const Ctx& ctx, LoginEnvelopeData& out) {
  return read_record(v, ctx, "LoginEnvelopeData", {{"biz_code"}, {"biz_msg"}, {"biz_data", false, true}},
                     [&](std::size_t i, const Json& m, const Ctx& c) -> Status {
                       if (i == 0) return read_i64(m, out.biz_code);
                       if (i == 1) return read_text(m, out.biz_msg);
                       return read_optional(m, c, out.biz_data, read_login_biz);
                     });
}

Status read_login_env(const Json& v, const Ctx& ctx, LoginEnvelope& out) {
  return read_record(v, ctx, "LoginEnvelope", {{"code"}, {"msg"}, {"data", false, true}},
                     [&](std::size_t i, const Json& m, const Ctx& c) -> Status {
                       if (i == 0) return read_i64(m, out.code);
                       if (i == 1) return read_text(m, out.msg);
                       return read_optional(m, c, out.data, read_login_data);
                     });
}

// Parses the text (bounded depth), finds repeated keys, then reads the record from the top value.
template <class T, class Read>
Result<T> read_reply(std::string_view text, Read&& read) {
  auto parsed = parse_json(text);
  if (!parsed) return fail(parsed.error());
  RepeatedKeyFinder finder;
  Json::sax_parse(text.begin(), text.end(), &finder);
  Ctx ctx{&finder.repeated, {}};
  T out{};
  if (auto st = read(*parsed, ctx, out); !st) return fail(st.error());
  return out;
}

}  // namespace

Result<DeepSeekBalanceResponse> read_balance_response(std::string_view text) {
  return read_reply<DeepSeekBalanceResponse>(text, read_balance);
}

Result<DeepSeekApiErrorEnvelope> read_api_error_envelope(std::string_view text) {
  return read_reply<DeepSeekApiErrorEnvelope>(text, read_api_error_env);
}

Result<DeepSeekPlatformEnvelope> read_platform_envelope(std::string_view text) {
  return read_reply<DeepSeekPlatformEnvelope>(text, read_platform_env);
}

Result<LoginEnvelope> read_login_envelope(std::string_view text) {
  return read_reply<LoginEnvelope>(text, read_login_env);
}

}  // namespace quibrelle::providers::deepseek
