// The power-meter thread against the emulated module's microcontroller.

#include "meter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <stdexcept>
#include <thread>

#include "device_fixture.hpp"
#include "emulator/module.hpp"

namespace taliq_desktop::meter {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::collect_for;
using testing::next;
using Clock = std::chrono::steady_clock;

class MeterTest : public ::testing::Test {
 protected:
  // Plugs the module and starts a meter thread on its serial port, as the connect step does.
  Meter start(emulator::McuConfig config = {}) { return start(std::move(config), repaint_.handle()); }
  Meter start(emulator::McuConfig config, Repainter repaint) {
    // The module must be on the emulated bus before the device is opened, or there is nothing to
    // open.
    module_ = emulator::plug_module({}, {.length_m = 2000.0}, std::move(config));
    auto opened = ch347::Device::open();
    EXPECT_TRUE(opened.has_value());
    device_.emplace(std::move(*opened));
    auto uart = device_->open_uart(115200);
    EXPECT_TRUE(uart.has_value());
    Link link(std::move(*uart));
    auto info = link.device_info();
    std::vector<std::uint32_t> wavelengths;
    // This query is itself recorded as "PMWAVELENGTH?", so it precedes the readings in
    // meter_commands(). A module without "OPM" is not asked and gets an empty list.
    if (info.has_value() && info->has_control("OPM")) wavelengths = link.pm_wavelengths().value();
    auto meter = Meter::spawn(std::move(link), info.value_or(otdr_core::mcu::DeviceInfo{}), wavelengths,
                              std::move(repaint));
    EXPECT_TRUE(meter.has_value());
    return std::move(*meter);
  }

  // The power-meter commands the microcontroller received after the identity queries.
  [[nodiscard]] std::vector<std::string> meter_commands() const {
    std::vector<std::string> seen;
    for (const auto& command : module_.mcu->commands()) {
      // The prefix also matches the wavelength query from start(), so with a power meter present
      // index 0 is that query and the first reading is at index 1.
      if (command.starts_with("PM")) seen.push_back(command);
    }
    return seen;
  }

  static otdr_core::mcu::PmReading reading(const Reading& message) {
    // The streamed text is evaluated only when the check fails, so a real reading never reaches
    // that std::get. For an error text the next line throws, which ends the test after the text
    // has been printed.
    EXPECT_TRUE(std::holds_alternative<otdr_core::mcu::PmReading>(message)) << std::get<std::string>(message);
    return std::get<otdr_core::mcu::PmReading>(message);
  }

  // Members are destroyed in reverse order, so the device goes before the module and the bus it
  // was opened on.
  emulator::ScopedBus bus_;
  emulator::Module module_;
  std::optional<ch347::Device> device_;
  testing::RepaintCounter repaint_;
};

TEST_F(MeterTest, StartsAtTheFirstListedWavelength) {
  // The test sends no wavelength, so a reading at 1550 can only come from the head of the list.
  Meter meter = start({.power_dbm = {{1550, -14.25}, {1625, -16.0}}});
  EXPECT_THAT(meter.wavelengths, ElementsAre(1550u, 1625u));
  EXPECT_TRUE(meter.device_info.has_control("OPM"));
  meter.send({MeterCommand::SetPolling{true}});
  auto first = next(meter.readings, 1000ms);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(reading(*first).wavelength_nm, 1550u);
  EXPECT_DOUBLE_EQ(reading(*first).power_dbm, -14.25);
}

TEST_F(MeterTest, ReadsOnlyWhilePolling) {
  Meter meter = start();

  // Wavelength changes alone never read.
  meter.send({MeterCommand::SetWavelength{1310}});
  // The later of the two changes must be remembered without any exchange: the first polled reading
  // below is expected at 1550.
  meter.send({MeterCommand::SetWavelength{1550}});
  // 700 ms spans two of the 300 ms waits, long enough for an unwanted reading to show up.
  EXPECT_TRUE(collect_for(meter.readings, 700ms).empty());
  EXPECT_EQ(meter_commands(), std::vector<std::string>{"PMWAVELENGTH?"});

  // Turning polling on reads at once, well before the 300 ms wait is over.
  const auto on = Clock::now();
  meter.send({MeterCommand::SetPolling{true}});
  auto first = next(meter.readings, 1000ms);
  ASSERT_TRUE(first.has_value());
  // A limit below 300 ms proves that the command woke the thread, not the end of a wait.
  EXPECT_LT(Clock::now() - on, 250ms);
  EXPECT_EQ(reading(*first).wavelength_nm, 1550u);
  EXPECT_DOUBLE_EQ(reading(*first).power_dbm, -14.25);

  // Then one reading per 300 ms wait plus the exchange.
  const auto polled = collect_for(meter.readings, 1000ms);
  // 1000 ms holds about three waits of 300 ms, fewer once the exchanges are added; the range
  // leaves room for scheduling.
  EXPECT_GE(polled.size(), 2u);
  EXPECT_LE(polled.size(), 4u);

  // Off: no more readings, not even for the command that turned it off.
  meter.send({MeterCommand::SetPolling{false}});
  (void)collect_for(meter.readings, 100ms);
  // Counted only after the 100 ms drain, so that an exchange already under way when polling was
  // turned off is not mistaken for a new one.
  const std::size_t asked = meter_commands().size();
  EXPECT_TRUE(collect_for(meter.readings, 800ms).empty());
  EXPECT_EQ(meter_commands().size(), asked);
}

TEST_F(MeterTest, ANewWavelengthIsUsedByTheNextReading) {
  Meter meter = start();
  meter.send({MeterCommand::SetPolling{true}});
  ASSERT_TRUE(next(meter.readings, 1000ms).has_value());
  meter.send({MeterCommand::SetWavelength{1550}});
  auto after = next(meter.readings, 1000ms);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(reading(*after).wavelength_nm, 1550u);
  EXPECT_DOUBLE_EQ(reading(*after).power_dbm, -14.25);
  // Index 0 is the query from start(). Finding 1550 at index 2 shows that no further reading at
  // 1310 slipped in after the change.
  EXPECT_EQ(meter_commands()[1], "PM? 1310");
  EXPECT_EQ(meter_commands()[2], "PM? 1550");
}

TEST_F(MeterTest, AReferenceWhilePollingIsFollowedByAReading) {
  Meter meter = start();
  meter.send({MeterCommand::SetPolling{true}});
  ASSERT_TRUE(next(meter.readings, 1000ms).has_value());
  meter.send({MeterCommand::SetReference{}});
  auto after = next(meter.readings, 1000ms);
  ASSERT_TRUE(after.has_value());
  const auto commands = meter_commands();
  const auto ref = std::find(commands.begin(), commands.end(), "PMREF");
  ASSERT_NE(ref, commands.end());
  ASSERT_NE(ref + 1, commands.end());
  EXPECT_EQ(*(ref + 1), "PM? 1310");
  EXPECT_EQ(module_.mcu->reference_dbm(), -12.5);
  // The level just taken as reference is measured again, so the difference is -12.5 less -12.5.
  EXPECT_DOUBLE_EQ(reading(*after).relative_db, 0.0);
}

TEST_F(MeterTest, ARefusedReferenceIsReportedAndLeavesPollingOff) {
  // The 5 is the answer code the emulator gives to PMREF, and it comes back in the text as ANS5.
  Meter meter = start({.reject = {{"PMREF", 5}}});
  meter.send({MeterCommand::SetReference{}});
  auto answer = next(meter.readings, 1000ms);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(std::get<std::string>(*answer), "PMREF rejected (ANS5)");
  EXPECT_TRUE(collect_for(meter.readings, 700ms).empty());
}

TEST_F(MeterTest, ASilentModuleGivesOneNoReplyPerReading) {
  Meter meter = start();
  // Silence starts only now because start() needs replies to its own queries.
  module_.mcu->configure({.silent = true});
  meter.send({MeterCommand::SetPolling{true}});
  auto first = next(meter.readings, 3000ms);
  const auto first_at = Clock::now();
  auto second = next(meter.readings, 3000ms);
  const auto second_at = Clock::now();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(std::get<std::string>(*first), "no reply to PM? 1310");
  EXPECT_EQ(std::get<std::string>(*second), "no reply to PM? 1310");
  // The 1.5 s deadline plus the 300 ms wait.
  EXPECT_GE(second_at - first_at, 1700ms);
  // The gap should be about 1.8 s. Asking twice within one reading would add another 1.5 s
  // deadline and reach 3.3 s, beyond this limit.
  EXPECT_LT(second_at - first_at, 2600ms);
}

TEST_F(MeterTest, EveryMessageIsFollowedByARepaintRequest) {
  Meter meter = start();
  meter.send({MeterCommand::SetPolling{true}});
  auto got = collect_for(meter.readings, 800ms);
  meter.send({MeterCommand::SetPolling{false}});
  // Collecting on after polling is off picks up a reading still under way and gives its repaint
  // request time to arrive, so both counts are final when compared.
  auto rest = collect_for(meter.readings, 500ms);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(repaint_.requests(), static_cast<int>(got.size() + rest.size()));
}

TEST_F(MeterTest, DroppingTheHandleEndsTheThreadAfterTheExchangeUnderWay) {
  {
    Meter meter = start({.reply_delay = 400ms});
    meter.send({MeterCommand::SetPolling{true}});
    std::this_thread::sleep_for(100ms);  // the first exchange is under way
    const auto dropped = Clock::now();
    meter.close();
    // The exchange has some 300 ms of its 400 ms delay left, and close() waits for it. The limit
    // is generous, but it still catches a thread that goes on polling.
    EXPECT_LT(Clock::now() - dropped, 1500ms);
    EXPECT_FALSE(meter.thread.has_value());
    EXPECT_FALSE(meter.commands.has_value());
    meter.close();  // twice is harmless
  }
  // The link went with the thread: the serial port is free again.
  EXPECT_FALSE(module_.bridge->claimed(1));
  // The fixture still holds device_ here, so the claims were released by the link and not by
  // closing the device.
  EXPECT_FALSE(module_.bridge->claimed(0));
}

TEST_F(MeterTest, AMovedHandleKeepsTheThread) {
  Meter meter = start();
  Meter other = std::move(meter);
  other.send({MeterCommand::SetPolling{true}});
  EXPECT_TRUE(next(other.readings, 1000ms).has_value());
  // The command channel moved along with the thread, so this send must cope with having none.
  meter.send({MeterCommand::SetPolling{true}});  // a moved-from handle sends nothing
}

TEST_F(MeterTest, AModuleWithoutThePowerMeterStartsAt1310) {
  Meter meter = start({.controls = {"LS", "VFL"}});
  EXPECT_TRUE(meter.wavelengths.empty());
  meter.send({MeterCommand::SetPolling{true}});
  auto first = next(meter.readings, 1000ms);
  ASSERT_TRUE(first.has_value());
  // The list is exact: without "OPM", start() sent no wavelength query, and the thread had to fall
  // back to 1310 by itself.
  EXPECT_EQ(meter_commands(), std::vector<std::string>{"PM? 1310"});
}

// An exception in a pass of the loop (here from the repaint request after the first reading)
// is reported like a failed exchange, and the readings go on.
TEST_F(MeterTest, AnExceptionIsReportedAndTheThreadGoesOn) {
  // The reading is already in the channel when the repaint request throws, which is why the
  // messages arrive as reading, report, reading.
  Meter meter = start({}, Repainter(testing::ThrowingRepaint{.exception = std::runtime_error("repaint refused")}));
  meter.send({MeterCommand::SetPolling{true}});
  auto first = next(meter.readings, 3000ms);
  auto report = next(meter.readings, 3000ms);
  auto later = next(meter.readings, 3000ms);
  ASSERT_TRUE(first && report && later);
  (void)reading(*first);
  ASSERT_TRUE(std::holds_alternative<std::string>(*report));
  EXPECT_EQ(std::get<std::string>(*report), "internal error: repaint refused");
  (void)reading(*later);
}

}  // namespace
}  // namespace taliq_desktop::meter
