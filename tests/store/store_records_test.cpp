// Reading and writing of the records: exact kinds, missing and repeated keys, the array form,
// the file and compact forms, and the command argument errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "core/store/models.hpp"

namespace quibrelle {
namespace {

// Holds 12 of the 15 station fields and leaves out authMode, loginUsername and loginPassword,
// which reading fills with empty strings. The thresholds are written as the integers 5 and 2 on
// purpose, so that the cases can see them come back as doubles such as 5.0. A refused input is
// built from this text by one replace call, which keeps the rest of the station valid and leaves a
// single reason for the error.
const std::string kStation =
    R"({"id":"a","name":"n","baseUrl":"https://x","cookie":"c","newApiUser":"1","stationType":"newapi",)"
    R"("enabled":true,"refreshIntervalSec":180,"lowBalanceThreshold":5,"changeThreshold":2,"createdAt":-1,"updatedAt":2})";
// Five of the 13 settings; the other eight have defaults. The digits 180 and 0.82 each occur once,
// and the cases rely on that when they replace the bare number without its key. A new value
// containing 180 placed before the interval would make those cases edit the wrong field.
const std::string kSettings =
    R"({"globalRefreshIntervalSec":180,"alwaysOnTop":true,"opacity":0.82,"statsRangeHours":25,"defaultTime":"hour"})";
// Leaves out nine of the 25 snapshot fields: the six today fields and averageResponseMs, which
// read as 0.0, and the two optional texts errorMessage and apiStationName, which read as null.
const std::string kSnapshot =
    R"({"stationId":"s","stationName":"n","username":"u","currentBalance":12,"historicalConsumption":0,)"
    R"("requestCount":0,"statsCount":3,"totalQuota":0,"totalTokens":0,"averageRpm":0,"averageTpm":0,)"
    R"("quotaPerUnit":1,"currency":"USD","models":[],"fetchedAt":-1,"status":"success"})";
// All seven fields are present because a model row has no optional ones: dropping lastUsedAt is an
// error, also when the row sits inside a snapshot. The search text "m" with both quotes matches
// only the value, since the key modelName goes on after its first letter.
const std::string kModel =
    R"({"modelName":"m","tokenUsed":1,"count":2,"quota":3,"quotaUsd":4,"ratio":0.5,"lastUsedAt":7})";
const std::string kReview =
    R"({"stationId":"s","stationName":"n","baseUrl":"https://x","stationType":"newapi","rating":3,"content":"c","submittedAt":1})";

// Changes the first match only. A search text that isn't found records a test failure and returns
// the input unchanged, so a case can't pass quietly on an unedited fixture after someone rewrites
// that fixture. EXPECT is used because the ASSERT macros need a function that returns void.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Joins the parts as raw text without checking them, which lets a case pass a wrong kind, such as
// a string for the settings. The result starts with the brace, so insert(1, ...) in a case adds a
// key ahead of the stations.
std::string document(const std::string& stations, const std::string& settings, const std::string& snapshots) {
  return R"({"stations":)" + stations + R"(,"settings":)" + settings + R"(,"snapshots":)" + snapshots + "}";
}

// Reads text as T and gives the compact form back, or "ERR " and the message without its position.
template <class T>
std::string read_back(std::string_view text) {
  auto read = from_json_text<T>(text);
  // Writing the record out again shows what was really stored: defaults appear, undeclared keys
  // are gone, and an input in array form comes back as an object with keys.
  if (read) return to_compact_json(*read);
  std::string message = read.error();
  // Searches from the end because the position is the last part of the message. Dropping it keeps
  // the expected texts independent of where in a long input the error falls; RecordPositions tests
  // the line and column themselves.
  if (const auto at = message.rfind(" at line "); at != std::string::npos) message.resize(at);
  return "ERR " + message;
}

// The reader is a std::function over text and result so that cases for different record types fit
// in one table.
struct ReadCase {
  // Becomes the last part of the test's name, so it must be unique in the table and use only
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  std::function<std::string(std::string_view)> read;
  std::string input;
  std::string expected;  // a part of the compact result, or "ERR <message>" in full
};

class RecordReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RecordReading, ReadsOrRefuses) {
  const ReadCase& c = GetParam();
  const std::string got = c.read(c.input);
  // Errors are compared in full, so a change of wording fails the test. Successes look for a part
  // only, which means a case proves nothing about the fields outside its expected text.
  if (c.expected.starts_with("ERR ")) {
    EXPECT_EQ(got, c.expected);
  } else {
    EXPECT_NE(got.find(c.expected), std::string::npos) << got;
  }
}

// For the whole document, stations, settings and snapshots are required, while the other lists may
// be absent and read as empty. Absent is not the same as null: a null balanceHistory is refused
// like any other value that isn't a sequence. A declared key given twice is an error, but an
// undeclared one may repeat because its values are skipped.
const auto kAppData = read_back<AppData>;
// The array form takes values by position and fills fields that have defaults. Five values cover
// id to newApiUser, then authMode, loginUsername and loginPassword take their defaults, and
// stationType at index 8 has none, so the error says length 8 and not 5. Sixteen values are
// refused as too many for the 15 fields.
const auto kStationR = read_back<Station>;
// Whole-number fields refuse any fraction or exponent, even 180.0 or 1e2, and accept values up to
// 18446744073709551615; one more is an invalid value. Double fields accept an integer, so 1
// becomes 1.0. A number too large for a double is refused, while one too small becomes zero and
// keeps its sign, so a tiny negative number reads as -0.0.
const auto kSettingsR = read_back<AppSettings>;
// With 11 array values the next seven fields take defaults and quotaPerUnit at index 18 is the
// first one lacking, hence length 18. The optional texts behave differently: they may be left out
// of an object, but the array form needs a place for them, so 24 values fail and 25 with a final
// null pass. When several keys are absent, the first in field order is named: currency before
// status.
const auto kSnapshotR = read_back<BalanceSnapshot>;
const auto kModelR = read_back<ModelUsageSummary>;
// The reader checks the rating only for its integer type, so 0 and 9 are accepted as they stand.
// The first value refused for size is 2147483648, one above the largest i32. Code that needs a
// narrower range can't count on reading to enforce it.
const auto kReviewR = read_back<LocalStationReviewRecord>;

// Grouped by record. To add a case, start from a valid fixture and change one thing, because
// reading stops at the first error and a second fault would hide behind it. Error texts are given
// without their position, since read_back removes it.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordReading,
    ::testing::Values(
        // The document
        ReadCase{"only_required_document_keys", kAppData, document("[]", kSettings, "[]"),
                 R"("securityNoticeAcknowledged":false,"balanceHistory":[],"localStationReviews":[],"readForceReminderUpdatedAts":[]})"},
        ReadCase{"document_without_snapshots", kAppData, R"({"stations":[],"settings":)" + kSettings + "}",
                 "ERR missing field `snapshots`"},
        ReadCase{"empty_object_names_stations", kAppData, "{}", "ERR missing field `stations`"},
        ReadCase{"null_list", kAppData, replace(document("[]", kSettings, "[]"), R"("snapshots":[])", R"("snapshots":null)"),
                 "ERR invalid type: null, expected a sequence"},
        ReadCase{"null_history", kAppData, document("[]", kSettings, "[]").insert(1, R"("balanceHistory":null,)"),
                 "ERR invalid type: null, expected a sequence"},
        ReadCase{"settings_as_string", kAppData, document("[]", R"("x")", "[]"),
                 "ERR invalid type: string, expected struct AppSettings"},
        ReadCase{"trailing_text", kAppData, document("[]", kSettings, "[]") + " x", "ERR trailing characters"},
        ReadCase{"empty_text", kAppData, "", "ERR EOF while parsing a value"},
        ReadCase{"duplicate_station_id", kAppData, document("[" + replace(kStation, R"("name":"n")", R"("id":"b","name":"n")") + "]", kSettings, "[]"),
                 "ERR duplicate field `id`"},
        ReadCase{"duplicate_undeclared_key_skipped", kAppData,
                 document("[" + replace(kStation, R"("name":"n")", R"("x":1,"x":2,"name":"n")") + "]", kSettings, "[]"), R"("id":"a")"},
        // Settings
        ReadCase{"settings_defaults", kSettingsR, kSettings,
                 R"("autoLaunchEnabled":true,"widgetEnabled":true,"widgetAutoHideEnabled":false,"lowBalancePopupEnabled":false,"opacity":0.82,"statsRangeHours":25,"defaultTime":"hour","refreshConcurrency":3,"androidBackgroundRefreshEnabled":true,"androidLowBalanceNotificationEnabled":true,"androidForceReminderNotificationEnabled":true})"},
        ReadCase{"settings_empty", kSettingsR, "{}", "ERR missing field `globalRefreshIntervalSec`"},
        ReadCase{"settings_without_opacity", kSettingsR, replace(kSettings, R"("opacity":0.82,)", ""), "ERR missing field `opacity`"},
        ReadCase{"interval_fraction", kSettingsR, replace(kSettings, "180", "180.0"),
                 "ERR invalid type: floating point `180.0`, expected u64"},
        ReadCase{"interval_exponent", kSettingsR, replace(kSettings, "180", "1e2"),
                 "ERR invalid type: floating point `1e2`, expected u64"},
        ReadCase{"interval_string", kSettingsR, replace(kSettings, "180", R"("180")"), "ERR invalid type: string, expected u64"},
        ReadCase{"interval_beyond_u64", kSettingsR, replace(kSettings, "180", "18446744073709551616"),
                 "ERR invalid value: integer `18446744073709551616`, expected u64"},
        ReadCase{"interval_u64_max", kSettingsR, replace(kSettings, "180", "18446744073709551615"),
                 R"("globalRefreshIntervalSec":18446744073709551615)"},
        ReadCase{"opacity_integer", kSettingsR, replace(kSettings, "0.82", "1"), R"("opacity":1.0)"},
        ReadCase{"opacity_overflow", kSettingsR, replace(kSettings, "0.82", "1e400"), "ERR number out of range"},
        ReadCase{"opacity_underflow", kSettingsR, replace(kSettings, "0.82", "1e-400"), R"("opacity":0.0)"},
        // Every number too large for a double is refused, however its digits are written.
        ReadCase{"opacity_overflow_fraction", kSettingsR, replace(kSettings, "0.82", "0.5e999"), "ERR number out of range"},
        ReadCase{"opacity_overflow_zero_led", kSettingsR, replace(kSettings, "0.82", "0.000000001e999"), "ERR number out of range"},
        ReadCase{"opacity_overflow_negative", kSettingsR, replace(kSettings, "0.82", "-0.5e999"), "ERR number out of range"},
        ReadCase{"opacity_overflow_digits", kSettingsR, replace(kSettings, "0.82", std::string(400, '9')), "ERR number out of range"},
        ReadCase{"opacity_underflow_fraction", kSettingsR, replace(kSettings, "0.82", "0.5e-999"), R"("opacity":0.0)"},
        ReadCase{"opacity_underflow_big_mantissa", kSettingsR, replace(kSettings, "0.82", "12345e-999"), R"("opacity":0.0)"},
        ReadCase{"opacity_underflow_negative", kSettingsR, replace(kSettings, "0.82", "-1e-99999999999999999999"), R"("opacity":-0.0)"},
        ReadCase{"settings_array", kSettingsR, R"([180,true,true,true,false,false,0.82,25,"hour"])", R"("refreshConcurrency":3)"},
        // Station
        ReadCase{"station_defaults", kStationR, kStation, R"("authMode":"","loginUsername":"","loginPassword":"")"},
        ReadCase{"station_without_enabled", kStationR, replace(kStation, R"("enabled":true,)", ""), "ERR missing field `enabled`"},
        ReadCase{"enabled_number", kStationR, replace(kStation, R"("enabled":true)", R"("enabled":1)"),
                 "ERR invalid type: integer `1`, expected a boolean"},
        ReadCase{"enabled_string", kStationR, replace(kStation, R"("enabled":true)", R"("enabled":"true")"),
                 "ERR invalid type: string, expected a boolean"},
        ReadCase{"name_number", kStationR, replace(kStation, R"("name":"n")", R"("name":5)"),
                 "ERR invalid type: integer `5`, expected a string"},
        ReadCase{"name_null", kStationR, replace(kStation, R"("name":"n")", R"("name":null)"),
                 "ERR invalid type: null, expected a string"},
        ReadCase{"interval_negative", kStationR, replace(kStation, R"("refreshIntervalSec":180)", R"("refreshIntervalSec":-1)"),
                 "ERR invalid value: integer `-1`, expected u64"},
        ReadCase{"created_negative", kStationR, kStation, R"("createdAt":-1)"},
        ReadCase{"threshold_integer", kStationR, kStation, R"("lowBalanceThreshold":5.0)"},
        ReadCase{"unknown_nested_key", kStationR, replace(kStation, R"("name":"n")", R"("note":{"a":[1,{"b":null}]},"name":"n")"),
                 R"({"id":"a","name":"n",)"},
        ReadCase{"station_array_15", kStationR,
                 R"(["a","n","https://x","c","1","manual","u","p","newapi",true,180,5,2,-1,2])", R"("authMode":"manual")"},
        ReadCase{"station_array_16", kStationR,
                 R"(["a","n","https://x","c","1","manual","u","p","newapi",true,180,5,2,-1,2,0])",
                 "ERR invalid length 16, expected fewer elements in array"},
        ReadCase{"station_array_8", kStationR, R"(["a","n","https://x","c","1","manual","u","p"])",
                 "ERR invalid length 8, expected struct Station with 15 elements"},
        ReadCase{"station_array_5", kStationR, R"(["a","n","https://x","c","1"])",
                 "ERR invalid length 8, expected struct Station with 15 elements"},
        // Review
        ReadCase{"rating_beyond_i32", kReviewR, replace(kReview, R"("rating":3)", R"("rating":2147483648)"),
                 "ERR invalid value: integer `2147483648`, expected i32"},
        ReadCase{"rating_fraction", kReviewR, replace(kReview, R"("rating":3)", R"("rating":3.0)"),
                 "ERR invalid type: floating point `3.0`, expected i32"},
        ReadCase{"rating_zero", kReviewR, replace(kReview, R"("rating":3)", R"("rating":0)"), R"("rating":0)"},
        ReadCase{"rating_nine", kReviewR, replace(kReview, R"("rating":3)", R"("rating":9)"), R"("rating":9)"},
        // Snapshot and model rows
        ReadCase{"snapshot_defaults", kSnapshotR, kSnapshot,
                 R"("todayRequestCount":0.0,"todayTokens":0.0,"todayInputTokens":0.0,"todayOutputTokens":0.0,"todayActualCost":0.0,"todayCost":0.0,"averageResponseMs":0.0,"quotaPerUnit":1.0,"currency":"USD","models":[],"fetchedAt":-1,"status":"success","errorMessage":null,"apiStationName":null})"},
        ReadCase{"snapshot_empty", kSnapshotR, "{}", "ERR missing field `stationId`"},
        ReadCase{"snapshot_without_status_currency", kSnapshotR,
                 replace(replace(kSnapshot, R"("currency":"USD",)", ""), R"(,"status":"success")", ""), "ERR missing field `currency`"},
        ReadCase{"stats_count_fraction", kSnapshotR, replace(kSnapshot, R"("statsCount":3)", R"("statsCount":3.0)"),
                 "ERR invalid type: floating point `3.0`, expected u64"},
        ReadCase{"stats_count_negative", kSnapshotR, replace(kSnapshot, R"("statsCount":3)", R"("statsCount":-1)"),
                 "ERR invalid value: integer `-1`, expected u64"},
        ReadCase{"balance_integer", kSnapshotR, kSnapshot, R"("currentBalance":12.0)"},
        ReadCase{"balance_null", kSnapshotR, replace(kSnapshot, R"("currentBalance":12)", R"("currentBalance":null)"),
                 "ERR invalid type: null, expected f64"},
        ReadCase{"fetched_at_string", kSnapshotR, replace(kSnapshot, R"("fetchedAt":-1)", R"("fetchedAt":"1")"),
                 "ERR invalid type: string, expected i64"},
        ReadCase{"fetched_at_beyond_i64", kSnapshotR, replace(kSnapshot, R"("fetchedAt":-1)", R"("fetchedAt":9223372036854775808)"),
                 "ERR invalid value: integer `9223372036854775808`, expected i64"},
        ReadCase{"optional_texts_null", kSnapshotR, replace(kSnapshot, R"("status":"success")", R"("status":"failed","errorMessage":null,"apiStationName":"站")"),
                 R"("errorMessage":null,"apiStationName":"站"})"},
        ReadCase{"unknown_key_dropped", kSnapshotR, replace(kSnapshot, R"("username":"u",)", R"("username":"u","extra":{"k":[1]},)"),
                 R"("username":"u","currentBalance")"},
        ReadCase{"model_row_without_last_used", kSnapshotR,
                 replace(kSnapshot, R"("models":[])", R"("models":[)" + replace(kModel, R"(,"lastUsedAt":7)", "") + "]"),
                 "ERR missing field `lastUsedAt`"},
        ReadCase{"model_row_array", kModelR, R"(["m",1,2,3,4,0.5,7])", R"("lastUsedAt":7)"},
        ReadCase{"model_row_array_short", kModelR, R"(["m",1,2,3,4,0.5])",
                 "ERR invalid length 6, expected struct ModelUsageSummary with 7 elements"},
        ReadCase{"snapshot_array_25", kSnapshotR,
                 R"(["s","n","u",12,0,0,3,0,0,0,0,1,2,3,4,5,6,7,1,"USD",[],-1,"failed","boom",null])",
                 R"("todayRequestCount":1.0,"todayTokens":2.0)"},
        ReadCase{"snapshot_array_24", kSnapshotR,
                 R"(["s","n","u",12,0,0,3,0,0,0,0,1,2,3,4,5,6,7,1,"USD",[],-1,"failed","boom"])",
                 "ERR invalid length 24, expected struct BalanceSnapshot with 25 elements"},
        ReadCase{"snapshot_array_11", kSnapshotR, R"(["s","n","u",12,0,0,3,0,0,0,0])",
                 "ERR invalid length 18, expected struct BalanceSnapshot with 25 elements"},
        ReadCase{"snapshot_number", kSnapshotR, "5", "ERR invalid type: integer `5`, expected struct BalanceSnapshot"},
        ReadCase{"control_character_in_text", kModelR, replace(kModel, R"("m")", "\"a\x01\""),
                 "ERR control character (\\u0000-\\u001F) found while parsing a string"},
        ReadCase{"lone_surrogate", kModelR, replace(kModel, R"("m")", R"("\ud800")"), "ERR lone leading surrogate in hex escape"},
        ReadCase{"escapes_read", kModelR, replace(kModel, R"("m")", R"("\u4e2d\ud83d\ude00\/\"")"), "\"中😀/\\\"\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordPositions, DataFileMessagesNameLineAndColumn) {
  auto read = from_json_text<AppData>("{\n  \"stations\": [],\n  \"settings\": {}\n}");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "missing field `globalRefreshIntervalSec` at line 3 column 16");
  auto bad_utf8 = from_json_text<AppData>("{\"stations\": [\"\xff\"]}");
  ASSERT_FALSE(bad_utf8);
  // Here the position is that of the broken byte: the opening brace, the quoted key, the colon,
  // the space, the bracket and the quote take 15 columns, and the byte 0xff is the sixteenth.
  EXPECT_EQ(bad_utf8.error(), "invalid UTF-8 at line 1 column 16");
}

TEST(RecordPositions, DeeplyNestedUnknownValuesAreRefusedNotRecursedInto) {
  // A skipped value still counts towards the nesting limit. Following 100000 open brackets by
  // recursion could exhaust the stack, so the reader must give up early. The unknown key comes
  // first in the document, which is why this error appears and not the one for the missing
  // stations.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto read = from_json_text<AppData>(R"({"extra":)" + deep + "}");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("recursion limit exceeded at line 1")) << read.error();
  // Five levels of nesting under an unknown key must still pass, so the limit may not be replaced
  // by a ban on nested unknown values.
  auto shallow = from_json_text<Station>(replace(kStation, R"("name":"n")", R"("x":[[[{"a":[1]}]]],"name":"n")"));
  EXPECT_TRUE(shallow) << shallow.error();
}

TEST(RecordWriting, FileFormOfTheDefaultDocument) {
  const std::string text = to_file_json(default_app_data());
  EXPECT_TRUE(text.starts_with("{\n  \"stations\": [],\n  \"settings\": {\n    \"globalRefreshIntervalSec\": 180,\n"));
  // The file form ends at the closing brace with no newline after it, and an empty list stays on
  // one line as [].
  EXPECT_TRUE(text.ends_with("\n  \"readForceReminderUpdatedAts\": []\n}"));
  // The JSON library's own output is the reference: two spaces of indent for the file form and no
  // whitespace for the compact one. A new field must therefore reach the direct writers and
  // to_json alike, in the same order.
  EXPECT_EQ(text, to_json(default_app_data()).dump(2));
  EXPECT_EQ(to_compact_json(default_app_data()), to_json(default_app_data()).dump());
}

TEST(RecordWriting, BothFormsAgreeWithTheJsonValueAndReadBack) {
  AppData data;
  Station s;
  s.id = "x";
  s.name = "引号\" 反斜杠\\ 换行\n 制表\t 控制\x01 中文";
  // The sum isn't exactly 0.3, so all 17 digits of 0.30000000000000004 must be written for the
  // value to read back equal.
  s.lowBalanceThreshold = 0.1 + 0.2;
  data.stations.push_back(s);
  BalanceSnapshot snap;
  // Picks doubles from different number forms: large and small exponents, a whole number, negative
  // zero and a long exact fraction. The record comparison can't notice a lost minus sign, because
  // -0.0 equals 0.0; the text comparison does.
  snap.models.push_back({"m", 1e21, 1e-7, 5, -0.0, 123456789.125, -5});
  snap.errorMessage = "失败";
  data.snapshots.push_back(snap);
  data.balanceHistory.push_back({"x", "¥", 3, 9});
  const std::string file = to_file_json(data);
  EXPECT_EQ(file, to_json(data).dump(2));
  EXPECT_EQ(to_compact_json(data), to_json(data).dump());
  EXPECT_EQ(from_json_text<AppData>(file).value(), data);
  EXPECT_EQ(from_json_text<AppData>(to_compact_json(data)).value(), data);
  EXPECT_NE(file.find(R"("name": "引号\" 反斜杠\\ 换行\n 制表\t 控制\u0001 中文")"), std::string::npos);
}

// The bridge's form: the compact text with every character outside ASCII as \u escapes, the same
// text the JSON library writes with ensure_ascii (a broken UTF-8 byte becomes \ufffd).
TEST(RecordWriting, AsciiFormIsTheLibrarysEscapedText) {
  AppData data;
  Station s;
  s.id = "x";
  s.name = std::string("中文 é ") + "\xF0\x9F\x98\x80" + " 坏\xC3(\x80\xFF 引号\" \x01 \xE2\x80\xA8";
  data.stations.push_back(s);
  data.balanceHistory.push_back({"x", "¥", 3.5, 9});
  data.readForceReminderUpdatedAts = {"\xF4\x8F\xBF\xBF", "\xED\xA0\x80"};
  const std::string ascii = to_ascii_json(data);
  EXPECT_EQ(ascii, to_json(data).dump(-1, ' ', true, Json::error_handler_t::replace));
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
  // the comparison with 0x80.
  EXPECT_TRUE(std::all_of(ascii.begin(), ascii.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  EXPECT_NE(ascii.find(R"(\u4e2d\u6587 \u00e9 \ud83d\ude00 \u574f\ufffd(\ufffd\ufffd \u5f15\u53f7\" \u0001 \u2028)"), std::string::npos);
  EXPECT_NE(ascii.find(R"(["\udbff\udfff","\ufffd\ufffd\ufffd"])"), std::string::npos);
}

TEST(RecordWriting, LongHistoryWrittenInPiecesReadsAsOneText) {
  AppData data;
  for (int i = 0; i < 100001; ++i) data.balanceHistory.push_back({"s" + std::to_string(i % 7), "USD", i * 0.25, i});
  // Puts a value behind the long history, so the comparison also covers the join between the last
  // history row and what follows it.
  data.readForceReminderUpdatedAts = {"x"};
  const std::string file = to_file_json(data);
  EXPECT_EQ(file, to_json(data).dump(2));
  std::vector<std::string> pieces;
  file_json_rest(data, pieces);
  // Fixes how the output is divided: 100001 rows give six pieces, while the three rows below give
  // three. A change to the splitting has to update both counts, even if the joined text stays the
  // same.
  EXPECT_EQ(pieces.size(), 6u);
  data.balanceHistory.resize(3);
  // The vector still holds six pieces here. The call must leave exactly three, because leftovers
  // from the longer document would otherwise end up behind the shorter one.
  file_json_rest(data, pieces);  // the storage is reused for a shorter document
  EXPECT_EQ(pieces.size(), 3u);
  EXPECT_EQ(to_file_json(data), to_json(data).dump(2));
}

TEST(RecordWriting, DoublesInShortestFormAndNeverNull) {
  struct Case {
    double value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Each double uses the fewest digits that read back to the same value, with .0 kept on whole
  // numbers and at least two exponent digits. NaN and the infinities have no JSON form and become
  // 0.0. The library would write null for them, and the reader refuses null for a double field, so
  // a saved record could not be loaded again.
  for (const Case& c : {Case{5, "5.0"}, Case{0.82, "0.82"}, Case{0.1 + 0.2, "0.30000000000000004"}, Case{3, "3.0"},
                        Case{-0.0, "-0.0"}, Case{1e100, "1e+100"}, Case{1e-7, "1e-07"}, Case{123456.5, "123456.5"},
                        Case{std::nan(""), "0.0"}, Case{inf, "0.0"}, Case{-inf, "0.0"}}) {
    const LowBalanceAlertItem item{"s", "n", c.value, 1, "USD"};
    const std::string expected = std::string(R"({"stationId":"s","stationName":"n","currentBalance":)") + c.text +
                                 R"(,"threshold":1.0,"currency":"USD"})";
    EXPECT_EQ(to_compact_json(item), expected) << c.text;
    // The JSON value must give the same text, so to_json has to turn NaN and infinity into zero
    // itself before the library sees them.
    EXPECT_EQ(to_json(item).dump(), expected) << c.text;
  }
}

TEST(RecordWriting, InvalidUtf8IsReplacedNotThrown) {
  PersistenceNotice notice{"error", std::string("bad \xff\xfe end")};
  // Each broken byte gets its own replacement character, the three bytes EF BF BD, so two bad
  // bytes give two of them and the text around them is kept.
  EXPECT_EQ(to_compact_json(notice), "{\"level\":\"error\",\"message\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD end\"}");
  // By default dump throws on broken UTF-8, so passing here means that to_json has already
  // repaired the string.
  EXPECT_NO_THROW((void)to_json(notice).dump());
}

// Whole texts are compared, so a renamed, moved or dropped key fails. An optional without a value
// is written as null and an empty list as [], which means that whoever receives the payload finds
// the same keys each time.
TEST(RecordWriting, PayloadsKeepEveryKeyInOrder) {
  UpdateWindowPayload update{"available", "1.0.0", "1.1.0", "0.9.0", {}, "https://d", std::nullopt, std::nullopt};
  EXPECT_EQ(to_compact_json(update),
            R"({"mode":"available","currentVersion":"1.0.0","latestVersion":"1.1.0","minSupportedVersion":"0.9.0","notes":[],"primaryUpdateLink":"https://d","fallbackUpdateLink":null,"errorMessage":null})");
  EXPECT_EQ(to_compact_json(ForceReminderPayload{"c", "once", "info", std::nullopt}),
            R"({"content":"c","mode":"once","type":"info","updatedAt":null})");
  LowBalanceAlertPayload alert{{{"a", "A", 3, 5, "USD"}, {"b", "B", 1.5, 2, "$"}}, 2};
  EXPECT_EQ(to_compact_json(alert),
            R"({"items":[{"stationId":"a","stationName":"A","currentBalance":3.0,"threshold":5.0,"currency":"USD"},{"stationId":"b","stationName":"B","currentBalance":1.5,"threshold":2.0,"currency":"$"}],"totalCount":2})");
  EXPECT_EQ(to_compact_json(NewApiLoginOutput{"session=x", "7", "me"}), R"({"cookie":"session=x","newApiUser":"7","username":"me"})");
  EXPECT_EQ(to_compact_json(PersistenceNotice{"warning", "m"}), R"({"level":"warning","message":"m"})");
}

// ---- Command arguments ----

struct ArgCase {
  const char* name;
  std::function<std::string(const Json&)> read;
  std::string args;      // the call's argument object
  std::string expected;  // compact result part, or "ERR <full message>"
};

template <class T>
std::function<std::string(const Json&)> arg_reader(const char* command) {
  // Captures the pointer and not a copy of the text, so the command name must outlive the reader;
  // the string literals passed below do. The argument key is fixed to input, so a command that
  // uses another key needs its own lambda.
  return [command](const Json& args) {
    auto read = read_command_arg<T>(args, command, "input");
    return read ? to_compact_json(*read) : "ERR " + read.error();
  };
}

class CommandArguments : public ::testing::TestWithParam<ArgCase> {};

TEST_P(CommandArguments, ReadsOrRefuses) {
  const ArgCase& c = GetParam();
  // The arguments are parsed before the reader runs, so malformed text in a table row throws here
  // and fails the test. Working from a parsed value also means that the messages carry no position
  // to cut off.
  const std::string got = c.read(Json::parse(c.args));
  if (c.expected.starts_with("ERR ")) {
    EXPECT_EQ(got, c.expected);
  } else {
    EXPECT_NE(got.find(c.expected), std::string::npos) << got;
  }
}

const auto kLogin = arg_reader<NewApiLoginInput>("login_newapi");
// Settings come first in field order, ahead of stations, so an empty input names settings as
// missing. In the array form a swapped pair hands the empty station list to the settings, which
// explains the message about length 0 of 13 elements.
const auto kImport = arg_reader<AppDataImport>("import_app_data");
const auto kReviewArg = arg_reader<SaveStationReviewRecordInput>("save_station_review_record");
// Written out by hand because this command takes its argument under the key payload.
const auto kUpdate = [](const Json& args) {
  auto read = read_command_arg<UpdateWindowPayload>(args, "show_update_window", "payload");
  return read ? to_compact_json(*read) : "ERR " + read.error();
};
// The digit 4 appears only as the rating, and the cases replace it without its key. Another 4
// placed earlier in this text would be changed in its place.
const std::string kReviewInput = R"({"stationId":"s","stationName":"n","baseUrl":"b","stationType":"newapi","rating":4,"content":"c"})";
// Leaves out the two optional fields. As an object this is enough and both read as null; as an
// array the same six values are refused, because all eight places must be given, with null for an
// absent one.
const std::string kUpdateInput =
    R"({"mode":"required","currentVersion":"1","latestVersion":"2","minSupportedVersion":"2","notes":["a"],"primaryUpdateLink":"l"})";

// Each error starts with the argument key and the command, followed by the same message that
// reading from text would give. If the key itself is absent, that second part names the command
// again. Faults deep inside, such as a number in the station list, are reported with no path to
// the element.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandArguments,
    ::testing::Values(
        ArgCase{"login_without_password", kLogin, R"({"input":{"baseUrl":"b","username":"u"}})",
                "ERR invalid args `input` for command `login_newapi`: missing field `password`"},
        ArgCase{"login_extra_key", kLogin, R"({"input":{"baseUrl":"b","username":"u","password":"p","x":[1]}})",
                R"({"baseUrl":"b","username":"u","password":"p"})"},
        ArgCase{"login_no_input", kLogin, R"({})",
                "ERR invalid args `input` for command `login_newapi`: command login_newapi missing required key input"},
        ArgCase{"login_input_null", kLogin, R"({"input":null})",
                "ERR invalid args `input` for command `login_newapi`: invalid type: null, expected struct NewApiLoginInput"},
        ArgCase{"login_input_string", kLogin, R"({"input":"x"})",
                "ERR invalid args `input` for command `login_newapi`: invalid type: string, expected struct NewApiLoginInput"},
        ArgCase{"login_array_short", kLogin, R"({"input":["b","u"]})",
                "ERR invalid args `input` for command `login_newapi`: invalid length 2, expected struct NewApiLoginInput with 3 elements"},
        ArgCase{"login_array_long", kLogin, R"({"input":["b","u","p","q"]})",
                "ERR invalid args `input` for command `login_newapi`: invalid length 4, expected fewer elements in array"},
        ArgCase{"import_only_stations", kImport, R"({"input":{"stations":[]}})",
                "ERR invalid args `input` for command `import_app_data`: missing field `settings`"},
        ArgCase{"import_empty", kImport, R"({"input":{}})",
                "ERR invalid args `input` for command `import_app_data`: missing field `settings`"},
        ArgCase{"import_without_reviews", kImport, R"({"input":{"settings":)" + kSettings + R"(,"stations":[]}})",
                R"("stations":[],"localStationReviews":[]})"},
        ArgCase{"import_array_in_order", kImport, R"({"input":[)" + kSettings + R"(,[]]})", R"("localStationReviews":[]})"},
        ArgCase{"import_array_swapped", kImport, R"({"input":[[],)" + kSettings + R"(]})",
                "ERR invalid args `input` for command `import_app_data`: invalid length 0, expected struct AppSettings with 13 elements"},
        ArgCase{"import_station_wrong", kImport, R"({"input":{"settings":)" + kSettings + R"(,"stations":[5]}})",
                "ERR invalid args `input` for command `import_app_data`: invalid type: integer `5`, expected struct Station"},
        ArgCase{"review_rating_4", kReviewArg, R"({"input":)" + kReviewInput + "}", R"("rating":4)"},
        ArgCase{"review_rating_fraction", kReviewArg, R"({"input":)" + replace(kReviewInput, "4", "4.5") + "}",
                "ERR invalid args `input` for command `save_station_review_record`: invalid type: floating point `4.5`, expected i32"},
        ArgCase{"review_rating_string", kReviewArg, R"({"input":)" + replace(kReviewInput, "4", R"("4")") + "}",
                "ERR invalid args `input` for command `save_station_review_record`: invalid type: string, expected i32"},
        ArgCase{"review_rating_zero", kReviewArg, R"({"input":)" + replace(kReviewInput, "4", "0") + "}", R"("rating":0)"},
        ArgCase{"review_rating_nine", kReviewArg, R"({"input":)" + replace(kReviewInput, "4", "9") + "}", R"("rating":9)"},
        ArgCase{"update_without_optionals", kUpdate, R"({"payload":)" + kUpdateInput + "}",
                R"("fallbackUpdateLink":null,"errorMessage":null})"},
        ArgCase{"update_notes_string", kUpdate, R"({"payload":)" + replace(kUpdateInput, R"(["a"])", R"("a")") + "}",
                "ERR invalid args `payload` for command `show_update_window`: invalid type: string, expected a sequence"},
        ArgCase{"update_notes_empty", kUpdate, R"({"payload":)" + replace(kUpdateInput, R"(["a"])", "[]") + "}", R"("notes":[])"},
        ArgCase{"update_array_needs_optionals", kUpdate, R"({"payload":["required","1","2","2",[],"l"]})",
                "ERR invalid args `payload` for command `show_update_window`: invalid length 6, expected struct UpdateWindowPayload with 8 elements"},
        ArgCase{"update_array_full", kUpdate, R"({"payload":["required","1","2","2",[],"l",null,"e"]})",
                R"("fallbackUpdateLink":null,"errorMessage":"e"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Reading from a JSON value without a command gives the bare message, with neither the argument
// prefix nor a position. The value 180.0 is still refused as a floating point number, so the
// difference between 180 and 180.0 survives parsing.
TEST(CommandArguments, RecordsOfTheStateReadFromJsonValues) {
  auto station = from_json<Station>(Json::parse(kStation));
  ASSERT_TRUE(station) << station.error();
  EXPECT_EQ(station->createdAt, -1);
  auto settings = from_json<AppSettings>(Json::parse(replace(kSettings, "180", "180.0")));
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error(), "invalid type: floating point `180.0`, expected u64");
}

}  // namespace
}  // namespace quibrelle
