// Our URL parser against the answers of Node's WHATWG parser for the same inputs
// (tests/data/store/url_cases.json, made by url_cases.mjs beside it).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/base/json.hpp"
#include "core/store/url.hpp"

namespace quibrelle {
namespace {

Json load_cases() {
  std::ifstream in(QUIBRELLE_TEST_DATA_DIR "/store/url_cases.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto cases = parse_json(text.str());
  if (!cases) throw std::runtime_error("url_cases.json: " + cases.error());
  return *cases;
}

std::string printable(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

TEST(UrlParser, AgreesWithNodeOnEveryCase) {
  const Json cases = load_cases();
  ASSERT_GT(cases.size(), 100u);
  for (const auto& c : cases) {
    const auto input = c.at("input").get<std::string>();
    SCOPED_TRACE("input: \"" + printable(input) + "\"");
    auto url = parse_url(input);
    if (!c.at("ok").get<bool>()) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    EXPECT_TRUE(url.has_value()) << url.error();
    if (!url) continue;
    EXPECT_EQ(url->href(), c.at("href").get<std::string>());
    EXPECT_EQ(url->scheme, c.at("scheme").get<std::string>());
    EXPECT_EQ(url->username, c.at("username").get<std::string>());
    EXPECT_EQ(url->password, c.at("password").get<std::string>());
    EXPECT_EQ(url->host.value_or(""), c.at("host").get<std::string>());
    EXPECT_EQ(url->port ? std::to_string(*url->port) : "", c.at("port").get<std::string>());
    EXPECT_EQ(url->path, c.at("path").get<std::string>());
    EXPECT_EQ(url->query && !url->query->empty() ? "?" + *url->query : "", c.at("search").get<std::string>());
    EXPECT_EQ(url->fragment && !url->fragment->empty() ? "#" + *url->fragment : "", c.at("hash").get<std::string>());
    std::vector<std::pair<std::string, std::string>> expected_pairs;
    for (const auto& pair : c.at("pairs")) expected_pairs.emplace_back(pair.at(0), pair.at(1));
    EXPECT_EQ(url->query_pairs(), expected_pairs);
  }
}

TEST(UrlParser, HostAbsenceIsDistinctFromAnEmptyHost) {
  // Node shows both as "", but the address rules care: "mailto:" has no host, "file:///" an empty one.
  EXPECT_FALSE(parse_url("mailto:someone@example.com")->host.has_value());
  EXPECT_EQ(parse_url("file:///etc/hosts")->host, std::optional<std::string>(""));
  EXPECT_EQ(parse_url("http://example.com/?")->query, std::optional<std::string>(""));
  EXPECT_FALSE(parse_url("http://example.com/")->query.has_value());
}

// A label of distinct CJK characters, written in UTF-8.
std::string cjk_label(int length) {
  std::string out;
  for (int i = 0; i < length; ++i) {
    const auto c = static_cast<char32_t>(0x4E00 + i);
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

TEST(UrlParser, HostLabelsAreBoundedSoMappingStaysLinear) {
  // Punycode encoding is quadratic in a label's length; labels are bounded at 1000 code points (as
  // browsers built on ICU do), so an address of any length maps in time linear in its length.
  auto longest = domain_to_ascii(cjk_label(1000) + ".com");
  ASSERT_TRUE(longest.has_value()) << longest.error();
  EXPECT_TRUE(longest->starts_with("xn--4gq"));
  EXPECT_EQ(domain_to_ascii(cjk_label(1001) + ".com").error(), "host name label too long");
  EXPECT_FALSE(parse_url("https://" + cjk_label(2000) + ".com/").has_value());

  std::string many;
  for (int i = 0; i < 8; ++i) many += cjk_label(900) + ".";
  auto url = parse_url("https://" + many + "com/");
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_TRUE(url->host->ends_with(".com"));
}

TEST(UrlParser, DefaultPorts) {
  EXPECT_EQ(default_port("http"), 80);
  EXPECT_EQ(default_port("https"), 443);
  EXPECT_EQ(default_port("ws"), 80);
  EXPECT_EQ(default_port("wss"), 443);
  EXPECT_EQ(default_port("ftp"), 21);
  EXPECT_FALSE(default_port("file").has_value());
  EXPECT_FALSE(default_port("foo").has_value());
}

}  // namespace
}  // namespace quibrelle
