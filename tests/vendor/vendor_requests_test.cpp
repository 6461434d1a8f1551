// The requests the core sends to the vendor service, checked on the loopback fake: paths, query
// order, headers and bodies; the required-update check's outcomes; and the rules that keep the
// machine id out of messages and an unset service address off the network.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "build_config.hpp"
#include "core/vendor/force_reminder.hpp"
#include "core/vendor/station_detect.hpp"
#include "core/vendor/update_check.hpp"
#include "vendor_support.hpp"

namespace quibrelle::vendor {
namespace {

using fakes::FakeVendor;
using fakes::Reply;
using fakes::VendorManifest;

// Runs the vendor client against a FakeVendor on loopback, then checks what the fake recorded or
// what the call returned. The service usually comes from service_for, which fixes version 0.3.24,
// source linux and one machine id, so expected queries and bodies can be written out in full. A
// manifest or reply has to be set on the fake before the fetch that should meet it. The
// VendorReplies test skips the network and hands JSON text straight to the readers. The address
// tests change process-wide environment variables through ScopedEnv, which puts them back when the
// test ends.
std::set<std::string> header_names(const fakes::RecordedRequest& request) {
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char above 0x7f may have.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.insert(lower);
  }
  return names;
}

TEST(VendorRequests, ManifestReminderAndReceiptGoOutAsTheServiceExpects) {
  FakeVendor fake;
  auto service = test::service_for(fake);
  // Success here only means no error: the result holds an optional, which may be empty when no
  // update is due.
  ASSERT_TRUE(fetch_required_update_payload(service));
  (void)fetch_active_force_reminder(service);
  // The blanks and newline around the stamp are there to be trimmed; the receipt body below must
  // hold the bare stamp.
  submit_force_reminder_read(service, "  2026-12-01T08:00:00Z \n");

  auto manifest = fake.server().requests_to(FakeVendor::kVersion);
  // ASSERT rather than EXPECT, since the lines below index element 0 and must not run on an empty
  // list.
  ASSERT_EQ(manifest.size(), 1u);
  EXPECT_EQ(manifest[0].method, "GET");
  // The query is compared as one string, so a change in parameter order fails as surely as a
  // changed value.
  EXPECT_EQ(manifest[0].query, std::string("clientVersion=0.3.24&source=linux&machineUuid=") + test::kMachineUuid);
  EXPECT_EQ(manifest[0].header("accept"), "application/json");
  EXPECT_EQ(manifest[0].header("cache-control"), "no-store");
  // The set must match exactly, so an extra header such as a user-agent fails the test. Letter
  // case and order don't matter.
  EXPECT_EQ(header_names(manifest[0]), (std::set<std::string>{"host", "accept", "cache-control"}));

  auto reminder = fake.server().requests_to(FakeVendor::kForceReminder);
  ASSERT_EQ(reminder.size(), 1u);
  EXPECT_EQ(reminder[0].method, "GET");
  EXPECT_EQ(reminder[0].query, std::string("clientVersion=0.3.24&source=linux&machineUuid=") + test::kMachineUuid);
  // Unlike the manifest request, the reminder request carries no cache-control header.
  EXPECT_EQ(header_names(reminder[0]), (std::set<std::string>{"host", "accept"}));
  EXPECT_EQ(reminder[0].header("accept"), "application/json");

  auto receipt = fake.server().requests_to(FakeVendor::kForceReminderRead);
  ASSERT_EQ(receipt.size(), 1u);
  EXPECT_EQ(receipt[0].method, "POST");
  // The receipt sends the version, source and machine id in the body, so nothing may be left in
  // the URL.
  EXPECT_EQ(receipt[0].query, "");
  EXPECT_EQ(receipt[0].header("accept"), "application/json");
  EXPECT_EQ(receipt[0].header("content-type"), "application/json");
  // Compared as text, not as parsed JSON: member order and the absence of spaces are part of what
  // is checked.
  EXPECT_EQ(receipt[0].body, std::string(R"({"updatedAt":"2026-12-01T08:00:00Z","clientVersion":"0.3.24",)") +
                                 R"("source":"linux","machineUuid":")" + test::kMachineUuid + "\"}");
}

TEST(VendorRequests, AnUnreadableMachineIdIsLeftOutOfTheManifestQueryButSentEmptyElsewhere) {
  FakeVendor fake;
  auto service = test::service_for(fake);
  // Replaces the fixed id with a reader that fails. The fetch below must still succeed, so a
  // missing id may change the request but not stop it.
  service.machine_id = [] { return Result<std::string>(std::unexpected(std::string("读取机器码失败: gone"))); };
  ASSERT_TRUE(fetch_required_update_payload(service));
  (void)fetch_active_force_reminder(service);
  submit_force_reminder_read(service, "s1");
  // The parameter is dropped altogether here, while the reminder query keeps its name with an
  // empty value. at(0) throws if no request arrived, which fails the test instead of reading past
  // the end.
  EXPECT_EQ(fake.server().requests_to(FakeVendor::kVersion).at(0).query, "clientVersion=0.3.24&source=linux");
  EXPECT_EQ(fake.server().requests_to(FakeVendor::kForceReminder).at(0).query,
            "clientVersion=0.3.24&source=linux&machineUuid=");
  EXPECT_EQ(fake.server().requests_to(FakeVendor::kForceReminderRead).at(0).body,
            R"({"updatedAt":"s1","clientVersion":"0.3.24","source":"linux","machineUuid":""})");
}

TEST(VendorRequests, ABlankStampSendsNoReceipt) {
  FakeVendor fake;
  auto service = test::service_for(fake);
  // The last stamp begins with U+3000, the ideographic space, so trimming has to cover more than
  // ASCII blanks. All three stamps are empty once trimmed.
  for (const char* stamp : {"", "   ", "\u3000\t\n"}) submit_force_reminder_read(service, stamp);
  EXPECT_EQ(fake.server().count(FakeVendor::kForceReminderRead), 0u);
}

TEST(RequiredUpdate, OnlyAVersionBelowTheMinimumIsRequired) {
  FakeVendor fake;
  auto service = test::service_for(fake);
  struct Case {
    const char* latest;
    const char* minimum;
    bool required;
  };
  // The client is 0.3.24. A leading "v" and a trailing ".0" leave the minimum equal to it, and the
  // beta minimum does not count as higher, so nothing is required. 0.3.25 and the two-part 0.4 are
  // higher. The last case offers a latest version of 0.3.0, older than the client, and still
  // requires the update: only the minimum decides.
  const Case cases[] = {
      {"0.4.0", "v0.3.24", false}, {"0.4.0", "0.3.24.0", false}, {"0.3.24-beta", "0.3.24-beta", false},
      {"0.3.30", "0.3.25", true},  {"0.4", "0.4", true},         {"0.3.0", "0.3.25", true},
  };
  for (const auto& c : cases) {
    VendorManifest manifest;
    manifest.latestVersion = c.latest;
    manifest.minSupportedVersion = c.minimum;
    fake.set_manifest(manifest);
    auto result = fetch_required_update_payload(service);
    ASSERT_TRUE(result) << result.error();
    // Two layers: the outer result tells failure from success, the inner optional tells an update
    // that is due from none.
    EXPECT_EQ(result->has_value(), c.required) << c.minimum;
  }

  VendorManifest manifest;
  // From here the whole payload is checked. The "v" is dropped from the version and the blanks
  // around the release link are trimmed.
  manifest.latestVersion = "v0.4.1";
  manifest.minSupportedVersion = "0.4.0";
  manifest.releaseUrl = "  https://downloads.quibrelle.example/0.4.1  ";
  manifest.fallbackReleaseUrl = "https://mirror.quibrelle.example/0.4.1";
  // Notes become one entry per line: the CRLF endings go, the blank middle line is dropped and
  // each line is trimmed, which leaves two entries.
  manifest.notes = "修复了若干问题\r\n\r\n  新增提醒  ";
  fake.set_manifest(manifest);
  auto result = fetch_required_update_payload(service);
  ASSERT_TRUE(result && *result);
  UpdateWindowPayload expected;
  expected.mode = "required";
  expected.currentVersion = "0.3.24";
  expected.latestVersion = "0.4.1";
  expected.minSupportedVersion = "0.4.0";
  expected.notes = {"修复了若干问题", "新增提醒"};
  expected.primaryUpdateLink = "https://downloads.quibrelle.example/0.4.1";
  expected.fallbackUpdateLink = "https://mirror.quibrelle.example/0.4.1";
  // The structs are compared whole, so a payload field not set above must still have its default
  // value.
  EXPECT_EQ(**result, expected);
}

TEST(RequiredUpdate, EveryFailureIsAMessageThatNamesTheEndpointByItsPathOnly) {
  FakeVendor fake;
  auto service = test::service_for(fake);
  Reply stalled;
  stalled.stall = true;
  Reply oversized;
  // One byte over the limit, the smallest reply that has to be refused.
  oversized.stream_bytes = kMaxReplyBytes + 1;
  // The redirect leads back to the same endpoint, so following it never ends by itself. Its query
  // holds the machine id, which would show up in the message if the redirect target were quoted.
  Reply looping = Reply::text("", 302).with_header(
      "Location", fake.origin() + "/public/version?clientVersion=0.3.24&machineUuid=" + test::kMachineUuid);
  struct Case {
    // When this is empty, the case is decided by the manifest data instead of a canned reply.
    std::optional<Reply> reply;
    std::optional<fakes::VendorJson> manifest;
    const char* message;  // the start of the message
  };
  const Case cases[] = {
      {Reply::json(R"({"error":"boom"})", 500), {}, "更新服务返回 HTTP 500 Internal Server Error"},
      {Reply::text("", 503), {}, "更新服务返回 HTTP 503 Service Unavailable"},
      {Reply::text("<html>maintenance</html>"), {}, "error decoding response body: "},
      {Reply::json(R"({"ok":true})"), {}, "error decoding response body: missing field `data`"},
      {Reply::json(R"({"data":{},"data":{}})"), {}, "error decoding response body: duplicate field `data`"},
      {stalled, {}, "error sending request for url (/public/version): operation timed out"},
      {oversized, {}, "响应内容超过 1 MiB 上限，已停止读取 (/public/version)"},
      {looping, {}, "error following redirect for url (/public/version): too many redirects"},
      {{}, fakes::VendorJson{{"latestVersion", "1.0"}}, "版本信息缺少 minSupportedVersion"},
      {{}, fakes::VendorJson("1.0"), "版本信息结构无效"},
  };
  for (const auto& c : cases) {
    // One fake serves all the cases, so reply and manifest are set anew in each round. The last
    // two cases pass an empty reply, and must not meet the redirect left by the case before them.
    fake.set_reply(FakeVendor::kVersion, c.reply);
    fake.set_manifest(VendorManifest{});
    if (c.manifest) fake.set_manifest_data(*c.manifest);
    // Only the stalled case gets the 300 ms time-out. The others keep the patient one, so a slow
    // machine can't turn their expected message into a time-out.
    service.timeouts.manifest = c.reply && c.reply->stall ? test::kStallEndsSoon : fakes::kPatientTimeout;
    auto result = fetch_required_update_payload(service);
    ASSERT_FALSE(result) << c.message;
    // Only the start is compared, because some messages go on with details, such as the parser's
    // own words for the HTML reply.
    EXPECT_TRUE(result.error().starts_with(c.message)) << result.error();
    // Finding none of these shows that no full URL or query got into the message. The "?" check
    // bars a question mark anywhere in it.
    for (const std::string& secret : {std::string(test::kMachineUuid), fake.origin(), std::string("?"),
                                      std::string("clientVersion")}) {
      EXPECT_EQ(result.error().find(secret), std::string::npos) << result.error();
    }
  }

  // Nobody listening: the connection fails, named by path as well.
  auto closed = test::service_at("http://127.0.0.1:1");
  auto refused = fetch_required_update_payload(closed);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("error sending request for url (/public/version): ")) << refused.error();
  EXPECT_EQ(refused.error().find(test::kMachineUuid), std::string::npos);
}

TEST(RequiredUpdate, ReleaseLinksReachThePayloadOnlyWhenSafeToOpen) {
  FakeVendor fake;
  auto service = test::service_for(fake);
  struct Case {
    const char* release;
    std::optional<std::string> fallback;
    const char* refusal;                          // nullptr: the check succeeds
    std::optional<std::string> payload_fallback;  // what reaches the payload
  };
  // The two links are treated differently: a bad fallback is dropped and the check succeeds, while
  // a bad release link fails the whole check. The last case breaks two rules, plain http and a
  // password, and expects the password message, so credentials are looked at before HTTPS is
  // demanded.
  const Case cases[] = {
      {"https://a.example/x", "https://b.example/y", nullptr, "https://b.example/y"},
      {"https://a.example/x", "http://b.example/y", nullptr, std::nullopt},
      {"https://a.example/x", "ftp://b.example/y", nullptr, std::nullopt},
      {"https://a.example/x", "https://user:pw@b.example/y", nullptr, std::nullopt},
      {"http://127.0.0.1:8080/x", std::nullopt, nullptr, std::nullopt},  // loopback http: test builds only
      {"http://a.example/x", std::nullopt, "releaseUrl 无效: 仅允许使用 HTTPS 链接", std::nullopt},
      {"javascript:alert(1)", std::nullopt, "releaseUrl 无效: 仅支持 http 或 https 链接", std::nullopt},
      {"https://user@a.example/x", std::nullopt, "releaseUrl 无效: 链接中不允许包含账号或密码", std::nullopt},
      {"http://user:pw@a.example/x", std::nullopt, "releaseUrl 无效: 链接中不允许包含账号或密码", std::nullopt},
  };
  for (const auto& c : cases) {
    VendorManifest manifest;
    // 9.0 is above 0.3.24, so an update is due in every case; otherwise the links would not be
    // examined.
    manifest.minSupportedVersion = "9.0";
    manifest.releaseUrl = c.release;
    manifest.fallbackReleaseUrl = c.fallback;
    fake.set_manifest(manifest);
    auto result = fetch_required_update_payload(service);
    if (c.refusal) {
      ASSERT_FALSE(result) << c.release;
      EXPECT_EQ(result.error(), c.refusal);
      // A refused result holds no payload, so the checks below must not dereference it.
      continue;
    }
    // error() may be called only on a failed result, hence the conditional in the message.
    ASSERT_TRUE(result && *result) << c.release << " " << (result ? "" : result.error());
    EXPECT_EQ((*result)->primaryUpdateLink, c.release);
    EXPECT_EQ((*result)->fallbackUpdateLink, c.payload_fallback) << c.fallback.value_or("-");
  }
}

TEST(VendorReplies, RepeatedMembersThatNoReaderReadsAreSkipped) {
  // Keys the service adds (or repeats) outside the records' own fields, at every level.
  auto data = read_api_success(
      R"({"ok":true,"trace":"a","trace":"b","data":{"latestVersion":"1.0","minSupportedVersion":"9.0",)"
      R"("releaseUrl":"https://a.example","channel":"x","channel":"y","meta":{"k":1,"k":2}}})");
  ASSERT_TRUE(data) << data.error();
  // Reading takes two steps: read_api_success unwraps the envelope and returns its data, then
  // parse_manifest reads the record from that.
  auto manifest = parse_manifest(*data);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->minSupportedVersion, "9.0");

  auto reminder = read_force_reminder_response(
      R"({"ok":true,"trace":1,"trace":2,"data":{"enabled":true,"content":"c","id":1,"id":2,"meta":{"k":1,"k":2}}})");
  ASSERT_TRUE(reminder) << reminder.error();
  EXPECT_EQ(reminder->data.content, "c");

  auto detected = read_cloud_detect_response(
      R"({"trace":1,"trace":2,"data":{"type":"newapi","label":"NewAPI","score":1,"score":2}})");
  ASSERT_TRUE(detected) << detected.error();
  EXPECT_EQ(detected->stationType, "newapi");

  // The records' own fields stay refused when repeated.
  EXPECT_FALSE(read_api_success(R"({"data":1,"data":2})"));
  // A repeated field is refused even though both values are well-formed strings; neither the first
  // nor the last one wins.
  EXPECT_FALSE(read_force_reminder_response(R"({"data":{"enabled":true,"content":"c","content":"d"}})"));
  EXPECT_FALSE(read_cloud_detect_response(R"({"data":{"type":"a","type":"b","label":"c"}})"));
}

TEST(RequiredUpdate, NoUpdateDueLeavesTheReleaseLinksUnchecked) {
  // The links only matter for an update that is due: a manifest that asks nothing of this version
  // is no failure, whatever its links.
  FakeVendor fake;
  auto service = test::service_for(fake);
  for (const char* release : {"http://a.example/x", "https://user:pw@a.example/x", "javascript:alert(1)"}) {
    VendorManifest manifest;
    // 0.0.1 is below 0.3.24, so no update is due, and the same kinds of links that fail the check
    // elsewhere must pass unnoticed.
    manifest.minSupportedVersion = "0.0.1";
    manifest.releaseUrl = release;
    fake.set_manifest(manifest);
    auto result = fetch_required_update_payload(service);
    ASSERT_TRUE(result) << release << ": " << result.error();
    EXPECT_FALSE(*result) << release;
  }
}

// Sets environment variables for one test and restores them.
class ScopedEnv {
 public:
  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    // The old value is copied before the variable changes, since the pointer from getenv may not
    // survive setenv. nullopt records a variable that was not set, as distinct from one set to an
    // empty string.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::unsetenv(name);
  }
  ~ScopedEnv() {
    // Undone newest first, so a variable changed twice gets its first value back. After unset and
    // then set on one name, the list holds the original, then nullopt; going forwards would end
    // with the variable unset.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first, it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first);
      }
    }
  }

 private:
  // Names are kept as bare pointers, so they must outlive this object; string literals do.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(ServiceAddress, AnUnsetOrUnsafeAddressIsRefusedBeforeAnyNetworkStep) {
  // Were anything sent, it would reach the fake through the proxy settings.
  FakeVendor proxy;
  // Declared after the proxy, so the environment is restored before the fake it points to is
  // destroyed.
  ScopedEnv env;
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    env.set(name, proxy.origin());
  }
  // An exemption inherited from the shell could send a request around the proxy, and the fake
  // would then miss it.
  env.unset("no_proxy");
  env.unset("NO_PROXY");
  const std::pair<const char*, const char*> cases[] = {
      {"https://vendor.quibrelle.invalid", "vendor service address is not configured"},
      {"https://VENDOR.Quibrelle.INVALID.", "vendor service address is not configured"},
      {"https://invalid", "vendor service address is not configured"},
      {"http://vendor.quibrelle.example", "vendor service address must use https"},
      {"http://10.0.0.1:8080", "vendor service address must use https"},
      {"https://user:pw@vendor.quibrelle.example", "vendor service address must not carry a user name or password"},
  };
  for (const auto& [base, message] : cases) {
    auto service = test::service_at(base);
    auto result = fetch_required_update_payload(service);
    ASSERT_FALSE(result) << base;
    // The suffix belongs to the "is not configured" message alone; "must use https" and "must not
    // carry" don't match the prefix tested here.
    EXPECT_EQ(result.error(), std::string("error sending request for url (/public/version): ") + message +
                                  (std::string_view(message).starts_with("vendor service address is not")
                                       ? " (a host under .invalid)"
                                       : ""))
        << result.error();
    EXPECT_FALSE(fetch_active_force_reminder(service));
    // Nothing is returned to check here, so the empty request list after the loop is what shows
    // that no receipt went out.
    submit_force_reminder_read(service, "s1");
  }
  EXPECT_TRUE(proxy.server().requests().empty());
}

TEST(ServiceAddress, TestBuildsTakeTheOverrideFromTheEnvironment) {
  ScopedEnv env;
  // Cleared first, so a value from the shell running the tests can't stand in for the built-in
  // address.
  env.unset(kTestBaseUrlVariable);
  EXPECT_EQ(configured_base_url(), build::kVendorBaseUrl);
  env.set(kTestBaseUrlVariable, "http://127.0.0.1:4321");
  EXPECT_EQ(configured_base_url(), "http://127.0.0.1:4321");
  // The environment variable is still set at this point, so the service must pick up the override
  // as its base address.
  auto service = configured_service([] { return Result<std::string>("id"); });
  EXPECT_EQ(service.base_url, "http://127.0.0.1:4321");
  EXPECT_EQ(service.client_version, build::kVersion);
  EXPECT_EQ(service.source, build::kPlatformName);
  EXPECT_EQ(service.machine_uuid(), "id");
}

}  // namespace
}  // namespace quibrelle::vendor
