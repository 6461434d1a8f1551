// Every public reader of a site's replies, fed the failure replies that site really sends: each
// call comes back with a value or an error (never a crash), and the envelope readers hand back the
// site's code and message for the caller to judge.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/net/data_request.hpp"
#include "core/providers/deepseek_records.hpp"
#include "core/providers/newapi.hpp"
#include "core/providers/sub2api.hpp"

namespace quibrelle::providers {
namespace {

// What a reader made of its input: ok, or the error it gave.
struct Outcome {
  bool ok = false;
  std::string error;
};

template <class T>
Outcome outcome_of(const Result<T>& result) {
  return result ? Outcome{true, {}} : Outcome{false, result.error()};
}

struct Reader {
  const char* name;
  std::function<Outcome(std::string_view text)> read;
};

// A reader of parsed JSON, given the text the site sent.
template <class T>
Reader json_reader(const char* name, Result<T> (*read)(const Json&)) {
  return {name, [read](std::string_view text) {
            auto parsed = parse_reply(text);
            if (!parsed) return Outcome{false, parsed.error()};
            return outcome_of(read(*parsed));
          }};
}

template <class T>
Reader text_reader(const char* name, Result<T> (*read)(std::string_view)) {
  return {name, [read](std::string_view text) { return outcome_of(read(text)); }};
}

struct Site {
  const char* name;
  std::vector<Reader> readers;
  std::vector<const char*> failures;  // reply bodies of refused requests, as the site sends them
};

std::vector<Site> sites() {
  return {
      {"New API",
       {json_reader("login envelope", newapi::read_login_envelope), json_reader("user", newapi::read_user_data),
        json_reader("status", newapi::read_status_data), json_reader("usage row", newapi::read_model_usage),
        json_reader("usage rows", newapi::read_usage_rows)},
       {R"({"message":"无权进行此操作，未登录且未提供 access token","success":false})",
        R"({"message":"用户名或密码错误，或用户已被封禁","success":false})", R"({"data":null,"message":"x","success":false})",
        R"([null])", R"([])"}},
      {"Sub2API",
       {json_reader("envelope", sub2api::read_envelope), json_reader("login data", sub2api::read_login_data),
        json_reader("user", sub2api::read_user), json_reader("dashboard stats", sub2api::read_dashboard_stats),
        json_reader("public settings", sub2api::read_public_settings),
        json_reader("dashboard models", sub2api::read_dashboard_models)},
       {R"({"code":1,"message":"x"})", R"([1,"x"])",
        R"({"code":401,"message":"invalid email or password","reason":"INVALID_CREDENTIALS"})",
        R"({"code":403,"message":"user is not active","reason":"USER_NOT_ACTIVE"})",
        R"({"code":"TOKEN_EXPIRED","message":"Token has expired"})", R"({"code":"INVALID_TOKEN","message":"Invalid token"})",
        R"({"code":500,"message":"internal error","data":null})"}},
      {"DeepSeek",
       {text_reader("balance", deepseek::read_balance_response),
        text_reader("API error", deepseek::read_api_error_envelope),
        text_reader("platform envelope", deepseek::read_platform_envelope),
        text_reader("login envelope", deepseek::read_login_envelope)},
       {R"json({"code":40003,"msg":"Authorization Failed (invalid token)","data":null})json",
        R"({"error":{"message":"Authentication Fails, Your api key: ****abcd is invalid","type":"authentication_error","param":null,"code":"invalid_request_error"}})",
        R"({"code":0,"msg":"","data":{"biz_code":1,"biz_msg":"x","biz_data":null}})",
        R"({"code":0,"msg":"","data":{"biz_code":2,"biz_msg":"PASSWORD_OR_USER_NAME_IS_WRONG"}})", R"([40003,"x"])"}},
  };
}

TEST(FailureEnvelopes, EveryReaderAnswersEveryFailureReplyOfItsSite) {
  for (const Site& site : sites()) {
    for (const char* body : site.failures) {
      for (const Reader& reader : site.readers) {
        SCOPED_TRACE(std::string(site.name) + " " + reader.name + " of " + body);
        const Outcome outcome = reader.read(body);
        if (!outcome.ok) {
          EXPECT_FALSE(outcome.error.empty());
        }
      }
    }
  }
}

TEST(FailureEnvelopes, Sub2ApiEnvelopeHandsBackTheCodeAndMessageOfAFailure) {
  struct Case {
    const char* body;
    std::optional<std::int32_t> code;  // none: the envelope is refused
    const char* message;
  };
  const Case cases[] = {
      {R"({"code":1,"message":"x"})", 1, "x"},
      {R"([1,"x"])", 1, "x"},
      {R"({"code":401,"message":"invalid email or password","reason":"INVALID_CREDENTIALS"})", 401,
       "invalid email or password"},
      {R"({"code":500,"message":"internal error","data":null})", 500, "internal error"},
      {R"({"code":"TOKEN_EXPIRED","message":"Token has expired"})", std::nullopt, ""},
      {R"({"code":0,"message":"ok"})", std::nullopt, ""},  // a success must carry data
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto parsed = parse_reply(c.body);
    ASSERT_TRUE(parsed) << parsed.error();
    auto envelope = sub2api::read_envelope(*parsed);
    if (!c.code) {
      EXPECT_FALSE(envelope);
      continue;
    }
    ASSERT_TRUE(envelope) << envelope.error();
    EXPECT_EQ(envelope->code, *c.code);
    EXPECT_EQ(envelope->message, c.message);
    EXPECT_TRUE(envelope->data.is_null());
  }
}

}  // namespace
}  // namespace quibrelle::providers
