// The DeepSeek requests exactly as they leave the machine: header order and spelling, the login
// body, and the cookies of the sign-in page, seen on a bare socket.
#include <gtest/gtest.h>

#include <string>

#include "core/providers/deepseek.hpp"
#include "fakes/fake_server.hpp"
#include "raw_server.hpp"

namespace quibrelle::providers::deepseek {
namespace {

using testsupport::RawServer;

// Compared byte for byte in the sign-in, login and summary requests below, so a new browser
// version in the client must be matched here. The balance request expects no user-agent.
constexpr const char* kUa =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/148.0.0.0 "
    "Safari/537.36";

// extra_headers goes in unchanged between the status line and Content-Type, so a header passed in
// has to bring its own \r\n. Content-Length counts bytes, which is what size() gives.
std::string reply_of(const std::string& body, const std::string& extra_headers = "") {
  return "HTTP/1.1 200 OK\r\n" + extra_headers + "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// All three origins lead to one socket, so a single list holds the requests in the order they were
// made, whichever origin the client picked.
DeepseekEndpoints endpoints_of(const RawServer& server) {
  DeepseekEndpoints e;
  e.api_origin = e.platform_origin = e.chat_origin = server.origin();
  e.timeout = fakes::kPatientTimeout;
  return e;
}

// The id is not known beforehand, so it is read back from the request and put into the expected
// body. Exactly 44 characters are taken: with a 40-character id the slice would also swallow the
// closing quote and what follows, and the comparison would fail. A missing key gives an empty
// string.
std::string device_id_in(const std::string& request) {
  const std::string key = "\"device_id\":\"";
  const auto at = request.find(key);
  return at == std::string::npos ? std::string() : request.substr(at + key.size(), 44);
}

// The server is given one reply, so the sign-in page request receives this JSON as well as the
// login. The token and name checked below sit under data.biz_data.user.
const std::string kLoginReply =
    R"({"code":0,"msg":"","data":{"biz_code":0,"biz_msg":"","biz_data":{"code":0,"msg":"","user":{"id":"u1","token":"tok-raw-0000000001","email":"a@b.c","mobile_number":"","id_profile":{"name":"Ann"}}}}})";

// Shared by both login tests: the page is fetched the same way before either login. The final
// blank line ends the headers, as a GET has no body.
const std::string kSignInPage =
    "GET /sign_in HTTP/1.1\r\n"
    "Host: {host}\r\n"
    "accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "accept-language: zh-CN,zh;q=0.9\r\n"
    "cache-control: no-store\r\n"
    "pragma: no-cache\r\n"
    "user-agent: " + std::string(kUa) + "\r\n\r\n";

std::string with_host(std::string text, const RawServer& server) {
  const std::string host = server.origin().substr(7);
  for (auto at = text.find("{host}"); at != std::string::npos; at = text.find("{host}")) text.replace(at, 6, host);
  return text;
}

// The e-mail loses its outer spaces while the space inside the password stays. The cookie set by
// the sign-in reply must return with the login, without its Path attribute.
TEST(DeepseekBytes, PlatformLoginRequests) {
  RawServer server(reply_of(kLoginReply, "Set-Cookie: HWWAFSESID=abc123; Path=/\r\n"));
  auto result = login_platform(" a@b.c ", "p w", endpoints_of(server));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->token, "tok-raw-0000000001");
  EXPECT_EQ(result->name, "Ann");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], with_host(kSignInPage, server));
  const std::string o = server.origin();
  // The body is built first because the expected Content-Length needs its size. Its keys are in
  // alphabetical order, and a reordering would fail the test.
  const std::string body = R"({"area_code":"","device_id":")" + device_id_in(requests[1]) +
                           R"(","email":"a@b.c","mobile":"","os":"web","password":"p w"})";
  EXPECT_EQ(requests[1], with_host("POST /auth-api/v0/users HTTP/1.1\r\n"
                                   "Host: {host}\r\n"
                                   "Cookie: HWWAFSESID=abc123\r\n"
                                   "accept: */*\r\n"
                                   "content-type: application/json\r\n"
                                   "origin: " + o + "\r\n"
                                   "referer: " + o + "/sign_in\r\n"
                                   "x-app-version: 1.0.0\r\n"
                                   "user-agent: " + std::string(kUa) + "\r\n"
                                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                                   server));
}

// A phone login splits "+86 13800138000" into area_code "+86" and mobile "13800138000" and leaves
// email empty. The path and the x- headers also differ from the platform login.
TEST(DeepseekBytes, ChatLoginRequests) {
  RawServer server(reply_of(kLoginReply, "Set-Cookie: ds_session_id=s1; Path=/; HttpOnly\r\n"));
  auto result = login_chat("+86 13800138000", "pw", endpoints_of(server));
  ASSERT_TRUE(result) << result.error();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], with_host(kSignInPage, server));
  const std::string o = server.origin();
  const std::string body = R"({"area_code":"+86","device_id":")" + device_id_in(requests[1]) +
                           R"(","email":"","mobile":"13800138000","os":"web","password":"pw"})";
  EXPECT_EQ(requests[1], with_host("POST /api/v0/users/login HTTP/1.1\r\n"
                                   "Host: {host}\r\n"
                                   "Cookie: ds_session_id=s1\r\n"
                                   "accept: */*\r\n"
                                   "content-type: application/json\r\n"
                                   "origin: " + o + "\r\n"
                                   "referer: " + o + "/sign_in\r\n"
                                   "x-client-locale: zh_CN\r\n"
                                   "x-client-platform: web\r\n"
                                   "x-client-version: 2.0.0\r\n"
                                   "x-app-version: 2.0.0\r\n"
                                   "x-client-timezone-offset: 28800\r\n"
                                   "user-agent: " + std::string(kUa) + "\r\n"
                                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                                   server));
}

// The token arrives as " Bearer tok-1 " and must leave as "Bearer tok-1", with the scheme written
// once. An empty biz_data is enough for the summary to succeed.
TEST(DeepseekBytes, SummaryAndBalanceRequests) {
  RawServer server(reply_of(R"({"code":0,"msg":"","data":{"biz_code":0,"biz_msg":"","biz_data":{}}})"));
  ASSERT_TRUE(fetch_platform_summary(" Bearer tok-1 ", endpoints_of(server)));
  auto balance = fetch_api_balance("sk-1", endpoints_of(server));
  ASSERT_FALSE(balance);  // the summary's reply has no balance_infos
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string o = server.origin();
  EXPECT_EQ(requests[0], with_host("GET /api/v0/users/get_user_summary HTTP/1.1\r\n"
                                   "Host: {host}\r\n"
                                   "accept: application/json\r\n"
                                   "origin: " + o + "\r\n"
                                   "referer: " + o + "/usage\r\n"
                                   "x-app-version: 1.0.0\r\n"
                                   "user-agent: " + std::string(kUa) + "\r\n"
                                   "authorization: Bearer tok-1\r\n\r\n",
                                   server));
  // The API-key call carries none of the browser headers of the summary request: no origin,
  // referer, x-app-version or user-agent.
  EXPECT_EQ(requests[1], with_host("GET /user/balance HTTP/1.1\r\n"
                                   "Host: {host}\r\n"
                                   "accept: application/json\r\n"
                                   "authorization: Bearer sk-1\r\n\r\n",
                                   server));
}

}  // namespace
}  // namespace quibrelle::providers::deepseek
