// Edge snapping: where the widget goes for a frame and a list of monitors, and the command around
// it (which window, which errors, the window moved only at the end).
#include <gtest/gtest.h>

#include "app_fakes.hpp"

namespace quibrelle::test {
namespace {

using windowing::PixelPoint;
using windowing::PixelRect;

// Checks edge snapping at two levels. The table passes frames and monitor lists straight to
// snap_position and compares the resulting corner, with no window involved. The command tests go
// through AppFixture, whose fake native layer holds window frames, a monitor list and failures to
// inject, and then read the frame back. Coordinates are device pixels on one shared desktop, so a
// monitor may start at a negative or a large x.
const PixelRect kFullHd{0, 0, 1920, 1080};
// Starts at x 1920, where the first monitor ends, and runs to 4480. Its greater height shows which
// monitor a frame was clamped to.
const PixelRect kRightOfFullHd{1920, 0, 2560, 1440};

// The order of monitors is part of the input, since ties go to the one listed first.
struct SnapCase {
  const char* name;
  PixelRect frame;
  std::vector<PixelRect> monitors;
  bool auto_hide;
  PixelPoint expected;
};

struct SnapTable : ::testing::TestWithParam<SnapCase> {};

TEST_P(SnapTable, LandsOnTheNearerEdgeOfTheNearestMonitor) {
  const auto& c = GetParam();
  EXPECT_EQ(windowing::snap_position(c.frame, c.monitors, c.auto_hide), c.expected);
}

// A visible widget keeps 8 pixels from the edge and a retracted one leaves a strip of 22. For
// width 210 on 1920 that gives x 8 or 1920 - 210 - 8 = 1702 when visible, and 22 - 210 = -188 or
// 1920 - 22 = 1898 when retracted. The side follows the frame's centre: 855 + 105 = 960 is exactly
// the middle and goes left, 856 goes right. Overlapping monitors tie however large the overlap: at
// x 1898 only 22 pixels lie on the first monitor, yet it wins when listed first.
INSTANTIATE_TEST_SUITE_P(
    Geometry, SnapTable,
    ::testing::Values(
        // One monitor.
        SnapCase{"LeftHalfVisible", {100, 300, 210, 180}, {kFullHd}, false, {8, 300}},
        SnapCase{"LeftHalfRetracted", {100, 300, 210, 180}, {kFullHd}, true, {-188, 300}},
        SnapCase{"RightHalfVisible", {1500, 300, 210, 180}, {kFullHd}, false, {1702, 300}},
        SnapCase{"RightHalfRetracted", {1500, 300, 210, 180}, {kFullHd}, true, {1898, 300}},
        SnapCase{"CentredExactlyGoesLeft", {855, 300, 210, 180}, {kFullHd}, false, {8, 300}},
        SnapCase{"OnePixelRightOfCentre", {856, 300, 210, 180}, {kFullHd}, false, {1702, 300}},
        SnapCase{"OddWidthCentreRoundsDown", {855, 300, 211, 180}, {kFullHd}, false, {8, 300}},
        SnapCase{"RetractedRightComesBackVisible", {1898, 300, 210, 180}, {kFullHd}, false, {1702, 300}},
        SnapCase{"RetractedLeftComesBackVisible", {-188, 300, 210, 180}, {kFullHd}, false, {8, 300}},
        SnapCase{"RetractedRightStaysRetracted", {1898, 300, 210, 180}, {kFullHd}, true, {1898, 300}},
        SnapCase{"RetractedLeftStaysRetracted", {-188, 300, 210, 180}, {kFullHd}, true, {-188, 300}},
        SnapCase{"AboveTopIsPushedDown", {100, -50, 210, 180}, {kFullHd}, false, {8, 0}},
        SnapCase{"BelowBottomIsPushedUp", {100, 1000, 210, 180}, {kFullHd}, false, {8, 900}},
        SnapCase{"TallerThanTheMonitorGoesToItsTop", {100, 300, 210, 1200}, {kFullHd}, false, {8, 0}},
        SnapCase{"TallerAndAboveGoesToItsTop", {1500, -400, 210, 1200}, {kFullHd}, true, {1898, 0}},
        SnapCase{"ScaleTwoStripIsTwentyTwoDevicePixels", {3000, 600, 420, 360}, {{0, 0, 3840, 2160}}, true,
                 {3818, 600}},
        // Several monitors.
        SnapCase{"OnTheSecondMonitor", {2000, 500, 210, 180}, {kFullHd, kRightOfFullHd}, false, {1928, 500}},
        SnapCase{"SecondMonitorRightEdge", {4000, 500, 210, 180}, {kFullHd, kRightOfFullHd}, true, {4458, 500}},
        SnapCase{"SecondMonitorClampsToItsOwnHeight", {3500, 1400, 210, 180}, {kFullHd, kRightOfFullHd}, false,
                 {4262, 1260}},
        SnapCase{"AcrossTheSharedEdgeTheFirstListedWins", {1898, 300, 210, 180}, {kFullHd, kRightOfFullHd}, false,
                 {1702, 300}},
        SnapCase{"AcrossTheSharedEdgeOtherOrder", {1898, 300, 210, 180}, {kRightOfFullHd, kFullHd}, false,
                 {1928, 300}},
        SnapCase{"RetractedIntoTheSharedEdgeStays", {1898, 300, 210, 180}, {kFullHd, kRightOfFullHd}, true,
                 {1898, 300}},
        SnapCase{"OffScreenRightComesToTheNearest", {5000, 200, 210, 180}, {kFullHd, kRightOfFullHd}, false,
                 {4262, 200}},
        SnapCase{"OffScreenBelowComesToTheNearest", {100, 1500, 210, 180}, {kFullHd, kRightOfFullHd}, false,
                 {8, 900}},
        SnapCase{"OffScreenLeftOfAll", {-3000, -3000, 210, 180}, {kRightOfFullHd, kFullHd}, false, {8, 0}},
        SnapCase{"EqualGapsPickTheFirstListed", {1095, 100, 210, 180}, {{0, 0, 1000, 1000}, {1400, 0, 1000, 1000}},
                 false, {782, 100}},
        SnapCase{"EqualGapsOtherOrder", {1095, 100, 210, 180}, {{1400, 0, 1000, 1000}, {0, 0, 1000, 1000}}, false,
                 {1408, 100}},
        SnapCase{"MonitorLeftOfTheOrigin", {-500, 100, 210, 180}, {{-1920, 0, 1920, 1080}, kFullHd}, false,
                 {-218, 100}},
        SnapCase{"StackedMonitorsPickTheOneBelow", {100, 1200, 210, 180}, {kFullHd, {0, 1080, 1920, 1080}}, false,
                 {8, 1200}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The command ---------------------------------------------------------------------------------

struct SnapCommand : ::testing::Test {
  AppFixture f;
  // Returns a reference into the fake's window, so tests can both place the widget and read where
  // it went. It must not be used once the widget has been erased.
  PixelRect& widget() { return f.native->at("widget").frame; }
};

TEST_F(SnapCommand, MovesTheWidgetAndRepliesNull) {
  widget() = {1500, 300, 210, 180};
  // An absent, null or false autoHide means the same thing. The second and third rounds start from
  // the snapped frame, so they also show that snapping again leaves it in place: 1702 + 105 is
  // still right of 960.
  for (Json args : {Json::object(), Json{{"autoHide", nullptr}}, Json{{"autoHide", false}}}) {
    auto snapped = f.call("snap_to_edge", args, "widget");
    ASSERT_TRUE(snapped) << snapped.error();
    EXPECT_TRUE(snapped->is_null());
    EXPECT_EQ(widget(), (PixelRect{1702, 300, 210, 180})) << args.dump();
  }
  ASSERT_TRUE(f.call("snap_to_edge", {{"autoHide", true}}, "widget"));
  EXPECT_EQ(widget().x, 1898);
  // A value that is not a boolean is refused. Had "yes" been read as false, the widget would have
  // come back to 1702.
  EXPECT_FALSE(f.call("snap_to_edge", {{"autoHide", "yes"}}, "widget"));
  EXPECT_EQ(widget().x, 1898);
}

TEST_F(SnapCommand, TheWidgetIsMovedWhoeverAsksAndEvenWhenHidden) {
  f.native->at("widget").visible = false;
  f.native->at("main").frame = {100, 100, 390, 720};
  widget() = {100, 300, 210, 180};
  // The caller is "main", yet the widget moves: the caller's label does not choose the window.
  ASSERT_TRUE(f.call("snap_to_edge", {{"autoHide", true}}, "main"));
  EXPECT_EQ(widget().x, -188);
  EXPECT_EQ(f.native->at("main").frame, (PixelRect{100, 100, 390, 720}));
  EXPECT_FALSE(f.native->at("widget").visible);
}

TEST_F(SnapCommand, WithoutAWidgetTheMainWindowIsMoved) {
  f.native->windows.erase("widget");
  // The centre is 1200 + 195 = 1395, right of 960, so x becomes 1920 - 390 - 8 = 1522.
  f.native->at("main").frame = {1200, 100, 390, 720};
  ASSERT_TRUE(f.call("snap_to_edge"));
  EXPECT_EQ(f.native->at("main").frame, (PixelRect{1522, 100, 390, 720}));

  // With both windows gone there is nothing left to fall back on, and the command reports an
  // error.
  f.native->windows.erase("main");
  auto snapped = f.call("snap_to_edge");
  ASSERT_FALSE(snapped);
  EXPECT_EQ(snapped.error(), "未找到窗口");
}

TEST_F(SnapCommand, FailuresLeaveTheWindowWhereItWas) {
  // A successful retracting snap from here would give x -188, so an unchanged 600 proves that
  // nothing moved.
  widget() = {600, 300, 210, 180};
  const std::pair<std::string, std::string> failing[] = {
      {"position:widget", "no position"}, {"size:widget", "no size"}, {"monitors", "no monitors"},
      {"move:widget", "move refused"}};
  for (const auto& [op, message] : failing) {
    // Replaces the whole set, so each round has just one failing operation.
    f.native->failures = {{op, message}};
    auto snapped = f.call("snap_to_edge", {{"autoHide", true}});
    ASSERT_FALSE(snapped) << op;
    EXPECT_EQ(snapped.error(), message);
    EXPECT_EQ(widget(), (PixelRect{600, 300, 210, 180})) << op;
  }
  // Without this the move failure from the last round would still be set. An empty monitor list is
  // an error of its own, separate from a failed monitor query.
  f.native->failures.clear();
  f.native->monitor_list.clear();
  auto snapped = f.call("snap_to_edge");
  ASSERT_FALSE(snapped);
  EXPECT_EQ(snapped.error(), "未检测到显示器");
  EXPECT_EQ(widget(), (PixelRect{600, 300, 210, 180}));
}

TEST_F(SnapCommand, TheWindowIsReadAndMovedOnTheMainThread) {
  std::vector<bool> on_main;
  // Records for each native operation whether it ran on the main thread. The count of three below
  // covers position, size and move.
  f.native->on_op = [&] { on_main.push_back(f.main_thread->is_current()); };
  ASSERT_TRUE(f.call("snap_to_edge"));
  ASSERT_EQ(on_main.size(), 3u);  // position, size, move
  for (bool current : on_main) EXPECT_TRUE(current);
  // Without a main loop nothing is read or moved.
  f.main_thread->stop();
  // The count staying at three shows that the call failed before touching the window, not halfway
  // through.
  EXPECT_FALSE(f.call("snap_to_edge"));
  EXPECT_EQ(on_main.size(), 3u);
}

}  // namespace
}  // namespace quibrelle::test
