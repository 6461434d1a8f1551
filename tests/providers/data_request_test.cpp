// Station request headers, the JSON fetch of a New API envelope and the messages it gives, and the
// body excerpt that quotes replies without their secrets.
#include "core/net/data_request.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_server.hpp"

namespace quibrelle {
namespace {

using fakes::FakeServer;
using fakes::Reply;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Expected lists are compared entry by entry in order, so the order here is part of what is
// tested: these four come before the headers that expected_headers adds.
const http::Headers kFixedHeaders = {
    {"accept", "application/json, text/plain, */*"},
    {"accept-language", "zh-CN,zh;q=0.9,en;q=0.8,en-GB;q=0.7,en-US;q=0.6"},
    {"cache-control", "no-store"},
    {"pragma", "no-cache"},
};

// Builds the list in the order auth_headers must append it. An empty user or cookie means the
// header is absent, not sent blank, while origin and referer stay even for an empty origin: the
// empty address case expects "" and "/console".
http::Headers expected_headers(const std::string& origin, const std::string& user, const std::string& cookie) {
  http::Headers h = kFixedHeaders;
  h.emplace_back("origin", origin);
  h.emplace_back("referer", origin + "/console");
  h.emplace_back("priority", "u=1, i");
  h.emplace_back("sec-ch-ua", "\"Chromium\";v=\"148\", \"Microsoft Edge\";v=\"148\", \"Not/A)Brand\";v=\"99\"");
  h.emplace_back("sec-ch-ua-mobile", "?0");
  h.emplace_back("sec-ch-ua-platform", "\"macOS\"");
  h.emplace_back("sec-fetch-dest", "empty");
  h.emplace_back("sec-fetch-mode", "cors");
  h.emplace_back("sec-fetch-site", "same-origin");
  h.emplace_back("user-agent",
                 "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
                 "Chrome/148.0.0.0 Safari/537.36 Edg/148.0.0.0");
  if (!user.empty()) h.emplace_back("new-api-user", user);
  if (!cookie.empty()) h.emplace_back("cookie", cookie);
  return h;
}

TEST(AuthHeaders, AddsTheConsoleHeaderSetAfterExistingHeaders) {
  struct Case {
    const char* what;
    std::string base_url, user, cookie;
    std::string origin, sent_user, sent_cookie;
  };
  // After the description come three inputs, then the three values expected from them. U+3000, a
  // wide space, is trimmed like ASCII blanks. From "Cookie: lang=zh; session=s1; theme=dark" the
  // session pair alone is sent; without such a pair the first one is, so "a=1; b=2" gives "a=1".
  // The address keeps its port, loses its path and has its host lowercased.
  const Case cases[] = {
      {"plain", "https://a.example", "42", "session=abc", "https://a.example", "42", "session=abc"},
      {"blank user and cookie", "https://a.example", " \t", "", "https://a.example", "", ""},
      {"user trimmed", "https://a.example", "\u3000 7 ", "session=x", "https://a.example", "7", "session=x"},
      {"cookie header with several pairs", "https://a.example", "1", "Cookie: lang=zh; session=s1; theme=dark",
       "https://a.example", "1", "session=s1"},
      {"no session pair", "https://a.example", "1", "a=1; b=2", "https://a.example", "1", "a=1"},
      {"address with a path", "https://A.example:8443/console/x/", "1", "", "https://a.example:8443", "1", ""},
      {"empty address", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    Station station;
    station.baseUrl = c.base_url;
    station.newApiUser = c.user;
    station.cookie = c.cookie;
    http::Request request;
    // Set before the call, so the comparison shows that auth_headers appends to a request and
    // leaves what it already carries in front.
    request.header("x-first", "kept");
    auth_headers(request, station);
    http::Headers expected = {{"x-first", "kept"}};
    for (auto& h : expected_headers(c.origin, c.sent_user, c.sent_cookie)) expected.push_back(h);
    EXPECT_EQ(request.headers, expected) << c.what;
  }
}

// The escapes in the expected texts make a stray or lost character hard to see, so the lengths are
// pinned too. For the first value the three quoted entries take 18, 24 and 20 characters and the
// two separators 2 each, 66 together.
TEST(AuthHeaders, FixedValuesHaveTheirExactLengths) {
  EXPECT_EQ(kBrowserSecChUa.size(), 66u);
  EXPECT_EQ(kBrowserUserAgent.size(), 131u);
}

TEST(BodyExcerpt, QuotesAtMost200CharactersWithoutControlsOrSecrets) {
  struct Case {
    const char* what;
    std::string body;
    std::string excerpt;
  };
  const std::string chinese(300 * 3, 'x');
  std::string han;
  // This character takes three bytes in UTF-8, so 250 of them are 750 bytes. A limit counted in
  // bytes would stop inside the 67th; the expected excerpt holds 200 whole characters, 600 bytes.
  for (int i = 0; i < 250; ++i) han += "\u4E2D";
  std::string han200;
  for (int i = 0; i < 200; ++i) han200 += "\u4E2D";
  // Under a secret key, strings are masked at any depth whatever their inner keys are, while
  // numbers stay. A value cut off before its closing quote still gets "***" with a quote, but no
  // closing brace is made up. In the 199-letter case the quote that opens the key is character
  // 200, so the excerpt ends there. The \x7F literal is split because the hex escape would
  // otherwise take in the d.
  const Case cases[] = {
      {"short text", "nope", "nope"},
      {"cut after 200 characters, never inside one", han, han200},
      {"controls dropped", "a\r\nb\tc\x01\x7F" "d\u0085e", "abcde"},
      {"token string masked", R"({"success":true,"data":{"access_token":"eyJ.abc.def","id":1}})",
       R"({"success":true,"data":{"access_token":"***","id":1}})"},
      {"any case; texts masked at any depth, numbers readable",
       R"({"Session": 12345, "API_KEY" : ["a","b"], "Cookie":{"x":"y","n":[1,"z"]}, "ok":"v"})",
       R"({"Session": 12345, "API_KEY" : ["***","***"], "Cookie":{"x":"***","n":[1,"***"]}, "ok":"v"})"},
      {"escaped quotes inside a secret", R"({"password":"a\"b\\","next":1})", R"({"password":"***","next":1})"},
      {"a value that merely looks secret stays", R"({"note":"token"})", R"({"note":"token"})"},
      {"body cut inside a secret", R"({"refresh_token":"abcdefgh)", R"({"refresh_token":"***")"},
      {"secret after the first 200 characters is not reached", std::string(199, 'a') + R"("token":"s")",
       std::string(199, 'a') + "\""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(body_excerpt(c.body), c.excerpt) << c.what;
}

TEST(BodyExcerpt, SecretsMaskedFiguresReadableWhateverTheBodyLooksLike) {
  struct Case {
    const char* what;
    std::string body;
    std::string excerpt;
  };
  const Case cases[] = {
      {"a stats reply keeps its figures",
       R"({"code":0,"data":{"total_tokens":20000,"today_tokens":200,"api_key":"sk-live-1","rpm":1.5}})",
       R"({"code":0,"data":{"total_tokens":20000,"today_tokens":200,"api_key":"***","rpm":1.5}})"},
      {"authorization and jwt are secret words",
       R"({"Authorization":"Bearer eyJ.a.b","jwt":"eyJ.c.d","user_jwt_exp":1700000000})",
       R"({"Authorization":"***","jwt":"***","user_jwt_exp":1700000000})"},
      {"a key written with escapes is the key it decodes to", R"({"to\u006ben":"eyJ.x.y","\u0050assword":"p"})",
       R"({"to\u006ben":"***","\u0050assword":"***"})"},
      {"a surrogate pair in a key does not hide it", R"({"\ud83d\ude00token":"t"})", R"({"\ud83d\ude00token":"***"})"},
      {"one stray quote in a page does not derail masking",
       R"(<a title="x>"y> {"token": "sekrit", "n": "token"})", R"(<a title="x>"y> {"token": "***", "n": "token"})"},
      {"an odd number of quotes before the secret", R"(say "hi "token":"sekrit")", R"(say "hi "token":"***")"},
      {"a bare word is masked, a literal is not", R"({"session": abc-def, "cookie": null, "secret": true})",
       R"({"session": ***, "cookie": null, "secret": true})"},
      {"a nested value that never closes is masked to the end", R"({"session":{"id":"abc","x":["de)",
       R"({"session":{"id":"***","x":["***")"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_excerpt(c.body), c.excerpt) << c.what;
}

TEST(BodyExcerpt, MaskingHappensBeforeCutting) {
  // A secret that starts before the 200th character is masked, not shown in part.
  const std::string body = std::string(180, 'a') + R"({"token":"0123456789abcdefghijklmnop"})";
  const std::string excerpt = body_excerpt(body);
  EXPECT_THAT(excerpt, Not(HasSubstr("0123")));
  EXPECT_THAT(excerpt, HasSubstr("\"token\":\"***\""));
}

// googletest builds a new fixture for each test, so registered replies and recorded requests do
// not carry over. A test must register its path with the server before it fetches it.
class FetchJson : public ::testing::Test {
 protected:
  // Built on each call because the base address is that of the running fake server. The user and
  // cookie are the values that the header test looks for in the recorded request.
  Station station() const {
    Station s;
    s.baseUrl = server.origin();
    s.newApiUser = "1";
    s.cookie = "session=abc";
    return s;
  }
  Result<Json> fetch(const std::string& path) {
    auto client = http::Client::create();
    EXPECT_TRUE(client);
    return fetch_json(*client, server.origin() + path, station());
  }

  FakeServer server;
};

TEST_F(FetchJson, ReturnsTheDataMemberAndSendsTheStationHeaders) {
  server.on("GET", "/api/status", Reply::json(R"({"success":true,"message":"","data":{"system_name":"站"}})"));
  auto data = fetch("/api/status");
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ((*data)["system_name"], "站");
  // Checks what reached the server, not what was put on the request, so headers lost while sending
  // would show here.
  auto seen = server.requests_to("/api/status");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("cookie"), "session=abc");
  EXPECT_EQ(seen[0].header("new-api-user"), "1");
  EXPECT_EQ(seen[0].header("referer"), server.origin() + "/console");
}

// A data member that is null counts as present and is returned as null; the missing one in the
// next test is an error. In the array form the outer array stands for the envelope and its first
// element is data, so [[1,2]] gives [1,2].
TEST_F(FetchJson, AcceptsAnyDataValueAndTheArrayForm) {
  server.on("GET", "/null", Reply::json(R"({"data":null,"success":true})"));
  server.on("GET", "/array", Reply::json(R"([[1,2]])"));
  auto null_data = fetch("/null");
  ASSERT_TRUE(null_data) << null_data.error();
  EXPECT_TRUE(null_data->is_null());
  auto array_form = fetch("/array");
  ASSERT_TRUE(array_form) << array_form.error();
  EXPECT_EQ(*array_form, Json::parse("[1,2]"));
}

TEST_F(FetchJson, MessagesForEachKindOfBadReply) {
  std::string html = "<html><body>Unauthorized</body></html>";
  std::string long_page = "<html>" + std::string(5000, 'p') + "</html>";
  struct Case {
    const char* what;
    Reply reply;
    std::string message;  // with {url} for the request address
    bool prefix_only;
  };
  const std::string url = server.origin() + "/x";
  // A bad status is reported before any parsing, so the 401 page gives an HTTP message and not a
  // JSON error. The line break after the address stays even when the body is empty. The long page
  // is quoted by 200 characters: the six of its opening tag and 194 letters. Cases marked true
  // compare just the start, leaving the remaining detail unchecked.
  const Case cases[] = {
      {"401 with HTML", Reply::text(html, 401), "HTTP 401 Unauthorized " + url + "\n" + html, false},
      {"429 with empty body", Reply::text("", 429), "HTTP 429 Too Many Requests " + url + "\n", false},
      {"502 long page quoted by its start", Reply::text(long_page, 502),
       "HTTP 502 Bad Gateway " + url + "\n" + long_page.substr(0, 200), false},
      {"unregistered status", Reply::text("x", 599), "HTTP 599 <unknown status code> " + url + "\nx", false},
      {"not JSON", Reply::text(long_page, 200), "解析 " + url + " 失败: ", true},
      {"no data member", Reply::json(R"({"success":true})"), "解析 " + url + " 失败: missing field `data`\n响应前200字符: {\"success\":true}", false},
      {"bare string", Reply::json(R"("x")"), "解析 " + url + " 失败: invalid type: string, expected struct ApiEnvelope", true},
      {"repeated data member", Reply::json(R"({"data":1,"data":2})"), "解析 " + url + " 失败: duplicate field `data`", true},
      {"trailing text", Reply::json(R"({"data":1} x)"), "解析 " + url + " 失败: ", true},
  };
  for (const auto& c : cases) {
    // The cases share one path, so the loop relies on a later registration taking the place of the
    // earlier one.
    server.on("GET", "/x", c.reply);
    auto result = fetch("/x");
    ASSERT_FALSE(result) << c.what;
    if (c.prefix_only) {
      EXPECT_THAT(result.error(), StartsWith(c.message)) << c.what;
    } else {
      EXPECT_EQ(result.error(), c.message) << c.what;
    }
  }
}

TEST_F(FetchJson, OnlyDataAndTheRecordsOwnMembersMayNotRepeat) {
  // The envelope's other members are skipped unread, repeated or not, at any depth.
  server.on("GET", "/envelope",
            Reply::json(R"({"success":true,"success":false,"message":"a","message":{"x":1,"x":2},)"
                        R"("data":{"system_name":"站","note":1,"note":2}})"));
  auto data = fetch("/envelope");
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ((*data)["system_name"], "站");

  // A record refuses its own members given twice and skips repeats of members it does not read.
  const ReplyReader<double> read_quota = [](const Json& value) -> Result<double> {
    auto record = reply::Record::open(value, "UserData", {"quota"});
    if (!record) return fail(record.error());
    return record->f64("quota");
  };
  auto client = http::Client::create();
  ASSERT_TRUE(client);
  server.on("GET", "/skipped", Reply::json(R"({"data":{"quota":5,"extra":[1],"extra":{"a":1,"a":2}}})"));
  auto quota = fetch_json<double>(*client, server.origin() + "/skipped", station(), read_quota);
  ASSERT_TRUE(quota) << quota.error();
  EXPECT_EQ(*quota, 5);
  server.on("GET", "/twice", Reply::json(R"({"data":{"quota":5,"quota":6}})"));
  auto twice = fetch_json<double>(*client, server.origin() + "/twice", station(), read_quota);
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error(), StartsWith("解析 " + server.origin() + "/twice 失败: duplicate field `quota`"));
}

TEST_F(FetchJson, ParseMessageQuotesTheFirst200CharactersWithSecretsMasked) {
  // The body is invalid because a bare z cannot start a JSON value, and it runs well past 200
  // characters, so masking and cutting both apply to the quoted part.
  std::string body = R"({"session":"s3cr3t", "oops": )" + std::string(400, 'z');
  server.on("GET", "/x", Reply::json(body));
  auto result = fetch("/x");
  ASSERT_FALSE(result);
  // Takes everything after the marker to the end of the message, so the comparison below also
  // fails if anything follows the excerpt.
  auto excerpt = result.error().substr(result.error().find("响应前200字符: ") + std::string("响应前200字符: ").size());
  EXPECT_EQ(excerpt, body_excerpt(body));
  EXPECT_THAT(result.error(), Not(HasSubstr("s3cr3t")));
  // A parser detail of this kind would quote the raw reply and so bypass the masking done in the
  // excerpt.
  EXPECT_THAT(result.error(), Not(HasSubstr("last read")));
}

TEST_F(FetchJson, InvalidUtf8IsReplacedBeforeParsing) {
  // The byte 0xFF cannot occur in valid UTF-8 and is replaced by U+FFFD. Inside a string that is
  // an ordinary character, so the reply still reads; between tokens it is a syntax error. The
  // literal is split so that the hex escape does not take in the b.
  server.on("GET", "/inside", Reply::json("{\"data\":\"a\xFF" "b\"}"));
  server.on("GET", "/outside", Reply::json("{\"data\":1\xFF}"));
  auto inside = fetch("/inside");
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(*inside, "a\uFFFD" "b");
  auto outside = fetch("/outside");
  ASSERT_FALSE(outside);
  EXPECT_THAT(outside.error(), StartsWith("解析 " + server.origin() + "/outside 失败: "));
}

TEST_F(FetchJson, DeeplyNestedReplyIsRefusedWithoutExhaustingTheStack) {
  // About 200 kB of text nested 100,000 levels deep: small in bytes, so the refusal has to come
  // from the depth. A parser that recursed once per level could run out of stack here.
  const std::string deep = "{\"data\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  server.on("GET", "/deep", Reply::json(deep));
  auto result = fetch("/deep");
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr("nesting"));
}

TEST_F(FetchJson, TransportErrorsComeBackWithoutPrefix) {
  // The short timeout ends the wait on the stalled reply. With no body to parse, the message must
  // start with the transport error itself, not with the parse prefix.
  auto client = http::Client::create({.timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(client);
  Reply stall;
  stall.stall = true;
  server.on("GET", "/stall", stall);
  auto result = fetch_json(*client, server.origin() + "/stall", station());
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("error sending request for url ("));
  EXPECT_THAT(result.error(), HasSubstr("timed out"));
}

TEST(ReplyRecord, ReadsFieldsStrictly) {
  auto value = Json::parse(R"({"n":1,"f":1.5,"s":"x","nul":null,"i":2.0,"neg":-3})");
  // The list leaves out nul, i and neg, yet they can be read below: for an object, a name missing
  // from the list is still looked up.
  auto record = reply::Record::open(value, "Thing", {"n", "f", "s"});
  ASSERT_TRUE(record);
  EXPECT_EQ(*record->f64("n"), 1.0);
  EXPECT_EQ(*record->f64("f"), 1.5);
  // A number beyond the double range never reaches a record: the reader refuses the reply.
  EXPECT_THAT(parse_reply(R"({"quota":1e400})").error(), HasSubstr("overflow"));
  // Infinity built in memory has not passed through the text reader, so as_f64 has to refuse it by
  // its own check.
  EXPECT_THAT(reply::as_f64(Json(std::numeric_limits<double>::infinity())).error(), HasSubstr("finite"));
  EXPECT_EQ(record->f64("absent").error(), "missing field `absent`");
  EXPECT_THAT(record->f64("s").error(), HasSubstr("invalid type: string, expected f64"));
  EXPECT_FALSE(record->opt_f64("nul")->has_value());
  // An integer read refuses 2.0 although it is whole, because it was written as a floating-point
  // number. Null is accepted by the optional read above and refused by the plain text read below.
  EXPECT_THAT(record->i64("i").error(), HasSubstr("expected i64"));
  EXPECT_EQ(*record->i64("neg"), -3);
  EXPECT_THAT(record->text("nul").error(), HasSubstr("invalid type: null"));

  EXPECT_EQ(reply::Record::open(Json("x"), "UserData", {}).error(), "invalid type: string, expected struct UserData");
  auto array = Json::parse(R"(["a", 2])");
  // For an array the names give positions: name is element 0, value is 1 and extra would be 2.
  // Opening a short array succeeds; the error comes when extra is read, and its 3 is the length of
  // this list.
  auto from_array = reply::Record::open(array, "Pair", {"name", "value", "extra"});
  ASSERT_TRUE(from_array);
  EXPECT_EQ(*from_array->text("name"), "a");
  EXPECT_EQ(*from_array->f64("value"), 2.0);
  EXPECT_EQ(from_array->f64("extra").error(), "invalid length 2, expected struct Pair with 3 elements");
}

TEST(FiniteFigures, ClampKeepsEveryFigureFinite) {
  EXPECT_EQ(finite_or_clamp(1.5), 1.5);
  EXPECT_EQ(finite_or_clamp(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::max());
  // The lower bound is lowest(), since min() for double is the smallest positive normal value. NaN
  // lies on neither side, so it becomes 0.
  EXPECT_EQ(finite_or_clamp(-std::numeric_limits<double>::infinity()), std::numeric_limits<double>::lowest());
  EXPECT_EQ(finite_or_clamp(std::nan("")), 0.0);
}

}  // namespace
}  // namespace quibrelle
