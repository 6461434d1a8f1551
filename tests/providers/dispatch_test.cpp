// The provider dispatch by station type, the order of model rows, and hostile replies through the
// whole fetch: each ends within the time-out with a clear message and bounded memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/providers/mod.hpp"
#include "core/providers/model_order.hpp"
#include "fakes/fake_deepseek.hpp"
#include "fakes/fake_newapi.hpp"
#include "fakes/fake_sub2api.hpp"

namespace quibrelle::providers {
namespace {

using fakes::FakeServer;
using fakes::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

TEST(Dispatch, ChoosesTheProviderByTheStoredType) {
  fakes::FakeNewApi newapi;
  fakes::NewApiAccount alice;
  // A stored quota of 500000 comes back as a balance of 1.0, so the expected value below also
  // checks the conversion of units.
  alice.quota = 500000;
  newapi.add_account(alice);
  fakes::FakeSub2Api sub2api;
  fakes::Sub2ApiAccount bob;
  bob.balance = 3;
  sub2api.add_account(bob);

  // The fakes answer on a busy machine too: no short limit on their replies.
  StationRequestOptions patient;
  patient.timeout = fakes::kPatientTimeout;
  Station station;
  station.id = "n";
  station.baseUrl = newapi.origin();
  station.cookie = newapi.session_for("alice");
  station.newApiUser = "1";
  // An empty type takes the same path as "newapi".
  for (const char* type : {"", "newapi"}) {
    station.stationType = type;
    auto snapshot = fetch_snapshot(station, AppSettings{}, patient);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->currentBalance, 1.0) << type;
  }

  // The same Station is reused with a new type, address and cookie; for this type the cookie field
  // carries the bearer token. The id and newApiUser stay as they were.
  station.stationType = "sub2api";
  station.baseUrl = sub2api.origin();
  station.cookie = sub2api.token_for("bob@example.com");
  auto snapshot = fetch_snapshot(station, AppSettings{}, patient);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->currentBalance, 3.0);
  EXPECT_EQ(snapshot->currency, "USD");
}

TEST(Dispatch, DeepseekStationsGoToTheDeepseekProviderWithTheCallersClock) {
  fakes::FakeDeepseek fake;
  fake.set_balance_infos(Json::parse(R"([{"currency":"CNY","total_balance":"12.50"}])"));
  deepseek::set_endpoints_for_testing(fake.endpoints());
  Station station;
  station.stationType = "deepseek";
  station.authMode = "manual";
  station.cookie = fakes::FakeDeepseek::kDefaultApiKey;
  // The .invalid domain is reserved and never resolves, so a successful fetch shows that the
  // DeepSeek provider takes its address from the endpoints set above and not from the station.
  station.baseUrl = "https://not-used.invalid";
  StationRequestOptions options;
  // The 999 milliseconds catch rounding: fetchedAt is in whole seconds, cut down to 1'700'000'000,
  // where rounding would give one more.
  options.clock_ms = [] { return std::int64_t{1'700'000'000'999}; };
  auto snapshot = fetch_snapshot(station, AppSettings{}, options);
  // Endpoints are reset before the first ASSERT, which leaves the test at once on failure. Reset
  // any later, a failed fetch would leave them pointing at a fake that no longer exists.
  deepseek::set_endpoints_for_testing(std::nullopt);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->currentBalance, 12.5);
  EXPECT_EQ(snapshot->currency, "CNY");
  EXPECT_EQ(snapshot->fetchedAt, 1'700'000'000);
  EXPECT_EQ(fake.api.requests().size(), 1u);
}

TEST(Dispatch, RequestsWaitTwentySecondsUnlessTold) {
  // Default-constructed options give the limit, and the client built without arguments below must
  // show the same 20 seconds.
  EXPECT_EQ(StationRequestOptions{}.effective_timeout(), std::chrono::seconds(20));
  auto client = sub2api::build_client();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->options().timeout, std::chrono::seconds(20));
  EXPECT_EQ(client->options().max_redirects, 10);
  EXPECT_FALSE(client->options().cookie_jar);
  EXPECT_EQ(client->options().max_body_bytes, 8u * 1024 * 1024);
}

TEST(Dispatch, UnknownTypesAreRefusedWithoutARequest) {
  FakeServer server;
  // Every request would get an answer and be recorded, so the empty list at the end shows that
  // none was sent.
  server.otherwise([](const auto&) { return Reply::json("{}"); });
  Station station;
  station.baseUrl = server.origin();
  // Types match exactly: a trailing space or other capitals make a type unknown. The message
  // repeats the type unchanged, space included.
  for (const char* type : {"sub2api ", "NewAPI", "DeepSeek", "other"}) {
    station.stationType = type;
    EXPECT_EQ(fetch_snapshot(station, AppSettings{}).error(), std::string("不支持的站点类型: ") + type);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(Dispatch, ProviderErrorsComeBackCharacterForCharacter) {
  FakeServer server;
  // The expected error is built from the status line, the full URL, a line break and the body as
  // sent, with the Chinese text neither escaped nor shortened.
  server.on("GET", "/api/user/self", Reply::json(R"({"success":false,"message":"无权进行此操作"})", 403));
  Station station;
  station.baseUrl = server.origin();
  EXPECT_EQ(fetch_snapshot(station, AppSettings{}).error(),
            "HTTP 403 Forbidden " + server.origin() + "/api/user/self\n" + R"({"success":false,"message":"无权进行此操作"})");
  // This station has no cookie, so the Sub2API provider finds no token and reports that instead of
  // an HTTP error.
  station.stationType = "sub2api";
  EXPECT_EQ(fetch_snapshot(station, AppSettings{}).error(), "缺少 Sub2API Bearer Token，请重新登录或手动填写");
}

// ---- Model order ------------------------------------------------------------------------------

std::vector<std::string> names(const std::vector<ModelUsageSummary>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.modelName);
  return out;
}

ModelUsageSummary row(std::string name, double quota, double quota_usd, double tokens) {
  // Mind the order: tokens come last among the parameters but second in the struct, ahead of quota
  // and quotaUsd. A swap would still compile, since all of them are doubles.
  return ModelUsageSummary{std::move(name), tokens, 0, quota, quota_usd, 0, 0};
}

TEST(ModelOrder, LargestFirstAndStableForTies) {
  // B and C tie at 10 and must keep their given order, behind nothing and ahead of A.
  std::vector<ModelUsageSummary> rows = {row("A", 5, 0, 0), row("B", 10, 0, 0), row("C", 10, 0, 0)};
  sort_models(rows, ModelOrderKey::quota);
  EXPECT_EQ(names(rows), (std::vector<std::string>{"B", "C", "A"}));

  // Zeros keep their order and a negative value sorts after them, so it is not treated as a
  // missing figure.
  rows = {row("neg", 0, -1, 0), row("z1", 0, 0, 0), row("p", 0, 2, 0), row("z2", 0, 0, 0)};
  sort_models(rows, ModelOrderKey::quotaUsd);
  EXPECT_EQ(names(rows), (std::vector<std::string>{"p", "z1", "z2", "neg"}));

  // quotaUsd runs the other way here, 9 for "small" and 0 for "big", so sorting by the wrong key
  // would show.
  rows = {row("small", 0, 9, 1), row("big", 0, 0, 100), row("mid", 0, 5, 10)};
  sort_models(rows, ModelOrderKey::tokenUsed);
  EXPECT_EQ(names(rows), (std::vector<std::string>{"big", "mid", "small"}));

  rows.clear();
  sort_models(rows, ModelOrderKey::quota);
  EXPECT_TRUE(rows.empty());
}

TEST(ModelOrder, NotANumberNeverMovesAheadOfItsNeighbours) {
  // Every ordered comparison with NaN is false. A bare "greater than" would make NaN equal to both
  // 1 and 3, which breaks the strict weak ordering that the standard sorts require. The test
  // leaves the place of "n" open and fixes only that y stays ahead of x.
  const double nan = std::nan("");
  std::vector<ModelUsageSummary> rows = {row("x", 1, 0, 0), row("n", nan, 0, 0), row("y", 3, 0, 0)};
  sort_models(rows, ModelOrderKey::quota);
  ASSERT_EQ(rows.size(), 3u);
  // Every row is still there; y (3) is ahead of x (1).
  auto order = names(rows);
  EXPECT_LT(std::find(order.begin(), order.end(), "y"), std::find(order.begin(), order.end(), "x"));
}

TEST(ModelOrder, LongListsStayStable) {
  std::vector<ModelUsageSummary> rows;
  // Three quota values over 1000 rows give long runs of ties. Common std::sort implementations use
  // insertion sort on short ranges, so a lost tie order may show only in a list of this length.
  for (int i = 0; i < 1000; ++i) rows.push_back(row("m" + std::to_string(i), i % 3, 0, 0));
  sort_models(rows, ModelOrderKey::quota);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    ASSERT_GE(rows[i - 1].quota, rows[i].quota);
    if (rows[i - 1].quota == rows[i].quota) {
      // The number after the "m" is the row's original position, so within equal quotas it must
      // keep rising.
      ASSERT_LT(std::stoi(rows[i - 1].modelName.substr(1)), std::stoi(rows[i].modelName.substr(1)));
    }
  }
}

// ---- Hostile replies through the whole fetch --------------------------------------------------

class Hostile : public ::testing::Test {
 protected:
  // The type stays at its default, which sends the fetch to /api/user/self; a test for another
  // provider sets the type on its copy. The cookie and user id are filled in so that the redirect
  // test can see which of them travel on.
  Station station() const {
    Station s;
    s.baseUrl = server.origin();
    s.cookie = "session=s";
    s.newApiUser = "1";
    return s;
  }
  // Only a stalled reply waits for the time-out; every other case gets time to spare on a busy machine.
  StationRequestOptions short_timeout() const {
    StationRequestOptions o;
    o.timeout = 300ms;
    return o;
  }
  StationRequestOptions generous_timeout() const {
    StationRequestOptions o;
    o.timeout = fakes::kPatientTimeout;
    return o;
  }

  // gtest builds a new fixture for each test, so routes and recorded requests do not carry over.
  FakeServer server;
};

TEST_F(Hostile, FiftyMebibyteBody) {
  Reply big;
  big.stream_bytes = 50u * 1024 * 1024;
  server.on("GET", "/api/user/self", big);
  // The long time-out makes sure that the size limit ends this fetch and not the clock.
  auto result = fetch_snapshot(station(), AppSettings{}, generous_timeout());
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr("8 MiB"));
}

TEST_F(Hostile, StalledReply) {
  Reply stall;
  stall.stall = true;
  server.on("GET", "/api/v1/auth/me", stall);
  // The station's cookie serves as the token here; without one this provider reports a missing
  // token, as tested above, and the stall would go untested.
  Station s = station();
  s.stationType = "sub2api";
  auto result = fetch_snapshot(s, AppSettings{}, short_timeout());
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr("timed out"));
}

TEST_F(Hostile, InvalidUtf8) {
  // Neither 0xFF nor 0xFE can occur in UTF-8. Each becomes one U+FFFD in the quoted excerpt, so
  // the message itself stays valid text while the rest of the body remains readable.
  server.on("GET", "/api/user/self", Reply::json("\xFF\xFE{\"data\":1}"));
  auto result = fetch_snapshot(station(), AppSettings{}, generous_timeout());
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("解析 " + server.origin() + "/api/user/self 失败: "));
  EXPECT_THAT(result.error(), HasSubstr("\n响应前200字符: \uFFFD\uFFFD{\"data\":1}"));
}

TEST_F(Hostile, RedirectToAFile) {
  // The redirect must end in an error about the scheme, so a server cannot make the client read a
  // local file.
  server.on("GET", "/api/user/self", std::move(Reply::text("", 302)).with_header("Location", "file:///etc/passwd"));
  auto result = fetch_snapshot(station(), AppSettings{}, generous_timeout());
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr("only http and https"));
}

TEST_F(Hostile, RedirectToAnotherHostCarriesNoCredentials) {
  FakeServer other;
  // The second host answers 401, so that status in the error shows the redirect was followed. The
  // URL in the message is still the one first asked for.
  other.otherwise([](const auto&) { return Reply::json(R"({"success":false})", 401); });
  server.on("GET", "/api/user/self",
            std::move(Reply::text("", 302)).with_header("Location", other.origin() + "/collect"));
  auto result = fetch_snapshot(station(), AppSettings{}, generous_timeout());
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("HTTP 401 Unauthorized " + server.origin() + "/api/user/self\n"));
  auto seen = other.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The cookie is dropped on the change of host, while the user id header is sent along.
  EXPECT_FALSE(seen[0].has_header("cookie"));
  EXPECT_EQ(seen[0].header("new-api-user"), "1");  // not a credential on its own

  // A login never follows it.
  server.on("POST", "/api/user/login", std::move(Reply::text("", 307)).with_header("Location", other.origin() + "/steal"));
  auto login = login_newapi(server.origin(), "u", "password", generous_timeout());
  ASSERT_FALSE(login);
  EXPECT_EQ(other.requests_to("/steal").size(), 0u);
}

TEST_F(Hostile, DeeplyNestedArray) {
  // The body is about 200 kB, well below 8 MiB, so the depth of 100000 arrays is what must stop
  // it. The parser has to refuse by depth, since recursion without a limit could exhaust the
  // stack.
  const std::string deep = "{\"data\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  server.on("GET", "/api/user/self", Reply::json(deep));
  auto result = fetch_snapshot(station(), AppSettings{}, generous_timeout());
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr("nesting"));
  // The error may quote only a short part of the body, not all of its brackets.
  EXPECT_LT(result.error().size(), 1000u);
}

}  // namespace
}  // namespace quibrelle::providers
