// The notice windows' commands: the payload getters, showing and hiding the update window (a
// required update survives an ordinary hide), the reminder and low-balance hides, and the
// data-security notice's acknowledgement.
#include <gtest/gtest.h>

#include <latch>

#include "app_fakes.hpp"

namespace quibrelle::test {
namespace {

// Exercises the notice commands on an app fixture whose main thread, native windows and data file
// are fakes. A payload waits in a slot of the app state: showing the update window fills its slot
// and posts the window work, and the hide commands for payload windows empty theirs unless a
// required update has to stay. The tests therefore check slot, posted work and window separately,
// and drain the main thread before looking at what posted work did. The security notice has no
// slot here; its tests follow a saved flag instead.
UpdateWindowPayload update_payload(std::string mode = "available") {
  return {std::move(mode), "0.3.24", "0.4.0", "0.3.0", {"faster", "safer"}, "https://example.com/release",
          "https://mirror.example.com/release", std::nullopt};
}

struct NoticeCommands : ::testing::Test {
  AppFixture f;

  // Every window request posted so far has run.
  void settle() { f.main_thread->drain(); }
  // Drains first, so the returned copy includes the window work of the calls made so far.
  std::vector<std::string> window_log() {
    settle();
    return f.native->log;
  }
  // The complete argument object of show_update_window, with the payload under its key.
  Json update_json(const std::string& mode) { return Json{{"payload", to_json(update_payload(mode))}}; }
};

// ---- Getters ------------------------------------------------------------------------------------

struct Slot {
  const char* getter;
  // Writes to the state directly, so a getter is tested without relying on a show command.
  std::function<void(AppState&)> fill;
  Json expected;
};

// The lambdas capture the reminder and the alert by value because they run long after this
// function has returned.
std::vector<Slot> slots() {
  ForceReminderPayload reminder{"read me", "always", "info", std::nullopt};
  LowBalanceAlertPayload alert{{{"s1", "One", 1.25, 5, "CNY"}, {"s2", "Two", 0, 1, ""}}, 2};
  return {
      {"get_update_window_payload", [](AppState& s) { s.update_window_payload.set(update_payload()); },
       to_json(update_payload())},
      {"get_force_reminder_payload", [reminder](AppState& s) { s.force_reminder_payload.set(reminder); },
       to_json(reminder)},
      {"get_low_balance_alert_payload", [alert](AppState& s) { s.low_balance_alert_payload.set(alert); },
       to_json(alert)},
  };
}

struct GetterTest : NoticeCommands, ::testing::WithParamInterface<Slot> {};

TEST_P(GetterTest, RepliesNullWhenEmptyAndACopyThatStaysInTheSlot) {
  auto empty = f.call(GetParam().getter);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->is_null());

  GetParam().fill(*f.state);
  // Asking twice is the point: a getter that took the payload out of the slot would reply null the
  // second time.
  for (int i = 0; i < 2; ++i) {
    auto got = f.call(GetParam().getter);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, GetParam().expected);
  }
}

// The getters' names contain only letters and underscores, which GoogleTest accepts in the name of
// a parameterised test.
INSTANTIATE_TEST_SUITE_P(Slots, GetterTest, ::testing::ValuesIn(slots()),
                         [](const auto& info) { return std::string(info.param.getter); });

TEST_F(NoticeCommands, UpdatePayloadWithoutOptionalFieldsIsRepliedWithAllEightKeys) {
  Json payload = to_json(update_payload());
  // Both keys are absent from the request, not null, and the reply must still contain them as
  // nulls.
  payload.erase("fallbackUpdateLink");
  payload.erase("errorMessage");
  ASSERT_TRUE(f.call("show_update_window", {{"payload", payload}}));
  auto got = f.call("get_update_window_payload");
  ASSERT_TRUE(got) << got.error();
  // The comparison covers order as well as presence. Alphabetical order would put currentVersion
  // first, so the reply object has to keep the order in which its keys were written.
  const std::vector<std::string> keys = {"mode",  "currentVersion",    "latestVersion",      "minSupportedVersion",
                                         "notes", "primaryUpdateLink", "fallbackUpdateLink", "errorMessage"};
  std::vector<std::string> seen;
  for (auto it = got->begin(); it != got->end(); ++it) seen.push_back(it.key());
  EXPECT_EQ(seen, keys);
  EXPECT_TRUE((*got)["fallbackUpdateLink"].is_null());
  EXPECT_TRUE((*got)["errorMessage"].is_null());
}

// ---- show_update_window -------------------------------------------------------------------------

TEST_F(NoticeCommands, ShowStoresThePayloadAndShowsTheWindowWithItsEventFirst) {
  auto shown = f.call("show_update_window", update_json("available"));
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_TRUE(shown->is_null());
  EXPECT_EQ(f.state->update_window_payload.copy(), update_payload());
  // Reading the log also runs the posted window work, so this has to come before the visibility
  // and Dock checks.
  auto log = window_log();
  EXPECT_TRUE(f.native->at("update").visible);
  EXPECT_EQ(f.native->dock, true);
  EXPECT_NE(std::find(log.begin(), log.end(), "center:update"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "activate"), log.end());
  // Exactly one event is expected, and it carries the same payload as the slot.
  ASSERT_EQ(f.events->names(), std::vector<std::string>{"update-popup-data"});
  EXPECT_EQ(f.events->events[0].second, to_json(update_payload()));
}

TEST_F(NoticeCommands, ShowReplacesARequiredPayload) {
  // Being required protects a payload from an ordinary hide, not from a later show, which simply
  // overwrites it.
  f.state->update_window_payload.set(update_payload("required"));
  ASSERT_TRUE(f.call("show_update_window", update_json("available")));
  EXPECT_EQ(f.state->update_window_payload.copy()->mode, "available");
}

TEST_F(NoticeCommands, ShowOfAnIncompletePayloadIsRefusedAndChangesNothing) {
  for (const char* key : {"mode", "currentVersion", "latestVersion", "minSupportedVersion", "notes",
                          "primaryUpdateLink"}) {
    // The payload is rebuilt on each pass so that exactly one key is missing and the error can be
    // matched to it.
    Json payload = to_json(update_payload());
    payload.erase(key);
    auto shown = f.call("show_update_window", {{"payload", payload}});
    ASSERT_FALSE(shown) << key;
    EXPECT_NE(shown.error().find(key), std::string::npos) << shown.error();
  }
  EXPECT_FALSE(f.call("show_update_window", Json::object()));
  // Checked after all the refusals: none of them may have filled the slot or posted window work,
  // so the arguments are checked before either step.
  EXPECT_FALSE(f.state->update_window_payload.copy().has_value());
  EXPECT_EQ(f.main_thread->posted(), 0);
}

// The page supplies the payload, so its links are checked before anything is stored or shown.
struct LinkCase {
  const char* name;
  std::string primary;
  // None and an empty string differ: a missing fallback is accepted, while an empty one is refused
  // as a bad link.
  std::optional<std::string> fallback;
  bool accepted;
};

struct UpdateLinkTest : NoticeCommands, ::testing::WithParamInterface<LinkCase> {};

TEST_P(UpdateLinkTest, OnlyHttpsLinksReachTheUpdateWindow) {
  auto payload = update_payload();
  payload.primaryUpdateLink = GetParam().primary;
  payload.fallbackUpdateLink = GetParam().fallback;
  auto shown = f.call("show_update_window", {{"payload", to_json(payload)}});
  if (GetParam().accepted) {
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(f.state->update_window_payload.copy(), payload);
    return;
  }
  ASSERT_FALSE(shown);
  // The same message is expected whether the primary or the fallback link is at fault.
  EXPECT_EQ(shown.error(), commands::kUpdateLinkRefused);
  EXPECT_FALSE(f.state->update_window_payload.copy().has_value());
  EXPECT_EQ(f.main_thread->posted(), 0);
}

// One bad link refuses the whole payload: BadFallback has a good primary link and still fails.
// Https alone is not enough either, since a user name in front of the host is refused with or
// without a password.
INSTANTIATE_TEST_SUITE_P(
    Links, UpdateLinkTest,
    ::testing::Values(LinkCase{"Https", "https://example.com/dl?x=1#top", "https://mirror.example.com/", true},
                      LinkCase{"NoFallback", "https://example.com/dl", std::nullopt, true},
                      LinkCase{"HttpsUpperCaseScheme", "HTTPS://Example.com/dl", std::nullopt, true},
                      // Test builds only: the loopback fakes serve plain http.
                      LinkCase{"LoopbackHttp", "http://127.0.0.1:8080/dl", "http://localhost:9/x", true},
                      LinkCase{"PlainHttp", "http://example.com/dl", std::nullopt, false},
                      LinkCase{"File", "file:///etc/passwd", std::nullopt, false},
                      LinkCase{"Script", "javascript:alert(1)", std::nullopt, false},
                      LinkCase{"Empty", "", std::nullopt, false},
                      LinkCase{"NotAUrl", "example.com/dl", std::nullopt, false},
                      LinkCase{"BadFallback", "https://example.com/dl", "file:///tmp/x", false},
                      LinkCase{"EmptyFallback", "https://example.com/dl", "", false},
                      LinkCase{"DataFallback", "https://example.com/dl", "data:text/html,<b>x</b>", false},
                      LinkCase{"UserAndPassword", "https://user:pw@example.com/dl", std::nullopt, false},
                      LinkCase{"UserOnly", "https://user@example.com/dl", std::nullopt, false},
                      LinkCase{"FallbackWithUser", "https://example.com/dl", "https://u:p@mirror.example.com/", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- hide_update_window -------------------------------------------------------------------------

struct UpdateHideCase {
  const char* name;
  std::optional<std::string> stored_mode;  // none: the slot is empty
  Json args;
  bool hides;  // empties the slot and hides the window
};

struct UpdateHideTest : NoticeCommands, ::testing::WithParamInterface<UpdateHideCase> {};

TEST_P(UpdateHideTest, ARequiredPayloadSurvivesAnOrdinaryHide) {
  const auto& c = GetParam();
  // The slot is filled directly because going through the show command would post window work and
  // spoil the zero count expected below for a kept payload.
  if (c.stored_mode) f.state->update_window_payload.set(update_payload(*c.stored_mode));
  f.native->at("update").visible = true;
  auto hidden = f.call("hide_update_window", c.args);
  ASSERT_TRUE(hidden) << hidden.error();
  EXPECT_TRUE(hidden->is_null());
  settle();
  EXPECT_EQ(f.native->at("update").visible, !c.hides);
  auto stored = f.call("get_update_window_payload");
  ASSERT_TRUE(stored);
  if (c.hides) {
    EXPECT_TRUE(stored->is_null());
    // No other window was made visible in this test, so hiding this one takes the Dock icon away
    // too.
    EXPECT_EQ(f.native->dock, false);
  } else {
    EXPECT_EQ((*stored)["mode"], "required");
    // A kept payload means that no window work is posted at all, not that a hide is posted and
    // then undone.
    EXPECT_EQ(f.main_thread->posted(), 0);
  }
}

// The mode is compared exactly: "Required" and "required " count as ordinary and are hidden. A
// null allowRequired acts like false or a missing one, and an empty slot still gets its window
// hidden.
INSTANTIATE_TEST_SUITE_P(
    Hides, UpdateHideTest,
    ::testing::Values(UpdateHideCase{"RequiredNoArgs", "required", Json::object(), false},
                      UpdateHideCase{"RequiredFalse", "required", {{"allowRequired", false}}, false},
                      UpdateHideCase{"RequiredNull", "required", {{"allowRequired", nullptr}}, false},
                      UpdateHideCase{"RequiredAllowed", "required", {{"allowRequired", true}}, true},
                      UpdateHideCase{"Available", "available", Json::object(), true},
                      UpdateHideCase{"Empty", std::nullopt, Json::object(), true},
                      UpdateHideCase{"CapitalRequired", "Required", Json::object(), true},
                      UpdateHideCase{"RequiredWithBlank", "required ", Json::object(), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NoticeCommands, HideWithAnAllowRequiredThatIsNoBooleanIsRefused) {
  // The stored mode is "available", which a plain hide would clear, so the refusal can only come
  // from the argument.
  f.state->update_window_payload.set(update_payload());
  f.native->at("update").visible = true;
  // Values that merely look true, the string "true" and the number 1, are not converted.
  for (const Json& value : {Json("true"), Json(1)}) {
    auto hidden = f.call("hide_update_window", {{"allowRequired", value}});
    ASSERT_FALSE(hidden);
    EXPECT_NE(hidden.error().find("allowRequired"), std::string::npos) << hidden.error();
  }
  EXPECT_TRUE(f.state->update_window_payload.copy().has_value());
  EXPECT_EQ(f.main_thread->posted(), 0);
}

TEST_F(NoticeCommands, PostingFailureIsTheReplyAndTheSlotChangeStays) {
  // From here on posting fails. Both commands change the slot before they post, so the show leaves
  // it filled and the hide leaves it empty although each replies with the error.
  f.main_thread->stop();
  auto shown = f.call("show_update_window", update_json("available"));
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "main loop stopped");
  EXPECT_TRUE(f.state->update_window_payload.copy().has_value());
  auto hidden = f.call("hide_update_window");
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), "main loop stopped");
  EXPECT_FALSE(f.state->update_window_payload.copy().has_value());
}

// The start-up sequence stores a required update and posts its show while pages hide the window:
// whichever comes first, the required payload stays pending and its window ends up shown.
TEST_F(NoticeCommands, RequiredUpdateStoredDuringAnOrdinaryHideIsNeverDismissed) {
  // The rounds are repeated to meet different interleavings. The harmful one would be a hide that
  // sees "available", then a required payload stored and its show posted, and only then the hide
  // clearing the slot or posting its own work last.
  for (int round = 0; round < 200; ++round) {
    f.state->update_window_payload.set(update_payload("available"));
    // Holds both threads until each is ready, so that the store and the hide really overlap.
    std::latch start(2);
    std::thread startup([&] {
      start.arrive_and_wait();
      // Storing comes before posting the show. Once the payload is stored, an ordinary hide leaves
      // it alone; a hide that got in earlier has its work queued ahead of the show, and the window
      // ends up visible.
      set_active_update_window_payload(*f.state, update_payload("required"));
      ASSERT_TRUE(f.env->notices->show_update_window_on_main_thread(update_payload("required")));
    });
    std::thread page([&] {
      start.arrive_and_wait();
      ASSERT_TRUE(f.call("hide_update_window"));
    });
    startup.join();
    page.join();
    // Only after both threads have joined is the queue complete, so the final window state can be
    // judged.
    settle();
    auto pending = f.state->update_window_payload.copy();
    ASSERT_TRUE(pending.has_value()) << "round " << round;
    ASSERT_EQ(pending->mode, "required") << "round " << round;
    ASSERT_TRUE(f.native->at("update").visible) << "round " << round;
  }
}

// ---- Reminder and low-balance hides -------------------------------------------------------------

struct SlotHide {
  const char* command;
  // The native window's label, which also forms the "hide:" key when a test makes the hide fail.
  const char* label;
  // The two slots hold different payload types; these functions hide that difference so that the
  // same tests serve both.
  std::function<void(AppState&)> fill;
  std::function<bool(AppState&)> filled;
};

// Filled means that a payload is present, whatever it contains: the low-balance entry uses an
// alert with no items and still counts.
std::vector<SlotHide> slot_hides() {
  return {
      {"hide_force_reminder_window", "force-reminder",
       [](AppState& s) { s.force_reminder_payload.set(ForceReminderPayload{"x", "once", "info", "t1"}); },
       [](AppState& s) { return s.force_reminder_payload.copy().has_value(); }},
      {"hide_low_balance_alert_window", "low-balance-alert",
       [](AppState& s) { s.low_balance_alert_payload.set(LowBalanceAlertPayload{{}, 0}); },
       [](AppState& s) { return s.low_balance_alert_payload.copy().has_value(); }},
  };
}

struct SlotHideTest : NoticeCommands, ::testing::WithParamInterface<SlotHide> {};

TEST_P(SlotHideTest, EmptiesTheSlotHidesTheWindowAndLeavesTheDataAlone) {
  const auto& c = GetParam();
  // Set beforehand to show that hiding an alert does not forget which stations have been alerted.
  f.state->alerted_station_ids.set({"s1"});
  c.fill(*f.state);
  f.native->at(c.label).visible = true;
  f.native->at("main").visible = true;
  auto hidden = f.call(c.command);
  ASSERT_TRUE(hidden) << hidden.error();
  EXPECT_TRUE(hidden->is_null());
  EXPECT_FALSE(c.filled(*f.state));
  // Checked without settle(), unlike the update window: this hide must have taken effect by the
  // time the command replies.
  EXPECT_FALSE(f.native->at(c.label).visible);
  EXPECT_EQ(f.native->dock, std::nullopt);  // main is still up: the Dock is left alone
  EXPECT_EQ(f.file.count(), 0u);
  EXPECT_EQ(f.state->alerted_station_ids.copy(), std::set<std::string>{"s1"});
  // Hiding is not reading: although the stored reminder has the mode "once", nothing is recorded
  // as read.
  EXPECT_TRUE(f.data().readForceReminderUpdatedAts.empty());

  // An empty slot: the window is still hidden; the last hide drops the Dock icon.
  f.native->at("main").visible = false;
  ASSERT_TRUE(f.call(c.command));
  EXPECT_EQ(f.native->dock, false);
}

TEST_P(SlotHideTest, FailedHideIsTheReplyAndTheSlotStaysEmpty) {
  const auto& c = GetParam();
  c.fill(*f.state);
  // Makes the fake refuse this window's hide. The slot is expected to be empty all the same, so a
  // failed hide does not put the payload back.
  f.native->failures[std::string("hide:") + c.label] = "hide refused";
  auto hidden = f.call(c.command);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), "hide refused");
  EXPECT_FALSE(c.filled(*f.state));
}

TEST_P(SlotHideTest, MissingWindowIsNoError) {
  const auto& c = GetParam();
  c.fill(*f.state);
  // A window that does not exist counts as hidden, so the command succeeds and still empties the
  // slot.
  f.native->windows.erase(c.label);
  ASSERT_TRUE(f.call(c.command));
  EXPECT_FALSE(c.filled(*f.state));
}

// GoogleTest does not accept the hyphens of the labels in test names, hence the mapping. A third
// entry in the list would need its own name here, since everything but the reminder becomes
// "LowBalance".
INSTANTIATE_TEST_SUITE_P(Slots, SlotHideTest, ::testing::ValuesIn(slot_hides()),
                         [](const auto& info) { return std::string(info.param.label) == "force-reminder"
                                                           ? std::string("Reminder")
                                                           : std::string("LowBalance"); });

// ---- Security notice ----------------------------------------------------------------------------

TEST_F(NoticeCommands, AcknowledgingSetsAndSavesTheFlagThenHidesTheNotice) {
  f.native->at("security-notice").visible = true;
  auto done = f.call("acknowledge_security_notice");
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->is_null());
  EXPECT_TRUE(f.data().securityNoticeAcknowledged);
  ASSERT_EQ(f.file.count(), 1u);
  // The saved document itself must hold the flag, so it is set in what is written and not just in
  // memory afterwards.
  EXPECT_TRUE(f.file.saves[0].securityNoticeAcknowledged);
  EXPECT_FALSE(f.native->at("security-notice").visible);

  // Already acknowledged: nothing saved, the window hidden again.
  f.native->at("security-notice").visible = true;
  // The flag is already set, so the save count stays at 1, but the hide is still carried out.
  ASSERT_TRUE(f.call("acknowledge_security_notice"));
  EXPECT_EQ(f.file.count(), 1u);
  EXPECT_FALSE(f.native->at("security-notice").visible);
}

TEST_F(NoticeCommands, AcknowledgingWhileTheNoticeIsHiddenStillSaves) {
  // The notice was not made visible first: the acknowledgement counts by itself and does not
  // depend on the window.
  ASSERT_TRUE(f.call("acknowledge_security_notice"));
  EXPECT_EQ(f.file.count(), 1u);
  EXPECT_TRUE(f.data().securityNoticeAcknowledged);
}

TEST_F(NoticeCommands, FailedSaveKeepsTheNoticeUpAndTheFlagUnsetUntilASaveSucceeds) {
  f.native->at("security-notice").visible = true;
  // The save comes before the flag takes effect and before the hide. When it fails, the flag in
  // memory stays unset and the notice stays up, so the user can acknowledge again.
  f.file.failure = "加密配置文件失败: no key";
  auto done = f.call("acknowledge_security_notice");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "加密配置文件失败: no key");
  EXPECT_FALSE(f.data().securityNoticeAcknowledged);
  EXPECT_TRUE(f.native->at("security-notice").visible);

  f.file.failure.reset();
  ASSERT_TRUE(f.call("acknowledge_security_notice"));
  // The fake counts successful saves only, so the failed attempt is not included.
  EXPECT_EQ(f.file.count(), 1u);
  EXPECT_TRUE(f.data().securityNoticeAcknowledged);
  EXPECT_FALSE(f.native->at("security-notice").visible);
}

TEST_F(NoticeCommands, AcknowledgedFlagStaysWhenOnlyTheHideFails) {
  // The hide is the last step. Its failure becomes the reply, but the flag that was already saved
  // is not taken back.
  f.native->failures["hide:security-notice"] = "hide refused";
  auto done = f.call("acknowledge_security_notice");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "hide refused");
  EXPECT_TRUE(f.data().securityNoticeAcknowledged);
  EXPECT_EQ(f.file.count(), 1u);
}

TEST_F(NoticeCommands, HidingTheNoticeChangesNothingElse) {
  f.native->at("security-notice").visible = true;
  // Closing the notice is not acknowledging it: the flag stays unset and nothing is saved.
  ASSERT_TRUE(f.call("hide_security_notice_window"));
  EXPECT_FALSE(f.native->at("security-notice").visible);
  EXPECT_FALSE(f.data().securityNoticeAcknowledged);
  EXPECT_EQ(f.file.count(), 0u);
}

// ---- Before the state is registered -------------------------------------------------------------

TEST(NoticeCommandsEarly, CommandsThatNeedTheStateAreRefusedAtOnce) {
  // The second argument leaves the state unregistered. The fixture still owns one, which lets the
  // last checks confirm that it was not touched.
  AppFixture f({}, false);
  for (const char* command : {"get_update_window_payload", "get_force_reminder_payload",
                              "get_low_balance_alert_payload", "hide_update_window", "hide_force_reminder_window",
                              "hide_low_balance_alert_window", "acknowledge_security_notice"}) {
    auto reply = f.call(command);
    ASSERT_FALSE(reply) << command;
    EXPECT_EQ(reply.error(), commands::kStateNotReady) << command;
  }
  auto shown = f.call("show_update_window", Json{{"payload", to_json(update_payload())}});
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), commands::kStateNotReady);
  // No sleep was counted, so the refusal comes at once instead of after waiting for the state to
  // be registered.
  EXPECT_EQ(f.sleeper->count, 0);
  EXPECT_EQ(f.main_thread->posted(), 0);
  EXPECT_FALSE(f.state->update_window_payload.copy().has_value());

  // The notice's plain hide needs no state.
  EXPECT_TRUE(f.call("hide_security_notice_window"));
}

TEST(NoticeCommandsTable, NoticeAndSnapCommandsAreAvailable) {
  for (std::string_view name : {"acknowledge_security_notice", "get_force_reminder_payload",
                                "get_update_window_payload", "get_low_balance_alert_payload", "show_update_window",
                                "hide_update_window", "hide_security_notice_window", "hide_force_reminder_window",
                                "hide_low_balance_alert_window", "snap_to_edge"}) {
    // A count of zero means that the name is not in the table of unavailable commands.
    EXPECT_EQ(std::count(commands::kUnavailableCommands.begin(), commands::kUnavailableCommands.end(), name), 0)
        << name;
  }
}

}  // namespace
}  // namespace quibrelle::test
