/*
 * Turns the text of a DeepSeek reply into typed records, or into a message naming the first fault
 * found. Each public reader hands read_reply the reader of its outermost record; read_reply parses
 * the text and passes on the top value. Record readers list their members for read_record, which
 * checks the shape and calls back with an index and a value, and the callback reads text, an
 * integer, a list, an optional or a nested record. Nothing is shared between calls. Status codes
 * inside a reply are stored, not judged, so a successful read says nothing about whether the
 * request itself succeeded.
 */
#include "core/providers/deepseek_records.hpp"

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.hpp"

namespace quibrelle::providers::deepseek {
namespace {

// ---- Reading records ----
//
// Replies are parsed with every repeated member kept, so that a record can refuse its own members
// given twice and skip repeats among the members it does not read.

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
      // Uses the JSON spelling, because std::to_string would print six fixed decimals and show
      // 1e-9 as 0.000000.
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

// Returns the bare unexpected value, so a caller can return it as its own failed Status. A `true`
// given to read_i64 yields "invalid type: boolean `true`, expected i64".
std::unexpected<std::string> invalid_type(const Json& v, std::string_view expected) {
  return fail("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

// Nothing is converted: a number or null is refused, and `out` then keeps what it held.
Status read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get<std::string>();
  return {};
}

Status read_i64(const Json& v, std::int64_t& out) {
  // is_number_integer() also holds for unsigned values, so the second test leaves only the signed
  // ones here, which always fit.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // Compared before the cast, which would otherwise turn a large value negative:
    // 9223372036854775807 passes and 9223372036854775808 is refused.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail("invalid value: integer `" + std::to_string(u) + "`, expected i64");
    }
    out = static_cast<std::int64_t>(u);
    return {};
  }
  // Floating point values end here even when they are whole, so 1.0 is refused.
  return invalid_type(v, "i64");
}

// `read_element` is any Status(const Json&, T&), so the record readers can be passed directly. The
// first bad element ends the read and leaves the earlier ones in `out`. An empty array gives an
// empty list, while null is refused.
template <class T, class F>
Status read_list(const Json& v, std::vector<T>& out, F&& read_element) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  out.clear();
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    T element{};
    if (auto st = read_element(v[i], element); !st) return st;
    out.push_back(std::move(element));
  }
  return {};
}

// Only an explicit null is handled here; read_record never calls back for an absent member, which
// stays at the record's default. The value is built aside and moved in after it has been read
// whole, so a failure leaves `out` as it was.
template <class T, class F>
Status read_optional(const Json& v, std::optional<T>& out, F&& read_inner) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto st = read_inner(v, inner); !st) return st;
  out = std::move(inner);
  return {};
}

// A rule's place in its list is both the index passed to `set` and the member's position in the
// array form. Reordering a list therefore means changing the matching callback too. `required`
// binds in both forms.
struct MemberRule {
  const char* key;
  // Must be present in the object form (no default).
  bool required = false;
  // Must be present in the array form even though the object form may leave it out.
  bool required_in_array = false;
};

// Reads a record given as an object (members by name) or as an array (members by position).
// `set(i, value)` reads the i-th declared member.
template <class Set>
Status read_record(const Json& v, std::string_view name, std::initializer_list<MemberRule> members,
                   Set&& set) {
  // Copied because an initializer_list has no indexing; the keys remain pointers to string
  // literals.
  const std::vector<MemberRule> rules(members);
  const std::string expected = "struct " + std::string(name);
  if (v.is_object()) {
    std::vector<std::string_view> keys;
    for (const auto& rule : rules) keys.emplace_back(rule.key);
    // Runs before any member is read, so a duplicate is reported ahead of a wrong type. Only
    // declared keys are passed, which lets repeats of other members through.
    if (auto twice = repeated_key(v, keys)) return fail("duplicate field `" + std::string(*twice) + "`");
    for (std::size_t i = 0; i < rules.size(); ++i) {
      auto found = v.find(rules[i].key);
      if (found == v.end()) {
        // An absent member that is not required keeps its default: `{}` reads as a LoginEnvelope
        // with code 0, an empty msg and no data.
        if (rules[i].required) return fail("missing field `" + std::string(rules[i].key) + "`");
        continue;
      }
      if (auto st = set(i, *found); !st) return st;
    }
    return {};
  }
  if (v.is_array()) {
    const std::string length_message = "invalid length " + std::to_string(v.size()) + ", expected " + expected +
                                       " with " + std::to_string(rules.size()) + " elements";
    // Surplus elements are refused, unlike undeclared members of an object, which are skipped.
    if (v.size() > rules.size()) return fail(length_message);
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (i >= v.size()) {
        // A short array may leave out only trailing members that neither flag demands. For
        // LoginEnvelope, `[0, "ok"]` fails with "invalid length 2, expected struct LoginEnvelope
        // with 3 elements", but `[0, "ok", null]` is accepted. Elements before the gap have been
        // read by then, so a wrong type among them is reported first.
        if (rules[i].required || rules[i].required_in_array) {
          return fail("invalid length " + std::to_string(v.size()) + ", expected " + expected + " with " +
                      std::to_string(rules.size()) + " elements");
        }
        continue;
      }
      if (auto st = set(i, v[i]); !st) return st;
    }
    return {};
  }
  return invalid_type(v, expected);
}

// ---- The records ----

Status read_balance_info(const Json& v, DeepSeekBalanceInfo& out) {
  return read_record(v, "DeepSeekBalanceInfo", {{"currency"}, {"total_balance"}},
                     [&](std::size_t i, const Json& m) -> Status {
                       return read_text(m, i == 0 ? out.currency : out.total_balance);
                     });
}

Status read_balance(const Json& v, DeepSeekBalanceResponse& out) {
  return read_record(v, "DeepSeekBalanceResponse", {{"balance_infos"}},
                     [&](std::size_t, const Json& m) -> Status {
                       return read_list(m, out.balance_infos, read_balance_info);
                     });
}

// Any of the three may be absent and stays empty, but a null is not text: `"code": null` fails the
// whole envelope.
Status read_api_error(const Json& v, DeepSeekApiError& out) {
  return read_record(v, "DeepSeekApiError", {{"message"}, {"type"}, {"code"}},
                     [&](std::size_t i, const Json& m) -> Status {
                       return read_text(m, i == 0 ? out.message : i == 1 ? out.type : out.code);
                     });
}

Status read_api_error_env(const Json& v, DeepSeekApiErrorEnvelope& out) {
  // The one member required in the object form, so a JSON object without `error` fails with
  // "missing field `error`" instead of passing as an empty error.
  return read_record(v, "DeepSeekApiErrorEnvelope", {{"error", true}},
                     [&](std::size_t, const Json& m) -> Status { return read_api_error(m, out.error); });
}

Status read_wallet(const Json& v, DeepSeekWallet& out) {
  return read_record(v, "DeepSeekWallet", {{"currency"}, {"balance"}, {"token_estimation"}},
                     [&](std::size_t i, const Json& m) -> Status {
                       return read_text(m, i == 0 ? out.currency : i == 1 ? out.balance : out.token_estimation);
                     });
}

Status read_cost(const Json& v, DeepSeekCost& out) {
  return read_record(v, "DeepSeekCost", {{"currency"}, {"amount"}},
                     [&](std::size_t i, const Json& m) -> Status {
                       return read_text(m, i == 0 ? out.currency : out.amount);
                     });
}

Status read_user_summary(const Json& v, DeepSeekUserSummary& out) {
  return read_record(v, "DeepSeekUserSummary",
                     {{"current_token"},
                      {"monthly_usage"},
                      {"total_usage"},
                      {"normal_wallets"},
                      {"bonus_wallets"},
                      {"total_available_token_estimation"},
                      {"monthly_costs"},
                      {"monthly_token_usage"}},
                     [&](std::size_t i, const Json& m) -> Status {
                       // Case numbers follow the order of the names above, with `default` standing
                       // for index 7, monthly_token_usage.
                       switch (i) {
                         case 0: return read_i64(m, out.current_token);
                         case 1: return read_text(m, out.monthly_usage);
                         case 2: return read_i64(m, out.total_usage);
                         case 3: return read_list(m, out.normal_wallets, read_wallet);
                         case 4: return read_list(m, out.bonus_wallets, read_wallet);
                         case 5: return read_text(m, out.total_available_token_estimation);
                         case 6: return read_list(m, out.monthly_costs, read_cost);
                         default: return read_text(m, out.monthly_token_usage);
                       }
                     });
}

// `biz_data` may be absent or null in an object, but an array must hold all three elements, the
// last possibly null.
Status read_platform_data(const Json& v, DeepSeekPlatformEnvelopeData& out) {
  return read_record(v, "DeepSeekPlatformEnvelopeData", {{"biz_code"}, {"biz_msg"}, {"biz_data", false, true}},
                     [&](std::size_t i, const Json& m) -> Status {
                       if (i == 0) return read_i64(m, out.biz_code);
                       if (i == 1) return read_text(m, out.biz_msg);
                       return read_optional(m, out.biz_data, read_user_summary);
                     });
}

Status read_platform_env(const Json& v, DeepSeekPlatformEnvelope& out) {
  return read_record(v, "DeepSeekPlatformEnvelope", {{"code"}, {"msg"}, {"data", false, true}},
                     [&](std::size_t i, const Json& m) -> Status {
                       if (i == 0) return read_i64(m, out.code);
                       if (i == 1) return read_text(m, out.msg);
                       return read_optional(m, out.data, read_platform_data);
                     });
}

Status read_id_profile(const Json& v, LoginIdProfile& out) {
  return read_record(v, "LoginIdProfile", {{"name"}},
                     [&](std::size_t, const Json& m) -> Status { return read_text(m, out.name); });
}

// The token is taken as it stands, and an absent one reads as empty text, so a present user does
// not prove there is a token.
Status read_login_user(const Json& v, LoginUser& out) {
  return read_record(v, "LoginUser",
                     {{"id"}, {"token"}, {"email"}, {"mobile_number"}, {"id_profile", false, true}},
                     [&](std::size_t i, const Json& m) -> Status {
                       switch (i) {
                         case 0: return read_text(m, out.id);
                         case 1: return read_text(m, out.token);
                         case 2: return read_text(m, out.email);
                         case 3: return read_text(m, out.mobile_number);
                         default: return read_optional(m, out.id_profile, read_id_profile);
                       }
                     });
}

// Innermost of three levels that each carry a code and a message: the user is reached through
// data, then biz_data, then user, and each step may be empty.
Status read_login_biz(const Json& v, LoginBizData& out) {
  return read_record(v, "LoginBizData", {{"code"}, {"msg"}, {"user", false, true}},
                     [&](std::size_t i, const Json& m) -> Status {
                       if (i == 0) return read_i64(m, out.code);
                       if (i == 1) return read_text(m, out.msg);
                       return read_optional(m, out.user, read_login_user);
                     });
}

Status read_login_data(const Json& v, LoginEnvelopeData& out) {
  return read_record(v, "LoginEnvelopeData", {{"biz_code"}, {"biz_msg"}, {"biz_data", false, true}},
                     [&](std::size_t i, const Json& m) -> Status {
                       if (i == 0) return read_i64(m, out.biz_code);
                       if (i == 1) return read_text(m, out.biz_msg);
                       return read_optional(m, out.biz_data, read_login_biz);
                     });
}

Status read_login_env(const Json& v, LoginEnvelope& out) {
  return read_record(v, "LoginEnvelope", {{"code"}, {"msg"}, {"data", false, true}},
                     [&](std::size_t i, const Json& m) -> Status {
                       if (i == 0) return read_i64(m, out.code);
                       if (i == 1) return read_text(m, out.msg);
                       return read_optional(m, out.data, read_login_data);
                     });
}

// Parses the text (depth and memory bounded) and reads the record from the top value.
template <class T, class Read>
Result<T> read_reply(std::string_view text, Read&& read) {
  // keep_all is what lets read_record see a member given twice; the cost limit makes an oversized
  // document fail in the parser, before any record is built.
  auto parsed = parse_json(text, JsonParseOptions{.repeated_keys = RepeatedKeys::keep_all,
                                                  .max_cost_bytes = kMaxReplyDocumentBytes});
  if (!parsed) return fail(parsed.error());
  // Starts from defaults and is returned only on success, so a half-filled record never reaches
  // the caller.
  T out{};
  if (auto st = read(*parsed, out); !st) return fail(st.error());
  return out;
}

}  // namespace

// An object without `balance_infos` succeeds with an empty list, so callers must allow for no
// entries.
Result<DeepSeekBalanceResponse> read_balance_response(std::string_view text) {
  return read_reply<DeepSeekBalanceResponse>(text, read_balance);
}

Result<DeepSeekApiErrorEnvelope> read_api_error_envelope(std::string_view text) {
  return read_reply<DeepSeekApiErrorEnvelope>(text, read_api_error_env);
}

// Absent and null `data` look the same in the result: both leave the optional empty.
Result<DeepSeekPlatformEnvelope> read_platform_envelope(std::string_view text) {
  return read_reply<DeepSeekPlatformEnvelope>(text, read_platform_env);
}

Result<LoginEnvelope> read_login_envelope(std::string_view text) {
  return read_reply<LoginEnvelope>(text, read_login_env);
}

}  // namespace quibrelle::providers::deepseek
