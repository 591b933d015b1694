#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/peripheral.hpp"

namespace {

using namespace std::chrono_literals;
using Lines = emulator::GpioLines;
using Pins = std::array<std::uint8_t, Lines::kCount>;

TEST(GpioLines, RequestBytesSetDirectionAndLevelOnlyWhenAsked) {
  Lines lines;
  // Pin 3 output high, pin 6 input; the rest carry bits 7, 6 and 4 clear and change nothing.
  const Pins reply = lines.apply({0x28, 0x00, 0x00, 0xF8, 0x00, 0x00, 0xC0, 0x20});
  EXPECT_EQ(reply, (Pins{0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(lines.host(3), (Lines::HostLine{true, true}));
  EXPECT_EQ(lines.host(0), (Lines::HostLine{}));

  // Bit 6 without bit 4 changes only the direction; the latched level stays.
  const Pins input = lines.apply({0, 0, 0, 0xC0, 0, 0, 0, 0});
  EXPECT_EQ(input[3], 0x00);
  EXPECT_EQ(lines.host(3), (Lines::HostLine{false, true}));
}

TEST(GpioLines, PeripheralDrivesInputsForAGivenTime) {
  Lines lines;
  lines.drive_for(6, true, 40ms);
  EXPECT_EQ(lines.apply({})[6], 0x40);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(lines.apply({})[6], 0x00);
  EXPECT_FALSE(lines.driven(6));

  // An output reads back the host's level, whatever the peripheral drives.
  lines.drive(5, true);
  EXPECT_EQ(lines.apply({0, 0, 0, 0, 0, 0xF0, 0, 0})[5], 0x80);
}

TEST(GpioLines, ListenerAndHistorySeeEveryHostChange) {
  Lines lines;
  std::vector<std::pair<unsigned, Lines::HostLine>> seen;
  lines.set_listener([&seen](unsigned pin, Lines::HostLine line) { seen.emplace_back(pin, line); });
  (void)lines.apply({0, 0, 0, 0xF8, 0, 0, 0, 0});
  (void)lines.apply({0, 0, 0, 0xF8, 0, 0, 0, 0});  // no change, no call
  (void)lines.apply({0, 0, 0, 0xF0, 0, 0, 0, 0});
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0], (std::pair<unsigned, Lines::HostLine>{3, {true, true}}));
  EXPECT_EQ(seen[1], (std::pair<unsigned, Lines::HostLine>{3, {true, false}}));
  const auto changes = lines.changes();
  ASSERT_EQ(changes.size(), 2U);
  EXPECT_LE(changes[0].at, changes[1].at);
}

}  // namespace
