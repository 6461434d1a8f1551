// The pure parts of the DeepSeek provider: number texts, reply readers, login names, device ids,
// display names, the token search, dates at UTC+8, header sets and the login body.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "core/providers/deepseek.hpp"
#include "core/providers/deepseek_text.hpp"

namespace quibrelle::providers::deepseek {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// ---- Number texts ----

TEST(DeepseekNumberText, ReadsTrimmedDecimalsAndRefusesTheRest) {
  // The value is compared only when ok is true; the 0 in the refused rows is a filler.
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  // Signs, a missing digit on one side of the point and exponents are accepted; hexadecimal,
  // thousands separators and trailing letters are not. Too small a number becomes 0, but too large
  // a one is refused. The literal around the 7 is split because a hex escape takes in every hex
  // digit after it: "\x80" directly followed by 7 would be read as one escape.
  const Case cases[] = {
      {" 12.50 ", true, 12.5},
      {"\t120\n", true, 120},
      {"\xE3\x80\x80" "7" "\xC2\xA0", true, 7},  // ideographic space and no-break space around
      {"-3.25", true, -3.25},
      {"+4", true, 4},
      {".5", true, 0.5},
      {"5.", true, 5},
      {"1e3", true, 1000},
      {"2.5E-1", true, 0.25},
      {"1e-400", true, 0},  // too small to represent reads as zero
      {"", false, 0},
      {"   ", false, 0},
      {"abc", false, 0},
      {"12abc", false, 0},
      {"1,000", false, 0},
      {"0x10", false, 0},
      {"1e", false, 0},
      {".", false, 0},
      {"--1", false, 0},
      // Infinities and not-a-number never become figures.
      {"inf", false, 0},
      {"-Infinity", false, 0},
      {"NaN", false, 0},
      {"1e999", false, 0},
      {"-1e400", false, 0},
  };
  // The input itself is the trace label, so rows made of blanks show up as blanks in a failure
  // report.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_number_text(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    if (c.ok) {
      EXPECT_DOUBLE_EQ(*r, c.value);
    }
  }
  // Empty input has its own message; text that is present but no number gets the general one.
  EXPECT_EQ(parse_number_text("").error(), "cannot parse float from empty string");
  EXPECT_EQ(parse_number_text("x").error(), "invalid float literal");
}

// ---- Reply readers ----

TEST(DeepseekReaders, BalanceReplyTakesStringsOnlyAndSkipsOtherMembers) {
  // is_available and granted_balance are passed over, and only the members that the record
  // declares are kept.
  auto ok = read_balance_response(
      R"({"is_available":true,"balance_infos":[{"currency":"CNY","total_balance":"1.5","granted_balance":"0"}]})");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->balance_infos.size(), 1u);
  EXPECT_EQ(ok->balance_infos[0].currency, "CNY");
  // The amount stays the text that was received; turning it into a number is a separate step that
  // can fail by itself.
  EXPECT_EQ(ok->balance_infos[0].total_balance, "1.5");

  // A missing list reads as an empty one and is not an error.
  auto missing = read_balance_response("{}");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->balance_infos.empty());

  // A bare 12.5 is refused even though it is a valid amount, because the member must be a JSON
  // string.
  auto number = read_balance_response(R"({"balance_infos":[{"currency":"CNY","total_balance":12.5}]})");
  ASSERT_FALSE(number);
  EXPECT_THAT(number.error(), HasSubstr("expected a string"));

  auto shape = read_balance_response(R"("text")");
  ASSERT_FALSE(shape);
  EXPECT_THAT(shape.error(), HasSubstr("struct DeepSeekBalanceResponse"));

  // The wrong kind sits one level deeper here, and the message names the record expected at that
  // place, not the outer one.
  auto inner_shape = read_balance_response(R"({"balance_infos":[5]})");
  ASSERT_FALSE(inner_shape);
  EXPECT_THAT(inner_shape.error(), HasSubstr("struct DeepSeekBalanceInfo"));

  // The array form: member values in declaration order.
  auto array_form = read_balance_response(R"([[["USD","2"]]])");
  ASSERT_TRUE(array_form) << array_form.error();
  // From the outside in, the three brackets stand for the reply, its balance_infos list and one
  // entry, whose two values are the currency and the total.
  EXPECT_EQ(array_form->balance_infos[0].currency, "USD");
  EXPECT_EQ(array_form->balance_infos[0].total_balance, "2");
  // An entry declares two members, so a third value is refused rather than ignored.
  EXPECT_FALSE(read_balance_response(R"([[["USD","2","x"]]])"));

  // The reader must use up the whole text: the stray x after a complete object makes the reply
  // invalid.
  EXPECT_FALSE(read_balance_response(R"({"balance_infos":[]} x)"));
}

TEST(DeepseekReaders, RepeatedDeclaredMemberRefusesTheReplyButRepeatedSkippedMemberDoesNot) {
  // The two lists are equal and empty, so it is the repetition itself that is refused and not a
  // conflict of values.
  auto twice = read_balance_response(R"({"balance_infos":[],"balance_infos":[]})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "duplicate field `balance_infos`");

  // The check starts afresh for each entry: currency in the first and again in the second is fine,
  // while twice within the second is not.
  auto nested = read_balance_response(R"({"balance_infos":[{"currency":"CNY"},{"currency":"A","currency":"B"}]})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), "duplicate field `currency`");

  // Repeats do not count in members the record does not declare, nor anywhere inside their values,
  // as the doubled currency under "other" shows.
  auto skipped = read_balance_response(R"({"extra":1,"extra":2,"other":{"currency":"a","currency":"b"},"balance_infos":[]})");
  EXPECT_TRUE(skipped) << skipped.error();
}

TEST(DeepseekReaders, ApiErrorEnvelopeNeedsItsErrorWithTextMembers) {
  // The null param does no harm, while a null code a few lines below is refused.
  auto ok = read_api_error_envelope(R"({"error":{"message":"M","type":"T","code":"C","param":null}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->error.message, "M");
  EXPECT_EQ(ok->error.code, "C");
  // The error record is required, so an empty object is no error envelope, unlike the balance
  // reader, which accepts one.
  EXPECT_EQ(read_api_error_envelope("{}").error(), "missing field `error`");
  EXPECT_FALSE(read_api_error_envelope(R"({"error":{"message":"M","code":null}})"));
  // An error code must be text; the number 401 is not converted.
  EXPECT_FALSE(read_api_error_envelope(R"({"error":{"message":"M","code":401}})"));
  // An HTML error page yields a plain failure, so a caller can fall back to another message.
  EXPECT_FALSE(read_api_error_envelope("<html>401</html>"));
}

TEST(DeepseekReaders, PlatformEnvelopeOptionalPartsAndIntegers) {
  // The data member may be missing; the reader accepts the reply and leaves it to the caller to
  // decide what that means.
  auto no_data = read_platform_envelope(R"({"code":0,"msg":""})");
  ASSERT_TRUE(no_data);
  EXPECT_FALSE(no_data->data);

  auto null_biz = read_platform_envelope(R"({"code":0,"data":{"biz_code":0,"biz_data":null}})");
  ASSERT_TRUE(null_biz);
  // The outer optional is asserted first because the next line looks inside it.
  ASSERT_TRUE(null_biz->data);
  EXPECT_FALSE(null_biz->data->biz_data);

  EXPECT_FALSE(read_platform_envelope(R"({"code":1.5})"));
  // 1e2 equals 100 but is written as a floating-point number, and the way it is written decides.
  EXPECT_FALSE(read_platform_envelope(R"({"code":1e2})"));
  // This is 2^63, one more than the largest 64-bit signed integer, and it is refused instead of
  // wrapping round.
  EXPECT_FALSE(read_platform_envelope(R"({"code":9223372036854775808})"));
  EXPECT_FALSE(read_platform_envelope(R"({"code":"0"})"));
  // The least 64-bit value, -2^63, still fits. Together with the case above it marks the limits of
  // the range.
  auto big = read_platform_envelope(R"({"code":-9223372036854775808})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->code, INT64_MIN);

  // In the array form the optional record must be given (null reads as absent).
  auto short_array = read_platform_envelope(R"([0,"m"])");
  // The record has three members and two values are given. In the object form the same gap is
  // allowed, so the two forms differ here.
  ASSERT_FALSE(short_array);
  EXPECT_THAT(short_array.error(), HasSubstr("expected struct DeepSeekPlatformEnvelope with 3 elements"));
  auto full_array = read_platform_envelope(R"([0,"m",null])");
  ASSERT_TRUE(full_array);
  EXPECT_FALSE(full_array->data);

  // From here on the wrong kind of value moves deeper with each case, and each message must name
  // the record expected at that depth: data, then biz_data, then a wallet and a cost entry.
  auto shape = read_platform_envelope(R"({"data":"x"})");
  ASSERT_FALSE(shape);
  EXPECT_THAT(shape.error(), HasSubstr("struct DeepSeekPlatformEnvelopeData"));
  auto summary_shape = read_platform_envelope(R"({"data":{"biz_data":7}})");
  ASSERT_FALSE(summary_shape);
  EXPECT_THAT(summary_shape.error(), HasSubstr("struct DeepSeekUserSummary"));
  auto wallet_shape = read_platform_envelope(R"({"data":{"biz_data":{"normal_wallets":[true]}}})");
  ASSERT_FALSE(wallet_shape);
  EXPECT_THAT(wallet_shape.error(), HasSubstr("struct DeepSeekWallet"));
  auto cost_shape = read_platform_envelope(R"({"data":{"biz_data":{"monthly_costs":["1"]}}})");
  ASSERT_FALSE(cost_shape);
  EXPECT_THAT(cost_shape.error(), HasSubstr("struct DeepSeekCost"));
}

TEST(DeepseekReaders, LoginEnvelopeRefusesNumericIdAndReadsProfile) {
  auto ok = read_login_envelope(
      R"({"code":0,"msg":"","data":{"biz_code":0,"biz_msg":"","biz_data":{"code":0,"msg":"","user":{"id":"u1","token":"t","email":"","mobile_number":"138","id_profile":{"name":"Ann","provider":"X"},"status":0}}}})");
  // The reply has every level filled, so the chain of dereferences below can be followed down to
  // the profile.
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_TRUE(ok->data->biz_data->user->id_profile);
  EXPECT_EQ(ok->data->biz_data->user->id_profile->name, "Ann");

  // The login code builds on this refusal: the platform attempt turns to the token search, while
  // the chat attempt reports the reader's text to the user.
  auto numeric = read_login_envelope(R"({"code":0,"data":{"biz_data":{"user":{"id":12345}}}})");
  ASSERT_FALSE(numeric);
  EXPECT_THAT(numeric.error(), HasSubstr("integer `12345`, expected a string"));

  // An empty array is taken as the array form with too few values, and the message still names the
  // outer record.
  auto shape = read_login_envelope("[]");
  ASSERT_FALSE(shape);
  EXPECT_THAT(shape.error(), HasSubstr("struct LoginEnvelope"));
  // One misplaced number for each nested record in turn: data, biz_data, user and id_profile.
  for (const char* text : {R"({"data":1})", R"({"data":{"biz_data":1}})", R"({"data":{"biz_data":{"user":1}}})",
                           R"({"data":{"biz_data":{"user":{"id_profile":1}}}})"}) {
    auto r = read_login_envelope(text);
    ASSERT_FALSE(r) << text;
  }
  EXPECT_THAT(read_login_envelope(R"({"data":{"biz_data":{"user":{"id_profile":1}}}})").error(),
              HasSubstr("struct LoginIdProfile"));
}

// A misplaced string may be a token: a message names its kind, never its text.
TEST(DeepseekReaders, TypeErrorsNeverQuoteAString) {
  // The middle part is a marker that is easy to look for: if any error text contains it, the
  // reader has quoted the string.
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.secret-payload.sig";
  // The string takes the place of the user object, of the integer code and of the whole reply.
  // Integers are quoted in such messages, as with `12345` above, so strings need this separate
  // treatment.
  for (const std::string& text : {R"({"code":0,"data":{"biz_data":{"user":")" + token + R"("}}})",
                                 R"({"code":")" + token + R"("})", R"(")" + token + R"(")"}) {
    auto r = read_login_envelope(text);
    ASSERT_FALSE(r) << text;
    EXPECT_THAT(r.error(), Not(HasSubstr("secret-payload"))) << r.error();
    EXPECT_THAT(r.error(), HasSubstr("invalid type: string, expected ")) << r.error();
  }
  // The other envelope reader must keep to the same rule.
  auto platform = read_platform_envelope(R"({"code":0,"data":")" + token + R"("})");
  ASSERT_FALSE(platform);
  EXPECT_THAT(platform.error(), Not(HasSubstr("secret-payload")));
}

TEST(DeepseekReaders, DeepOrHugeNestingIsRefusedWithoutCrashing) {
  // The brackets are balanced, so only the depth of 100,000 can be objected to. A reader that
  // calls itself once per level could exhaust the stack here.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(read_login_envelope(deep));
  EXPECT_FALSE(read_platform_envelope(deep));
  // Here the nesting begins inside a declared member, so the depth must also hold where the reader
  // goes into a record and not just at the outermost value.
  const std::string deep_object = "{\"data\":" + std::string(50000, '[') + std::string(50000, ']') + "}";
  EXPECT_FALSE(read_platform_envelope(deep_object));
}

// ---- Login names, device ids, display names ----

TEST(DeepseekLoginName, SplitsEmailMobileAndAreaCode) {
  struct Case {
    const char* input;
    const char* email;
    const char* mobile;
    const char* area;
  };
  // An "@" makes the whole text an e-mail address, even after a plus sign. Otherwise ASCII digits
  // directly after "+" form the area code, and blanks with at most one hyphen are dropped before
  // the number: "+852 - 1234" gives "1234", but "+44--7700" keeps the second hyphen. With no such
  // digits the whole text is the mobile number with area code "+86". Blanks inside a number stay.
  const Case cases[] = {
      {"  ann@example.com  ", "ann@example.com", "", ""},
      {"+8613800138000@x", "+8613800138000@x", "", ""},
      {"13800138000", "", "13800138000", "+86"},
      {"+852-12345678", "", "12345678", "+852"},
      {"+1 2025550123", "", "2025550123", "+1"},
      {"+852 - 1234", "", "1234", "+852"},
      {"+86", "", "", "+86"},
      {"+abc", "", "+abc", "+86"},
      {"+ 86 138", "", "+ 86 138", "+86"},
      {"+\xEF\xBC\x98\xEF\xBC\x96" "138", "", "+\xEF\xBC\x98\xEF\xBC\x96" "138", "+86"},  // full-width digits
      {"", "", "", "+86"},
      {"   ", "", "", "+86"},
      {"138 0013 8000", "", "138 0013 8000", "+86"},
      {"+44--7700", "", "-7700", "+44"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The result does not say whether the name is plausible: "+abc" and empty input come back as
    // mobile numbers, so refusing them is left to others.
    const LoginUsername n = normalize_login_username(c.input);
    EXPECT_EQ(n.email, c.email);
    EXPECT_EQ(n.mobile, c.mobile);
    EXPECT_EQ(n.area_code, c.area);
  }
}

TEST(DeepseekDeviceId, IsFreshStandardBase64Of32Bytes) {
  // A repeated id would not enlarge the set, which is what the size check at the end relies on.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string id = random_device_id();
    ASSERT_EQ(id.size(), 44u);
    EXPECT_EQ(id.back(), '=');
    // 32 bytes leave two over after ten groups of three, so there is exactly one "=" and position
    // 42 still holds data.
    EXPECT_NE(id[42], '=');
    for (char c : id.substr(0, 43)) {
      // "+" and "/" belong to the standard alphabet; the URL variant uses "-" and "_" and would
      // fail. The cast is needed because isalnum is undefined for negative char values.
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') << id;
    }
    seen.insert(id);
  }
  // Two equal values among 20 draws of 32 random bytes are practically impossible, so a smaller
  // set points to a source that repeats itself.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(DeepseekDisplayName, TakesTheFirstNonBlankSource) {
  // The fields are filled from the lowest rank to the highest, so each step shows that the new
  // source wins over those already set.
  LoginUser u;
  EXPECT_EQ(login_display_name(u), "DeepSeek");
  u.id = "  id-7  ";
  EXPECT_EQ(login_display_name(u), "  id-7  ");  // the id as received, untrimmed
  u.mobile_number = " 138 ";
  EXPECT_EQ(login_display_name(u), "138");
  u.email = " a@b.c ";
  EXPECT_EQ(login_display_name(u), "a@b.c");
  // A blank profile name counts as missing, so the e-mail address is still used.
  u.id_profile = LoginIdProfile{"   "};
  EXPECT_EQ(login_display_name(u), "a@b.c");
  u.id_profile = LoginIdProfile{" Ann "};
  EXPECT_EQ(login_display_name(u), "Ann");
  LoginUser blank_all;
  // A blank id is passed over as well, even though an id with content is returned untrimmed.
  blank_all.id = "  ";
  blank_all.email = " ";
  EXPECT_EQ(login_display_name(blank_all), "DeepSeek");
}

// ---- Token search ----

TEST(DeepseekTokenSearch, PointersInOrderThenDepthFirstWalk) {
  struct Case {
    const char* name;
    const char* json;
    const char* token;  // nullptr: nothing found
    const char* display;
  };
  // Fixed places are tried first, from the user through biz_data to data, and then the walk over
  // the whole value. A token needs 11 bytes after trimming: "  12345678901  " just passes, and ten
  // digits do not. The profile name goes only with a token from a fixed place. The walk takes keys
  // in byte order, so "profile" comes before "result", and gives the name "DeepSeek".
  const Case cases[] = {
      {"user token with profile name",
       R"({"data":{"biz_data":{"user":{"token":" tok-user-0001 ","id_profile":{"name":" Ann "}}}}})", "tok-user-0001",
       "Ann"},
      {"biz_data token before data token", R"({"data":{"token":"tok-data-00001","biz_data":{"token":"tok-biz-000001"}}})",
       "tok-biz-000001", "DeepSeek"},
      {"top-level token, code as a string", R"({"code":"0","token":"tok-top-000001"})", "tok-top-000001", "DeepSeek"},
      {"top-level token with profile name",
       R"({"token":"tok-top-000001","data":{"biz_data":{"user":{"id_profile":{"name":"Bo"}}}}})", "tok-top-000001", "Bo"},
      {"exactly 11 bytes is enough", R"({"token":"  12345678901  "})", "12345678901", "DeepSeek"},
      {"10 bytes is passed over", R"({"token":"1234567890"})", nullptr, nullptr},
      {"a short pointer target falls through to the next",
       R"({"data":{"biz_data":{"user":{"token":"short"}},"token":"tok-data-00001"}})", "tok-data-00001", "DeepSeek"},
      {"non-string pointer target", R"({"token":12345678901234})", nullptr, nullptr},
      {"walk: keys in byte order, name ignored",
       R"({"result":{"token":"tok-result-0001"},"profile":{"token":"tok-profile-001"},"data":{"biz_data":{"user":{"id_profile":{"name":"Ann"}}}}})",
       "tok-profile-001", "DeepSeek"},
      {"walk: arrays in order", R"([{"x":[{"token":"short"},{"token":"tok-second-0001"}]},{"token":"tok-third-00001"}])",
       "tok-second-0001", "DeepSeek"},
      {"walk: upper-case key does not count", R"({"a":{"Token":"tok-upper-00001"}})", nullptr, nullptr},
      {"nothing", R"({"code":0,"data":null})", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text has to parse before the search can be judged; otherwise a typing error in a row
    // would look like "nothing found".
    auto json = parse_json(c.json);
    ASSERT_TRUE(json) << json.error();
    auto found = extract_token_and_name_from_json(*json);
    if (!c.token) {
      EXPECT_FALSE(found);
      // Rows without a token have no display name either, and comparing further would read a null
      // pointer.
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->token, c.token);
    EXPECT_EQ(found->name, c.display);
  }
}

TEST(DeepseekTokenSearch, WalkHandlesDeepValuesWithoutRecursion) {
  Json deep = Json{{"token", "tok-deep-000001"}};
  // Each round wraps the value in one more array, up to 20,000 levels. The value is moved, because
  // copying the whole nest each time would make the work grow with the square of the depth.
  for (int i = 0; i < 20000; ++i) deep = Json::array({std::move(deep)});
  auto found = walk(deep);
  // Finding the token shows that the walk has no depth limit below 20,000; it must keep its own
  // list of pending values rather than use the call stack.
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "tok-deep-000001");
}

// ---- Dates at UTC+8 ----

TEST(DeepseekDates, DayAndMonthFollowUtcPlusEight) {
  // 2025-12-31 16:00:00 UTC is already 1 January 2026 in Beijing.
  const auto d = detail::utc8_date(1767196800);
  // Adding 28,800 seconds gives 1767225600, which is midnight on 1 January 2026, so the day, the
  // month and the year all change at once.
  EXPECT_EQ(d.year, 2026);
  EXPECT_EQ(d.month, 1);
  EXPECT_EQ(d.day, 1);
  // One second earlier it is 23:59:59 in Beijing and still the old year, which fixes the boundary
  // to the second.
  EXPECT_EQ(detail::utc8_date_text(1767196800 - 1), "2025-12-31");
  // 2026-01-04 23:30 UTC.
  EXPECT_EQ(detail::utc8_date_text(1767569400), "2026-01-05");
  // Second 0 is already 08:00 at UTC+8, but on the same day. The text pads month and day to two
  // digits.
  EXPECT_EQ(detail::utc8_date_text(0), "1970-01-01");
}

// ---- Header sets and the login body ----

TEST(DeepseekHeaders, SetsAreExactAndInOrder) {
  // Made-up origins are enough here, since the functions only build headers and nothing is sent.
  DeepseekEndpoints e;
  e.platform_origin = "https://platform.example";
  const http::Headers platform = detail::platform_headers(e, "tok");
  const http::Headers expected_platform = {
      {"accept", "application/json"},
      {"origin", "https://platform.example"},
      {"referer", "https://platform.example/usage"},
      {"x-app-version", "1.0.0"},
      {"user-agent", std::string(detail::kUserAgent)},
      {"authorization", "Bearer tok"},
  };
  // The whole sets are compared, so an additional header fails as surely as a missing one.
  EXPECT_EQ(platform, expected_platform);
  // The expected sets take the user agent from the same constant and could not notice a change in
  // it; the length gives a check that does not depend on them.
  EXPECT_EQ(detail::kUserAgent.size(), 117u);

  const http::Headers page = {
      {"accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
      {"accept-language", "zh-CN,zh;q=0.9"},
      {"cache-control", "no-store"},
      {"pragma", "no-cache"},
      {"user-agent", std::string(detail::kUserAgent)},
  };
  // The page request carries neither origin nor referer, in contrast to the login requests that
  // follow it.
  EXPECT_EQ(detail::sign_in_page_headers(), page);

  const http::Headers login = {
      {"accept", "*/*"},
      {"content-type", "application/json"},
      {"origin", "https://platform.example"},
      {"referer", "https://platform.example/sign_in"},
      {"x-app-version", "1.0.0"},
      {"user-agent", std::string(detail::kUserAgent)},
  };
  // Login and usage requests differ in accept, content type and referer, and only the latter carry
  // a token, so each has its own builder.
  EXPECT_EQ(detail::platform_login_headers("https://platform.example"), login);

  const http::Headers chat = {
      {"accept", "*/*"},
      {"content-type", "application/json"},
      {"origin", "https://chat.example"},
      {"referer", "https://chat.example/sign_in"},
      {"x-client-locale", "zh_CN"},
      {"x-client-platform", "web"},
      {"x-client-version", "2.0.0"},
      {"x-app-version", "2.0.0"},
      {"x-client-timezone-offset", "28800"},
      {"user-agent", std::string(detail::kUserAgent)},
  };
  EXPECT_EQ(detail::chat_login_headers("https://chat.example"), chat);
}

TEST(DeepseekLoginBody, MembersSortedAllStringsPasswordUntouched) {
  // The address loses its outer blanks and the password keeps them. The quotation mark in the
  // password is escaped, which leaves its value unchanged for the receiver.
  EXPECT_EQ(detail::login_body(" ann@example.com ", " p\"w ", "DEV="),
            R"({"area_code":"","device_id":"DEV=","email":"ann@example.com","mobile":"","os":"web","password":" p\"w "})");
  EXPECT_EQ(detail::login_body("+852-12345678", "x", "D"),
            R"({"area_code":"+852","device_id":"D","email":"","mobile":"12345678","os":"web","password":"x"})");
  // An empty login name still yields a complete body. It counts as a mobile number, which is why
  // the area code reads "+86" and not the empty text of an e-mail login.
  EXPECT_EQ(detail::login_body("", "", "D"),
            R"({"area_code":"+86","device_id":"D","email":"","mobile":"","os":"web","password":""})");
  EXPECT_EQ(detail::login_body("张三@例子.中国", "密码", "D"),
            R"({"area_code":"","device_id":"D","email":"张三@例子.中国","mobile":"","os":"web","password":"密码"})");
}

TEST(DeepseekBalancePick, CnyFirstElseFirstEntry) {
  // With two CNY entries the first one wins. The result points into the caller's vector, so it is
  // valid only as long as the vector lives unchanged.
  std::vector<DeepSeekBalanceInfo> infos{{"USD", "1"}, {"CNY", "2"}, {"CNY", "3"}};
  EXPECT_EQ(pick_balance_info(infos), &infos[1]);
  // Currencies are compared exactly: neither "cny" nor " CNY" counts, so the choice falls back to
  // the first entry.
  std::vector<DeepSeekBalanceInfo> lower{{"usd", "1"}, {"cny", "2"}, {" CNY", "3"}};
  EXPECT_EQ(pick_balance_info(lower), &lower[0]);
  // With no entries there is nothing to point to, so callers must test for null before use.
  EXPECT_EQ(pick_balance_info({}), nullptr);
}

TEST(DeepseekWallets, TotalAddsEveryWalletWhateverItsCurrency) {
  DeepSeekUserSummary s;
  // A summary without wallets adds up to 0 and is not an error.
  EXPECT_EQ(wallet_balance_total(s), 0);
  s.normal_wallets = {{"USD", "10", ""}, {"CNY", "x", ""}};
  // The sum is 10 + 2.5 = 12.5. "x" and "1e999" cannot be read as numbers and add nothing, so one
  // bad entry does not spoil the total. The USD amount is added without conversion.
  s.bonus_wallets = {{"CNY", " 2.5 ", ""}, {"CNY", "1e999", ""}};
  EXPECT_DOUBLE_EQ(wallet_balance_total(s), 12.5);
}

}  // namespace
}  // namespace quibrelle::providers::deepseek
