// Acknowledging a reminder: what is recorded and saved, which receipt starts, and what a failed
// save or hide leaves behind.
#include <gtest/gtest.h>

#include "core/vendor/force_reminder.hpp"

namespace quibrelle::vendor {
namespace {

// Holds the state under test and records what an acknowledgement does through its injected
// dependencies. Saves land in memory instead of at the path given to the state. The dependencies
// capture this, so the rig must outlive every call that uses them.
struct AckRig {
  AppState state{AppData{}, "/nonexistent/quibrelle.json"};
  std::vector<AppData> saves;
  std::optional<std::string> save_failure;
  std::optional<std::string> hide_failure;
  std::vector<std::string> receipts;
  int hides = 0;

  AcknowledgeReminderDeps deps() {
    AcknowledgeReminderDeps d;
    d.persist = [this](const std::filesystem::path&, const AppData& data) -> Status {
      // A failing save returns before it is recorded, so saves holds successes only, while hides
      // counts attempts, failed ones included.
      if (save_failure) return fail(*save_failure);
      saves.push_back(data);
      return {};
    };
    d.start_receipt = [this](std::string stamp) { receipts.push_back(std::move(stamp)); };
    d.hide_window = [this]() -> Status {
      ++hides;
      if (hide_failure) return fail(*hide_failure);
      return {};
    };
    return d;
  }
  Status acknowledge() { return acknowledge_force_reminder(state, deps()); }
  void pending(std::string mode, std::optional<std::string> stamp) {
    state.force_reminder_payload.set(ForceReminderPayload{"content", std::move(mode), "info", std::move(stamp)});
  }
  std::vector<std::string> stamps() { return state.data.copy().readForceReminderUpdatedAts; }
};

TEST(AcknowledgeReminder, WhatIsRecordedAndWhichReceiptStarts) {
  struct Case {
    const char* what;
    std::optional<std::string> mode;  // none: nothing pending
    std::optional<std::string> stamp;
    std::vector<std::string> listed_before;
    std::vector<std::string> listed_after;
    std::size_t saves;
    std::vector<std::string> receipts;
  };
  const Case cases[] = {
      {"nothing pending", std::nullopt, std::nullopt, {}, {}, 0, {}},
      {"once, padded stamp", "once", "  s1\u3000", {"s0"}, {"s0", "s1"}, 1, {"  s1\u3000"}},
      {"once, already listed", "once", " s0 ", {"s0"}, {"s0"}, 0, {" s0 "}},
      {"always with a stamp", "always", "s1", {}, {}, 0, {"s1"}},
      {"once, blank stamp", "once", "   ", {}, {}, 0, {"   "}},
      {"once without a stamp", "once", std::nullopt, {}, {}, 0, {}},
  };
  for (const auto& c : cases) {
    AckRig rig;
    rig.state.data.lock()->readForceReminderUpdatedAts = c.listed_before;
    if (c.mode) rig.pending(*c.mode, c.stamp);
    EXPECT_TRUE(rig.acknowledge()) << c.what;
    EXPECT_EQ(rig.stamps(), c.listed_after) << c.what;
    ASSERT_EQ(rig.saves.size(), c.saves) << c.what;
    if (c.saves) {
      EXPECT_EQ(rig.saves[0].readForceReminderUpdatedAts, c.listed_after) << c.what;
    }
    EXPECT_EQ(rig.receipts, c.receipts) << c.what;
    // The payload must end up empty and the window hidden once in every row, even when nothing was
    // pending.
    EXPECT_FALSE(rig.state.force_reminder_payload.copy()) << c.what;
    EXPECT_EQ(rig.hides, 1) << c.what;
  }
}

// A full list of s0 to s99 plus one new stamp would make 101 entries, so the oldest, s0, is
// dropped from the front and the new one goes last.
TEST(AcknowledgeReminder, TheListKeepsTheNewestHundredStamps) {
  AckRig rig;
  std::vector<std::string> full;
  for (int i = 0; i < 100; ++i) full.push_back("s" + std::to_string(i));
  rig.state.data.lock()->readForceReminderUpdatedAts = full;
  rig.pending("once", "new");
  ASSERT_TRUE(rig.acknowledge());
  auto stamps = rig.stamps();
  ASSERT_EQ(stamps.size(), 100u);
  EXPECT_EQ(stamps.front(), "s1");
  EXPECT_EQ(stamps.back(), "new");
}

// Saving has to come before the other effects: when it fails, the list, the receipts, the window
// and the pending payload must all be untouched, so that the same reminder can be acknowledged
// again.
TEST(AcknowledgeReminder, AFailedSaveChangesNothingAndTheNextAcknowledgementRecordsIt) {
  AckRig rig;
  rig.state.data.lock()->readForceReminderUpdatedAts = {"s0"};
  rig.pending("once", "s1");
  rig.save_failure = "写入配置文件失败: disk full";
  auto first = rig.acknowledge();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "写入配置文件失败: disk full");
  EXPECT_EQ(rig.stamps(), (std::vector<std::string>{"s0"})) << "the document is as it was";
  EXPECT_TRUE(rig.receipts.empty());
  EXPECT_EQ(rig.hides, 0);
  EXPECT_TRUE(rig.state.force_reminder_payload.copy()) << "the reminder stays pending";

  // pending() is not called again, because the second attempt works from the payload the failed
  // one left in place.
  rig.save_failure.reset();
  ASSERT_TRUE(rig.acknowledge());
  EXPECT_EQ(rig.stamps(), (std::vector<std::string>{"s0", "s1"}));
  EXPECT_EQ(rig.saves.size(), 1u);
  EXPECT_EQ(rig.receipts, (std::vector<std::string>{"s1"}));
  EXPECT_EQ(rig.hides, 1);
}

// Hiding comes last, so its error is returned but nothing is rolled back: the stamp stays listed,
// the receipt has started and the payload is cleared.
TEST(AcknowledgeReminder, AFailedHideIsTheReplyAfterEverythingElseRan) {
  AckRig rig;
  rig.pending("once", "s1");
  rig.hide_failure = "window gone";
  auto result = rig.acknowledge();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "window gone");
  EXPECT_EQ(rig.stamps(), (std::vector<std::string>{"s1"}));
  EXPECT_EQ(rig.receipts, (std::vector<std::string>{"s1"}));
  EXPECT_FALSE(rig.state.force_reminder_payload.copy());
}

}  // namespace
}  // namespace quibrelle::vendor
