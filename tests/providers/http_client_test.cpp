// The HTTP client: exact request bytes, reply headers and cookies, decoding, and what it refuses
// (other schemes, credentials to other origins, oversized bodies, stalls).
#include "core/net/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_server.hpp"
#include "raw_server.hpp"

namespace quibrelle::http {
namespace {

using fakes::FakeServer;
using fakes::Reply;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

Client make_client(ClientOptions options = {}) {
  auto client = Client::create(options);
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

Reply redirect(int status, const std::string& location) {
  return std::move(Reply::text("", status)).with_header("Location", location);
}

TEST(HttpClient, SendsCustomHeadersByteForByteInOrderAndNothingElseOfItsOwn) {
  testsupport::RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  auto client = make_client();
  Request request;
  request.method = "POST";
  request.url = server.origin() + "/api/user/login?turnstile=";
  request.header("accept", "application/json, text/plain, */*")
      .header("origin", "http://Example.COM")
      .header("sec-ch-ua", R"("Chromium";v="148", "Not/A)Brand";v="99")")
      .header("x-empty", "")
      .header("content-type", "application/json")
      .header("Zeta", "last");
  request.body = R"({"password":" p ","username":"u"})";
  auto response = client.send(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "ok");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const std::string expected_head =
      "POST /api/user/login?turnstile= HTTP/1.1\r\n"
      "Host: 127.0.0.1:" +
      server.origin().substr(server.origin().rfind(':') + 1) +
      "\r\n"
      "accept: application/json, text/plain, */*\r\n"
      "origin: http://Example.COM\r\n"
      "sec-ch-ua: \"Chromium\";v=\"148\", \"Not/A)Brand\";v=\"99\"\r\n"
      "x-empty:\r\n"
      "content-type: application/json\r\n"
      "Zeta: last\r\n"
      "Content-Length: 33\r\n"
      "\r\n"
      R"({"password":" p ","username":"u"})";
  EXPECT_EQ(seen[0], expected_head);
}

TEST(HttpClient, PostWithoutContentTypeGetsNoneFromCurl) {
  testsupport::RawServer server("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  auto client = make_client();
  Request request;
  request.method = "POST";
  request.url = server.origin() + "/x";
  request.header("accept", "*/*");
  ASSERT_TRUE(client.send(request));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0], Not(HasSubstr("Content-Type")));
  EXPECT_THAT(seen[0], Not(HasSubstr("Expect")));
  EXPECT_THAT(seen[0], HasSubstr("Content-Length: 0\r\n"));
}

TEST(HttpClient, KeepsEverySetCookieOfTheFinalReplyWithItsRawBytes) {
  testsupport::RawServer server(
      "HTTP/1.1 200 OK\r\n"
      "Set-Cookie: lang=zh; Path=/\r\n"
      "Set-Cookie: note=\xE4\xB8\xAD\r\n"
      "Set-Cookie: session=abc; Path=/; HttpOnly\r\n"
      "Content-Length: 0\r\nConnection: close\r\n\r\n");
  auto client = make_client();
  auto response = client.send(Request{.url = server.origin() + "/"});
  ASSERT_TRUE(response) << response.error();
  EXPECT_THAT(response->set_cookies(), ::testing::ElementsAre("lang=zh; Path=/", "note=\xE4\xB8\xAD",
                                                              "session=abc; Path=/; HttpOnly"));
}

TEST(HttpClient, CookieJarIsPerClientAndOffByDefault) {
  FakeServer server;
  server.on("GET", "/set", std::move(Reply::json("{}")).with_header("Set-Cookie", "session=jar1; Path=/"));
  server.on("GET", "/echo", Reply::json("{}"));

  auto with_jar = make_client({.cookie_jar = true});
  ASSERT_TRUE(with_jar.send({.url = server.origin() + "/set"}));
  ASSERT_TRUE(with_jar.send({.url = server.origin() + "/echo"}));
  auto without = make_client();
  ASSERT_TRUE(without.send({.url = server.origin() + "/set"}));
  ASSERT_TRUE(without.send({.url = server.origin() + "/echo"}));

  auto echoes = server.requests_to("/echo");
  ASSERT_EQ(echoes.size(), 2u);
  EXPECT_EQ(echoes[0].header("cookie"), "session=jar1");
  EXPECT_FALSE(echoes[1].has_header("cookie"));
}

TEST(HttpClient, DecodesBodiesAsUtf8WithReplacement) {
  FakeServer server;
  server.on("GET", "/bad", Reply::text("ok \xFF\xFE \xE4\xB8 \xE4\xB8\xAD"));
  auto client = make_client();
  auto response = client.send({.url = server.origin() + "/bad"});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "ok \uFFFD\uFFFD \uFFFD \u4E2D");
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xC3\xA9", "\u00E9"},
      {"\xF0\x9F\x98\x80", "\U0001F600"},
      {"\x80", "\uFFFD"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},          // overlong lead bytes are never valid
      {"\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},  // overlong three-byte form
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE4\xB8", "\uFFFD"},                 // truncated at the end: one replacement
      {"\xF0\x9F\x98x", "\uFFFDx"},
      {"a\xFF" "b", "a\uFFFD" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << "input bytes: " << c.in.size();
}

TEST(ReasonPhrase, StandardPhrasesAndUnknownCodes) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(502), "502 Bad Gateway");
  EXPECT_EQ(status_text(418), "418 I'm a teapot");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(HttpClient, StalledReplyEndsAtTheTimeOut) {
  FakeServer server;
  Reply stall;
  stall.stall = true;
  server.on("GET", "/stall", stall);
  auto client = make_client({.timeout = 300ms});
  auto response = client.send({.url = server.origin() + "/stall"});
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error(), HasSubstr("timed out"));
  EXPECT_THAT(response.error(), HasSubstr(server.origin() + "/stall"));
}

TEST(HttpClient, BodyLargerThanTheCapFailsWithoutReadingTheRest) {
  // With a Content-Length the refusal comes before the body; without one, in the middle of it.
  FakeServer server;
  Reply big;
  big.stream_bytes = 50u * 1024 * 1024;
  server.on("GET", "/big", big);
  auto client = make_client();
  auto response = client.send({.url = server.origin() + "/big"});
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error(), HasSubstr("8 MiB"));

  testsupport::RawServer endless("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 50u * 1024 * 1024);
  auto second = client.send({.url = endless.origin() + "/"});
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error(), HasSubstr("8 MiB"));
  EXPECT_LT(endless.bytes_sent(), 30u * 1024 * 1024);  // the server was cut off well before its end
}

TEST(HttpClient, BodyAtTheCapIsRead) {
  FakeServer server;
  Reply exact;
  exact.stream_bytes = 64 * 1024;
  server.on("GET", "/exact", exact);
  auto client = make_client({.max_body_bytes = 64 * 1024});
  auto response = client.send({.url = server.origin() + "/exact"});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body.size(), 64u * 1024);
}

TEST(HttpClient, SpeaksOnlyHttpAndHttpsAlsoOnRedirects) {
  FakeServer server;
  server.on("GET", "/to-file", redirect(302, "file:///etc/passwd"));
  server.on("GET", "/to-ftp", redirect(301, "ftp://127.0.0.1/x"));
  auto client = make_client();

  auto direct = client.send({.url = "file:///etc/passwd"});
  ASSERT_FALSE(direct);
  EXPECT_THAT(direct.error(), HasSubstr("only http and https"));

  for (const char* path : {"/to-file", "/to-ftp"}) {
    auto response = client.send({.url = server.origin() + path});
    ASSERT_FALSE(response) << path;
    EXPECT_THAT(response.error(), HasSubstr("only http and https")) << path;
  }
}

TEST(HttpClient, FollowsUpToTenRedirects) {
  FakeServer server;
  for (int i = 0; i < 11; ++i) {
    server.on("GET", "/r" + std::to_string(i), redirect(302, "/r" + std::to_string(i + 1)));
  }
  server.on("GET", "/r11", Reply::json("{\"done\":true}"));
  auto client = make_client();

  auto ten = client.send({.url = server.origin() + "/r1"});  // r1 .. r10 redirect, r11 answers
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(ten->body, "{\"done\":true}");
  EXPECT_EQ(ten->url, server.origin() + "/r11");

  auto eleven = client.send({.url = server.origin() + "/r0"});
  ASSERT_FALSE(eleven);
  EXPECT_THAT(eleven.error(), HasSubstr("too many redirects"));
}

TEST(HttpClient, RedirectToAnotherOriginDropsCookieAndAuthorization) {
  FakeServer target;
  target.on("GET", "/landing", Reply::json("{}"));
  FakeServer origin;  // another port: another origin
  origin.on("GET", "/away", redirect(302, target.origin() + "/landing"));
  origin.on("GET", "/home", redirect(302, "/landing"));
  origin.on("GET", "/landing", Reply::json("{}"));

  auto client = make_client();
  Request request;
  request.header("accept", "application/json").header("cookie", "session=s1").header("Authorization", "Bearer t1");

  request.url = origin.origin() + "/away";
  ASSERT_TRUE(client.send(request));
  auto landed = target.requests_to("/landing");
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_FALSE(landed[0].has_header("cookie"));
  EXPECT_FALSE(landed[0].has_header("authorization"));
  EXPECT_EQ(landed[0].header("accept"), "application/json");

  request.url = origin.origin() + "/home";
  ASSERT_TRUE(client.send(request));
  auto same = origin.requests_to("/landing");
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].header("cookie"), "session=s1");
  EXPECT_EQ(same[0].header("authorization"), "Bearer t1");
}

TEST(HttpClient, LoginRequestFollowsOnlySameOriginRedirects) {
  FakeServer target;
  target.otherwise([](const auto&) { return Reply::json("{}"); });
  FakeServer origin;
  origin.on("POST", "/login-away", redirect(307, target.origin() + "/login"));
  origin.on("POST", "/login-moved", redirect(308, "/login"));
  origin.on("POST", "/login", Reply::json("{\"ok\":1}"));

  auto client = make_client();
  Request login;
  login.method = "POST";
  login.same_origin_redirects_only = true;
  login.header("content-type", "application/json");
  login.body = R"({"password":"hunter2"})";

  login.url = origin.origin() + "/login-away";
  auto away = client.send(login);
  ASSERT_FALSE(away);
  EXPECT_THAT(away.error(), HasSubstr("another site"));
  EXPECT_EQ(target.requests().size(), 0u);  // the password never left for the other origin

  login.url = origin.origin() + "/login-moved";
  auto moved = client.send(login);
  ASSERT_TRUE(moved) << moved.error();
  auto posts = origin.requests_to("/login");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].body, R"({"password":"hunter2"})");
}

TEST(HttpClient, SeeOtherAndFoundTurnAPostIntoAGet) {
  FakeServer server;
  server.on("POST", "/submit", redirect(303, "/result"));
  server.on("GET", "/result", Reply::json("{}"));
  auto client = make_client();
  Request post{.method = "POST", .url = server.origin() + "/submit", .headers = {}, .body = "x=1"};
  post.header("content-type", "application/x-www-form-urlencoded");
  ASSERT_TRUE(client.send(post));
  auto result = server.requests_to("/result");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].method, "GET");
  EXPECT_TRUE(result[0].body.empty());
  EXPECT_FALSE(result[0].has_header("content-type"));
}

TEST(HttpClient, ClearTextsForRequestsThatCannotBeSent) {
  auto client = make_client({.timeout = 2s});
  // A port nobody listens on: one the system handed out and that was closed again.
  std::string dead;
  {
    testsupport::RawServer gone("");
    dead = gone.origin();
  }
  auto refused = client.send({.url = dead + "/x"});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), StartsWith("error sending request for url (" + dead + "/x): error trying to connect"));

  auto empty = client.send({.url = "/api/user/self"});
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error(), HasSubstr("only http and https"));

  testsupport::RawServer server("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  Request bad{.url = server.origin() + "/x"};
  bad.header("cookie", "session=a\r\nInjected: yes");
  auto rejected = client.send(bad);
  ASSERT_FALSE(rejected);
  EXPECT_THAT(rejected.error(), HasSubstr("invalid value of header `cookie`"));
  EXPECT_THAT(rejected.error(), Not(HasSubstr("Injected")));
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST(HttpClient, AddressesInErrorTextsLoseTheirUserInformation) {
  // Exactly what the address parser reads as user information goes, whatever the address's form.
  struct Case {
    const char* url;
    const char* redacted;
  };
  for (const Case& c : {
           Case{"https://user:pw@example.com:8443/a?b=c", "https://example.com:8443/a?b=c"},
           Case{"https://example.com/a@b", "https://example.com/a@b"},
           Case{"http:'@o", "http:o"},
           Case{"http:user:pw@example.com/x", "http:example.com/x"},
           Case{"https:\\\\u:p@example.com\\x", "https:\\\\example.com\\x"},
           Case{"http://a@b@example.com/", "http://example.com/"},
           Case{"http://us\ter:p\nw@example.com/", "http://example.com/"},
           Case{"  http://u@example.com/?q=@x  ", "  http://example.com/?q=@x  "},
           Case{"foo://u:p@host/p", "foo://host/p"},
           Case{"mailto:someone@example.com", "mailto:someone@example.com"},
           Case{"http://@example.com/", "http://example.com/"},
           Case{"http://u:p@exa mple.com/", "http://exa mple.com/"},
       }) {
    EXPECT_EQ(redact_url(c.url), c.redacted) << c.url;
  }
  EXPECT_EQ(origin_of("HTTPS://Example.com:443/path"), "https://example.com");
  EXPECT_EQ(origin_of("http://127.0.0.1:8080/x"), "http://127.0.0.1:8080");
  EXPECT_EQ(origin_of("not a url"), "");
}

TEST(HttpClient, GlobalInitIsIdempotentAcrossThreads) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { global_init(); });
  for (auto& t : threads) t.join();
  global_init();
  EXPECT_TRUE(Client::create().has_value());
}

}  // namespace
}  // namespace quibrelle::http
