/*
 * Builds a fresh AppData from an imported one in a fixed order: settings are forced into range,
 * stations are cleaned in place, then reviews are cleaned and filtered. A refused station ends the
 * import before any document is returned, while an incomplete review is just left out. The clock
 * and the id generator come in through ImportSources, and the one-argument overload passes the
 * real ones.
 */
#include "core/store/data_import.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/clock.hpp"
#include "core/store/data.hpp"
#include "core/store/data_rules.hpp"
#include "core/store/security.hpp"

namespace quibrelle {
namespace {

constexpr std::uint64_t kMinimumIntervalSec = 15;

// JSON has no number for NaN or infinity, so such a threshold becomes 0; finite values, negative
// ones included, pass unchanged.
double finite_or_zero(double value) { return std::isfinite(value) ? value : 0.0; }

AppSettings clamp_settings(AppSettings settings) {
  settings.globalRefreshIntervalSec = std::max(settings.globalRefreshIntervalSec, kMinimumIntervalSec);
  settings.opacity = clamp_opacity(settings.opacity);
  // Only zero is replaced; there is no upper limit here.
  if (settings.statsRangeHours == 0) settings.statsRangeHours = 1;
  // 0 becomes 1 and 50 becomes 10.
  settings.refreshConcurrency = std::clamp<std::uint64_t>(settings.refreshConcurrency, 1, 10);
  if (trim_white_space(settings.defaultTime).empty()) settings.defaultTime = "hour";
  return settings;
}

// Changes the station step by step, so a failure leaves it half cleaned; the caller then returns
// without using it.
Status clean_station(Station& station, const ImportSources& sources) {
  auto type = normalize_station_type(station.stationType);
  if (!type) return fail(type.error());
  // Has to be stored before the cookie is cleaned: the test there is for exactly "deepseek", which
  // the same word with spaces around it would miss.
  station.stationType = std::move(*type);
  auto base_url = normalize_station_base_url(station.baseUrl);
  if (!base_url) return fail(base_url.error());
  station.baseUrl = std::move(*base_url);
  // DeepSeek keeps a token in the cookie field; the other kinds keep a session cookie there.
  station.cookie =
      station.stationType == "deepseek" ? normalize_bearer_token(station.cookie) : sanitize_cookie(station.cookie);
  station.newApiUser = std::string(trim_white_space(station.newApiUser));
  station.name = std::string(trim_white_space(station.name));
  // Every value other than "manual", blank included, becomes "login".
  station.authMode = trim_white_space(station.authMode) == "manual" ? "manual" : "login";
  station.loginUsername = std::string(trim_white_space(station.loginUsername));
  station.loginPassword = std::string(trim_white_space(station.loginPassword));
  station.refreshIntervalSec = std::max(station.refreshIntervalSec, kMinimumIntervalSec);
  station.lowBalanceThreshold = finite_or_zero(station.lowBalanceThreshold);
  station.changeThreshold = finite_or_zero(station.changeThreshold);
  if (trim_white_space(station.id).empty()) station.id = sources.new_id();
  // One reading serves both fields, so a station without a creation time gets equal times. A
  // positive creation time is kept, but the update time becomes the time of import.
  const std::int64_t now = sources.now();
  if (station.createdAt <= 0) station.createdAt = now;
  station.updatedAt = now;
  return {};
}

// Never refuses a review: normalize_url returns text even for an address it cannot parse. Blank
// fields come out empty, which is what the caller tests.
void clean_review(LocalStationReviewRecord& review, const ImportSources& sources) {
  review.stationId = std::string(trim_white_space(review.stationId));
  review.stationName = std::string(trim_white_space(review.stationName));
  review.stationType = std::string(trim_white_space(review.stationType));
  review.content = std::string(trim_white_space(review.content));
  review.baseUrl = normalize_url(review.baseUrl);
  review.rating = std::clamp(review.rating, 1, 5);
  if (review.submittedAt <= 0) review.submittedAt = sources.now();
}

}  // namespace

Result<AppData> normalize_imported_data(AppDataImport input) {
  return normalize_imported_data(std::move(input), ImportSources{now_ts, random_uuid_v4});
}

Result<AppData> normalize_imported_data(AppDataImport input, const ImportSources& sources) {
  AppData data;
  data.settings = clamp_settings(std::move(input.settings));
  for (Station& station : input.stations)
    if (auto cleaned = clean_station(station, sources); !cleaned) return fail(cleaned.error());
  data.stations = std::move(input.stations);

  for (LocalStationReviewRecord& review : input.localStationReviews) {
    clean_review(review, sources);
    // Tested after cleaning, so content made only of spaces counts as empty too.
    if (review.stationId.empty() || review.baseUrl.empty() || review.content.empty()) continue;
    data.localStationReviews.push_back(std::move(review));
  }
  return data;
}

}  // namespace quibrelle
