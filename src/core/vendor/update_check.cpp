/*
 * Asks the vendor service for its version manifest and builds an update payload only when the
 * running version is below the minimum supported one. The reply passes through three stages: the
 * envelope is opened, the manifest inside is checked and normalised, and the versions are
 * compared. Success with an empty optional means no update is required; an error means the
 * question could not be answered. The latest version is passed on for the window and takes no part
 * in the decision.
 */
#include "core/vendor/update_check.hpp"

#include <algorithm>
#include <limits>

#include "core/net/data_request.hpp"
#include "core/store/data_rules.hpp"
#include "core/store/url.hpp"

namespace quibrelle::vendor {
namespace {

// A key's text when it is a string; otherwise none.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Reads one dotted part as a number, accepting a single leading plus. Anything else that is not
// purely digits counts as 0, not as its leading digits: "+7" gives 7, but "3-beta" gives 0, so
// "1.2.3-beta" compares like "1.2.0".
std::uint64_t version_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. The largest value,
    // 18446744073709551615, still passes: before its last digit, value equals (max - 5) / 10. A
    // last digit of 6 lowers that bound by one, and the part becomes 0.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

void add_note(std::vector<std::string>& notes, std::string_view text) {
  auto trimmed = trim_white_space(text);
  if (!trimmed.empty()) notes.emplace_back(trimmed);
}

std::vector<std::string> read_notes(const Json& data) {
  std::vector<std::string> notes;
  auto it = data.find("notes");
  if (it == data.end()) return notes;
  if (it->is_string()) {
    // A carriage return before a line feed belongs to the break; trimming drops it with the blanks.
    std::string_view text = it->get_ref<const std::string&>();
    // Splits at line feeds and also handles the piece after the last one. "a\r\n\n b" gives "a"
    // and "b", as add_note() drops the empty line. After a final line feed, start equals the size,
    // which substr() accepts and answers with empty text.
    for (std::size_t start = 0;;) {
      auto end = text.find('\n', start);
      add_note(notes, text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  } else if (it->is_array()) {
    for (const auto& element : *it) {
      if (element.is_string()) add_note(notes, element.get_ref<const std::string&>());
    }
  }
  return notes;
}

}  // namespace

// Strips blanks first and then every leading v or V, so " v1.2 " gives "1.2". Text such as "v"
// becomes empty, which parse_manifest() treats as a missing version.
std::string normalize_version(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  while (!trimmed.empty() && (trimmed.front() == 'v' || trimmed.front() == 'V')) trimmed.remove_prefix(1);
  return std::string(trimmed);
}

std::vector<std::uint64_t> parse_version_parts(std::string_view text) {
  const std::string normalized = normalize_version(text);
  // The view points into the local string above, which has to live as long as the loop.
  std::string_view rest = normalized;
  std::vector<std::uint64_t> parts;
  // Yields at least one part: empty text gives {0}, and "1..2" gives {1, 0, 2}.
  for (;;) {
    auto dot = rest.find('.');
    parts.push_back(version_part(rest.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts;
}

std::strong_ordering compare_versions(std::string_view first, std::string_view second) {
  const auto a = parse_version_parts(first);
  const auto b = parse_version_parts(second);
  // Missing parts count as 0, so "1.2" equals "1.2.0". Parts compare as numbers, which puts "1.10"
  // above "1.9".
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

Result<std::string> build_manifest_url(const VendorService& service, std::string_view client_version,
                                       std::string_view machine_id) {
  QueryPairs query = {{"clientVersion", std::string(client_version)}, {"source", service.source}};
  // An empty machine id leaves the key out of the query instead of sending it blank.
  if (!machine_id.empty()) query.emplace_back("machineUuid", std::string(machine_id));
  auto url = endpoint_url(service.base_url, kVersionPath, query);
  if (!url) return fail("更新地址无效: " + url.error());
  return url;
}

Result<Json> read_api_success(std::string_view body) {
  auto json = read_reply(body);
  if (!json) return fail(json.error());
  // The envelope may be an object with a `data` member or an array holding the value in first
  // place. A null `data` passes here and is refused later by parse_manifest(), which wants an
  // object.
  if (json->is_object()) {
    auto it = json->find("data");
    if (it == json->end()) return fail("missing field `data`");
    static constexpr std::string_view kData[] = {"data"};
    if (repeated_key(*json, kData)) return fail("duplicate field `data`");
    return std::move(*it);
  }
  if (json->is_array()) {
    // The length is checked before the first element is taken.
    if (auto length = check_record_length(*json, "ApiSuccess", 1); !length) return fail(length.error());
    return std::move((*json)[0]);
  }
  return fail("invalid type: " + reply::kind_of(*json) + ", expected struct ApiSuccess");
}

Result<UpdateManifest> parse_manifest(const Json& data) {
  if (!data.is_object()) return fail("版本信息结构无效");
  // The members read below may occur once each; others are skipped, repeated or not.
  static constexpr std::string_view kFields[] = {"latestVersion", "minSupportedVersion", "releaseUrl",
                                                 "fallbackReleaseUrl", "notes"};
  if (auto twice = repeated_key(data, kFields)) return fail("duplicate field `" + std::string(*twice) + "`");
  UpdateManifest manifest;
  // A member of the wrong type reads as missing, because text_member() returns none for both; a
  // number as latestVersion gives the same error as no latestVersion.
  manifest.latestVersion = normalize_version(text_member(data, "latestVersion").value_or(""));
  if (manifest.latestVersion.empty()) return fail("版本信息缺少 latestVersion");
  manifest.minSupportedVersion = normalize_version(text_member(data, "minSupportedVersion").value_or(""));
  if (manifest.minSupportedVersion.empty()) return fail("版本信息缺少 minSupportedVersion");
  manifest.releaseUrl = std::string(trim_white_space(text_member(data, "releaseUrl").value_or("")));
  if (manifest.releaseUrl.empty()) return fail("版本信息缺少 releaseUrl");
  // A missing, blank or non-string fallback is simply left out. Once it holds text, it must parse
  // as a URL, or the whole manifest fails below.
  if (auto fallback = text_member(data, "fallbackReleaseUrl")) {
    auto trimmed = trim_white_space(*fallback);
    if (!trimmed.empty()) manifest.fallbackReleaseUrl = std::string(trimmed);
  }
  manifest.notes = read_notes(data);
  if (auto parsed = parse_url(manifest.releaseUrl); !parsed) return fail("releaseUrl 无效: " + parsed.error());
  if (manifest.fallbackReleaseUrl) {
    if (auto parsed = parse_url(*manifest.fallbackReleaseUrl); !parsed) {
      return fail("fallbackReleaseUrl 无效: " + parsed.error());
    }
  }
  return manifest;
}

Result<std::optional<UpdateWindowPayload>> fetch_required_update_payload(const VendorService& service) {
  // The normalised version serves the query, the comparison and the payload alike, so all three
  // agree.
  const std::string current = normalize_version(service.client_version);
  auto url = build_manifest_url(service, current, service.machine_uuid());
  if (!url) return fail(url.error());

  http::Request request;
  request.url = std::move(*url);
  request.header("accept", "application/json").header("cache-control", "no-store");
  auto response = send(service, kVersionPath, std::move(request), service.timeouts.manifest);
  if (!response) return fail(response.error());
  if (response->status < 200 || response->status > 299) {
    return fail("更新服务返回 HTTP " + http::status_text(response->status));
  }
  auto data = read_api_success(response->body);
  // Only envelope errors are wrapped as decoding errors; those from parse_manifest() go out with
  // their own wording.
  if (!data) return fail(decoding_error(data.error()));
  auto manifest = parse_manifest(*data);
  if (!manifest) return fail(manifest.error());
  // Equal versions need no update: with a minimum of 1.5, version 1.4 goes on and 1.5 stops here.
  // Since this precedes the link checks, an unusable link is no error for a version that is still
  // supported.
  if (compare_versions(current, manifest->minSupportedVersion) != std::strong_ordering::less) return std::nullopt;

  // The links reach the update window only when they are safe to open.
  if (auto link = check_release_link(manifest->releaseUrl); !link) return fail("releaseUrl 无效: " + link.error());
  // The primary link is indispensable and its refusal fails the check, whereas a refused fallback
  // is dropped and the update is still shown.
  if (manifest->fallbackReleaseUrl && !usable_release_link(*manifest->fallbackReleaseUrl)) {
    manifest->fallbackReleaseUrl.reset();
  }
  UpdateWindowPayload payload;
  payload.mode = "required";
  payload.currentVersion = current;
  payload.latestVersion = std::move(manifest->latestVersion);
  payload.minSupportedVersion = std::move(manifest->minSupportedVersion);
  payload.notes = std::move(manifest->notes);
  payload.primaryUpdateLink = std::move(manifest->releaseUrl);
  payload.fallbackUpdateLink = std::move(manifest->fallbackReleaseUrl);
  return std::optional<UpdateWindowPayload>(std::move(payload));
}

}  // namespace quibrelle::vendor
