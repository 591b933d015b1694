// Closing the application state with a real worker thread on the emulated module, frame by
// frame without a window: the measurement is stopped and its laser switched off before the
// window may close, and the status line says what it waits for.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "emulator/bus.hpp"
#include "emulator/module.hpp"
#include "headless_app.hpp"
#include "otdr_core/params.hpp"
#include "taliq_fixtures/emulated_module.hpp"

namespace taliq_desktop {
namespace {

using namespace std::chrono_literals;
using Clock = App::Clock;

class ClosingApp : public HeadlessApp {
 protected:
  void SetUp() override {
    HeadlessApp::SetUp();
    auto db = otdr_core::params::open(dir_ / "usbOTDR.db");
    ASSERT_TRUE(db.has_value());
    auto ranges = taliq_fixtures::range_timings(*db, "2001", 1310, 1.468);
    ASSERT_TRUE(ranges.has_value()) << ranges.error();
    module_ = emulator::plug_module({.ranges = std::move(*ranges)});
    auto spawned = worker::Worker::spawn(Repainter{});
    ASSERT_TRUE(spawned.has_value());
    app_.emplace(std::move(*spawned), ThemePref{"light"}, (dir_ / "usbOTDR.db").string(), std::nullopt);
  }

  emulator::ScopedBus bus_;
  emulator::Module module_;
};

TEST_F(ClosingApp, AMeasurementIsStoppedAndItsLaserSwitchedOffBeforeTheWindowMayClose) {
  app_->settings.range_m = 5000;
  app_->settings.duration = 30s;
  app_->start_measurement();
  for (const auto deadline = Clock::now() + 15s; !app_->trace && Clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
    frame();
  }
  ASSERT_TRUE(app_->trace.has_value()) << "no trace arrived";
  ASSERT_NE(module_.fpga->reg(otdr_core::fpga::REG_LASER) & 0x100, 0);  // the acquisition's laser is on

  const auto asked = Clock::now();
  EXPECT_FALSE(app_->may_close(*context_));
  EXPECT_EQ(app_->status, "Stopping the measurement…");
  EXPECT_TRUE(app_->worker.stop->load());
  EXPECT_FALSE(app_->worker.commands.send({worker::WorkerCommand::Connect{}}));  // nothing new starts
  while (!app_->may_close(*context_) && Clock::now() - asked < 4s) {
    frame();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LT(Clock::now() - asked, 1s);
  EXPECT_FALSE(app_->measure_started.has_value());  // the Finished event was taken
  EXPECT_TRUE(app_->status.starts_with("Measurement done: 5 km")) << app_->status;
  EXPECT_EQ(module_.fpga->reg(otdr_core::fpga::REG_LASER) & 0x100, 0);
  EXPECT_FALSE(module_.bridge->claimed(2));  // the module was dropped
}

}  // namespace
}  // namespace taliq_desktop
