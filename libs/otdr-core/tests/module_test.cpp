// The microcontroller link, the FPGA protocol and the fault locator through the bridge
// driver, against the emulated module at the USB boundary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "emulator/module.hpp"
#include "otdr_core/ch347_bus.hpp"
#include "otdr_core/vfl.hpp"

namespace otdr_core {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const ch347::SpiSettings connect_settings{.mode = 3, .clock_index = 2, .msb_first = true};

// The bridge with the emulated module, opened as the worker's connect step opens it.
class ModuleTest : public ::testing::Test {
 protected:
  void plug(emulator::FpgaConfig fpga = {}, emulator::fibre::Scenario scenario = {.length_m = 2000.0},
            emulator::McuConfig mcu = {}) {
    module = emulator::plug_module(std::move(fpga), std::move(scenario), std::move(mcu));
    auto opened = ch347::Device::open();
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    device.emplace(std::move(*opened));
    ASSERT_TRUE(device->spi_init(connect_settings).has_value());
  }

  mcu::Mcu<ch347::Uart> open_link() {
    auto uart = device->open_uart(115200);
    EXPECT_TRUE(uart.has_value());
    return mcu::Mcu<ch347::Uart>(std::move(*uart));
  }

  emulator::ScopedBus bus;
  emulator::Module module;
  std::optional<ch347::Device> device;
};

TEST_F(ModuleTest, ProbeReadsTheModule) {
  plug({.module_id = 0x200D, .hw_version = 0x0a12});
  EXPECT_EQ(fpga::probe(*device).value(), (fpga::FpgaInfo{0x7F00, 0x0a12, 0x200D}));
  EXPECT_THAT(module.fpga->writes(), ElementsAre(std::pair<std::uint8_t, std::uint16_t>{0xC1, 0},
                                                 std::pair<std::uint8_t, std::uint16_t>{0xA8, 0}));
  EXPECT_FALSE(module.bridge->gpio().host(6).output);
}

TEST_F(ModuleTest, ProbeWaitsForALateFpga) {
  plug({.ready_status = 0x129C, .ready_after = 150ms});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fpga::probe(*device).value().status, 0x129C);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST_F(ModuleTest, ProbeGivesUpOnASilentFpga) {
  plug({.not_ready_status = 0x7E9B, .ready_after = std::nullopt});
  EXPECT_EQ(fpga::probe(*device).error().to_string(), "FPGA not responding (CRC 0x7e9b)");
}

TEST_F(ModuleTest, ShotSamplesComeFromTheFibre) {
  // A long shot, so that the busy line is still high when the test looks at it on a loaded machine.
  plug({.busy_time = 500ms, .ranges = {{5, emulator::RangeTiming{.front_delay_s = 0.0, .record_samples = 3000}}}});
  ASSERT_TRUE(fpga::probe(*device).has_value());
  // Nothing fired yet: the FIFO holds no data.
  EXPECT_EQ(fpga::read_samples(*device, 100).error().to_string(), "FPGA returned no data (all 0xFF)");

  const fpga::AcqConfig config{1310, 5000, 100, 4, 1, 0, 1, 0, 1, 3000};
  ASSERT_TRUE(fpga::configure(*device, config, 32).has_value());
  EXPECT_TRUE(module.bridge->gpio().driven(6));  // busy while the shot runs
  ASSERT_TRUE(fpga::wait_idle(*device, 5000ms).has_value());
  const auto samples = fpga::read_samples(*device, config.samples).value();
  ASSERT_EQ(samples.size(), 3000u);
  // Backscatter near the front, baseline and noise far beyond the 2 km fibre end.
  EXPECT_GT(fpga::mean(std::span(samples).subspan(20, 50)), 100000u);
  EXPECT_LT(fpga::mean(std::span(samples).subspan(2500, 400)), 4000u);
  EXPECT_EQ(module.fpga->shots(), 1u);
  EXPECT_EQ(module.fpga->reg(fpga::REG_LASER), 0x0108);

  // The read-out emptied the FIFO, and a trigger while the control register is idle fires nothing.
  EXPECT_EQ(fpga::read_samples(*device, 10).error(), (fpga::FpgaError{fpga::FpgaError::NoData{}}));
  ASSERT_TRUE(fpga::write_reg(*device, fpga::REG_CTRL, 0).has_value());
  ASSERT_TRUE(fpga::write_reg(*device, fpga::REG_TRIGGER, 0).has_value());
  EXPECT_EQ(module.fpga->shots(), 1u);
  EXPECT_EQ(fpga::read_samples(*device, 10).error(), (fpga::FpgaError{fpga::FpgaError::NoData{}}));
}

TEST_F(ModuleTest, LightCheckSeesForeignLight) {
  emulator::fibre::Scenario dark{.length_m = 2000.0};
  plug({}, dark);
  EXPECT_LT(fpga::light_check(*device).value(), 0xE0000u);
  auto lit = dark;
  lit.light_on_fibre = true;
  module.fpga->set_scenario(lit);
  EXPECT_GT(fpga::light_check(*device).value(), 0xE0000u);
}

TEST_F(ModuleTest, LightSourceRegistersReadBack) {
  plug();
  ASSERT_TRUE(
      fpga::set_light_source(*device, fpga::LightSource{fpga::LightSource::On{1550, 270}}).has_value());
  EXPECT_EQ(module.fpga->reg(fpga::REG_LASER), 0x2380);
  EXPECT_EQ(module.fpga->reg(fpga::REG_FRONTEND), 1);
  ASSERT_TRUE(fpga::set_light_source(*device, fpga::LightSource{fpga::LightSource::Off{}}).has_value());
  EXPECT_EQ(module.fpga->reg(fpga::REG_LASER), 0x1080);
}

TEST_F(ModuleTest, UnpluggedBridgeIsABusError) {
  plug();
  module.bridge->unplug();
  const auto written = fpga::write_reg(*device, fpga::REG_CTRL, 0);
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error().to_string(), HasSubstr("bus: "));
  vfl::Vfl vfl;
  EXPECT_THAT(vfl.set(*device, vfl::VflMode::Steady, 0).error().to_string(), HasSubstr("bus: "));
  EXPECT_EQ(vfl.mode, vfl::VflMode::Off);
}

TEST_F(ModuleTest, FaultLocatorBlinksOnGpio3) {
  plug();
  vfl::Vfl vfl;
  ASSERT_TRUE(vfl.set(*device, vfl::VflMode::Blink, 8).has_value());
  EXPECT_TRUE(module.fpga->vfl_lit());
  const auto stop = std::chrono::steady_clock::now() + 400ms;
  while (std::chrono::steady_clock::now() < stop) {
    ASSERT_TRUE(vfl.tick(*device, std::chrono::steady_clock::now()).has_value());
    std::this_thread::sleep_until(std::min(*vfl.next_toggle, stop));
  }
  std::vector<emulator::GpioLines::Change> edges;
  for (const auto& change : module.bridge->gpio().changes()) {
    if (change.pin == 3) edges.push_back(change);
  }
  // Line low at the switch-on, then one flip every 62 ms. An edge is recorded when its USB
  // command arrives, a little after the tick that sent it, so single gaps jitter; counted
  // from the switch-on, whose due time is taken after its write, no edge is early.
  ASSERT_GE(edges.size(), 4u);
  EXPECT_TRUE(edges[0].line.output);
  EXPECT_FALSE(edges[0].line.level);
  for (std::size_t i = 1; i < edges.size(); ++i) {
    EXPECT_NE(edges[i].line.level, edges[i - 1].line.level);
    EXPECT_GE(edges[i].at - edges[0].at, static_cast<int>(i) * 62ms);
  }
  const auto flips = static_cast<int>(edges.size() - 1);
  EXPECT_LT(edges.back().at - edges.front().at, flips * 62ms + flips * 30ms);
  EXPECT_TRUE(vfl.switch_off(&*device));
  EXPECT_FALSE(module.fpga->vfl_lit());
  EXPECT_TRUE(module.bridge->gpio().host(3).level);
}

TEST_F(ModuleTest, ControllerIdentityAndPowerMeter) {
  plug({}, {.length_m = 2000.0},
       {.device_info = {"OTDR", "EMU", "SN7", "1.0", "2026"},
        .controls = {"OPM", "VFL"},
        .power_dbm = {{1310, -12.5}, {1550, -20.0}}});
  auto link = open_link();
  const mcu::DeviceInfo info = link.device_info().value();
  EXPECT_EQ(info, (mcu::DeviceInfo{"SN7", "EMU", "2026", {"OPM", "VFL"}}));
  EXPECT_THAT(link.pm_wavelengths().value(), ElementsAre(1310u, 1550u));

  const mcu::PmReading before = link.pm_read(1550).value();
  EXPECT_EQ(before.wavelength_nm, 1550u);
  EXPECT_DOUBLE_EQ(before.power_dbm, -20.0);
  EXPECT_DOUBLE_EQ(before.relative_db, 0.0);
  EXPECT_EQ(before.power_uw, "10.000\u00B5W");

  ASSERT_TRUE(link.command("PMREF").has_value());
  module.mcu->configure({.power_dbm = {{1550, -23.0}}});
  const mcu::PmReading after = link.pm_read(1550).value();
  EXPECT_DOUBLE_EQ(after.relative_db, -3.0);
  EXPECT_DOUBLE_EQ(after.reference_dbm, -20.0);
  EXPECT_THAT(module.mcu->commands(), ElementsAre("DEVICEINFO?", "GETDEVICECONTROL?", "PMWAVELENGTH?",
                                                  "PM? 1550", "PMREF", "PM? 1550"));
}

TEST_F(ModuleTest, ControllerMisbehaviour) {
  struct Case {
    const char* name;
    emulator::McuConfig config;
    std::string expected;  // the first control, or the error text
  };
  const Case cases[] = {
      {"stray lines", {.stray_lines = {"READY", "PM 1310,x"}}, "OPM"},
      {"split into 3-byte reads", {.max_read = 3}, "OPM"},
      {"late answer", {.reply_delay = 300ms}, "OPM"},
      {"rejected", {.reject = {{"GETDEVICECONTROL", 5}}}, "GETDEVICECONTROL? rejected (ANS5)"},
      {"silent", {.silent = true}, "no reply to DEVICEINFO?"},
      {"too late", {.reply_delay = 1700ms}, "no reply to DEVICEINFO?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plug({}, {.length_m = 2000.0}, c.config);
    auto link = open_link();
    auto info = link.device_info();
    EXPECT_EQ(info.has_value() ? info->controls.at(0) : info.error().to_string(), c.expected);
    device.reset();
    emulator::bus().clear();
  }
}

TEST_F(ModuleTest, TwoAnswersInOneReadUseTheFirst) {
  // Both answers are held back and arrive in one read; the second is dropped with the rest
  // of the receive buffer when the next exchange starts.
  plug({}, {.length_m = 2000.0}, {.merge = 2});
  auto link = open_link();
  EXPECT_EQ(link.transact("PM? 1310").error().to_string(), "no reply to PM? 1310");
  EXPECT_THAT(link.transact("PM? 1550").value(), HasSubstr("PM 1310,"));
  module.mcu->configure({});
  EXPECT_THAT(link.transact("PM? 1550").value(), HasSubstr("PM 1550,"));
}

}  // namespace
}  // namespace otdr_core
