// Cleaning of imported configurations into a fresh document.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/base/clock.hpp"
#include "core/store/data_import.hpp"
#include "core/base/json.hpp"
#include "core/store/models.hpp"

namespace quibrelle {
namespace {

constexpr std::int64_t kNow = 1750000000;
constexpr const char* kTypeMessage = "站点类型不支持（仅支持 NewAPI / Sub2API / DeepSeek）";

// A fixed clock and numbered ids, so every generated value is known.
struct Sources {
  int ids = 0;
  ImportSources get() {
    return {[] { return kNow; }, [this] { return "generated-" + std::to_string(++ids); }};
  }
};

AppDataImport read_fixture(const std::string& name) {
  std::ifstream in(std::string(QUIBRELLE_TEST_DATA_DIR "/store/") + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto json = parse_json(text.str());
  if (!json) throw std::runtime_error(name + ": " + json.error());
  auto import = from_json<AppDataImport>(*json);
  if (!import) throw std::runtime_error(name + ": " + import.error());
  return *import;
}

Station station(std::string type, std::string base_url) {
  Station s;
  s.id = "id";
  s.name = "name";
  s.stationType = std::move(type);
  s.baseUrl = std::move(base_url);
  return s;
}

TEST(ImportNormalize, CleansAnExportedConfiguration) {
  Sources sources;
  auto data = normalize_imported_data(read_fixture("import_config.json"), sources.get());
  ASSERT_TRUE(data.has_value()) << data.error();

  AppSettings settings;
  settings.globalRefreshIntervalSec = 15;
  settings.alwaysOnTop = false;
  settings.autoLaunchEnabled = false;
  settings.widgetEnabled = false;
  settings.widgetAutoHideEnabled = true;
  settings.lowBalancePopupEnabled = true;
  settings.opacity = 0.58;
  settings.statsRangeHours = 1;
  settings.defaultTime = "hour";
  settings.refreshConcurrency = 10;
  settings.androidBackgroundRefreshEnabled = false;
  settings.androidLowBalanceNotificationEnabled = false;
  settings.androidForceReminderNotificationEnabled = false;
  EXPECT_EQ(data->settings, settings);

  ASSERT_EQ(data->stations.size(), 3u);
  const Station& main = data->stations[0];
  EXPECT_EQ(main.id, "generated-1");
  EXPECT_EQ(main.name, "主站");
  EXPECT_EQ(main.baseUrl, "https://example.com");
  EXPECT_EQ(main.cookie, "session=MTcx_abc=");
  EXPECT_EQ(main.newApiUser, "42");
  EXPECT_EQ(main.authMode, "manual");
  EXPECT_EQ(main.loginUsername, "alice");
  EXPECT_EQ(main.loginPassword, "p@ss");
  EXPECT_EQ(main.stationType, "newapi");
  EXPECT_FALSE(main.enabled);
  EXPECT_EQ(main.refreshIntervalSec, 15u);
  EXPECT_EQ(main.lowBalanceThreshold, 5.0);
  EXPECT_EQ(main.changeThreshold, 2.5);
  EXPECT_EQ(main.createdAt, kNow);
  EXPECT_EQ(main.updatedAt, kNow);

  // Same id twice: both kept, untouched (not even trimmed). A Sub2API cookie goes through the
  // cookie rule, which leaves a "Bearer " prefix alone.
  const Station& sub = data->stations[1];
  EXPECT_EQ(sub.id, " shared-id ");
  EXPECT_EQ(sub.baseUrl, "http://10.0.0.2:8080");
  EXPECT_EQ(sub.stationType, "sub2api");
  EXPECT_EQ(sub.cookie, "Bearer tok-sub");
  EXPECT_EQ(sub.authMode, "login");
  EXPECT_EQ(sub.refreshIntervalSec, 16u);
  EXPECT_EQ(sub.lowBalanceThreshold, -1.0);
  EXPECT_EQ(sub.createdAt, 1700000000);
  EXPECT_EQ(sub.updatedAt, kNow);

  // Given in the array form; a DeepSeek cookie field holds a token.
  const Station& deep = data->stations[2];
  EXPECT_EQ(deep.id, "shared-id");
  EXPECT_EQ(deep.stationType, "deepseek");
  EXPECT_EQ(deep.cookie, "sk-deep");
  EXPECT_EQ(deep.newApiUser, "Ada");
  EXPECT_EQ(deep.authMode, "login");
  EXPECT_EQ(deep.createdAt, kNow);
  EXPECT_EQ(sources.ids, 1);

  // Reviews: blank content, blank station id and blank address are dropped; order kept.
  ASSERT_EQ(data->localStationReviews.size(), 2u);
  const LocalStationReviewRecord expected_first{"s1", "主站", "https://example.com", "NewAPI", 1, "好用", kNow};
  const LocalStationReviewRecord expected_second{"s5", "Five", "exa mple.com", "sub2api", 5, "fine", 1700000500};
  EXPECT_EQ(data->localStationReviews[0], expected_first);
  EXPECT_EQ(data->localStationReviews[1], expected_second);

  // Nothing of the running document's state comes with an import.
  EXPECT_TRUE(data->snapshots.empty());
  EXPECT_TRUE(data->balanceHistory.empty());
  EXPECT_TRUE(data->readForceReminderUpdatedAts.empty());
  EXPECT_FALSE(data->securityNoticeAcknowledged);
}

TEST(ImportNormalize, EmptyImportKeepsOnlyTheClampedSettings) {
  AppDataImport input;
  input.settings.refreshConcurrency = 0;
  input.settings.defaultTime = "day";
  Sources sources;
  auto data = normalize_imported_data(input, sources.get());
  ASSERT_TRUE(data.has_value());
  AppData expected;
  expected.settings.refreshConcurrency = 1;
  expected.settings.defaultTime = "day";
  EXPECT_EQ(*data, expected);
}

struct SettingsCase {
  std::uint64_t interval, interval_out;
  double opacity, opacity_out;
  std::uint64_t hours, hours_out;
  std::uint64_t concurrency, concurrency_out;
  const char* default_time;
  const char* default_time_out;
};

TEST(ImportNormalize, ClampsSettings) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const SettingsCase cases[] = {
      {5, 15, 0.2, 0.58, 0, 1, 0, 1, " ", "hour"},
      {16, 16, 1.5, 1.0, 2, 2, 25, 10, "day", "day"},
      {15, 15, 0.58, 0.58, 1, 1, 1, 1, "", "hour"},
      {14, 15, 1.0, 1.0, 25, 25, 10, 10, "\u3000\t", "hour"},
      {0, 15, 0.82, 0.82, 25, 25, 11, 10, " week ", " week "},
      // No upper bound on the two durations: whoever multiplies them saturates.
      {kMax, kMax, 0.9, 0.9, kMax, kMax, kMax, 10, "hour", "hour"},
      // Values that are not finite never reach the document.
      {180, 180, kNaN, 0.58, 25, 25, 3, 3, "hour", "hour"},
      {180, 180, kInf, 1.0, 25, 25, 3, 3, "hour", "hour"},
      {180, 180, -kInf, 0.58, 25, 25, 3, 3, "hour", "hour"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("interval " + std::to_string(c.interval) + ", opacity " + std::to_string(c.opacity));
    AppDataImport input;
    input.settings.globalRefreshIntervalSec = c.interval;
    input.settings.opacity = c.opacity;
    input.settings.statsRangeHours = c.hours;
    input.settings.refreshConcurrency = c.concurrency;
    input.settings.defaultTime = c.default_time;
    Sources sources;
    auto data = normalize_imported_data(input, sources.get());
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->settings.globalRefreshIntervalSec, c.interval_out);
    EXPECT_EQ(data->settings.opacity, c.opacity_out);
    EXPECT_EQ(data->settings.statsRangeHours, c.hours_out);
    EXPECT_EQ(data->settings.refreshConcurrency, c.concurrency_out);
    EXPECT_EQ(data->settings.defaultTime, c.default_time_out);
  }
}

TEST(ImportNormalize, NonFiniteNumbersBecomeZeroAndTheResultReadsBack) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  AppDataImport input;
  input.settings.opacity = std::numeric_limits<double>::quiet_NaN();
  Station s = station("newapi", "example.com");
  s.lowBalanceThreshold = std::numeric_limits<double>::quiet_NaN();
  s.changeThreshold = -kInf;
  input.stations.push_back(s);
  s.id = "other";
  s.lowBalanceThreshold = kInf;
  s.changeThreshold = std::numeric_limits<double>::max();
  input.stations.push_back(s);
  Sources sources;
  auto data = normalize_imported_data(input, sources.get());
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->stations[0].lowBalanceThreshold, 0.0);
  EXPECT_EQ(data->stations[0].changeThreshold, 0.0);
  EXPECT_EQ(data->stations[1].lowBalanceThreshold, 0.0);
  EXPECT_EQ(data->stations[1].changeThreshold, std::numeric_limits<double>::max());

  // What the import produces must survive the data file: written and read back unchanged.
  auto again = from_json_text<AppData>(to_file_json(*data));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, *data);
}

struct RefusalCase {
  const char* what;
  std::vector<Station> stations;
  const char* message;
};

TEST(ImportNormalize, FirstRefusedStationRefusesTheWholeImport) {
  const RefusalCase cases[] = {
      {"types are case-sensitive", {station(" Sub2API ", "example.com")}, kTypeMessage},
      {"display name as type", {station("DeepSeek", "https://platform.deepseek.com")}, kTypeMessage},
      {"credentials in the address", {station("", "https://user:pw@example.com")}, "链接中不允许包含账号或密码"},
      {"user name alone", {station("newapi", "user@example.com")}, "链接中不允许包含账号或密码"},
      {"blank address", {station("newapi", " \u3000 ")}, "请输入站点地址"},
      {"other scheme", {station("newapi", "ftp://example.com")}, "仅支持 http 或 https 链接"},
      {"unparsable address", {station("newapi", "example.com/?next=https://x.example")}, "链接格式无效"},
      {"type is examined before the address", {station("openai", "https://u:p@example.com")}, kTypeMessage},
      {"a good station first",
       {station("newapi", "example.com"), station("sub2api", "https://:pw@example.com"), station("bad", "x")},
       "链接中不允许包含账号或密码"},
      {"stations in list order", {station("newapi", "ftp://a.example"), station("bad", "example.com")},
       "仅支持 http 或 https 链接"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppDataImport input;
    input.stations = c.stations;
    Sources sources;
    auto data = normalize_imported_data(input, sources.get());
    ASSERT_FALSE(data.has_value());
    EXPECT_EQ(data.error(), c.message);
  }
}

TEST(ImportNormalize, AuthModeAndRatingEdges) {
  const std::pair<const char*, const char*> modes[] = {
      {"manual", "manual"}, {"\tmanual\u3000", "manual"}, {"MANUAL", "login"}, {"", "login"}, {"login", "login"},
      {"other", "login"},
  };
  const std::pair<std::int32_t, std::int32_t> ratings[] = {
      {std::numeric_limits<std::int32_t>::min(), 1}, {-3, 1}, {0, 1}, {1, 1}, {3, 3}, {5, 5}, {6, 5},
      {std::numeric_limits<std::int32_t>::max(), 5},
  };
  AppDataImport input;
  for (const auto& [mode, _] : modes) {
    Station s = station("newapi", "example.com");
    s.authMode = mode;
    input.stations.push_back(s);
  }
  for (const auto& [rating, _] : ratings) input.localStationReviews.push_back({"s", "", "example.com", "", rating, "ok", -1});
  Sources sources;
  auto data = normalize_imported_data(input, sources.get());
  ASSERT_TRUE(data.has_value());
  for (std::size_t i = 0; i < std::size(modes); ++i) EXPECT_EQ(data->stations[i].authMode, modes[i].second) << modes[i].first;
  for (std::size_t i = 0; i < std::size(ratings); ++i) {
    EXPECT_EQ(data->localStationReviews[i].rating, ratings[i].second) << ratings[i].first;
    EXPECT_EQ(data->localStationReviews[i].submittedAt, kNow);
    EXPECT_EQ(data->localStationReviews[i].baseUrl, "https://example.com");
  }
}

TEST(ImportNormalize, DefaultSourcesAreTheAppClockAndRandomIds) {
  set_now_ts_source([] { return kNow; });
  struct Restore {
    ~Restore() { set_now_ts_source({}); }
  } restore;
  AppDataImport input;
  input.stations = {station("", "example.com"), station("", "example.com")};
  input.stations[0].id = input.stations[1].id = "";
  auto data = normalize_imported_data(input);
  ASSERT_TRUE(data.has_value());
  for (const Station& s : data->stations) {
    EXPECT_EQ(s.id.size(), 36u);
    EXPECT_EQ(s.id[14], '4');
    EXPECT_EQ(s.createdAt, kNow);
  }
  EXPECT_NE(data->stations[0].id, data->stations[1].id);
}

}  // namespace
}  // namespace quibrelle
