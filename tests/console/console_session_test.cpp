// The console session builders against the loopback New API and Sub2API sites.
#include <gtest/gtest.h>

#include "core/console/console_session.hpp"
#include "fakes/fake_newapi.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/fake_sub2api.hpp"

namespace quibrelle::console {
namespace {

using fakes::Reply;

// The two text fields count only when they are JSON strings: a display type of 1 falls back to
// "USD" and a name of 5 to "". The quota accepts any kind: a string is taken without its quotes
// and other values as compact JSON. Only a missing quota gives "500000"; one that is present but
// null gives "null".
TEST(ConsoleSession, NewApiStatusValuesFollowTheirJsonKinds) {
  struct Case {
    const char* status;
    NewApiStatusValues values;
  };
  const Case cases[] = {
      {R"({})", {"USD", "500000", ""}},
      {R"(null)", {"USD", "500000", ""}},
      {R"({"quota_display_type":"CNY","quota_per_unit":500000,"system_name":"Relay"})", {"CNY", "500000", "Relay"}},
      {R"({"quota_display_type":1,"quota_per_unit":null,"system_name":5})", {"USD", "null", ""}},
      {R"({"quota_per_unit":true})", {"USD", "true", ""}},
      {R"({"quota_per_unit":"7.5"})", {"USD", "7.5", ""}},
      {R"({"quota_per_unit":{"a":[1, 2]}})", {"USD", R"({"a":[1,2]})", ""}},
  };
  for (const auto& c : cases) {
    auto values = newapi_status_values(Json::parse(c.status));
    EXPECT_EQ(values.quota_display_type, c.values.quota_display_type) << c.status;
    EXPECT_EQ(values.quota_per_unit, c.values.quota_per_unit) << c.status;
    EXPECT_EQ(values.system_name, c.values.system_name) << c.status;
  }
}

TEST(ConsoleSession, NewApiSessionReadsTheUserAndTheStatusWithTheStationsHeaders) {
  fakes::FakeNewApi site;
  fakes::NewApiAccount alice;
  alice.id = 42;
  alice.display_name = "Alice";
  site.add_account(alice);
  Station station;
  // The path must not leak into the requests: below, both go to addresses directly under the
  // origin.
  station.baseUrl = site.origin() + "/some/path";
  station.cookie = site.session_for("alice");
  // The blanks are deliberate: the session must keep the value as stored, while the request header
  // must carry the trimmed "42".
  station.newApiUser = " 42 ";

  auto session = build_web_session(station);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->session_cookie, station.cookie);
  EXPECT_EQ(session->user_id, " 42 ");
  auto user = Json::parse(session->user_json);
  EXPECT_EQ(user["id"], 42);
  EXPECT_EQ(user["display_name"], "Alice");
  // Parsing and dumping again gives the same text only if it was compact to begin with.
  EXPECT_EQ(session->user_json, user.dump()) << "compact";
  auto status = Json::parse(session->status_json);
  EXPECT_EQ(status["system_name"], "New API");
  EXPECT_EQ(session->quota_display_type, "USD");
  EXPECT_EQ(session->system_name, "New API");
  EXPECT_EQ(session->quota_per_unit, status["quota_per_unit"].dump());

  auto requests = site.server().requests();
  // The user is read first and the status second. The size is asserted because both entries are
  // indexed below.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/user/self");
  EXPECT_EQ(requests[1].path, "/api/status");
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("new-api-user"), "42");
    EXPECT_EQ(request.header("cookie"), station.cookie);
    EXPECT_EQ(request.header("referer"), site.origin() + "/console");
  }

  // The same station now gets a 401. The error must begin with the status line and the full
  // address; what follows the line break is left open.
  site.expire_sessions();
  auto refused = build_web_session(station);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("HTTP 401 Unauthorized " + site.origin() + "/api/user/self\n"))
      << refused.error();
  // The one request counted here is from the successful build above.
  EXPECT_EQ(site.server().count("/api/status"), 1u) << "the status is not asked for after the user failed";
}

TEST(ConsoleSession, Sub2ApiSessionIsTheSignedInUserOfTheToken) {
  fakes::FakeSub2Api site;
  // The default account is the one whose address is used to obtain the token below.
  site.add_account(fakes::Sub2ApiAccount{});
  const std::string token = site.token_for("bob@example.com");

  // The token comes wrapped in blanks, quotes and a "Bearer " prefix and must be reduced to
  // itself; the slash after the origin must not end up in the request path.
  auto session = build_web_session_from_token(site.origin() + "/", "  \"Bearer " + token + "\" ");
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->access_token, token);
  EXPECT_EQ(Json::parse(session->user_json)["email"], "bob@example.com");
  EXPECT_EQ(session->refresh_token, "");
  // The fake's tokens are JWTs with an "exp" claim.
  EXPECT_GT(session->token_expires_at, 1'700'000'000'000);
  // The claim counts whole seconds and the session holds milliseconds, so the value must be a
  // multiple of 1000.
  EXPECT_EQ(session->token_expires_at % 1000, 0);

  auto requests = site.server().requests_to("/api/v1/auth/me");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "timezone=Asia%2FShanghai");
  EXPECT_EQ(requests[0].header("accept"), "application/json, text/plain, */*");
  EXPECT_EQ(requests[0].header("accept-language"), "zh");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + token);
  EXPECT_FALSE(requests[0].has_header("cookie"));
}

TEST(ConsoleSession, Sub2ApiSessionFailures) {
  fakes::FakeServer site;
  StationRequestOptions options;
  // A fixed clock lets the fallback expiry below be compared exactly.
  options.clock_ms = [] { return std::int64_t{1'234'567}; };

  // Each of these consists only of blanks, quotes and backslashes, or of nothing, so trimming
  // leaves no token.
  for (const char* token : {"", "  ", "\"\"", "\\''\\", " '\" \"' "}) {
    auto refused = build_web_session_from_token(site.origin(), token, options);
    ASSERT_FALSE(refused) << token;
    EXPECT_EQ(refused.error(), kMissingSub2ApiToken);
  }
  // All of them must be refused before anything is sent.
  EXPECT_EQ(site.requests().size(), 0u);

  // A non-zero code is a failure even though the reply itself arrived. Its message is blank, so
  // the error falls back to a fixed text followed by the full address, query included.
  site.queue("GET", "/api/v1/auth/me", Reply::json(R"({"code":1,"message":"  ","data":null})"));
  auto blank_message = build_web_session_from_token(site.origin(), "opaque", options);
  ASSERT_FALSE(blank_message);
  EXPECT_EQ(blank_message.error(), "请求失败: " + site.origin() + "/api/v1/auth/me?timezone=Asia%2FShanghai");

  // "opaque" has no claims to read an expiry from, so the time comes from options.clock_ms.
  site.queue("GET", "/api/v1/auth/me", Reply::json(R"({"code":0,"message":"ok","data":{"id":3}})"));
  auto opaque = build_web_session_from_token(site.origin(), "opaque", options);
  ASSERT_TRUE(opaque) << opaque.error();
  EXPECT_EQ(opaque->token_expires_at, 1'234'567) << "a token that is no JWT expires now";
  EXPECT_EQ(opaque->user_json, R"({"id":3})");
}

}  // namespace
}  // namespace quibrelle::console
