// DeepSeek account login against the loopback platform and chat site: the requests exactly as the
// sites see them, the fall-through over the platform's login paths, the chat-site fallback with its
// check on the platform, and the message of every failing step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/providers/deepseek.hpp"
#include "fakes/fake_deepseek.hpp"

namespace quibrelle::providers::deepseek {
namespace {

using fakes::FakeDeepseek;
using fakes::FakeDeepseekAccount;
using fakes::RecordedRequest;
using fakes::Reply;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The text is spelled out here rather than read from detail::kUserAgent, so a change of the
// provider's user agent fails these tests. The two literals join to 117 characters, the length the
// parsing test also demands, and the blank that closes the first literal is one of them.
constexpr const char* kUa =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/148.0.0.0 "
    "Safari/537.36";

// The same path is also the last entry of kPlatformPaths. Only the fake server that is asked tells
// a chat login from a platform login, so counts with this path must go to fake.chat.
const char* const kChatLogin = "/api/v0/users/login";
// The order is part of the test: requests are compared with it by index, and scripted replies are
// queued by the same index. A change of the provider's order needs the same change here.
const std::vector<std::string> kPlatformPaths = {"/auth-api/v0/users", "/auth-api/v0/users/login",
                                                 "/api/v0/users/login"};

// Each test gets its own fixture object, so scripted replies, login paths and recorded requests do
// not leak from one test into the next. Within one test they stay until they are used or cleared.
class DeepseekLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    account.email = "ann@example.com";
    // The blanks at both ends are deliberate: the expected bodies contain them, so a login that
    // trims the password fails.
    account.password = " p@ss word ";
    // The padding shows that the display name is trimmed, since the tests expect the bare name.
    account.name = "  安妮  ";
    // The two sites hand out different tokens, so the token in a result tells which site the login
    // came from.
    account.platform_token = "ptok-1f4e9a7c2b8d40e6a5c3";
    account.chat_token = "ctok-7d2a9e4b1c6f40a8b3e5";
    fake.add_account(account);
  }

  // Leaves out the GETs for the sign-in page and the token check, so the size of the result is the
  // number of login paths tried. Arrival order is kept, and the entries are copies that outlive a
  // later clear_requests().
  std::vector<RecordedRequest> platform_posts() const {
    std::vector<RecordedRequest> out;
    for (const auto& r : fake.platform.requests()) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }

  // A body that is not JSON and a body without the member both give an empty string, so a caller
  // that relies on the id should also check its length or the whole body.
  static std::string device_id_of(const RecordedRequest& r) {
    auto body = parse_json(r.body);
    return body ? body->value("device_id", std::string()) : std::string();
  }

  // Tests read the expected tokens and name from here and copy it to build further accounts.
  FakeDeepseekAccount account;
  FakeDeepseek fake;
};

// Shared by both sites, because the page request is the same on each. It uses EXPECT throughout,
// so one run reports every header that differs.
void expect_sign_in_page_request(const RecordedRequest& r) {
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/sign_in");
  EXPECT_EQ(r.header("accept"), "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  EXPECT_EQ(r.header("accept-language"), "zh-CN,zh;q=0.9");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.header("pragma"), "no-cache");
  EXPECT_EQ(r.header("user-agent"), kUa);
  // No token exists before the login, so none may be sent.
  EXPECT_FALSE(r.has_header("authorization"));
}

TEST_F(DeepseekLogin, PlatformLoginFallsThroughToTheAnsweringPath) {
  // The blanks around the address are input for the trimming: the body expected below holds the
  // bare address.
  auto result = login("  ann@example.com ", account.password, fake.endpoints());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->token, account.platform_token);
  EXPECT_EQ(result->name, "安妮");

  const auto requests = fake.platform.requests();
  // ASSERT is needed here, since the indexing below would run past the end of a shorter list.
  ASSERT_EQ(requests.size(), 3u);  // sign-in page, 404 at the first path, success at the second
  expect_sign_in_page_request(requests[0]);
  const std::string origin = fake.platform.origin();
  // Index 0 is the page request, so request i belongs to path i - 1: requests[2] must have gone to
  // "/auth-api/v0/users/login".
  for (std::size_t i = 1; i < 3; ++i) {
    const auto& r = requests[i];
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, kPlatformPaths[i - 1]);
    EXPECT_EQ(r.header("accept"), "*/*");
    EXPECT_EQ(r.header("content-type"), "application/json");
    // The expected origin is read from the fake at run time, because it is the loopback address
    // the server is really listening on.
    EXPECT_EQ(r.header("origin"), origin);
    EXPECT_EQ(r.header("referer"), origin + "/sign_in");
    EXPECT_EQ(r.header("x-app-version"), "1.0.0");
    EXPECT_EQ(r.header("user-agent"), kUa);
    EXPECT_FALSE(r.has_header("authorization"));
    // The cookies of the sign-in page go with the login.
    EXPECT_THAT(r.header("cookie"), HasSubstr("HWWAFSESID=3b0d5e8a1c7f2e44a9"));
    // Each cookie is looked for by itself, so their order within the header is left free.
    EXPECT_THAT(r.header("cookie"), HasSubstr("HWWAFSESTIME=1767225600000"));
    const std::string device = device_id_of(r);
    // 32 random bytes in base64 give 44 characters: ten groups of three bytes make 40, and the two
    // bytes left over make three characters and one "=".
    ASSERT_EQ(device.size(), 44u);
    // The comparison is byte for byte: members in alphabetical order, no blanks between them, and
    // the unused area_code and mobile present as empty strings.
    EXPECT_EQ(r.body, R"({"area_code":"","device_id":")" + device +
                          R"(","email":"ann@example.com","mobile":"","os":"web","password":" p@ss word "})");
  }
  // One device id for every path of the attempt.
  EXPECT_EQ(device_id_of(requests[1]), device_id_of(requests[2]));
  // No chat site, no check.
  EXPECT_TRUE(fake.chat.requests().empty());
  // A token from the platform itself is returned without a check; only a chat token has to prove
  // that it works there.
  EXPECT_EQ(fake.platform.count("/api/v0/users/get_user_summary"), 0u);
}

TEST_F(DeepseekLogin, ThirdPathAndMobileNumbers) {
  FakeDeepseekAccount phone;
  // The account holds the number without its area code. The login name "+852-12345678" must be
  // split into these two parts to match it.
  phone.mobile = "12345678";
  phone.area_code = "+852";
  phone.password = "x";
  phone.platform_token = "ptok-phone-00000000001";
  // The id ranks below the mobile number as a display name, so it must not turn up in the result.
  phone.id = "u-2";
  fake.add_account(phone);
  // Only the last path answers now, so the first two attempts end in 404 and three posts are
  // recorded.
  fake.set_platform_login_path("/api/v0/users/login");
  auto result = login("+852-12345678", "x", fake.endpoints());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->token, "ptok-phone-00000000001");
  EXPECT_EQ(result->name, "12345678");  // no profile, no e-mail: the mobile number
  const auto posts = platform_posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_THAT(posts[2].body, HasSubstr(R"("area_code":"+852")"));
  EXPECT_THAT(posts[2].body, HasSubstr(R"("email":"","mobile":"12345678")"));
}

TEST_F(DeepseekLogin, ChatFallbackWhenThePlatformRefuses) {
  // Without this the platform would refuse the chat token in the check that follows the chat
  // login, and the whole login would fail.
  fake.set_chat_tokens_work_on_platform(true);
  fake.set_platform_login_path("/nowhere");  // every platform path gives 404
  auto result = login("ann@example.com", account.password, fake.endpoints());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->token, account.chat_token);
  EXPECT_EQ(result->name, "安妮");

  const auto chat = fake.chat.requests();
  // The chat site gets one page request and one login: it has a single login path, so there is no
  // fall-through to count.
  ASSERT_EQ(chat.size(), 2u);
  expect_sign_in_page_request(chat[0]);
  const auto& post = chat[1];
  const std::string origin = fake.chat.origin();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.path, kChatLogin);
  EXPECT_EQ(post.header("accept"), "*/*");
  EXPECT_EQ(post.header("content-type"), "application/json");
  EXPECT_EQ(post.header("origin"), origin);
  EXPECT_EQ(post.header("referer"), origin + "/sign_in");
  EXPECT_EQ(post.header("x-client-locale"), "zh_CN");
  EXPECT_EQ(post.header("x-client-platform"), "web");
  EXPECT_EQ(post.header("x-client-version"), "2.0.0");
  // The chat site is sent 2.0.0 under this header, while the platform is sent 1.0.0, so the two
  // header sets cannot be merged.
  EXPECT_EQ(post.header("x-app-version"), "2.0.0");
  // 28800 is 8 × 3600, eight hours in seconds, which agrees with the UTC+8 the provider uses for
  // its dates.
  EXPECT_EQ(post.header("x-client-timezone-offset"), "28800");
  EXPECT_EQ(post.header("user-agent"), kUa);
  EXPECT_THAT(post.header("cookie"), HasSubstr("HWWAFSESID="));
  const std::string device = device_id_of(post);
  EXPECT_EQ(post.body, R"({"area_code":"","device_id":")" + device +
                           R"(","email":"ann@example.com","mobile":"","os":"web","password":" p@ss word "})");
  // The chat attempt draws its own device id.
  EXPECT_NE(device, device_id_of(platform_posts().front()));

  // The chat token was checked on the platform.
  const auto checks = fake.platform.requests_to("/api/v0/users/get_user_summary");
  // One login makes exactly one check, and the ASSERT guards the index in the next line.
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].header("authorization"), "Bearer " + account.chat_token);
}

TEST_F(DeepseekLogin, ChatTokenThePlatformRefusesGivesTheVerificationMessage) {
  // The platform answers at this path, so its attempt ends with a real refusal of the account and
  // not merely with 404s.
  fake.set_platform_login_path("/api/v0/users/login");
  auto result = login("nobody@example.com", "x", fake.endpoints());
  ASSERT_FALSE(result);
  // Unknown on both sites: the chat site's refusal is the message.
  EXPECT_EQ(result.error(), "PASSWORD_OR_USER_NAME_IS_WRONG");

  // The copy keeps the password. Only the chat site accepts this account, so the login gets as far
  // as the token check, which fails because chat tokens were not enabled on the platform.
  FakeDeepseekAccount chat_only = account;
  chat_only.email = "chat@example.com";
  chat_only.on_platform = false;
  chat_only.platform_token = "";
  chat_only.chat_token = "ctok-chat-only-000000001";
  fake.add_account(chat_only);
  result = login("chat@example.com", account.password, fake.endpoints());
  ASSERT_FALSE(result);
  // The message names both hosts without their ports. Both fakes listen on the loopback address,
  // so the same host appears twice.
  EXPECT_EQ(result.error(),
            "DeepSeek 登录成功但平台鉴权失败：127.0.0.1 的 token 不能直接用于 127.0.0.1。\n"
            "请使用 DeepSeek 平台账号登录（或改用 API Key 模式）。");
}

TEST_F(DeepseekLogin, VerificationOutcomes) {
  // With no platform path answering, each login below goes through the chat site and so reaches
  // the check under test.
  fake.set_platform_login_path("/nowhere");
  struct Case {
    const char* name;
    Reply check;
    std::string expected;
  };
  const std::string verification =
      "DeepSeek 登录成功但平台鉴权失败：127.0.0.1 的 token 不能直接用于 127.0.0.1。\n"
      "请使用 DeepSeek 平台账号登录（或改用 API Key 模式）。";
  // A refusal about the token gives the fixed text, whether it stands in biz_msg or in msg.
  // Another refusal passes its own message through, and an HTTP error gives status, address and,
  // after the line break, the body, which is empty here.
  const std::vector<Case> cases = {
      {"capital INVALID TOKEN", Reply::json(R"({"code":0,"data":{"biz_code":40003,"biz_msg":"INVALID TOKEN"}})"),
       verification},
      {"authorization failed in the code message", Reply::json(R"({"code":40003,"msg":"Authorization Failed"})"),
       verification},
      {"other refusal", Reply::json(R"({"code":0,"data":{"biz_code":9,"biz_msg":"账号已封禁"}})"), "账号已封禁"},
      {"server error", Reply::text("", 503),
       "HTTP 503 Service Unavailable " + fake.platform.origin() + "/api/v0/users/get_user_summary\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A queued reply serves one request in place of the fake's usual answer, so each login uses up
    // exactly the reply of its own case.
    fake.platform.queue("GET", "/api/v0/users/get_user_summary", c.check);
    auto result = login("ann@example.com", account.password, fake.endpoints());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
  }

  // A check that cannot be had (the connection closes without a reply) gives the transport's own
  // text, not the verification message.
  Reply hang_up;
  hang_up.hang_up = true;
  fake.platform.queue("GET", "/api/v0/users/get_user_summary", hang_up);
  auto unanswered = login("ann@example.com", account.password, fake.endpoints());
  ASSERT_FALSE(unanswered);
  // The address in the text shows that it was the check that failed, not one of the earlier
  // requests.
  EXPECT_THAT(unanswered.error(), HasSubstr("/api/v0/users/get_user_summary"));
  EXPECT_EQ(unanswered.error().find("DeepSeek 登录成功"), std::string::npos);
}

TEST_F(DeepseekLogin, PlatformRepliesThatEndOrContinueTheAttempt) {
  // Cases in which the platform attempt fails must still end in a successful login, which needs
  // the chat token to pass its check.
  fake.set_chat_tokens_work_on_platform(true);
  struct Case {
    const char* name;
    std::vector<Reply> replies;   // for the three paths in order (missing ones are not scripted)
    // One post means that the reply ended the attempt, with or without a token; three mean that
    // every path was tried.
    std::size_t posts;            // platform login requests made
    const char* token;            // expected token; the chat token when the platform attempt failed
    const char* display = "DeepSeek";
  };
  const std::string chat = account.chat_token;
  // A reply that reads well with code 0 but lacks data, biz_data or user ends the attempt, even
  // with a token at the top level. A code other than 0 at any of the three levels moves on to the
  // next path, as does a reply that is no JSON or an HTTP error. A reply that does not fit the
  // envelope, such as a string code or a numeric id, goes to the token search, and so does a blank
  // user token.
  const std::vector<Case> cases = {
      {"code 0 without data stops the attempt",
       {Reply::json(R"({"code":0,"msg":"","token":"tok-elsewhere-0001"})")}, 1, nullptr},
      {"missing biz_data stops", {Reply::json(R"({"code":0,"data":{"biz_code":0}})")}, 1, nullptr},
      {"missing user stops", {Reply::json(R"({"code":0,"data":{"biz_data":{"code":0}}})")}, 1, nullptr},
      {"code not 0 moves on",
       {Reply::json(R"({"code":1,"msg":"no"})"), Reply::json(R"({"code":0,"data":{"biz_code":3}})"),
        Reply::json(R"({"code":0,"data":{"biz_data":{"code":4,"msg":"x"}}})")},
       3, nullptr},
      {"code as a string with a top-level token",
       {Reply::json(R"({"code":"0","token":"  tok-top-level-0001  "})")}, 1, "tok-top-level-0001"},
      {"numeric id, token found by the search",
       {Reply::json(R"({"code":0,"data":{"biz_data":{"user":{"id":42,"token":"tok-numeric-id-01","id_profile":{"name":"Zed"}}}}})")},
       1, "tok-numeric-id-01", "Zed"},
      {"blank user token, token elsewhere",
       {Reply::json(R"({"code":0,"data":{"biz_data":{"user":{"token":"  "}},"token":"tok-data-level-01"}})")}, 1,
       "tok-data-level-01"},
      {"not JSON, then a 500, then nothing to find",
       {Reply::text("<html>"), Reply::text("", 500), Reply::json(R"({"code":0,"data":{"biz_data":{"user":{"token":""}}}})")},
       3, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts below are meant for one case, so the records of the previous login have to go
    // first.
    fake.platform.clear_requests();
    fake.chat.clear_requests();
    // Reply i is tied to path i. A case must not script more replies than its login uses, because
    // a leftover one would be served to the next case.
    for (std::size_t i = 0; i < c.replies.size(); ++i) fake.platform.queue("POST", kPlatformPaths[i], c.replies[i]);
    auto result = login("ann@example.com", account.password, fake.endpoints());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(platform_posts().size(), c.posts);
    if (c.token) {
      EXPECT_EQ(result->token, c.token);
      EXPECT_EQ(result->name, c.display);
      // Not even the chat site's sign-in page may be fetched once the platform has given a token.
      EXPECT_TRUE(fake.chat.requests().empty());
    } else {
      EXPECT_EQ(result->token, chat);
      EXPECT_EQ(fake.chat.count(kChatLogin), 1u);
    }
  }
}

TEST_F(DeepseekLogin, ChatFailures) {
  // The platform refuses on every path, so each case reaches the scripted reply of the chat site.
  fake.set_platform_login_path("/nowhere");
  const std::string url = fake.chat.origin() + kChatLogin;
  struct Case {
    const char* name;
    Reply reply;
    std::string expected;
    // Set where the parser's own words follow a fixed beginning, so that only the beginning is
    // compared.
    bool prefix;
  };
  // The rows follow the reply inwards: HTTP status, parsing, code, data, biz_code, biz_data, inner
  // code, user, token. A blank message is replaced by the general text, while one with content
  // keeps its outer blanks. Token values in quoted bodies appear as "***". Unlike the platform
  // attempt, a numeric id or a blank user token is an error here, and no other token is searched
  // for.
  const std::vector<Case> cases = {
      {"HTTP 429", Reply::text("", 429), "登录失败 HTTP 429 Too Many Requests " + url + "\n", false},
      {"HTTP 500 quoting a masked body", Reply::json(R"({"msg":"err","token":"tok-should-not-show"})", 500),
       "登录失败 HTTP 500 Internal Server Error " + url + "\n" + R"({"msg":"err","token":"***"})", false},
      {"numeric id", Reply::json(R"({"code":0,"data":{"biz_data":{"user":{"id":12345,"token":"tok-000000000001"}}}})"),
       "解析 DeepSeek 登录响应失败: invalid type: integer `12345`, expected a string\n响应前200字符: " +
           std::string(R"({"code":0,"data":{"biz_data":{"user":{"id":12345,"token":"***"}}}})"),
       false},
      {"not JSON", Reply::text("<html>"), "解析 DeepSeek 登录响应失败: ", true},
      {"code", Reply::json(R"({"code":7,"msg":" 请求过于频繁 "})"), " 请求过于频繁 ", false},
      {"code blank msg", Reply::json(R"({"code":7,"msg":""})"), "DeepSeek 登录失败", false},
      {"no data", Reply::json(R"({"code":0,"msg":""})"), "DeepSeek 登录失败：响应缺少 data", false},
      {"biz_code", Reply::json(R"({"code":0,"data":{"biz_code":2,"biz_msg":"PASSWORD_OR_USER_NAME_IS_WRONG"}})"),
       "PASSWORD_OR_USER_NAME_IS_WRONG", false},
      {"biz_code blank", Reply::json(R"({"code":0,"data":{"biz_code":2,"biz_msg":" "}})"), "DeepSeek 登录失败", false},
      {"no biz_data", Reply::json(R"({"code":0,"data":{"biz_code":0,"biz_data":null}})"),
       "DeepSeek 登录失败：响应缺少 biz_data", false},
      {"inner code", Reply::json(R"({"code":0,"data":{"biz_data":{"code":3,"msg":"风控拦截"}}})"), "风控拦截", false},
      {"inner code blank", Reply::json(R"({"code":0,"data":{"biz_data":{"code":3}}})"), "DeepSeek 登录失败", false},
      {"no user", Reply::json(R"({"code":0,"data":{"biz_data":{"code":0,"user":null}}})"),
       "DeepSeek 登录失败：响应缺少 user", false},
      {"blank token, no search", Reply::json(R"({"code":0,"data":{"biz_data":{"user":{"token":" "}},"token":"tok-elsewhere-001"}})"),
       "DeepSeek 登录失败：未返回 token", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing before each login ties the zero count at the end of the loop to this case alone.
    fake.platform.clear_requests();
    fake.chat.queue("POST", kChatLogin, c.reply);
    auto result = login("ann@example.com", account.password, fake.endpoints());
    ASSERT_FALSE(result);
    if (c.prefix) {
      EXPECT_THAT(result.error(), StartsWith(c.expected));
    } else {
      EXPECT_EQ(result.error(), c.expected);
    }
    // A failed chat login is never checked on the platform.
    EXPECT_EQ(fake.platform.count("/api/v0/users/get_user_summary"), 0u);
  }
}

TEST_F(DeepseekLogin, FailedSignInPageEndsThatAttempt) {
  // The first login below can only succeed if the platform accepts the chat token.
  fake.set_chat_tokens_work_on_platform(true);
  Reply hang_up;
  hang_up.hang_up = true;
  // The platform's sign-in page is not answered: no platform login is posted, the chat site is used.
  fake.platform.queue("GET", "/sign_in", hang_up);
  auto result = login("ann@example.com", account.password, fake.endpoints());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->token, account.chat_token);
  // The page comes before the posts, so a failed page leaves none of the three paths tried.
  EXPECT_TRUE(platform_posts().empty());

  // The chat site's sign-in page fails too: its error is the result and no chat login is posted.
  fake.platform.queue("GET", "/sign_in", hang_up);
  // The platform's hang-up was used by the first login and is queued again for this one. Both
  // pages must fail, or one of the sites would still give a token.
  fake.chat.queue("GET", "/sign_in", hang_up);
  // The first login has already posted to the chat site; without this the count below would be 1.
  fake.chat.clear_requests();
  result = login("ann@example.com", account.password, fake.endpoints());
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  EXPECT_EQ(fake.chat.count(kChatLogin), 0u);
}

TEST_F(DeepseekLogin, SignInPageBodyIsDroppedUnread) {
  // Only the page's cookies matter: a body beyond the reply cap, or one that never comes, does not
  // hold up the login.
  Reply huge;
  // That is 9,437,184 bytes, sent as the body of a page that otherwise answers normally.
  huge.stream_bytes = 9 * 1024 * 1024;
  Reply stalled;
  stalled.stall_body = true;
  for (Reply* page : {&huge, &stalled}) {
    page->content_type = "text/html; charset=utf-8";
    // A queued reply replaces the fake's own page together with its cookies, so the cookie that
    // the login must carry has to be set here.
    page->headers = {{"Set-Cookie", "HWWAFSESID=3b0d5e8a1c7f2e44a9; Path=/; HttpOnly"}};
    fake.platform.clear_requests();
    fake.platform.queue("GET", "/sign_in", *page);
    // Calling the platform attempt directly keeps a failure visible; login() would cover it up
    // with the chat site.
    auto result = login_platform("ann@example.com", account.password, fake.endpoints());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->token, account.platform_token);
    const auto posts = platform_posts();
    ASSERT_FALSE(posts.empty());
    EXPECT_THAT(posts[0].header("cookie"), HasSubstr("HWWAFSESID=3b0d5e8a1c7f2e44a9"));
  }
}

TEST(DeepseekLoginOffline, NeitherSiteReachableGivesTheChatSignInError) {
  // Nothing listens on port 1 of the loopback address: every connection is refused at once.
  DeepseekEndpoints e;
  // All three origins must point at the dead port, or one of the requests might reach a real site.
  e.api_origin = e.platform_origin = e.chat_origin = "http://127.0.0.1:1";
  e.timeout = std::chrono::milliseconds(2000);
  // The chat attempt alone supplies the expected text: when both sites fail, login() must report
  // the chat site's error and not the platform's.
  auto chat_only = login_chat("a@b.c", "x", e);
  ASSERT_FALSE(chat_only);
  auto result = login("a@b.c", "x", e);
  ASSERT_FALSE(result);
  // The transport's words carry how long the refused connection took; that part may differ.
  const std::regex elapsed("after [0-9]+ ms");
  // Both texts are normalised the same way, so "after 0 ms" and "after 3 ms" both become "after N
  // ms" and only the rest is compared.
  EXPECT_EQ(std::regex_replace(result.error(), elapsed, "after N ms"),
            std::regex_replace(chat_only.error(), elapsed, "after N ms"));
}

TEST_F(DeepseekLogin, PlatformAttemptFailsAtOnceWhenALoginRequestCannotBeSent) {
  Reply hang_up;
  hang_up.hang_up = true;
  fake.platform.queue("POST", kPlatformPaths[0], hang_up);
  // The platform attempt is called by itself because login() would go on to the chat site. A
  // missing reply ends the attempt, whereas a 404 or 500 only moves on to the next path.
  auto r = login_platform("ann@example.com", account.password, fake.endpoints());
  ASSERT_FALSE(r);
  EXPECT_EQ(platform_posts().size(), 1u);  // the other paths are not tried
}

TEST_F(DeepseekLogin, LoginRequestDoesNotFollowARedirectToAnotherOrigin) {
  // A second server on its own port counts as another origin, even though it shares the loopback
  // host.
  fakes::FakeServer elsewhere;
  elsewhere.on("POST", "/steal", Reply::json(R"({"token":"tok-from-elsewhere-1"})"));
  // Status 307 makes a client that follows it repeat the POST with the same body, which here
  // contains the password. A 302 would often be turned into a GET and show less.
  fake.platform.queue("POST", kPlatformPaths[0],
                      Reply::text("", 307).with_header("Location", elsewhere.origin() + "/steal"));
  // The login may end on either site. With chat tokens accepted it succeeds both ways, and the
  // test leaves open which token comes back.
  fake.set_chat_tokens_work_on_platform(true);
  auto r = login("ann@example.com", account.password, fake.endpoints());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(elsewhere.count("/steal"), 0u);
}

}  // namespace
}  // namespace quibrelle::providers::deepseek
