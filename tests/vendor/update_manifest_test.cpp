// The version rules, the manifest address, the reply envelope and the manifest record.
#include <gtest/gtest.h>

#include "core/vendor/update_check.hpp"
#include "vendor_support.hpp"

namespace quibrelle::vendor {
namespace {

// Outer white space goes first, then the whole run of leading v and V. There is no second trim, so
// "v 2.0" gives " 2.0", and a text of "v" alone becomes empty. A v at the end is kept.
TEST(VersionRules, NormalisingTrimsAndDropsEveryLeadingV) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.2", "1.2"},     {"  V1.2\t", "1.2"}, {"vV1.2", "1.2"},     {"vvv1.2", "1.2"}, {"v 2.0", " 2.0"},
      {"v", ""},          {"   ", ""},         {"\u30001.0\u3000", "1.0"}, {"1.2v", "1.2v"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_version(text), expected) << text;
}

// The normalised text is split at the dots and each piece must be a decimal number as a whole.
// "3-beta" counts as 0 and not as 3, and " 2" is 0 because of its space. A leading plus is
// accepted and a minus is not. The largest 64-bit value is kept; one more gives 0. Empty text
// still yields one part.
TEST(VersionRules, PartsAreUnsignedDecimalsAndAnythingElseCountsAsZero) {
  using Parts = std::vector<std::uint64_t>;
  const std::pair<const char*, Parts> cases[] = {
      {"", {0}},
      {"1..2", {1, 0, 2}},
      {"1.2.", {1, 2, 0}},
      {".5", {0, 5}},
      {"+1.2", {1, 2}},
      {"-1.2", {0, 2}},
      {"1. 2", {1, 0}},
      {"1.2.3-beta", {1, 2, 0}},
      {"1.+", {1, 0}},
      {"18446744073709551615", {18446744073709551615ULL}},
      {"18446744073709551616", {0}},
      {"v0.3.24", {0, 3, 24}},
      {"1.0x10", {1, 0}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_version_parts(text), expected) << text;
}

// Parts are compared as numbers from the left, so 1.10 is greater than 1.9, and the shorter
// version is filled with zeros. "1.2.3-beta" reads as 1.2.0, which puts it below 1.2.2 as well as
// 1.2.3. In the same way 0.3.24 is greater than "0.3.24-beta", so a suffixed minimum does not
// force an update.
TEST(VersionRules, ComparisonWalksThePartsWithMissingOnesAsZero) {
  using std::strong_ordering;
  struct Case {
    const char* first;
    const char* second;
    strong_ordering expected;
  };
  const Case cases[] = {
      {"1.10", "1.9", strong_ordering::greater},
      {"1.2", "1.2.0", strong_ordering::equal},
      {"1.2", "1.2.0.0", strong_ordering::equal},
      {"V1.2", "1.2", strong_ordering::equal},
      {" v1.2 ", "1.2", strong_ordering::equal},
      {"1.2.3-beta", "1.2", strong_ordering::equal},
      {"1.2.3-beta", "1.2.3", strong_ordering::less},
      {"1.2.3-beta", "1.2.2", strong_ordering::less},
      {"", "0", strong_ordering::equal},
      {"1..2", "1.0.2", strong_ordering::equal},
      {"1.2.", "1.2", strong_ordering::equal},
      {"+1.2", "1.2", strong_ordering::equal},
      {"-1.2", "0.2", strong_ordering::equal},
      {"1. 2", "1.0", strong_ordering::equal},
      {"18446744073709551616", "0", strong_ordering::equal},
      {"18446744073709551615", "18446744073709551614", strong_ordering::greater},
      // The start-up check's own comparisons against this version.
      {"0.3.24", "v0.3.24", strong_ordering::equal},
      {"0.3.24", "0.3.24.0", strong_ordering::equal},
      {"0.3.24", "0.3.25", strong_ordering::less},
      {"0.3.24", "0.4", strong_ordering::less},
      {"0.3.24", "0.3.24-beta", strong_ordering::greater},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.first, c.second), c.expected) << c.first << " vs " << c.second;
  }
}

// The encoding is that of HTML forms: a space becomes +, ~ becomes %7E, the characters * - . _
// stay, and é is written as its two UTF-8 bytes. An empty identifier drops the parameter, but two
// spaces are not trimmed and go out as "++".
TEST(ManifestAddress, QueryIsFormEncodedInOrderAndTheIdentifierOnlyWhenGiven) {
  auto service = test::service_at("https://vendor.example.com");
  struct Case {
    const char* version;
    const char* id;
    const char* expected;
  };
  const Case cases[] = {
      {"0.3.24", "ABC-1", "https://vendor.example.com/public/version?clientVersion=0.3.24&source=linux&machineUuid=ABC-1"},
      {"0.3.24", "", "https://vendor.example.com/public/version?clientVersion=0.3.24&source=linux"},
      {"0.3.24", "  ", "https://vendor.example.com/public/version?clientVersion=0.3.24&source=linux&machineUuid=++"},
      {"1 2/3", "a&b=c~", "https://vendor.example.com/public/version?clientVersion=1+2%2F3&source=linux&machineUuid=a%26b%3Dc%7E"},
      {"é*-._", "x", "https://vendor.example.com/public/version?clientVersion=%C3%A9*-._&source=linux&machineUuid=x"},
  };
  for (const auto& c : cases) {
    auto url = build_manifest_url(service, c.version, c.id);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, c.expected);
  }
  // An address that cannot be parsed gives an error value. Its wording after the prefix comes from
  // the parser, so the prefix alone is compared.
  auto bad = build_manifest_url(test::service_at("not a url"), "0.3.24", "x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("更新地址无效: ")) << bad.error();
}

// A null data is present and valid; what it may contain is left to parse_manifest. Other keys are
// skipped even when repeated, but a second data is an error. In array form the single element is
// the data itself.
TEST(ManifestEnvelope, DataIsRequiredExactlyOnceInAnObjectOrAOneElementArray) {
  struct Case {
    const char* body;
    // An empty optional and Json(nullptr) are different expectations: the first wants a failure,
    // the second a success whose data is null.
    std::optional<Json> data;  // none: the reading fails
  };
  const Case cases[] = {
      {R"({"ok":true,"data":{"a":1},"extra":[1,{"b":null}]})", Json{{"a", 1}}},
      {"\n\t {\"data\":null} \r\n", Json(nullptr)},
      {R"([{"latestVersion":"1"}])", Json{{"latestVersion", "1"}}},
      {"", std::nullopt},
      {"[]", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"({"ok":true})", std::nullopt},
      {R"({"data":1,"data":2})", std::nullopt},
      {R"({"x":1,"data":null,"x":[2]})", Json(nullptr)},
      {R"({"data":1} {"data":2})", std::nullopt},
      {R"({"data":1} x)", std::nullopt},
      {"\"data\"", std::nullopt},
      {R"({"data":1,"other":[1,2)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto data = read_api_success(c.body);
    if (c.data) {
      ASSERT_TRUE(data) << c.body << ": " << data.error();
      EXPECT_EQ(*data, *c.data) << c.body;
    } else {
      EXPECT_FALSE(data) << c.body;
    }
  }
  // Nesting is bounded.
  std::string deep = R"({"data":1,"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_FALSE(read_api_success(deep));
}

// The record must be an object; then come latestVersion, minSupportedVersion and releaseUrl, and
// last the fallback link. "{}" lacks three members and names the first. A value of the wrong type
// or one that is blank counts as missing, and so does "v", which normalises to nothing.
TEST(ManifestRecord, ChecksRunInOrderAndTheFirstFailureIsTheMessage) {
  const std::pair<const char*, const char*> failures[] = {
      {"null", "版本信息结构无效"},
      {"[]", "版本信息结构无效"},
      {"\"1.0\"", "版本信息结构无效"},
      {"{}", "版本信息缺少 latestVersion"},
      {R"({"latestVersion":"v"})", "版本信息缺少 latestVersion"},
      {R"({"latestVersion":"   "})", "版本信息缺少 latestVersion"},
      {R"({"latestVersion":2})", "版本信息缺少 latestVersion"},
      {R"({"latestVersion":"1.0","minSupportedVersion":null})", "版本信息缺少 minSupportedVersion"},
      {R"({"latestVersion":"1.0","minSupportedVersion":"1.0","releaseUrl":"  "})", "版本信息缺少 releaseUrl"},
      {R"({"latestVersion":"1.0","minSupportedVersion":"1.0","releaseUrl":5})", "版本信息缺少 releaseUrl"},
      {R"({"latestVersion":"1.0","minSupportedVersion":"1.0","releaseUrl":"/download/latest"})", "releaseUrl 无效: "},
      {R"({"latestVersion":"1.0","minSupportedVersion":"1.0","releaseUrl":"https://a.example","fallbackReleaseUrl":"mirror/x"})",
       "fallbackReleaseUrl 无效: "},
  };
  for (const auto& [data, message] : failures) {
    auto manifest = parse_manifest(Json::parse(data));
    ASSERT_FALSE(manifest) << data;
    EXPECT_TRUE(manifest.error().starts_with(message)) << data << " → " << manifest.error();
    // Expected texts ending in a colon and space are prefixes. For these the message must be
    // longer, so that the reason the link was refused is not lost.
    if (std::string_view(message).ends_with(": ")) {
      EXPECT_GT(manifest.error().size(), std::string_view(message).size()) << "the parser's description follows";
    }
  }
}

TEST(ManifestRecord, OnlyTheMembersItReadsMayNotBeRepeated) {
  // The braces are left out so that the cases can add members before closing the object.
  const std::string head = R"("latestVersion":"1.0","minSupportedVersion":"1.0","releaseUrl":"https://a.example")";
  // Keeping repeated keys during parsing is what lets parse_manifest see them; a parser that
  // merged them would hide the repetition. Here publishedAt and the nested k occur twice and do no
  // harm, as neither is read.
  auto skipped = parse_manifest(parse_json("{" + head + R"(,"publishedAt":"x","publishedAt":"y","extra":{"k":1,"k":2}})",
                                           {.repeated_keys = RepeatedKeys::keep_all})
                                    .value());
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(skipped->latestVersion, "1.0");
  // Each text repeats a key already present in head or in the members added below. Even a null
  // fallback link counts as a repetition.
  for (const char* twice : {R"("latestVersion":"2.0")", R"("releaseUrl":"https://b.example")", R"("notes":[])",
                            R"("fallbackReleaseUrl":null)"}) {
    const std::string data = "{" + head + R"(,"notes":"n","fallbackReleaseUrl":"https://c.example",)" + twice + "}";
    auto manifest = parse_manifest(parse_json(data, {.repeated_keys = RepeatedKeys::keep_all}).value());
    ASSERT_FALSE(manifest) << data;
    EXPECT_TRUE(manifest.error().starts_with("duplicate field `")) << manifest.error();
  }
}

// The link is checked as an address but returned as written apart from its outer spaces, so the
// capitals in its scheme and host remain. Notes given as one text are split into lines, trimmed,
// and blank lines dropped, which also removes the carriage returns.
TEST(ManifestRecord, LinksAreTrimmedButNotRewrittenAndNotesAreCleanedLines) {
  auto manifest = parse_manifest(Json::parse(R"({
    "latestVersion": " v 2.0", "minSupportedVersion": "V0.3.0", "publishedAt": "x", "other": {"deep": [1]},
    "releaseUrl": "  HTTPS://Downloads.Example.COM/Latest  ", "fallbackReleaseUrl": "http://mirror.example/x",
    "notes": "  first line \r\n\r\n\tsecond\r\n   \nthird\r"
  })"));
  ASSERT_TRUE(manifest) << manifest.error();
  // Trimming " v 2.0" gives "v 2.0", and dropping the v leaves the inner space at the front.
  EXPECT_EQ(manifest->latestVersion, " 2.0");
  EXPECT_EQ(manifest->minSupportedVersion, "0.3.0");
  EXPECT_EQ(manifest->releaseUrl, "HTTPS://Downloads.Example.COM/Latest");
  EXPECT_EQ(manifest->fallbackReleaseUrl, "http://mirror.example/x");
  EXPECT_EQ(manifest->notes, (std::vector<std::string>{"first line", "second", "third"}));

  // In an array the blank text and the values that are not texts are left out, and an entry with a
  // line break stays one note instead of being split. A number or an object gives an empty list
  // without failing the manifest, since notes are optional.
  const std::pair<const char*, std::vector<std::string>> notes[] = {
      {R"(["one", 2, "  ", "two\nlines", null])", {"one", "two\nlines"}},
      {"7", {}},
      {"{\"a\":\"b\"}", {}},
      {"\"\"", {}},
  };
  for (const auto& [value, expected] : notes) {
    Json data = {{"latestVersion", "1"}, {"minSupportedVersion", "1"}, {"releaseUrl", "https://a.example"}};
    data["notes"] = Json::parse(value);
    auto read = parse_manifest(data);
    ASSERT_TRUE(read) << value;
    EXPECT_EQ(read->notes, expected) << value;
  }

  // A blank, numeric or null fallback link is treated as absent. This is milder than for
  // releaseUrl, where a blank or a number is an error, and it differs from "mirror/x", a real text
  // that is no valid address and fails the record.
  for (const char* fallback : {"\"   \"", "42", "null"}) {
    Json data = {{"latestVersion", "1"}, {"minSupportedVersion", "1"}, {"releaseUrl", "https://a.example"}};
    data["fallbackReleaseUrl"] = Json::parse(fallback);
    auto read = parse_manifest(data);
    ASSERT_TRUE(read) << fallback;
    EXPECT_FALSE(read->fallbackReleaseUrl) << fallback;
  }
  Json same = {{"latestVersion", "1"}, {"minSupportedVersion", "1"}, {"releaseUrl", "https://a.example"},
               {"fallbackReleaseUrl", "https://a.example"}};
  auto read = parse_manifest(same);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->fallbackReleaseUrl, "https://a.example") << "an equal fallback link is carried on all the same";
}

}  // namespace
}  // namespace quibrelle::vendor
