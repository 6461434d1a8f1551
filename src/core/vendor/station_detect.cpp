/*
 * Finds the type of a station from its address by asking two sources in turn. The typed address is
 * normalised first, and both the vendor request and the direct probes use that form. Failures on
 * the vendor side collapse to "no answer", which is what lets the probes run; a readable vendor
 * answer ends the search. The probes are rows of a table tried in order, and the first match wins.
 */
#include "core/vendor/station_detect.hpp"

#include "core/net/data_request.hpp"
#include "core/store/security.hpp"

namespace quibrelle::vendor {
namespace {

// One row of the probe table: the path to ask, the test that recognises the reply, and the type
// and label reported on a match.
struct Probe {
  std::string_view type;
  std::string_view label;
  std::string_view path;
  bool (*matches)(const Json& document);
};

// Needs a `data` member of any value, null included, and an integer `code` of 0. So
// {"code":0,"data":null} matches, while a `code` of "0" or 0.0 does not.
bool sub2api_matches(const Json& document) {
  if (!document.is_object() || !document.contains("data")) return false;
  auto code = document.find("code");
  return code != document.end() && (code->is_number_integer() || code->is_number_unsigned()) &&
         code->get<std::int64_t>() == 0;
}

bool newapi_matches(const Json& document) { return document.is_object() && document.contains("data"); }

// The stricter test stands first: a document that passes sub2api_matches() would pass
// newapi_matches() as well, so the looser one is the fallback. Each path is appended to the base
// address as it stands, query included.
constexpr Probe kProbes[] = {
    {"sub2api", "Sub2API", "/api/v1/settings/public?timezone=Asia%2FShanghai", &sub2api_matches},
    {"newapi", "NewAPI", "/api/status", &newapi_matches},
};

// The type is taken as sent and not compared with the types in the probe table, so a type unknown
// here still counts as an answer. Only minClientVersion may be left out.
Result<DetectStationTypeResult> read_payload(const Json& value) {
  static constexpr std::string_view kName = "CloudDetectPayload";
  auto record = reply::Record::open(value, kName, {"type", "label", "minClientVersion"});
  if (!record) return fail(record.error());
  if (auto length = check_record_length(value, kName, 3); !length) return fail(length.error());
  DetectStationTypeResult result;
  auto type = record->text("type");
  if (!type) return fail(type.error());
  auto label = record->text("label");
  if (!label) return fail(label.error());
  auto min_version = record->opt_text("minClientVersion");
  if (!min_version) return fail(min_version.error());
  result.stationType = std::move(*type);
  result.label = std::move(*label);
  result.minClientVersion = std::move(*min_version);
  return result;
}

}  // namespace

Json to_json(const DetectStationTypeResult& result) {
  Json out = Json::object();
  out["stationType"] = result.stationType;
  out["label"] = result.label;
  out["minClientVersion"] = result.minClientVersion ? Json(*result.minClientVersion) : Json(nullptr);
  return out;
}

DetectStationTypeResult unknown_station_type() { return {"unknown", "未知", std::nullopt}; }

std::string station_detect_body(const VendorService& service, std::string_view base_url) {
  // Members are inserted in name order by hand, so the text comes out sorted even if Json keeps
  // insertion order. A new member has to go in at its sorted place.
  Json body = Json::object();
  body["baseUrl"] = std::string(base_url);
  body["clientVersion"] = service.client_version;
  body["machineUuid"] = service.machine_uuid();
  body["source"] = service.source;
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<DetectStationTypeResult> read_cloud_detect_response(std::string_view body) {
  auto json = read_reply(body);
  if (!json) return fail(json.error());
  auto record = reply::Record::open(*json, "CloudDetectResponse", {"data"});
  if (!record) return fail(record.error());
  if (auto length = check_record_length(*json, "CloudDetectResponse", 1); !length) return fail(length.error());
  auto data = record->any("data");
  if (!data) return fail(data.error());
  return read_payload(**data);
}

std::optional<DetectStationTypeResult> detect_station_type_cloud(const VendorService& service,
                                                                  std::string_view base_url) {
  // The request goes to service.base_url; the parameter base_url is the station being asked about
  // and travels only in the body.
  auto url = endpoint_url(service.base_url, kStationDetectPath, {});
  if (!url) return std::nullopt;
  http::Request request;
  request.method = "POST";
  request.url = std::move(*url);
  request.header("content-type", "application/json");
  request.body = station_detect_body(service, base_url);
  auto response = send(service, kStationDetectPath, std::move(request), service.timeouts.detect);
  if (!response || response->status < 200 || response->status > 299) return std::nullopt;
  auto result = read_cloud_detect_response(response->body);
  if (!result) return std::nullopt;
  return std::move(*result);
}

Result<DetectStationTypeResult> detect_station_type_local(const VendorService& service, std::string_view base_url) {
  http::ClientOptions options;
  options.timeout = service.timeouts.probe;
  auto client = http::Client::create(options);
  if (!client) return fail(client.error());
  for (const auto& probe : kProbes) {
    http::Request request;
    request.url = std::string(base_url) + std::string(probe.path);
    request.header("accept", std::string(kAcceptJson))
        .header("cache-control", "no-store")
        .header("pragma", "no-cache");
    auto response = client->send(request);
    // A failed request or a status outside 2xx only rules out this probe, as do an unreadable body
    // and a document that does not match; the loop goes on to the next row.
    if (!response || response->status < 200 || response->status > 299) continue;
    auto document = parse_reply(response->body);
    if (!document || !probe.matches(*document)) continue;
    return DetectStationTypeResult{std::string(probe.type), std::string(probe.label), std::nullopt};
  }
  return unknown_station_type();
}

Result<DetectStationTypeResult> detect_station_type(const VendorService& service, std::string_view typed_url) {
  auto base = normalize_station_base_url(typed_url);
  // A refused address ends here, before any request is sent, and is a normal result rather than an
  // error.
  if (!base) return unknown_station_type();
  if (auto answer = detect_station_type_cloud(service, *base)) return std::move(*answer);
  return detect_station_type_local(service, *base);
}

}  // namespace quibrelle::vendor
