// The command table: names, argument readers and their refusals, the state rule, the no-op and the
// not-yet-available commands.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <unordered_set>

#include "app_fakes.hpp"

namespace quibrelle::test {
namespace {

// The set catches duplicates: with one name listed twice the array would still hold 36 entries but
// the set only 35. The near misses differ by case, a stray space, a hyphen or being empty, and
// must be both absent from the table and refused when called.
TEST(CommandTable, HoldsTheThirtySixNamesAndNothingLooselyMatched) {
  AppFixture app;
  ASSERT_EQ(commands::kCommandNames.size(), 36u);
  EXPECT_EQ(std::set<std::string_view>(commands::kCommandNames.begin(), commands::kCommandNames.end()).size(), 36u);
  for (auto name : commands::kCommandNames) EXPECT_TRUE(app.dispatcher.contains(name)) << name;
  for (auto name : {"Get_App_Data", "get_app_data ", " get_app_data", "GET_APP_DATA", "get-app-data", ""}) {
    EXPECT_FALSE(app.dispatcher.contains(name)) << name;
    EXPECT_FALSE(app.call(name)) << name;
  }
}

// One refused call: the command, the arguments it gets and the whole error text expected back.
struct ArgCase {
  const char* command;
  Json args;
  const char* error;
};

// A missing key and a value of the wrong type end in different texts, and a null for a required
// key counts as the wrong type, not as missing. A bad element, such as 1.5 in a list of ids, is
// reported under the name of the whole list. Optional flags may be left out, but a value of the
// wrong type is still refused.
TEST(CommandTable, ArgumentRefusalsNameKeyAndCommand) {
  const ArgCase cases[] = {
      {"delete_station", Json::object(),
       "invalid args `id` for command `delete_station`: command delete_station missing required key id"},
      {"delete_station", {{"id", 5}},
       "invalid args `id` for command `delete_station`: invalid type: integer `5`, expected a string"},
      {"refresh_station", {{"id", nullptr}},
       "invalid args `id` for command `refresh_station`: invalid type: null, expected a string"},
      {"reorder_stations", {{"stationIds", "a"}},
       "invalid args `stationIds` for command `reorder_stations`: invalid type: string, expected a sequence"},
      {"reorder_stations", {{"stationIds", {"a", 1.5}}},
       "invalid args `stationIds` for command `reorder_stations`: invalid type: floating point `1.5`, expected a "
       "string"},
      {"set_always_on_top", Json::object(),
       "invalid args `value` for command `set_always_on_top`: command set_always_on_top missing required key value"},
      {"set_always_on_top", {{"value", "true"}},
       "invalid args `value` for command `set_always_on_top`: invalid type: string, expected a boolean"},
      {"set_always_on_top", {{"value", nullptr}},
       "invalid args `value` for command `set_always_on_top`: invalid type: null, expected a boolean"},
      {"hide_update_window", {{"allowRequired", 1}},
       "invalid args `allowRequired` for command `hide_update_window`: invalid type: integer `1`, expected a "
       "boolean"},
      {"snap_to_edge", {{"autoHide", Json::object()}},
       "invalid args `autoHide` for command `snap_to_edge`: invalid type: map, expected a boolean"},
      {"set_android_background_refresh", {{"enabled", Json::array()}},
       "invalid args `enabled` for command `set_android_background_refresh`: invalid type: sequence, expected a "
       "boolean"},
      {"push_android_low_balance_notification", {{"title", "t"}},
       "invalid args `body` for command `push_android_low_balance_notification`: command "
       "push_android_low_balance_notification missing required key body"},
      {"update_android_widgets", Json::object(),
       "invalid args `payload` for command `update_android_widgets`: command update_android_widgets missing "
       "required key payload"},
      {"login_newapi", Json::object(),
       "invalid args `input` for command `login_newapi`: command login_newapi missing required key input"},
      {"confirm_open_external_url", {{"url", "https://x"}, {"stationName", "s"}},
       "invalid args `reason` for command `confirm_open_external_url`: command confirm_open_external_url missing "
       "required key reason"},
  };
  AppFixture app;
  for (const auto& c : cases) {
    auto result = app.call(c.command, c.args);
    // Stops the test here on an unexpected success, since reading error() from a result that holds
    // a value is undefined.
    ASSERT_FALSE(result) << c.command;
    EXPECT_EQ(result.error(), c.error);
  }
  // The fixture is shared by all the cases, so this one check covers every call in the loop.
  EXPECT_EQ(app.native->log.size(), 0u) << "no refused call reached a window";
}

// Only the start of the message is compared: the rest comes from the record's own reader and may
// change with its fields.
TEST(CommandTable, RecordArgumentsUseTheRecordReaders) {
  AppFixture app;
  auto result = app.call("add_station", {{"station", Json::object()}});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("invalid args `station` for command `add_station`: ")) << result.error();
  auto settings = app.call("save_settings", {{"settings", "x"}});
  ASSERT_FALSE(settings);
  EXPECT_TRUE(settings.error().starts_with("invalid args `settings` for command `save_settings`: "));
  // Both refusals happen before anything is written.
  EXPECT_EQ(app.file.count(), 0u);
}

// The call succeeds either way; what the flag decides is whether the pending payload of a required
// update is cleared.
TEST(CommandTable, OptionalBooleansTakeMissingAndNullAsNoValue) {
  AppFixture app;
  UpdateWindowPayload required{"required", "1", "2", "2", {}, "https://x.example", std::nullopt, std::nullopt};
  app.state->update_window_payload.set(required);
  // No value counts as false: a required update stays pending.
  for (Json args : {Json::object(), Json{{"allowRequired", nullptr}}}) {
    auto result = app.call("hide_update_window", args);
    // Keeping the update pending is not an error, so the state has to be checked as well as the
    // result.
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(app.state->update_window_payload.copy().has_value()) << args.dump();
  }
  // Only an explicit true clears the payload, which also shows that the two calls before left it
  // in place for a reason other than a broken command.
  ASSERT_TRUE(app.call("hide_update_window", {{"allowRequired", true}}));
  EXPECT_FALSE(app.state->update_window_payload.copy().has_value());
}

// Without console windows (no data folder for their website data) the two console commands are
// refused with the plain "not available" message, after their arguments were read, and save nothing.
TEST(CommandTable, ConsoleCommandsWithoutConsoleWindowsAreRefusedClearly) {
  AppFixture app;
  // The fixture leaves `console` unset. This states the precondition, so a change to the fixture
  // fails here and not in the loop.
  ASSERT_EQ(app.env->console, nullptr);
  const std::pair<const char*, Json> calls[] = {
      {"open_station_console", {{"id", "s"}}},
      {"confirm_open_external_url", {{"url", "https://x"}, {"stationName", "s"}, {"reason", "cross_origin"}}},
  };
  for (const auto& [name, args] : calls) {
    auto result = app.call(name, args);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), commands::kNotAvailable) << name;
    // With no arguments the error must be a different one. If availability were checked first,
    // both calls would give the same text.
    auto unread = app.call(name, Json::object());
    ASSERT_FALSE(unread) << name;
    EXPECT_NE(unread.error(), commands::kNotAvailable) << name << ": the arguments are read first";
  }
  EXPECT_EQ(app.file.count(), 0u);
}

// The widget payload may be 5 or even null: the key must be there, but its value is not looked at.
// The argument refusals above cover the same command without the key.
TEST(CommandTable, MobileCommandsReadTheirArgumentsAndDoNothing) {
  AppFixture app;
  const std::pair<const char*, Json> calls[] = {
      {"push_android_low_balance_notification", {{"title", "t"}, {"body", "b"}}},
      {"update_android_persistent_notification", {{"title", "t"}, {"summary", "s"}}},
      {"update_android_widgets", {{"payload", 5}}},
      {"update_android_widgets", {{"payload", nullptr}}},
      {"set_android_background_refresh", {{"enabled", false}}},
  };
  // Taken before the calls so that the comparison at the end shows the document unchanged by all
  // of them together.
  const AppData before = app.data();
  for (const auto& [name, args] : calls) {
    auto result = app.call(name, args);
    ASSERT_TRUE(result) << name << ": " << result.error();
    EXPECT_TRUE(result->is_null());
  }
  EXPECT_EQ(app.data(), before);
  EXPECT_EQ(app.file.count(), 0u);
  EXPECT_TRUE(app.events->events.empty());
}

// The fixture holds a state but has not registered it, so the commands find the registry empty.
// Their arguments are valid, which leaves the missing state as the only ground for refusal.
TEST(CommandTable, CommandsTakingTheStateAreRefusedBeforeItIsRegistered) {
  AppFixture app(AppData{}, /*register_now=*/false);
  for (auto [name, args] : {std::pair<const char*, Json>{"delete_station", {{"id", "a"}}},
                            {"reorder_stations", {{"stationIds", Json::array()}}},
                            {"refresh_all", Json::object()}}) {
    auto result = app.call(name, args);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), commands::kStateNotReady);
  }
  // Tells this immediate refusal apart from the waiting that get_app_data does: not one sleep was
  // asked for.
  EXPECT_EQ(app.sleeper->count, 0) << "they do not wait";
}

TEST(CommandTable, GetAppDataWaitsForTheStateThenGivesUp) {
  {
    AppFixture app(AppData{}, /*register_now=*/false);
    // Registers the state during the second sleep, so the check after it succeeds and the count
    // stops at 2.
    app.sleeper->on_sleep = [&](int n) {
      if (n == 2) app.registry->register_state(app.state);
    };
    auto result = app.call("get_app_data");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(app.sleeper->count, 2);
    // The document has no history, so its full form and the form sent to the pages are the same.
    EXPECT_EQ(*result, to_json(AppData{}));
  }
  {
    AppFixture app(AppData{}, /*register_now=*/false);
    auto result = app.call("get_persistence_notice");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "应用尚未完成初始化，请稍后再试");
    // Nothing registers the state here, so the wait runs to its limit of 60 sleeps. The sleeper
    // only counts, so this takes no real time.
    EXPECT_EQ(app.sleeper->count, 60);
  }
}

// How many of `copy`'s history points are the very points `original` holds.
std::size_t shared_points(const AppData& copy, const AppData& original) {
  // Compares addresses, not values: a copied point is equal to the original but lies elsewhere,
  // and must not count as shared. Both documents must stay alive and unchanged while this runs.
  std::unordered_set<const BalanceHistoryPoint*> held;
  for (const auto& point : original.balanceHistory) held.insert(&point);
  std::size_t shared = 0;
  // contains() gives a bool, which adds 1 for a shared point and 0 otherwise.
  for (const auto& point : copy.balanceHistory) shared += held.contains(&point);
  return shared;
}

// A command copies the document it changes while the data is locked, so that copy must not cost
// the length of the history: the saved document and the one left in memory share the history's
// points, all but the newest block of them.
TEST(CommandTable, DocumentCopiesShareTheHistory) {
  struct Case {
    const char* command;
    Json args;
  };
  const Case cases[] = {
      {"add_station", {{"station", to_json(make_station("c"))}}},
      {"reorder_stations", {{"stationIds", {"b", "a"}}}},
      {"delete_station", {{"id", "gone"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    AppData data;
    for (const char* id : {"a", "b"}) data.stations.push_back(make_station(id));
    // Points alternate between the stations, starting with "b": i = 0 gives b, 0.0 at 1000 and i =
    // 1 gives a, 0.5 at 1001. The 5000 points are there to make a full copy stand out.
    for (int i = 0; i < 5000; ++i) data.balanceHistory.push_back({i % 2 ? "a" : "b", "USD", i * 0.5, 1000 + i});
    AppFixture app(data);
    auto reply = app.call(c.command, c.args);
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_EQ(app.file.count(), 1u);
    const AppData& saved = app.file.saves.back();
    // Sharing means little if the content is wrong, so the values are compared first, against the
    // untouched original.
    EXPECT_EQ(saved.balanceHistory, data.balanceHistory);
    // The lock is held while addresses are compared, so the live document cannot be replaced in
    // the meantime.
    auto live = app.state->data.lock();
    // Allows at most one block's worth of points to be separate; a copy of the whole history would
    // share none.
    EXPECT_GE(shared_points(saved, *live), data.balanceHistory.size() - BalanceHistory::kBlockPoints);
  }
}

// The pages get the document without its balance history, and one station's history when they
// ask for it; the data file keeps everything.
TEST(CommandTable, PagesGetTheHistoryOneStationAtATime) {
  AppData data;
  for (const char* id : {"a", "b"}) data.stations.push_back(make_station(id));
  BalanceSnapshot held;
  held.stationId = "a";
  data.snapshots.push_back(held);
  // The points of "a" lie on either side of the one of "b", so the reply for "a" has to filter and
  // keep the order, not just cut out a range.
  data.balanceHistory = {BalanceHistoryPoint{"a", "USD", 1.0, 10}, BalanceHistoryPoint{"b", "CNY", 2.0, 11},
                         BalanceHistoryPoint{"a", "USD", 3.0, 12}};
  AppFixture app(data);

  auto whole = app.call("get_app_data");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(*whole, page_json(data));
  // The key must be present with an empty array, not missing or null. The comparison before it
  // relies on page_json(), so this pins the form independently.
  EXPECT_EQ((*whole)["balanceHistory"], Json::array());
  auto reordered = app.call("reorder_stations", {{"stationIds", {"b", "a"}}});
  ASSERT_TRUE(reordered) << reordered.error();
  EXPECT_EQ((*reordered)["balanceHistory"], Json::array()) << "every reply with the document leaves it out";
  ASSERT_EQ(app.file.count(), 1u);
  EXPECT_EQ(app.file.saves.back().balanceHistory, data.balanceHistory) << "the data file keeps the history";

  auto history = app.call("get_station_balance_history", {{"stationId", "a"}});
  ASSERT_TRUE(history) << history.error();
  // Points 0 and 2 belong to "a"; point 1 is left out.
  EXPECT_EQ(*history, Json::array({to_json(data.balanceHistory[0]), to_json(data.balanceHistory[2])}));
  // An unknown station gives an empty list and no error.
  EXPECT_EQ(*app.call("get_station_balance_history", {{"stationId", "zzz"}}), Json::array());
  auto missing = app.call("get_station_balance_history");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `stationId` for command `get_station_balance_history`: command "
            "get_station_balance_history missing required key stationId");

  // A second fixture with the same data but no registered state: the history request is refused
  // although the points exist.
  AppFixture early(data, /*register_now=*/false);
  auto refused = early.call("get_station_balance_history", {{"stationId", "a"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), commands::kStateNotReady);
}

TEST(CommandTable, PersistenceNoticeStaysUntilAnImport) {
  AppFixture app;
  EXPECT_EQ(*app.call("get_persistence_notice"), Json(nullptr));
  app.state->persistence_notice.set(PersistenceNotice{"warning", "从备份恢复"});
  // Reads twice because one read could not show whether reading uses the notice up.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(*app.call("get_persistence_notice"), (Json{{"level", "warning"}, {"message", "从备份恢复"}}));
  }
}

TEST(CommandTable, MachineUuidIsEmptyWhenItCannotBeRead) {
  AppFixture app;
  EXPECT_EQ(*app.call("get_machine_uuid"), Json("ABCDEF01-2345-6789-ABCD-EF0123456789"));
  // Replaces the reader with a failing one after the fixture is built. The failure must not reach
  // the page: the call still succeeds, with an empty string.
  app.env->machine_id = [] { return Result<std::string>(fail("读取机器码失败: no id")); };
  EXPECT_EQ(*app.call("get_machine_uuid"), Json(""));
}

TEST(CommandTable, WindowCommandsReachTheWindowManager) {
  AppFixture app;
  ASSERT_TRUE(app.call("show_main_window"));
  EXPECT_TRUE(app.native->at("main").visible);
  // The whole list is compared, so a second event or a different one would fail as well.
  EXPECT_EQ(app.events->names(), std::vector<std::string>{"main-window-shown"});
  ASSERT_TRUE(app.call("set_always_on_top", {{"value", false}}));
  EXPECT_FALSE(app.native->at("main").on_top);
  EXPECT_EQ(app.file.count(), 0u) << "pinning through the command saves nothing";
  // The setting keeps its default of true while the window itself is no longer on top: the command
  // acts on the window alone.
  EXPECT_TRUE(app.data().settings.alwaysOnTop);
  ASSERT_TRUE(app.call("hide_main_window"));
  EXPECT_FALSE(app.native->at("main").visible);
  // `dock` starts empty, so this passes only if the Dock was last told to hide. The widget being
  // visible does not keep the Dock entry.
  EXPECT_EQ(app.native->dock, false);
  // The window was already hidden once, but the second request reaches the fake again and meets
  // the scripted failure, whose text must come back unchanged.
  app.native->failures["hide:main"] = "hide refused";
  auto refused = app.call("hide_main_window");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "hide refused");
}

}  // namespace
}  // namespace quibrelle::test

namespace quibrelle::test {
namespace {

TEST(CommandTable, RefreshCommandsReachTheRefreshEngine) {
  AppData data;
  data.stations.push_back(make_station("a"));
  data.stations.push_back(make_station("b"));
  // Station "b" is switched off to tell the two commands apart: refreshing it by id works, while
  // refreshing all passes it over.
  data.stations[1].enabled = false;
  AppFixture app(data);
  // Without a balance the fake client fails each fetch, and no snapshot with a balance could
  // result.
  app.client->balance = 12.5;

  auto missing = app.call("refresh_station", {{"id", "zzz"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "未找到中转站");

  auto one = app.call("refresh_station", {{"id", "b"}});
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(app.data().snapshots.size(), 1u);
  EXPECT_EQ(app.data().snapshots[0].stationId, "b");
  EXPECT_EQ(*one, page_json(app.data()));
  // The list covers everything since the start, so it also shows that the refused call for "zzz"
  // sent no event.
  EXPECT_EQ(app.events->names(),
            (std::vector<std::string>{"stations-changed", "snapshot-updated", "balance-history-updated"}));

  auto all = app.call("refresh_all");
  ASSERT_TRUE(all) << all.error();
  const AppData after = app.data();
  // One snapshot is left from refreshing "b" by id and one is new for "a".
  ASSERT_EQ(after.snapshots.size(), 2u) << "only the enabled station was added";
  // "a" comes second although it is the first station: its snapshot was added after the existing
  // one.
  EXPECT_EQ(after.snapshots[1].stationId, "a");
  // One point from the refresh of "b" and one from that of "a".
  EXPECT_EQ(after.balanceHistory.size(), 2u);
}

// Every command that saves takes its place in the one numbering of the data file's saves: a save
// outside it could be overtaken by an older copy still being written. Each command runs once with
// arguments that make it save where it can.
TEST(CommandTable, EverySavingCommandSavesInLine) {
  AppData data;
  data.stations.push_back(make_station("s1"));
  AppFixture app(data);
  app.client->balance = 12.5;
  // Does nothing when called, so acknowledging a reminder starts no further work in this test.
  app.env->start_reminder_receipt = [](std::string) {};
  Station added = make_station("s2", "https://b.example.com");
  Station edited = make_station("s1");
  edited.name = "Renamed";
  AppDataImport imported;
  imported.stations = {make_station("s1"), added};
  SaveStationReviewRecordInput review{"s1", "Station s1", "https://a.example.com", "newapi", 5, "very good"};
  // A command that is not listed here is called with an empty object. Those that need arguments
  // are then refused and must not save.
  const std::map<std::string_view, Json> args = {
      {"add_station", {{"station", to_json(added)}}},
      {"update_station", {{"station", to_json(edited)}}},
      {"delete_station", {{"id", "s2"}}},
      {"reorder_stations", {{"stationIds", {"s1"}}}},
      {"save_settings", {{"settings", to_json(AppSettings{})}}},
      {"import_app_data", {{"input", to_json(imported)}}},
      {"refresh_station", {{"id", "s1"}}},
      {"save_station_review_record", {{"input", to_json(review)}}},
  };
  // The expected savers, written out by hand. A new command that saves has to be added here, and
  // given arguments above if it needs any.
  const std::set<std::string_view> savers = {
      "add_station",    "update_station",  "delete_station",  "reorder_stations",           "save_settings",
      "import_app_data", "refresh_all",    "refresh_station", "save_station_review_record", "acknowledge_force_reminder",
      "acknowledge_security_notice"};
  std::set<std::string_view> saved;
  for (auto name : commands::kCommandNames) {
    SCOPED_TRACE(std::string(name));
    if (name == "acknowledge_force_reminder") {
      // Set just before the command runs, so that there is a reminder to acknowledge whatever the
      // earlier commands in the table did.
      app.state->force_reminder_payload.set(ForceReminderPayload{"read me", "once", "info", "t1"});
    }
    // Both counters are read before the call, so the differences belong to this command alone.
    const std::size_t writes_before = app.file.count();
    const std::uint64_t numbered_before = app.state->saves.taken();
    auto it = args.find(name);
    (void)app.call(name, it == args.end() ? Json::object() : it->second);
    // Some work may go on after the reply. Waiting here keeps its saves from being counted for the
    // next command.
    app.dispatcher.wait_idle();
    const std::size_t writes = app.file.count() - writes_before;
    // A number taken without a write is allowed, a write without a number is not: one write and no
    // number gives 1 <= 0 and fails.
    EXPECT_LE(writes, app.state->saves.taken() - numbered_before) << "a save outside the numbering";
    if (writes > 0) saved.insert(name);
  }
  // Equality works both ways: it fails for a command that saves unexpectedly and for a listed one
  // that no longer does.
  EXPECT_EQ(saved, savers);
}

}  // namespace
}  // namespace quibrelle::test
