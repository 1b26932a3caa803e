#include "shell/common/placement.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace k7m::window_state {
namespace {

using shell::MonitorRect;
using shell::Position;
using shell::Size;

constexpr auto kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr auto kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr auto kU32Max = std::numeric_limits<std::uint32_t>::max();

const MonitorRect kPrimary{0, 0, 1920, 1080};
const MonitorRect kRight{1920, 0, 1280, 1024};

struct CornerCase {
  const char* name;
  Position position;
  Size size;
  std::vector<MonitorRect> monitors;
  bool applies;
};

class CornerRule : public ::testing::TestWithParam<CornerCase> {};

TEST_P(CornerRule, AtLeastOneCornerOnAMonitor) {
  const CornerCase& c = GetParam();
  EXPECT_EQ(position_may_be_applied(c.position, c.size, c.monitors), c.applies);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CornerRule,
    ::testing::Values(
        CornerCase{"Inside", {100, 100}, {460, 780}, {kPrimary}, true},
        CornerCase{"NoMonitors", {100, 100}, {460, 780}, {}, false},
        CornerCase{"TopLeftOnLeftTopEdges", {0, 0}, {460, 780}, {kPrimary}, true},
        CornerCase{"OnlyTopRightCorner", {-400, -300}, {400, 400}, {kPrimary}, true},
        CornerCase{"OnlyBottomLeftCorner", {1900, -500}, {400, 500}, {kPrimary}, true},
        CornerCase{"RightEdgeExclusive", {1920, 100}, {460, 780}, {kPrimary}, false},
        CornerCase{"BottomEdgeExclusive", {100, 1080}, {460, 780}, {kPrimary}, false},
        CornerCase{"JustOffTopLeft", {-401, -301}, {400, 300}, {kPrimary}, false},
        CornerCase{"CoversMonitorWithCornersOutside", {-10, -10}, {2000, 1200}, {kPrimary},
                   false},
        CornerCase{"OnSecondMonitor", {2000, 500}, {460, 780}, {kPrimary, kRight}, true},
        CornerCase{"SecondMonitorDetached", {2000, 500}, {460, 780}, {kPrimary}, false},
        CornerCase{"BelowShorterSecondMonitor", {2000, 1024}, {460, 20}, {kPrimary, kRight},
                   false},
        CornerCase{"PastSecondMonitor", {3200, 0}, {460, 780}, {kPrimary, kRight}, false},
        CornerCase{"MonitorLeftOfPrimary", {-1500, 200}, {460, 780},
                   {kPrimary, MonitorRect{-1920, 0, 1920, 1080}}, true},
        CornerCase{"ZeroSizeMonitor", {0, 0}, {460, 780}, {MonitorRect{0, 0, 0, 0}}, false},
        CornerCase{"ZeroSizeWindowIsAPoint", {5, 5}, {0, 0}, {kPrimary}, true},
        // x + w is 2^32 + 1000, which wraps onto the monitor in 32 bits.
        CornerCase{"HugeWidthDoesNotWrap", {2000, 0}, {kU32Max - 999, 10}, {kPrimary}, false},
        // The monitor's right edge overflows 32 bits.
        CornerCase{"MonitorAtI32Max", {kI32Max, 10}, {0, 0},
                   {MonitorRect{kI32Max - 5, 0, 100, 100}}, true},
        CornerCase{"FarCornerAtI32Max", {kI32Min, kI32Min}, {kU32Max, kU32Max},
                   {MonitorRect{kI32Max, kI32Max, 1, 1}}, true},
        CornerCase{"FarCornerPastI32Max", {kI32Max, kI32Max}, {kU32Max, kU32Max},
                   {MonitorRect{kI32Min, kI32Min, kU32Max, kU32Max}}, false}),
    [](const ::testing::TestParamInfo<CornerCase>& test) { return test.param.name; });

const std::vector<MonitorRect> kOneMonitor{kPrimary};

LiveWindow normal_window(Size inner, Position outer) {
  LiveWindow live;
  live.inner = inner;
  live.outer = outer;
  return live;
}

TEST(PlacementMemory, AppliesRememberedPlacementOnlyWhereItFits) {
  PlacementMemory memory(Records{
      {"main", {800, 600, 100, 50, 0, 0, false, true, true, false}},
      {"gone", {800, 600, 2500, 50, 0, 0, false, true, true, false}},
      {"sizeless", {0, 600, 100, 50, 0, 0, false, true, true, false}},
  });
  EXPECT_EQ(memory.placement_to_apply("main", kOneMonitor),
            (Placement{Position{100, 50}, Size{800, 600}}));
  EXPECT_EQ(memory.placement_to_apply("gone", kOneMonitor),
            (Placement{std::nullopt, Size{800, 600}}));
  EXPECT_EQ(memory.placement_to_apply("sizeless", kOneMonitor),
            (Placement{Position{100, 50}, std::nullopt}));
  EXPECT_EQ(memory.placement_to_apply("unknown", kOneMonitor), Placement{});
}

TEST(PlacementMemory, ARememberedSizeFitsTheMonitorItLandsOn) {
  const std::vector<MonitorRect> two{MonitorRect{0, 0, 1920, 1080},
                                     MonitorRect{1920, 0, 1280, 1024}};
  PlacementMemory memory(Records{
      // An edited or damaged file: far larger than any monitor.
      {"huge", {100000, 100000, 100, 50, 0, 0, false, true, true, false}},
      {"right", {1600, 1200, 2000, 10, 0, 0, false, true, true, false}},
      {"off", {5000, 700, 90000, 90000, 0, 0, false, true, true, false}},
  });
  EXPECT_EQ(memory.placement_to_apply("huge", two),
            (Placement{Position{100, 50}, Size{1920, 1080}}));
  EXPECT_EQ(memory.placement_to_apply("right", two),
            (Placement{Position{2000, 10}, Size{1280, 1024}}));
  // Placed by the desktop: no larger than the largest monitor.
  EXPECT_EQ(memory.placement_to_apply("off", two), (Placement{std::nullopt, Size{1920, 700}}));
  EXPECT_EQ(memory.placement_to_apply("huge", {}),
            (Placement{std::nullopt, Size{100000, 100000}}));
}

TEST(PlacementMemory, FollowsResizesAndMovesExceptWhileMinimisedOrMaximised) {
  PlacementMemory memory;
  memory.on_resized("main", {800, 600}, false, false);
  memory.on_moved("main", {100, 50}, false);
  memory.on_moved("main", {300, 200}, false);
  memory.on_moved("main", {300, 200}, false);  // a repeated report is no move
  memory.on_resized("main", {1920, 1040}, false, /*maximized=*/true);
  memory.on_resized("main", {0, 0}, /*minimized=*/true, false);
  memory.on_moved("main", {-32000, -32000}, /*minimized=*/true);

  const WindowRecord* record = memory.find("main");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ((Size{record->width, record->height}), (Size{800, 600}));
  EXPECT_EQ((Position{record->x, record->y}), (Position{300, 200}));
  EXPECT_EQ((Position{record->prev_x, record->prev_y}), (Position{100, 50}));

  // A maximised window still follows moves.
  memory.on_moved("main", {0, 0}, false);
  EXPECT_EQ((Position{memory.find("main")->x, memory.find("main")->y}), (Position{0, 0}));
  EXPECT_EQ((Position{memory.find("main")->prev_x, memory.find("main")->prev_y}),
            (Position{300, 200}));
}

struct WriteCase {
  const char* name;
  LiveWindow live;
  WindowRecord expected;
};

class RefreshForWrite : public ::testing::TestWithParam<WriteCase> {};

const WindowRecord kRemembered{800, 600, 100, 50, 90, 40, false, true, true, false};

TEST_P(RefreshForWrite, TakesTheLiveWindowUnderTheWriteRule) {
  const WriteCase& c = GetParam();
  PlacementMemory memory(Records{{"main", kRemembered}});
  memory.refresh_for_write("main", c.live);
  ASSERT_NE(memory.find("main"), nullptr);
  EXPECT_EQ(*memory.find("main"), c.expected);

  // A close request follows the same rule.
  PlacementMemory closing(Records{{"main", kRemembered}});
  closing.on_close_requested("main", c.live);
  EXPECT_EQ(*closing.find("main"), c.expected);
}

LiveWindow with_state(LiveWindow live, bool minimized, bool maximized, bool visible) {
  live.minimized = minimized;
  live.maximized = maximized;
  live.visible = visible;
  return live;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefreshForWrite,
    ::testing::Values(
        WriteCase{"Normal", normal_window({1024, 700}, {200, 150}),
                  {1024, 700, 200, 150, 100, 50, false, true, true, false}},
        WriteCase{"Hidden", with_state(normal_window({1024, 700}, {200, 150}), false, false, false),
                  {1024, 700, 200, 150, 100, 50, false, false, true, false}},
        WriteCase{"Minimised",
                  with_state(normal_window({0, 0}, {-32000, -32000}), true, false, true),
                  {800, 600, 100, 50, 90, 40, false, true, true, false}},
        WriteCase{"Maximised", with_state(normal_window({1920, 1040}, {0, 0}), false, true, true),
                  {800, 600, 100, 50, 90, 40, true, true, true, false}},
        WriteCase{"ZeroWidthKeepsSizeTakesPosition", normal_window({0, 700}, {200, 150}),
                  {800, 600, 200, 150, 100, 50, false, true, true, false}},
        WriteCase{"ZeroHeightKeepsSizeTakesPosition", normal_window({1024, 0}, {200, 150}),
                  {800, 600, 200, 150, 100, 50, false, true, true, false}}),
    [](const ::testing::TestParamInfo<WriteCase>& test) { return test.param.name; });

TEST(PlacementMemory, MinimisedOrMaximisedAtQuitReopensWithTheFormerPlacement) {
  for (const bool maximized : {false, true}) {
    PlacementMemory memory;
    memory.on_resized("main", {800, 600}, false, false);
    memory.on_moved("main", {100, 50}, false);
    if (maximized) {
      memory.on_resized("main", {1920, 1040}, false, true);
      memory.refresh_for_write("main", with_state(normal_window({1920, 1040}, {100, 50}), false,
                                                  true, true));
    } else {
      memory.on_resized("main", {0, 0}, true, false);
      memory.on_moved("main", {-32000, -32000}, true);
      memory.refresh_for_write("main", with_state(normal_window({0, 0}, {-32000, -32000}), true,
                                                  false, true));
    }
    EXPECT_EQ(memory.placement_to_apply("main", kOneMonitor),
              (Placement{Position{100, 50}, Size{800, 600}}))
        << (maximized ? "maximised" : "minimised");
  }
}

TEST(PlacementMemory, WindowSeenForTheFirstTimeGetsARecord) {
  PlacementMemory memory;
  memory.on_resized("main", {800, 600}, false, false);
  ASSERT_NE(memory.find("main"), nullptr);
  // Its position was never seen, so none is applied.
  EXPECT_EQ(memory.placement_to_apply("main", kOneMonitor),
            (Placement{std::nullopt, Size{800, 600}}));

  // The first position seen is also the previous one.
  memory.on_moved("main", {300, 200}, false);
  EXPECT_EQ(*memory.find("main"), (WindowRecord{800, 600, 300, 200, 300, 200, false, true, true,
                                                false}));

  memory.refresh_for_write("other", normal_window({640, 480}, {10, 20}));
  EXPECT_EQ(*memory.find("other"),
            (WindowRecord{640, 480, 10, 20, 10, 20, false, true, true, false}));
  EXPECT_EQ(memory.records().size(), 2u);

  memory.load({});
  EXPECT_TRUE(memory.records().empty());
}

}  // namespace
}  // namespace k7m::window_state

namespace k7m::window_state {
namespace {

TEST(FirstPlacement, FitsTheWorkAreaAndKeepsTheTitleBarOnIt) {
  using shell::MonitorRect;
  using shell::Position;
  using shell::Size;
  const Size wanted{460, 780};
  const Size minimum{360, 560};
  const Size frame{2, 30};
  struct Case {
    MonitorRect work;
    FirstPlacement expected;
  };
  for (const Case& c : std::vector<Case>{
           // Room enough: as asked, centred.
           {{0, 0, 1920, 1050}, {{460, 780}, {729, 120}}},
           // A 1366x768 laptop with a 32 px panel at the top: shorter, below the panel.
           {{0, 32, 1366, 736}, {{460, 706}, {452, 32}}},
           // The same panel at the bottom.
           {{0, 0, 1366, 736}, {{460, 706}, {452, 0}}},
           // Smaller than the minimum: the minimum, its corner on the work area.
           {{100, 50, 300, 400}, {{360, 560}, {100, 50}}},
           // A second monitor left of the first.
           {{-1280, 0, 1280, 1024}, {{460, 780}, {-871, 107}}},
       }) {
    EXPECT_EQ(first_placement(wanted, minimum, frame, c.work), c.expected)
        << c.work.x << "," << c.work.y << " " << c.work.width << "x" << c.work.height;
  }
}

}  // namespace
}  // namespace k7m::window_state
