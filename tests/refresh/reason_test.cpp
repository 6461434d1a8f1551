// Readable reasons of failed snapshots: the short-text rule, HTTP statuses, keyword groups.
#include <gtest/gtest.h>

#include <string>

#include "core/refresh/refresh.hpp"
#include "refresh_fakes.hpp"

namespace quibrelle::refresh {
namespace {

// The text the retry loop puts before the last error once all tries are spent, so most rows look
// like what a real failed refresh hands over. Its 17 characters count toward the length limits:
// with 11 more, as in "dns failed!", a text is 28 long, and with 12 more it is 29. Rewording it
// moves the boundary rows, so their tails have to be refitted.
const std::string kPrefix = "获取站点信息失败，已自动重试2次：";  // 17 characters
// Expected both for statuses 401 and 403 and for login words found in the text, so the two routes
// must keep giving the same sentence.
const std::string kLoginExpired = "登录状态已失效，请重新登录";
// The answer when a text is too long to show and nothing in it is recognised, and also for a
// status number that has no sentence of its own, such as 418 or 600.
const std::string kGeneric = "获取站点信息失败，请稍后重试";

// Copies whole strings, so a multi-byte character is never cut. repeat("错", 28) is 28 characters
// but 84 bytes in UTF-8, which is what lets the table tell a character limit from a byte limit. A
// count of zero gives an empty string.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// One row of the table: the raw error goes in and the complete sentence must come out.
struct ReasonCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and made of ASCII
  // letters, digits and underscores, as GoogleTest requires.
  const char* label;
  std::string error;
  std::string reason;
};

class ReadableReason : public ::testing::TestWithParam<ReasonCase> {};

// Runs once per row and compares whole strings, so a stray space or a leftover second line fails
// the row.
TEST_P(ReadableReason, MapsErrorText) { EXPECT_EQ(readable_failure_reason(GetParam().error), GetParam().reason); }

// The rows pin an order of decisions. One line of up to 28 characters is shown even with a keyword
// in it, while 40 is the limit without one. A status counts after upper-case "HTTP " as a number
// up to 65535, with one plus sign or leading zeros allowed. "HTTP 600 out of class" makes 38
// characters with the prefix yet gives the generic sentence, because a number that was read
// settles the matter. "65536" and "401," are not numbers, so the keyword groups and then the first
// line decide.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadableReason,
    ::testing::Values(
        // Blank and short one-line errors are shown as they are (after trimming), before any keyword.
        ReasonCase{"empty", "", ""}, ReasonCase{"blank", " \t\u3000\n ", ""},
        ReasonCase{"prefix_and_timeout_shown_whole", kPrefix + "timeout", kPrefix + "timeout"},
        ReasonCase{"unicode_space_trimmed", "\u3000 timeout\u00a0", "timeout"},
        ReasonCase{"28_chars_with_keyword_shown", kPrefix + "dns failed!", kPrefix + "dns failed!"},
        ReasonCase{"29_chars_with_keyword_mapped", kPrefix + "dns failed!!", "域名解析失败，请检查站点地址"},
        ReasonCase{"28_chinese_chars_count_as_28", repeat("错", 28), repeat("错", 28)},
        ReasonCase{"40_chars_no_keyword_shown", repeat("错", 40), repeat("错", 40)},
        ReasonCase{"41_chars_no_keyword_generic", repeat("错", 41), kGeneric},
        ReasonCase{"case_kept_in_shown_text", kPrefix + "Weird Station Reply", kPrefix + "Weird Station Reply"},
        // HTTP status numbers, every class.
        ReasonCase{"http_400", kPrefix + "HTTP 400 Bad Request", "站点配置有误，请检查后重试"},
        ReasonCase{"http_401", kPrefix + "HTTP 401 Unauthorized", kLoginExpired},
        ReasonCase{"http_403", kPrefix + "HTTP 403 Forbidden", kLoginExpired},
        ReasonCase{"http_404", kPrefix + "HTTP 404 Not Found", "站点接口不存在，请检查地址"},
        ReasonCase{"http_408", kPrefix + "HTTP 408 Request Timeout", "站点响应超时，请稍后重试"},
        ReasonCase{"http_429", kPrefix + "HTTP 429 Too Many Requests", "请求过于频繁，请稍后重试"},
        ReasonCase{"http_500", kPrefix + "HTTP 500 Internal Server Error", "站点服务异常，请稍后重试"},
        ReasonCase{"http_503", kPrefix + "HTTP 503 Service Unavailable", "站点服务异常，请稍后重试"},
        ReasonCase{"http_599", kPrefix + "HTTP 599 whatever it is", "站点服务异常，请稍后重试"},
        ReasonCase{"http_418", kPrefix + "HTTP 418 I'm a teapot", kGeneric},
        ReasonCase{"http_302", kPrefix + "HTTP 302 Found somewhere", kGeneric},
        ReasonCase{"http_600", kPrefix + "HTTP 600 out of class", kGeneric},
        ReasonCase{"http_plus_sign", kPrefix + "HTTP +503 from upstream", "站点服务异常，请稍后重试"},
        ReasonCase{"http_leading_zero", kPrefix + "HTTP 0404 from upstream", "站点接口不存在，请检查地址"},
        ReasonCase{"http_65535", kPrefix + "HTTP 65535 from upstream", kGeneric},
        // Not a number: the keyword tests decide, then the first line.
        ReasonCase{"http_65536_not_a_number", kPrefix + "HTTP 65536 upstream", kPrefix + "HTTP 65536 upstream"},
        ReasonCase{"http_comma_then_keyword", kPrefix + "HTTP 401,connection reset", "连接站点失败，请检查地址或网络"},
        ReasonCase{"http_two_plus", kPrefix + "HTTP ++503 upstream", kPrefix + "HTTP ++503 upstream"},
        ReasonCase{"http_no_word", kPrefix + "error reading HTTP ", kPrefix + "error reading HTTP"},
        ReasonCase{"lower_http_not_read", kPrefix + "http 404 on the page", kPrefix + "http 404 on the page"},
        ReasonCase{"lower_http_401_no_keyword", kPrefix + "http 401 at api gateway", kPrefix + "http 401 at api gateway"},
        // Login words come before the status.
        ReasonCase{"invalid_token_before_status", kPrefix + "HTTP 500: Invalid Token supplied", kLoginExpired},
        ReasonCase{"please_login", kPrefix + "站点提示：未登录，请登录后再访问此页面", kLoginExpired},
        ReasonCase{"authorization_failed", kPrefix + "Authorization Failed (bad key)", kLoginExpired},
        ReasonCase{"login_error_with_body",
                   kPrefix + "登录失败 HTTP 401 Unauthorized https://a.example/api/user/login\n{\"success\":false}",
                   kLoginExpired},
        // A New API site that names the user id header: the id is missing or wrong, not the login.
        ReasonCase{"user_id_missing",
                   kPrefix + "HTTP 401 Unauthorized https://a.example/api/user/self\n"
                             R"({"message":"无权进行此操作，未提供 New-Api-User","success":false})",
                   "用户 ID 缺失或与登录账号不符，请检查用户 ID"},
        ReasonCase{"user_id_mismatch",
                   kPrefix + "HTTP 401 Unauthorized https://a.example/api/user/self\n"
                             R"({"message":"无权进行此操作，new-api-user 与登录用户不匹配","success":false})",
                   "用户 ID 缺失或与登录账号不符，请检查用户 ID"},
        // Keyword groups, in their order.
        ReasonCase{"timed_out", kPrefix + "operation timed out after 20000 ms", "站点响应超时，请稍后重试"},
        ReasonCase{"deadline", kPrefix + "deadline has elapsed while reading", "站点响应超时，请稍后重试"},
        ReasonCase{"timeout_before_dns", kPrefix + "DNS lookup: Timeout while resolving", "站点响应超时，请稍后重试"},
        ReasonCase{"lookup", kPrefix + "failed to lookup address information: x", "域名解析失败，请检查站点地址"},
        ReasonCase{"name_not_known", kPrefix + "Name or service not known (a.example)", "域名解析失败，请检查站点地址"},
        ReasonCase{"nodename", kPrefix + "nodename nor servname provided, or not known", "域名解析失败，请检查站点地址"},
        ReasonCase{"dns_inside_word", kPrefix + "Couldn't resolve host (curl: badDNSname)", "域名解析失败，请检查站点地址"},
        ReasonCase{"refused", kPrefix + "Connection refused by 127.0.0.1 port 1", "连接站点失败，请检查地址或网络"},
        ReasonCase{"closed", kPrefix + "connection closed before message completed", "连接站点失败，请检查地址或网络"},
        ReasonCase{"trying_to_connect", kPrefix + "error trying to connect: tcp open error", "连接站点失败，请检查地址或网络"},
        ReasonCase{"tcp_connect", kPrefix + "tcp connect error: network unreachable", "连接站点失败，请检查地址或网络"},
        ReasonCase{"certificate", kPrefix + "SSL peer certificate or SSH remote key was not OK", "站点证书异常，请检查 HTTPS 配置"},
        ReasonCase{"tls", kPrefix + "TLS handshake failed with the station", "站点证书异常，请检查 HTTPS 配置"},
        ReasonCase{"parse_words", kPrefix + "解析 余额响应失败：不是合法的 JSON 文本", "站点返回异常，请稍后重试"},
        ReasonCase{"expected", kPrefix + "expected value at line 1 column 1", "站点返回异常，请稍后重试"},
        // Several lines: the short-text rule never applies, the first line may still be shown.
        ReasonCase{"two_lines_short_first_keyword", "short\nconnection refused", "连接站点失败，请检查地址或网络"},
        ReasonCase{"two_lines_first_shown", "first line\r\nsecond line", "first line"},
        ReasonCase{"two_lines_long_first_generic", repeat("x", 41) + "\nmore", kGeneric}),
    [](const auto& info) { return std::string(info.param.label); });

// Covers the second way to a reason, used when a site turns a login down. A single line passes
// through as the site wrote it, and a text of several lines goes the way of
// readable_failure_reason.
TEST(RefusedLoginReason, TheSitesWordsOrTheReadableReason) {
  // At 21 characters this would also be shown by the short-text rule, so the longer text below is
  // what separates the two functions.
  EXPECT_EQ(refused_login_reason("登录失败：用户名或密码错误，或用户已被封禁"), "登录失败：用户名或密码错误，或用户已被封禁");
  // One line, however long and whatever its words: the site's refusal, not a guess.
  const std::string long_words = "登录失败：" + repeat("请重新登录 timeout ", 4);
  // long_words has 5 + 4 * 14 = 61 characters, the last a space left by repeat. Both that space
  // and the added ones are trimmed, so 60 remain. Cutting one byte is enough because the last
  // character is an ASCII space. With its length and the word "timeout", the general rule would
  // have replaced this text.
  EXPECT_EQ(refused_login_reason(" " + long_words + " "), long_words.substr(0, long_words.size() - 1));
  // Several lines (a status message with its body): the readable reason.
  EXPECT_EQ(refused_login_reason("登录失败 HTTP 404 Not Found https://a.example/api/user/login\nnope"),
            "站点接口不存在，请检查地址");
}

// Compares the complete snapshot, so a field that failed_snapshot fills beyond those listed shows
// up as a difference from the default.
TEST(FailedSnapshot, HoldsZeroFiguresAndTheReason) {
  Station station = testing::make_station("s1");
  station.name = "我的站";
  // The prefix and the 28 characters after it make 45, too long to be shown, so status 503 picks
  // the sentence. 1234 stands for the time of the failure and must come back as fetchedAt.
  const BalanceSnapshot snapshot = failed_snapshot(station, kPrefix + "HTTP 503 Service Unavailable", 1234);

  BalanceSnapshot expected;
  expected.stationId = "s1";
  expected.stationName = "我的站";
  // The station passed in sets neither the unit nor the currency here, so a failed snapshot has to
  // bring these values itself.
  expected.quotaPerUnit = 500000;
  expected.currency = "USD";
  expected.fetchedAt = 1234;
  expected.status = "failed";
  expected.errorMessage = "站点服务异常，请稍后重试";
  EXPECT_EQ(snapshot, expected);
  // The comparison above measures against a default-constructed snapshot and so cannot tell what
  // the defaults are. These two checks state outright that a failure carries no site name and no
  // models.
  EXPECT_FALSE(snapshot.apiStationName.has_value());
  EXPECT_TRUE(snapshot.models.empty());
}

}  // namespace
}  // namespace quibrelle::refresh
