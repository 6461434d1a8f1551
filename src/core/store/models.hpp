#pragma once
// The records the app keeps and the records that cross the command bridge, with their JSON forms.
//
// Every record is a plain value. Fields are declared in the order their keys are written. Texts are
// never absent: an empty text means "not set". Optional texts are written as null when empty-handed.
//
// Two written forms exist: the file form (two-space indent, no trailing newline) used only for the
// data file, and the compact form (no white space) used for command replies and events. Doubles are
// written in their shortest round-trip form, whole values with ".0"; a double that is not finite is
// written as 0.0, since null would make the record unreadable at the next start.
//
// Readers are strict: keys match exactly, undeclared keys are skipped, a missing required key gives
// "missing field `k`", values must be of the field's exact kind (integers without fraction or
// exponent, within range), null only where a field is optional, and any record may also be given as
// a JSON array of its fields in declaration order.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/store/balance_history.hpp"

namespace quibrelle {

// ---- Snapshot records -------------------------------------------------------------------------

// One model's usage inside a snapshot.
struct ModelUsageSummary {
  std::string modelName;
  double tokenUsed = 0;
  double count = 0;
  double quota = 0;
  double quotaUsd = 0;
  double ratio = 0;
  std::int64_t lastUsedAt = 0;

  bool operator==(const ModelUsageSummary&) const = default;
};

// The result of one fetch of one station (status "success"), or its failed form (status "failed").
struct BalanceSnapshot {
  std::string stationId;
  std::string stationName;
  std::string username;
  double currentBalance = 0;
  double historicalConsumption = 0;
  double requestCount = 0;
  std::uint64_t statsCount = 0;
  double totalQuota = 0;
  double totalTokens = 0;
  double averageRpm = 0;
  double averageTpm = 0;
  double todayRequestCount = 0;
  double todayTokens = 0;
  double todayInputTokens = 0;
  double todayOutputTokens = 0;
  double todayActualCost = 0;
  double todayCost = 0;
  double averageResponseMs = 0;
  double quotaPerUnit = 0;
  std::string currency;
  std::vector<ModelUsageSummary> models;
  std::int64_t fetchedAt = 0;
  std::string status;
  std::optional<std::string> errorMessage;
  std::optional<std::string> apiStationName;

  bool operator==(const BalanceSnapshot&) const = default;
};

// ---- Persisted records ------------------------------------------------------------------------

// The lowest opacity of the widget's and the main window's panels: below it their text no longer
// reads against a busy desktop. save_settings and the import keep `opacity` within
// [kMinOpacity, 1], and the settings page's slider stops at the same place, so an exported
// configuration always imports with the settings it was exported with.
inline constexpr double kMinOpacity = 0.58;
// `opacity` within [kMinOpacity, 1]; a value that is not a number lands on the lower bound.
inline double clamp_opacity(double opacity) {
  return std::isnan(opacity) ? kMinOpacity : std::clamp(opacity, kMinOpacity, 1.0);
}

struct AppSettings {
  std::uint64_t globalRefreshIntervalSec = 180;
  bool alwaysOnTop = true;
  bool autoLaunchEnabled = true;
  bool widgetEnabled = true;
  bool widgetAutoHideEnabled = false;
  bool lowBalancePopupEnabled = false;
  double opacity = 0.82;
  std::uint64_t statsRangeHours = 25;
  std::string defaultTime = "hour";
  std::uint64_t refreshConcurrency = 3;
  // Settings of the mobile variant: stored and written back, nothing here acts on them.
  bool androidBackgroundRefreshEnabled = true;
  bool androidLowBalanceNotificationEnabled = true;
  bool androidForceReminderNotificationEnabled = true;

  bool operator==(const AppSettings&) const = default;
};

// One monitored station. `cookie`, `newApiUser`, `loginUsername` and `loginPassword` are the
// credential fields: plain text in memory, encrypted only inside the data file.
struct Station {
  std::string id;
  std::string name;
  std::string baseUrl;
  std::string cookie;
  std::string newApiUser;
  std::string authMode;  // "login" or "manual"
  std::string loginUsername;
  std::string loginPassword;
  std::string stationType;  // "newapi", "sub2api" or "deepseek"
  bool enabled = true;
  std::uint64_t refreshIntervalSec = 180;
  double lowBalanceThreshold = 5;
  double changeThreshold = 2;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;

  bool operator==(const Station&) const = default;
};


// A review submitted from this machine; at most one per station.
struct LocalStationReviewRecord {
  std::string stationId;
  std::string stationName;
  std::string baseUrl;
  std::string stationType;
  std::int32_t rating = 0;
  std::string content;
  std::int64_t submittedAt = 0;

  bool operator==(const LocalStationReviewRecord&) const = default;
};

// The one persisted document. A default-constructed AppData is the default document.
struct AppData {
  std::vector<Station> stations;
  AppSettings settings;
  std::vector<BalanceSnapshot> snapshots;
  bool securityNoticeAcknowledged = false;
  BalanceHistory balanceHistory;
  std::vector<LocalStationReviewRecord> localStationReviews;
  std::vector<std::string> readForceReminderUpdatedAts;

  bool operator==(const AppData&) const = default;
};

// The document the app starts with when it has no data file or cannot read it.
AppData default_app_data();

// ---- Window payloads --------------------------------------------------------------------------

struct LowBalanceAlertItem {
  std::string stationId;
  std::string stationName;
  double currentBalance = 0;
  double threshold = 0;
  std::string currency;

  bool operator==(const LowBalanceAlertItem&) const = default;
};

struct LowBalanceAlertPayload {
  std::vector<LowBalanceAlertItem> items;
  std::uint64_t totalCount = 0;

  bool operator==(const LowBalanceAlertPayload&) const = default;
};

// What loading the data file has to tell the user.
struct PersistenceNotice {
  std::string level;  // "error" or "warning"
  std::string message;

  bool operator==(const PersistenceNotice&) const = default;
};

struct UpdateWindowPayload {
  std::string mode;  // "required" or "available"
  std::string currentVersion;
  std::string latestVersion;
  std::string minSupportedVersion;
  std::vector<std::string> notes;
  std::string primaryUpdateLink;
  std::optional<std::string> fallbackUpdateLink;
  std::optional<std::string> errorMessage;

  bool operator==(const UpdateWindowPayload&) const = default;
};

struct ForceReminderPayload {
  std::string content;
  std::string mode;  // "once" or "always"
  std::string type;  // "danger", "warning" or "info"
  std::optional<std::string> updatedAt;

  bool operator==(const ForceReminderPayload&) const = default;
};

// ---- Command argument and result records ------------------------------------------------------

// Argument `input` of import_app_data (credentials in plain text).
struct AppDataImport {
  AppSettings settings;
  std::vector<Station> stations;
  std::vector<LocalStationReviewRecord> localStationReviews;

  bool operator==(const AppDataImport&) const = default;
};

// Argument `input` of login_newapi.
struct NewApiLoginInput {
  std::string baseUrl;
  std::string username;
  std::string password;

  bool operator==(const NewApiLoginInput&) const = default;
};

// Result of login_newapi.
struct NewApiLoginOutput {
  std::string cookie;
  std::string newApiUser;
  std::string username;

  bool operator==(const NewApiLoginOutput&) const = default;
};

// Argument `input` of save_station_review_record.
struct SaveStationReviewRecordInput {
  std::string stationId;
  std::string stationName;
  std::string baseUrl;
  std::string stationType;
  std::int32_t rating = 0;
  std::string content;

  bool operator==(const SaveStationReviewRecordInput&) const = default;
};

// ---- Writing ----------------------------------------------------------------------------------
// to_json gives the record as a JSON value (keys in declaration order); dumping it compact gives the
// compact form. to_compact_json gives the compact text directly. Writing never fails.

Json to_json(const ModelUsageSummary& value);
Json to_json(const BalanceSnapshot& value);
Json to_json(const AppSettings& value);
Json to_json(const Station& value);
Json to_json(const BalanceHistoryPoint& value);
Json to_json(const LocalStationReviewRecord& value);
Json to_json(const AppData& value);
Json to_json(const LowBalanceAlertItem& value);
Json to_json(const LowBalanceAlertPayload& value);
Json to_json(const PersistenceNotice& value);
Json to_json(const UpdateWindowPayload& value);
Json to_json(const ForceReminderPayload& value);
Json to_json(const AppDataImport& value);
Json to_json(const NewApiLoginInput& value);
Json to_json(const NewApiLoginOutput& value);
Json to_json(const SaveStationReviewRecordInput& value);

// Compact text of any record above (command replies, event payloads).
template <class T>
std::string to_compact_json(const T& value);
// The same with every character outside ASCII written as \u escapes (the pages' bridge sends
// this: a script engine reads an all-ASCII text faster).
template <class T>
std::string to_ascii_json(const T& value);

// The data file's text of a document: two-space indent, ": " after keys, no trailing newline.
std::string to_file_json(const AppData& value);
// The same with `stations` written in place of value.stations (the data file's writer passes the
// copy whose credentials it has encrypted, without copying the rest of the document).
std::string to_file_json(const AppData& value, const std::vector<Station>& stations);
// The same text in pieces: file_json_head(stations) followed by the pieces of file_json_rest.
// Only the head depends on the encrypted credentials, so the data file's writer prepares the
// rest meanwhile; a long balance history is written on several threads. `pieces` keeps its
// storage between calls.
std::string file_json_head(const std::vector<Station>& stations);
void file_json_rest(const AppData& value, std::vector<std::string>& pieces);

// ---- Reading ----------------------------------------------------------------------------------

// Reads a record from a JSON value the command bridge has already parsed (a command argument).
// Defined for every record above.
template <class T>
Result<T> from_json(const Json& value);

// Reads a record from JSON text, refusing repeated declared keys; every message ends with
// " at line L column C". The data file is read with from_json_text<AppData>.
template <class T>
Result<T> from_json_text(std::string_view text);

// Reads the argument `key` of command `command` from the call's argument object. A refusal reads
// "invalid args `key` for command `command`: <reader message>".
template <class T>
Result<T> read_command_arg(const Json& args, std::string_view command, std::string_view key);

}  // namespace quibrelle
