// Pasted cookies, bearer tokens, station types and the white-space trimming they share.
#include <gtest/gtest.h>

#include "core/store/data_rules.hpp"

namespace quibrelle {
namespace {

// Feeds tables of pasted text to the cleaning functions and compares whole results, so a quote,
// space or line break left behind fails its row. Cookie and token cleaning return plain text
// whatever the input, while the station type comes back as a value or an error, which is why its
// two loops check which one they hold before reading it. SCOPED_TRACE adds the input to the
// failure output.
TEST(SanitizeCookie, ExtractsOnePair) {
  // A session pair wins wherever it stands; without one the first pair is kept, so "lang=zh;
  // theme=dark" gives lang=zh. What follows the closing quote, such as further command-line
  // options, is dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"session=abc123", "session=abc123"},
      {"", ""},
      {" \u3000 ", ""},
      {"lang=zh; session=MTcx_abc=; theme=dark", "session=MTcx_abc="},
      {"Cookie: lang=zh; session=MTcx_abc=; theme=dark", "session=MTcx_abc="},
      {"lang=zh; theme=dark", "lang=zh"},
      // A cookie argument copied from a command line.
      {"-b 'lang=zh; theme=dark' \\", "lang=zh"},
      {"-b-b 'lang=zh'", "lang=zh"},
      {"-b \"lang=zh; theme=dark\" \\", "lang=zh"},
      {"session=abc' \\\n  -H 'accept: application/json' \\\n  --compressed", "session=abc"},
      {"-H 'cookie: session=abc; x=1' \\\n -H 'accept: */*'", "session=abc"},
      {"lang=zh\" \\ -H x", "lang=zh"},
      // Apostrophes go before double quotes, so only the outer-apostrophe nesting loses both pairs.
      {"'\"token=v\"'", "token=v"},
      {"\"'token=v'\"", "'token=v'"},
      {"\\\\session=abc\\", "session=abc"},
      {"\u00A0session=abc;\u2003", "session=abc"},
      {"session=abc ; other=1", "session=abc"},
      {";", ""},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(sanitize_cookie(input), expected);
  }
}

TEST(NormalizeBearerToken, StripsQuotesAndOnePrefix) {
  // Quotes and outer white space go before the prefix is looked for, and one prefix at most is
  // removed. BEARER in capitals, or a tab in place of the space, leaves the text as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"sk-abc", "sk-abc"},
      {"", ""},
      {"Bearer eyJ.x.y", "eyJ.x.y"},
      {"bearer eyJ.x.y", "eyJ.x.y"},
      {"'Bearer eyJ.x.y'", "eyJ.x.y"},
      {"  \tBearer eyJ.x.y \n", "eyJ.x.y"},
      {"Bearer   eyJ.x.y", "eyJ.x.y"},
      {"\"eyJ.x.y\"", "eyJ.x.y"},
      {"eyJ.x.y\\", "eyJ.x.y"},
      {"'\"Bearer tok\"'", "tok"},
      {"BEARER tok", "BEARER tok"},
      {"Bearer", "Bearer"},
      {"Bearer\ttok", "Bearer\ttok"},
      {"Bearer Bearer tok", "Bearer tok"},
      {"Bearer ", "Bearer"},  // the first trim takes the space, so no prefix remains
      {"\u3000sk-abc\u3000", "sk-abc"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(normalize_bearer_token(input), expected);
  }
}

TEST(NormalizeStationType, AcceptsTheThreeTypesExactly) {
  // Blank input is not an error here: it falls back to newapi.
  const std::pair<const char*, const char*> accepted[] = {
      {"", "newapi"}, {" \u3000", "newapi"}, {"newapi", "newapi"}, {" sub2api\t", "sub2api"}, {"deepseek", "deepseek"},
  };
  for (const auto& [input, expected] : accepted) {
    SCOPED_TRACE(input);
    auto type = normalize_station_type(input);
    ASSERT_TRUE(type.has_value());
    EXPECT_EQ(*type, expected);
  }
  // Matching is case-sensitive, so even the spellings shown in the error text, such as NewAPI, are
  // refused.
  for (const char* input : {"NewAPI", "DeepSeek", " Sub2API ", "openai", "new api", "newapi2"}) {
    SCOPED_TRACE(input);
    auto type = normalize_station_type(input);
    ASSERT_FALSE(type.has_value());
    EXPECT_EQ(type.error(), "站点类型不支持（仅支持 NewAPI / Sub2API / DeepSeek）");
  }
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceOnlyAtTheEnds) {
  EXPECT_EQ(trim_white_space("\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000 a b\t\r\n\v\f"), "a b");
  // Zero-width space and the byte-order mark are not white space; broken UTF-8 stays untouched.
  EXPECT_EQ(trim_white_space("\u200Bx\uFEFF"), "\u200Bx\uFEFF");
  // These are the first two bytes of U+3000 (E3 80 80); a trimmer that matched single bytes would
  // eat them.
  EXPECT_EQ(trim_white_space(" \xE3\x80 "), "\xE3\x80");
  EXPECT_EQ(trim_white_space(" \x80"), "\x80");
  EXPECT_EQ(trim_char("''a'b''", '\''), "a'b");
}

}  // namespace
}  // namespace quibrelle
