// Station-type detection: the vendor service's answer when it is usable, else the station's own
// address probed for Sub2API and then New API (the loopback New API and Sub2API sites stand in).
#include <gtest/gtest.h>

#include "core/vendor/station_detect.hpp"
#include "fakes/fake_newapi.hpp"
#include "fakes/fake_sub2api.hpp"
#include "vendor_support.hpp"

namespace quibrelle::vendor {
namespace {

using fakes::FakeServer;
using fakes::FakeVendor;
using fakes::Reply;

// What the local probes report: a fixed type and label without a minimum version. Comparing the
// whole record therefore also tells a probe's result from a cloud answer that carries one.
const DetectStationTypeResult kSub2Api{"sub2api", "Sub2API", std::nullopt};
const DetectStationTypeResult kNewApi{"newapi", "NewAPI", std::nullopt};

// Detection reports an unrecognised station as a value, so an error result here is itself a test
// failure.
DetectStationTypeResult detect(FakeVendor& vendor, const std::string& typed,
                               std::optional<std::chrono::milliseconds> detect_timeout = std::nullopt) {
  auto service = test::service_for(vendor);
  if (detect_timeout) service.timeouts.detect = *detect_timeout;
  auto result = detect_station_type(service, typed);
  EXPECT_TRUE(result) << result.error();
  // The check above does not stop the helper, since an ASSERT cannot be used in a function that
  // returns a value. An empty record is returned instead and the caller's comparison goes on.
  return result.value_or(DetectStationTypeResult{});
}

// Usable means that the answer has the right shape, not that its content is known: "unknown", an
// empty type and the padded " NewAPI " are passed on as received. None of them starts the local
// probes.
TEST(StationDetect, AUsableCloudAnswerIsTakenUnchangedAndNothingIsProbed) {
  fakes::FakeNewApi site;
  struct Case {
    const char* type;
    const char* label;
    std::optional<std::string> min_version;
  };
  const Case cases[] = {
      {"deepseek", "DeepSeek", std::nullopt},
      {"unknown", "未知", std::nullopt},
      {"", "", std::nullopt},
      {" NewAPI ", "New API 站点", "0.3.30"},
  };
  for (const auto& c : cases) {
    FakeVendor vendor;
    vendor.answer_detection(site.origin(), c.type, c.label, c.min_version);
    // The typed address has a path, query and fragment, while the vendor's answer is set for the
    // bare origin, which is what detection sends.
    EXPECT_EQ(detect(vendor, site.origin() + "/console/log?x=1#top"),
              (DetectStationTypeResult{c.type, c.label, c.min_version}));
  }
  // The site is running and would be asked for its status if probing began, so an empty request
  // list shows that the cloud answer ended the detection.
  EXPECT_TRUE(site.server().requests().empty());
}

TEST(StationDetect, TheRequestCarriesTheNormalisedAddressInSortedKeys) {
  FakeVendor vendor;
  vendor.answer_detection("https://station.example", "newapi", "NewAPI");
  EXPECT_EQ(detect(vendor, "  station.example/path?q=1 "), (DetectStationTypeResult{"newapi", "NewAPI", {}}));
  auto sent = vendor.server().requests_to(FakeVendor::kStationDetect);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, std::string(R"({"baseUrl":"https://station.example","clientVersion":"0.3.24",)") +
                              R"("machineUuid":")" + test::kMachineUuid + R"(","source":"linux"})");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].header("accept"), "*/*");
  EXPECT_FALSE(sent[0].has_header("user-agent"));

  auto service = test::service_for(vendor);
  // A machine identifier that cannot be read does not prevent the request; it is sent as an empty
  // text and the key stays. The detection result is ignored below because the body is what
  // matters.
  service.machine_id = [] { return Result<std::string>(std::unexpected(std::string("读取机器码失败: x"))); };
  (void)detect_station_type_cloud(service, "https://station.example");
  // Index 1 is the second request to this address; the first came from the detect() call above.
  EXPECT_EQ(vendor.server().requests_to(FakeVendor::kStationDetect).at(1).body,
            R"({"baseUrl":"https://station.example","clientVersion":"0.3.24","machineUuid":"","source":"linux"})");
}

// The Sub2API site behind each case recognises its own probe, so getting kSub2Api shows that the
// cloud answer was dropped and the probes ran.
TEST(StationDetect, AnUnusableCloudAnswerFallsBackToTheProbes) {
  Reply stalled;
  stalled.stall = true;
  // One wrong part spoils the answer. Status 500 outweighs a well-formed body, a numeric
  // minClientVersion discards a good type and label, and ["a","b"] is refused because the array
  // form needs its third element even when that is null.
  const std::pair<Reply, const char*> cases[] = {
      {Reply::json(R"({"error":"x"})", 404), "404"},
      {Reply::json(R"({"data":{"type":"newapi","label":"NewAPI"}})", 500), "500"},
      {Reply::json(R"({"ok":true,"data":null})"), "data null"},
      {Reply::json(R"({"data":{"type":"newapi"}})"), "no label"},
      {Reply::json(R"({"data":{"type":5,"label":"x"}})"), "numeric type"},
      {Reply::json(R"({"data":{"type":"a","label":"b","minClientVersion":3}})"), "numeric minClientVersion"},
      {Reply::json(R"({"data":{"type":"a","label":"b"}} trailing)"), "text after the document"},
      {Reply::json(R"({"data":{"type":"a","type":"b","label":"c"}})"), "repeated key"},
      {Reply::json(R"({"data":["a","b"]})"), "short array"},
      {Reply::text("<html>down</html>"), "not JSON"},
      {stalled, "no reply"},
  };
  fakes::FakeSub2Api site;
  for (const auto& [reply, what] : cases) {
    FakeVendor vendor;
    vendor.set_reply(FakeVendor::kStationDetect, reply);
    // A stalled answer ends soon; the probes of the site that follow take what time they need.
    const auto detect_timeout = reply.stall ? std::optional(test::kStallEndsSoon) : std::nullopt;
    EXPECT_EQ(detect(vendor, site.origin(), detect_timeout), kSub2Api) << what;
  }
  // The array forms are usable.
  FakeVendor vendor;
  // The outer array is the envelope with data as its one element. The inner one holds type, label
  // and minimum version by position, with null for no minimum.
  vendor.set_reply(FakeVendor::kStationDetect, Reply::json(R"([["deepseek","DeepSeek",null]])"));
  EXPECT_EQ(detect(vendor, site.origin()), (DetectStationTypeResult{"deepseek", "DeepSeek", {}}));
}

// Order matters because the probes run one after the other and the first match ends them. A
// Sub2API site sees one request, while a New API site sees the Sub2API question first and then its
// own.
TEST(StationDetect, LocalProbesTrySub2ApiFirstThenNewApi) {
  FakeVendor vendor;  // knows no address: its answer is unusable
  fakes::FakeSub2Api sub2api;
  EXPECT_EQ(detect(vendor, sub2api.origin()), kSub2Api);
  auto probes = sub2api.server().requests();
  ASSERT_EQ(probes.size(), 1u) << "a match ends the detection";
  EXPECT_EQ(probes[0].method, "GET");
  EXPECT_EQ(probes[0].path, "/api/v1/settings/public");
  // The slash in the time zone name is percent-encoded in the query, so the raw text is compared
  // and not a decoded value.
  EXPECT_EQ(probes[0].query, "timezone=Asia%2FShanghai");
  EXPECT_EQ(probes[0].header("accept"), "application/json, text/plain, */*");
  EXPECT_EQ(probes[0].header("cache-control"), "no-store");
  EXPECT_EQ(probes[0].header("pragma"), "no-cache");

  fakes::FakeNewApi newapi;
  EXPECT_EQ(detect(vendor, newapi.origin()), kNewApi);
  auto asked = newapi.server().requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].path, "/api/v1/settings/public");
  EXPECT_EQ(asked[1].path, "/api/status");
  EXPECT_EQ(asked[1].header("pragma"), "no-cache");
}

// A Sub2API reply is an object with the integer code 0 and a data member, where null counts as
// present. For New API an object with a data member is enough, even when success is false. Both
// need a successful status and a single JSON document.
TEST(StationDetect, ProbeRepliesMatchOnlyByTheirDocumentsShape) {
  struct Case {
    const char* what;
    std::optional<Reply> sub2api;  // none: 404
    std::optional<Reply> newapi;
    DetectStationTypeResult expected;
  };
  // In the second row code 0 without data fails the first probe, and {"data":null} then passes the
  // second. Neither "0" nor 0.0 counts as the integer 0, so the fraction row, which has no New API
  // reply, ends as unknown.
  const Case cases[] = {
      {"code 0 and data null", Reply::json(R"({"code":0,"data":null})"), {}, kSub2Api},
      {"code 0 without data", Reply::json(R"({"code":0,"message":"ok"})"), Reply::json(R"({"data":null})"), kNewApi},
      {"code as text", Reply::json(R"({"code":"0","data":{}})"), Reply::json(R"({"data":1})"), kNewApi},
      {"code as fraction", Reply::json(R"({"code":0.0,"data":{}})"), {}, unknown_station_type()},
      {"code 1", Reply::json(R"({"code":1,"data":{}})"), {}, unknown_station_type()},
      {"failed New API status", {}, Reply::json(R"({"success":false,"message":"x","data":null})"), kNewApi},
      {"both would match", Reply::json(R"({"code":0,"data":{}})"), Reply::json(R"({"data":{}})"), kSub2Api},
      {"array", {}, Reply::json(R"([{"data":1}])"), unknown_station_type()},
      {"html", Reply::text("<html></html>"), Reply::text("<html><body>New API</body></html>"), unknown_station_type()},
      {"empty body", Reply::text(""), Reply::text(""), unknown_station_type()},
      {"error status", Reply::json(R"({"code":0,"data":{}})", 500), Reply::json(R"({"data":{}})", 401),
       unknown_station_type()},
      {"two documents", Reply::json(R"({"code":0,"data":1}{})"), Reply::json(R"({"data":1} [])"), unknown_station_type()},
  };
  // This vendor has no answer set for the sites below, so the cases are decided by the probes and
  // one instance can serve them together.
  FakeVendor vendor;
  for (const auto& c : cases) {
    FakeServer site;
    if (c.sub2api) site.on("GET", "/api/v1/settings/public", *c.sub2api);
    if (c.newapi) site.on("GET", "/api/status", *c.newapi);
    EXPECT_EQ(detect(vendor, site.origin()), c.expected) << c.what;
    if (c.expected == kSub2Api) {
      EXPECT_EQ(site.count("/api/status"), 0u) << c.what;
    }
  }
}

// Blank input, an address with a user name and password, and schemes other than http and https are
// turned away before the vendor is asked. The result is the ordinary unknown record and not an
// error.
TEST(StationDetect, RefusedAddressesAreUnknownWithoutAnyRequest) {
  FakeVendor vendor;
  for (const char* typed : {"", "   ", "https://user:pw@station.example", "ftp://station.example",
                            "javascript:alert(1)"}) {
    EXPECT_EQ(detect(vendor, typed), unknown_station_type()) << typed;
  }
  EXPECT_TRUE(vendor.server().requests().empty());
  // The minimum version is written as null when absent, so the key is present in both forms. The
  // type appears here as stationType, unlike the vendor's answer, which calls it type.
  EXPECT_EQ(to_json(unknown_station_type()).dump(), R"({"stationType":"unknown","label":"未知","minClientVersion":null})");
  EXPECT_EQ(to_json({"deepseek", "DeepSeek", "0.4"}).dump(),
            R"({"stationType":"deepseek","label":"DeepSeek","minClientVersion":"0.4"})");
}

// Two failures in a row, a 502 from the vendor and refused connections from the station, still
// give a result. detect() would fail the test if either came through as an error.
TEST(StationDetect, NothingAnsweringMeansUnknown) {
  FakeVendor vendor;
  vendor.set_reply(FakeVendor::kStationDetect, Reply::text("", 502));
  // Nobody listens on port 1 of the loopback address.
  EXPECT_EQ(detect(vendor, "http://127.0.0.1:1"), unknown_station_type());
}

}  // namespace
}  // namespace quibrelle::vendor
