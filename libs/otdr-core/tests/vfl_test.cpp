/*
 * Checks how a Vfl turns a mode and a rate into writes to one output line and a schedule of blink
 * edges. Apart from the half-period table, the tests run a Vfl over a MemoryBus, which lists
 * transfers in ops and can be told through fail_op to fail one. They compare that list with the
 * mode, rate, lit flag and next toggle left behind. Tick takes its time as an argument, so no test
 * has to sleep.
 */
#include "otdr_core/vfl.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "memory_bus.hpp"

namespace otdr_core::vfl {
namespace {

using namespace std::chrono_literals;
using otdr_core::testing::MemoryBus;
using ::testing::ElementsAre;

// The expected value is 500 ms divided by the rate, cut to whole milliseconds: 8 gives 62 (from
// 62.5) and 255 gives 1 (from 1.96). Rate 0 must give the 500 ms of rate 1 instead of dividing by
// zero.
TEST(Vfl, HalfPeriod) {
  struct Case {
    std::uint8_t rate_hz;
    std::chrono::milliseconds half;
  };
  for (const Case c : {Case{0, 500ms}, Case{1, 500ms}, Case{2, 250ms}, Case{3, 166ms}, Case{4, 125ms},
                       Case{8, 62ms}, Case{255, 1ms}}) {
    Vfl vfl;
    vfl.rate_hz = c.rate_hz;
    EXPECT_EQ(vfl.half_period(), c.half) << int{c.rate_hz};
  }
}

TEST(Vfl, SetDrivesGpio3) {
  struct Case {
    VflMode mode;
    const char* op;
    bool lit;
    bool edge_due;
  };
  // The line is active low: 08=00 goes with lit, 08=08 with dark. Blink starts in its lit phase,
  // and it alone schedules an edge.
  for (const Case c :
       {Case{VflMode::Off, "out 08=08", false, false}, Case{VflMode::Steady, "out 08=00", true, false},
        Case{VflMode::Blink, "out 08=00", true, true}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    MemoryBus bus;
    Vfl vfl;
    // Set reads the clock itself, so the due time is checked between two readings taken around the
    // call, each plus the 125 ms half period of rate 4.
    const auto before = Vfl::Clock::now();
    ASSERT_TRUE(vfl.set(bus, c.mode, 4).has_value());
    EXPECT_THAT(bus.ops, ElementsAre(c.op));
    EXPECT_EQ(vfl.mode, c.mode);
    EXPECT_EQ(vfl.rate_hz, 4);
    EXPECT_EQ(vfl.lit, c.lit);
    ASSERT_EQ(vfl.next_toggle.has_value(), c.edge_due);
    if (c.edge_due) {
      EXPECT_GE(*vfl.next_toggle, before + 125ms);
      EXPECT_LE(*vfl.next_toggle, Vfl::Clock::now() + 125ms);
    }
  }
}

TEST(Vfl, FailedSetLeavesTheState) {
  MemoryBus bus;
  Vfl vfl;
  ASSERT_TRUE(vfl.set(bus, VflMode::Steady, 2).has_value());
  bus.fail_op = "out";
  // Mode and rate both differ from the first call, so a field stored before the transfer succeeded
  // would show in the checks below.
  auto set = vfl.set(bus, VflMode::Blink, 8);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().to_string(), "bus: transfer: LIBUSB_ERROR_IO");
  EXPECT_EQ(vfl.mode, VflMode::Steady);
  EXPECT_EQ(vfl.rate_hz, 2);
  EXPECT_TRUE(vfl.lit);
  EXPECT_FALSE(vfl.next_toggle.has_value());
}

TEST(Vfl, TickFlipsDueEdgesFromTheirOwnTime) {
  MemoryBus bus;
  Vfl vfl;
  ASSERT_TRUE(vfl.set(bus, VflMode::Blink, 2).has_value());
  const auto first = *vfl.next_toggle;

  ASSERT_TRUE(vfl.tick(bus, first - 1ms).has_value());  // not yet due
  EXPECT_EQ(bus.ops.size(), 1u);

  const auto late = first + 40ms;
  ASSERT_TRUE(vfl.tick(bus, late).has_value());
  EXPECT_FALSE(vfl.lit);
  EXPECT_EQ(vfl.next_toggle, late + 250ms);  // counted from the edge, not from the due time
  ASSERT_TRUE(vfl.tick(bus, late + 250ms).has_value());
  EXPECT_TRUE(vfl.lit);
  EXPECT_THAT(bus.ops, ElementsAre("out 08=00", "out 08=08", "out 08=00"));

  // Steady and Off never blink.
  for (VflMode mode : {VflMode::Steady, VflMode::Off}) {
    MemoryBus quiet;
    Vfl still;
    ASSERT_TRUE(still.set(quiet, mode, 2).has_value());
    // Ten seconds is far past the 250 ms half period of rate 2, so a scheduled edge would add a
    // second transfer.
    ASSERT_TRUE(still.tick(quiet, Vfl::Clock::now() + 10s).has_value());
    EXPECT_EQ(quiet.ops.size(), 1u);
  }
}

TEST(Vfl, FailedEdgeIsRetriedAHalfPeriodLater) {
  MemoryBus bus;
  Vfl vfl;
  ASSERT_TRUE(vfl.set(bus, VflMode::Blink, 4).has_value());
  bus.fail_op = "out";
  const auto due = *vfl.next_toggle;
  auto ticked = vfl.tick(bus, due);
  ASSERT_FALSE(ticked.has_value());
  EXPECT_EQ(ticked.error().to_string(), "bus: transfer: LIBUSB_ERROR_IO");
  EXPECT_TRUE(vfl.lit);
  EXPECT_EQ(vfl.next_toggle, due + 125ms);

  ASSERT_TRUE(vfl.tick(bus, due + 1ms).has_value());  // no retry in a tight loop
  // This tick succeeds with fail_op not reset here: the expected list relies on the injected
  // failure hitting one transfer and leaving no entry in ops.
  ASSERT_TRUE(vfl.tick(bus, due + 125ms).has_value());
  EXPECT_FALSE(vfl.lit);
  EXPECT_THAT(bus.ops, ElementsAre("out 08=00", "out 08=08"));
}

TEST(Vfl, SwitchOff) {
  MemoryBus bus;
  Vfl vfl;
  // The result tells whether there was anything to switch off; a fresh Vfl is already Off, so the
  // bus stays untouched.
  EXPECT_FALSE(vfl.switch_off(&bus));
  EXPECT_TRUE(bus.ops.empty());

  ASSERT_TRUE(vfl.set(bus, VflMode::Blink, 8).has_value());
  bus.fail_op = "out";  // a failure to drive the line is ignored
  EXPECT_TRUE(vfl.switch_off(&bus));
  EXPECT_EQ(vfl.mode, VflMode::Off);
  EXPECT_FALSE(vfl.lit);
  EXPECT_FALSE(vfl.next_toggle.has_value());
  EXPECT_EQ(vfl.rate_hz, 8);

  bus.fail_op.clear();
  ASSERT_TRUE(vfl.set(bus, VflMode::Steady, 1).has_value());
  EXPECT_TRUE(vfl.switch_off(&bus));
  EXPECT_THAT(bus.ops, ElementsAre("out 08=00", "out 08=00", "out 08=08"));

  ASSERT_TRUE(vfl.set(bus, VflMode::Steady, 1).has_value());
  EXPECT_TRUE(vfl.switch_off());  // no module: only the state changes
  EXPECT_EQ(vfl.mode, VflMode::Off);
  // Three transfers from above plus the last set; the call without a bus adds none.
  EXPECT_EQ(bus.ops.size(), 4u);
}

}  // namespace
}  // namespace otdr_core::vfl
