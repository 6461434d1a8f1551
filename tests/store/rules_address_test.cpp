// Station addresses, link checks and the lenient request form.
#include <gtest/gtest.h>

#include "core/store/data_rules.hpp"
#include "core/store/security.hpp"

namespace quibrelle {
namespace {

constexpr const char* kInvalid = "链接格式无效";
constexpr const char* kCredentials = "链接中不允许包含账号或密码";
constexpr const char* kScheme = "仅支持 http 或 https 链接";

struct AddressCase {
  const char* input;
  const char* expected;  // the canonical address, or the message when refused
  bool ok;
};

TEST(StationBaseUrl, CanonicalFormsAndRefusals) {
  const AddressCase cases[] = {
      {"example.com", "https://example.com", true},
      {"  HTTPS://Example.COM:443/path/to?q=1&r=2#frag \t", "https://example.com", true},
      {"http://Example.com:80/", "http://example.com", true},
      {"http://example.com:443/", "http://example.com:443", true},
      {"https://example.com:8443/", "https://example.com:8443", true},
      {"example.com:8080", "https://example.com:8080", true},
      {"example.com:8080/dashboard/", "https://example.com:8080", true},
      {"https://example.com///", "https://example.com", true},
      {"http://[2001:DB8:0:0::1]:8080/x", "http://[2001:db8::1]:8080", true},
      {"[::1]", "https://[::1]", true},
      {"192.168.1.10:3000/", "https://192.168.1.10:3000", true},
      {"http://0x7f.1/", "http://127.0.0.1", true},
      {"https://例子.测试/控制台", "https://xn--fsqu00a.xn--0zwm56d", true},
      {"ＡＰＩ．example。com", "https://api.example.com", true},
      {"\u3000https://example.com\u00A0\u2003", "https://example.com", true},
      {"   ", "请输入站点地址", false},
      {"", "请输入站点地址", false},
      {"\u3000\n", "请输入站点地址", false},
      {"https://user:pass@example.com", kCredentials, false},
      {"https://user@example.com", kCredentials, false},
      {"https://:pass@example.com", kCredentials, false},
      {"user:pass@example.com", kCredentials, false},
      {"ftp://example.com", kScheme, false},
      {"ftp://user:pass@example.com", kCredentials, false},
      {"ws://example.com", kScheme, false},
      {"file:///etc/passwd", kScheme, false},
      {"javascript://example.com/%0aalert(1)", kScheme, false},
      // "://" inside the query means no scheme is added, and the text alone is no address.
      {"example.com/login?next=https://other.example", kInvalid, false},
      {"https://exa mple.com", kInvalid, false},
      {"https://example.com:99999", kInvalid, false},
      {"https://[::1", kInvalid, false},
      {"http://", kInvalid, false},
      {"https://256.1.1.1", kInvalid, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = normalize_station_base_url(c.input);
    if (c.ok) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, c.expected);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error(), c.expected);
    }
  }
}

TEST(StationBaseUrl, IsStableWhenAppliedTwice) {
  for (const char* input : {"Example.com:8080/x", "http://[::FFFF:1.2.3.4]", "https://Bücher.de/", "10.0.0.1"}) {
    SCOPED_TRACE(input);
    auto once = normalize_station_base_url(input);
    ASSERT_TRUE(once.has_value());
    EXPECT_EQ(normalize_station_base_url(*once), once);
  }
}

struct ValidateCase {
  const char* input;
  bool allow_http;
  const char* error;  // nullptr when accepted
};

TEST(ValidateHttpUrl, ChecksInOrder) {
  const ValidateCase cases[] = {
      {"", true, "链接不能为空"},
      {" \t\u3000", false, "链接不能为空"},
      {"example.com", true, kInvalid},
      {"https://", true, kInvalid},
      {"ftp://example.com/file", true, kScheme},
      {"mailto:someone@example.com", true, kScheme},
      {"FILE:///tmp/x", true, kScheme},
      {"http://example.com", false, "仅允许使用 HTTPS 链接"},
      {"http://example.com", true, nullptr},
      {"HTTPS://EXAMPLE.COM", false, nullptr},
      // Credentials are refused before the scheme is looked at.
      {"http://u:p@example.com", false, kCredentials},
      {"ftp://u@example.com", true, kCredentials},
      {"https://%20@example.com", true, kCredentials},
      {"https://:@example.com", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input) + (c.allow_http ? " (http allowed)" : " (https only)"));
    auto result = validate_http_url(c.input, c.allow_http);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(ValidateHttpUrl, KeepsThePartsOfTheAddress) {
  auto url = validate_http_url("  https://Example.com:8443/a/./b/../c?x=1+2&y=%E4%B8%AD#top ", true);
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/c");
  EXPECT_EQ(url->fragment, "top");
  const std::vector<std::pair<std::string, std::string>> pairs{{"x", "1 2"}, {"y", "中"}};
  EXPECT_EQ(url->query_pairs(), pairs);
}

TEST(NormalizeUrl, LenientFormNeverFails) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {" \t\u3000 ", ""},
      {"example.com/", "https://example.com"},
      {"Example.com:8080//", "https://example.com:8080"},
      {"http://user:pass@Example.com:8080/path/", "http://example.com:8080"},
      {"  https://example.com:443/  ", "https://example.com"},
      {"ftp://Example.com/pub/", "ftp://example.com"},
      {"ftp://example.com:21/", "ftp://example.com"},
      {"foo://Host.Example:99/x", "foo://Host.Example:99"},
      {"http://[::1]:80/", "http://[::1]"},
      {"https://例子.测试", "https://xn--fsqu00a.xn--0zwm56d"},
      // Text that does not parse, or parses without a host, comes back trimmed and without
      // trailing slashes.
      {" exa mple.com// ", "exa mple.com"},
      {"http://", "http:"},
      {"https:///", "https:"},
      {"file:///srv/data//", "file:///srv/data"},
      {"example.com/login?next=https://other.example/", "example.com/login?next=https://other.example"},
      {"///", ""},
      // No "://", so "https://" goes in front and "mailto" becomes a user name.
      {"mailto:someone@example.com", "https://example.com"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(normalize_url(input), expected);
  }
}

}  // namespace
}  // namespace quibrelle
