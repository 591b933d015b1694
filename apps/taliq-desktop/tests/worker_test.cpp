// The worker thread against the emulated module: connecting, measuring, the fault locator and
// the light source, with the window replaced by the event channel and a repaint counter.

#include "worker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "device_fixture.hpp"
#include "emulator/module.hpp"
#include "eventually.hpp"
#include "homepage.hpp"
#include "otdr_core/params.hpp"
#include "support/log.hpp"
#include "support/overloaded.hpp"
#include "taliq_fixtures/calibration_db.hpp"
#include "taliq_fixtures/emulated_module.hpp"

namespace taliq_desktop::worker {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
namespace fpga = otdr_core::fpga;

// An event as a short text, so that sequences read as lists.
std::string describe(const WorkerEvent& event) {
  return std::visit(
      support::Overloaded{
          [](const WorkerEvent::Connected& e) {
            return fmt::format("Connected {}{}", e.info.module_key, e.info.meter ? " with meter" : "");
          },
          [](const WorkerEvent::Progress& e) { return std::string(e.trace.probe ? "Probe" : "Progress"); },
          [](const WorkerEvent::Finished&) { return std::string("Finished"); },
          [](const WorkerEvent::Vfl& e) {
            switch (e.mode) {
              case VflMode::Off: return std::string("Vfl Off");
              case VflMode::Steady: return std::string("Vfl Steady");
              case VflMode::Blink: return fmt::format("Vfl Blink {}", e.rate_hz);
            }
            return std::string("Vfl ?");
          },
          [](const WorkerEvent::LightSource& e) {
            const auto* on = std::get_if<LightSource::On>(&e.setting.kind);
            return on ? fmt::format("LightSource {} nm {} Hz", on->wavelength_nm, on->modulation_hz)
                      : std::string("LightSource Off");
          },
          [](const WorkerEvent::Error& e) { return "Error: " + e.text; },
      },
      event.kind);
}

std::vector<std::string> describe(const std::vector<WorkerEvent>& events) {
  std::vector<std::string> texts;
  for (const auto& event : events) texts.push_back(describe(event));
  return texts;
}

const Trace& trace_of(const WorkerEvent& event) {
  if (const auto* progress = std::get_if<WorkerEvent::Progress>(&event.kind)) return progress->trace;
  return std::get<WorkerEvent::Finished>(event.kind).trace;
}

MeasureSettings settings(std::uint32_t range_m, std::chrono::nanoseconds duration = 0s, std::uint32_t pulse_ns = 100) {
  return {.duration = duration, .ior = 1.468, .wavelength_nm = 1310, .range_m = range_m, .pulse_ns = pulse_ns};
}

// Waits up to 15 s for the condition; whether it came true.
bool eventually(const std::function<bool()>& condition) { return testing::eventually(condition, 15s, 2ms); }

bool is_finished_or_error(const WorkerEvent& event) {
  return std::holds_alternative<WorkerEvent::Finished>(event.kind) ||
         std::holds_alternative<WorkerEvent::Error>(event.kind);
}

template <class Kind>
bool is(const WorkerEvent& event) {
  return std::holds_alternative<Kind>(event.kind);
}

class WorkerTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(taliq_fixtures::write_calibration_db(db_path()).has_value());
    support::log::sink()->add_sink(log_);
  }

  void TearDown() override {
    end_worker();
    support::log::sink()->remove_sink(log_);
  }

  [[nodiscard]] std::filesystem::path db_path() const { return dir_ / "usbOTDR.db"; }

  // Plugs the emulated module with its FPGA timed for the fixture database's ranges.
  void plug(emulator::FpgaConfig fpga = {}, emulator::McuConfig mcu = {}) {
    auto db = otdr_core::params::open(db_path());
    ASSERT_TRUE(db.has_value());
    auto ranges = taliq_fixtures::range_timings(*db, "2001", 1310, 1.468);
    ASSERT_TRUE(ranges.has_value()) << ranges.error();
    fpga.ranges = std::move(*ranges);
    module_ = emulator::plug_module(std::move(fpga), {.length_m = 2000.0}, std::move(mcu));
  }

  void start() { start(repaint_.handle()); }
  void start(Repainter repaint) {
    auto spawned = Worker::spawn(std::move(repaint));
    ASSERT_TRUE(spawned.has_value());
    worker_.emplace(std::move(*spawned));
  }

  void send(WorkerCommand command) { ASSERT_TRUE(worker_->commands.send(std::move(command))); }
  void measure(MeasureSettings s) { send({WorkerCommand::Measure{db_path(), s}}); }

  // Events up to and including the first that matches, failing after the timeout.
  std::vector<WorkerEvent> until(const std::function<bool(const WorkerEvent&)>& last,
                                 std::chrono::milliseconds timeout = 15s) {
    std::vector<WorkerEvent> events;
    const auto deadline = Clock::now() + timeout;
    while (true) {
      auto event = worker_->events.recv_until(deadline);
      if (!event.has_value()) {
        ADD_FAILURE() << "no matching event; got " << ::testing::PrintToString(describe(events));
        return events;
      }
      const bool done = last(*event);
      events.push_back(std::move(*event));
      if (done) return events;
    }
  }
  // The next event, whatever it is.
  WorkerEvent next_event() {
    auto events = until([](const WorkerEvent&) { return true; });
    return events.empty() ? WorkerEvent{WorkerEvent::Error{"(none)"}} : std::move(events.back());
  }
  // The fault locator on, steady, with its event taken.
  void fault_locator_on() {
    send({WorkerCommand::Vfl{VflMode::Steady, 0}});
    EXPECT_EQ(describe(next_event()), "Vfl Steady");
  }
  // A connected module, with the Connected event.
  WorkerEvent::Connected connect() {
    worker_->connect();
    auto event = next_event();
    EXPECT_TRUE(is<WorkerEvent::Connected>(event)) << describe(event);
    if (!is<WorkerEvent::Connected>(event)) return {};
    return std::move(std::get<WorkerEvent::Connected>(event.kind));
  }

  // Closes the command channel and returns the events the worker sent until its thread ended.
  std::vector<WorkerEvent> end_worker() {
    if (!worker_) return {};
    { auto gone = std::move(worker_->commands); }
    auto rest = testing::collect_for(worker_->events, 20s);
    EXPECT_EQ(worker_->events.try_recv().error(), RecvError::Closed) << "the worker thread did not end";
    worker_.reset();
    return rest;
  }

  [[nodiscard]] std::vector<std::string> warnings() const {
    std::vector<std::string> found;
    for (const auto& record : log_->last_raw()) {
      if (record.level == spdlog::level::warn && record.logger_name == "taliq_desktop::worker") {
        found.emplace_back(record.payload.begin(), record.payload.end());
      }
    }
    return found;
  }

  // The host's changes of GPIO3, the fault locator's line, as levels (true: laser off).
  [[nodiscard]] std::vector<emulator::GpioLines::Change> vfl_changes() const {
    std::vector<emulator::GpioLines::Change> changes;
    for (const auto& change : module_.bridge->gpio().changes()) {
      if (change.pin == 3) changes.push_back(change);
    }
    return changes;
  }

  // How many GPIO commands the bridge received.
  [[nodiscard]] std::size_t gpio_commands() const {
    const auto packets = module_.bridge->packets(emulator::kCommandOut);
    return static_cast<std::size_t>(std::ranges::count_if(
        packets, [](const auto& packet) { return !packet.empty() && packet[0] == ch347::wire::kOpGpio; }));
  }

  emulator::ScopedBus bus_;
  taliq_fixtures::TempDir dir_;
  emulator::Module module_;
  testing::RepaintCounter repaint_;
  std::optional<Worker> worker_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
};

TEST(WorkerTexts, OpenErrorsKeepTheDriverTextExceptARefusedPermission) {
  const std::string url(kHomepageUrl);
  const ch347::Error denied{ch347::Error::Usb{LIBUSB_ERROR_ACCESS}};
  EXPECT_EQ(permission_message(denied),
            "usb: Access denied (insufficient permissions): no access to the module. Install the udev rule "
            "60-otdr-ch347.rules (see Installing on " + url + ") and plug the module in again");
  EXPECT_EQ(device_error(denied), permission_message(denied));
  EXPECT_EQ(device_error({ch347::Error::Usb{LIBUSB_ERROR_BUSY}}), "usb: Resource busy");
  EXPECT_EQ(device_error({ch347::Error::Transfer{LIBUSB_ERROR_ACCESS}}),
            "transfer: Access denied (insufficient permissions)");
  EXPECT_EQ(device_error({ch347::Error::NotFound{}}), "no CH347T (1a86:55db) found");
}

TEST(WorkerTexts, OnlyLowerCaseBusUsbOrTimeoutDropTheModule) {
  const struct {
    const char* text;
    bool drops;
  } cases[] = {
      {"bus: transfer: Input/Output Error", true},
      {"database: unable to open usbOTDR.db", true},
      {"timeout waiting for acquisition data", true},
      {"USB stick, timeout", true},  // "timeout" alone suffices
      {"USB Timeout", false},
      {"BUS", false},
      {"no FPGA_MEASURE_PARAM entry for 1250 m", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(drops_module(c.text), c.drops) << c.text;
}

TEST(WorkerTexts, FaultLocatorSettingsCompareTheRateOnlyWhenBlinking) {
  EXPECT_TRUE(same_vfl(VflMode::Steady, 1, VflMode::Steady, 8));
  EXPECT_TRUE(same_vfl(VflMode::Blink, 4, VflMode::Blink, 4));
  EXPECT_FALSE(same_vfl(VflMode::Blink, 4, VflMode::Blink, 8));
  EXPECT_FALSE(same_vfl(VflMode::Off, 0, VflMode::Steady, 0));
}

TEST_F(WorkerTest, ConnectOpensTheModuleAndHandsOverItsMeter) {
  plug({.module_id = 0x200D, .hw_version = 0x0a12});
  start();
  auto connected = connect();
  EXPECT_EQ(connected.info.module_key, "2001");
  EXPECT_EQ(connected.info.hw_version, 0x0a12);
  ASSERT_TRUE(connected.info.meter.has_value());
  meter::Meter& meter = *connected.info.meter;
  EXPECT_THAT(meter.wavelengths, ElementsAre(1310u, 1550u));
  EXPECT_TRUE(meter.device_info.has_control("VFL"));
  EXPECT_EQ(module_.bridge->spi_block(),
            ch347::wire::merge_spi_settings(emulator::BridgeConfig{}.spi_block,
                                            {.mode = 3, .clock_index = 2, .msb_first = true}));

  // The meter runs on its own thread, on the module's serial port.
  meter.send({meter::MeterCommand::SetPolling{true}});
  auto reading = testing::next(meter.readings, 2000ms);
  ASSERT_TRUE(reading.has_value());
  EXPECT_TRUE(std::holds_alternative<otdr_core::mcu::PmReading>(*reading));
}

TEST_F(WorkerTest, ConnectFailuresAreReportedAndLeaveNoModule) {
  const struct {
    const char* name;
    std::function<void(WorkerTest&)> set_up;
    std::string error;
  } cases[] = {
      {"nothing plugged", [](WorkerTest&) {}, "connect: no CH347T (1a86:55db) found"},
      {"permission refused",
       [](WorkerTest& t) {
         t.plug();
         t.module_.bridge->deny_open(true);
       },
       "connect: " + permission_message({ch347::Error::Usb{LIBUSB_ERROR_ACCESS}})},
      {"FPGA never ready", [](WorkerTest& t) { t.plug({.ready_after = std::nullopt}); },
       "connect: FPGA not responding (CRC 0x0000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emulator::bus().clear();
    c.set_up(*this);
    start();
    send({WorkerCommand::Connect{}});
    EXPECT_EQ(describe(next_event()), "Error: " + c.error);
    send({WorkerCommand::Vfl{VflMode::Steady, 0}});
    EXPECT_EQ(describe(next_event()), "Error: VFL: not connected");
    if (module_.bridge) {
      // A meter started before the FPGA failed is closed again: the serial port is free.
      EXPECT_FALSE(module_.bridge->claimed(1));
    }
    end_worker();
    module_ = {};
  }
}

TEST_F(WorkerTest, ASilentMicrocontrollerGivesAModuleWithoutMeter) {
  plug({}, {.silent = true});
  start();
  auto connected = connect();
  EXPECT_FALSE(connected.info.meter.has_value());
  EXPECT_EQ(connected.info.module_key, "2001");
  EXPECT_THAT(warnings(), ElementsAre("power meter / VFL unavailable: no reply to DEVICEINFO?"));

  // The FPGA side works all the same.
  send({WorkerCommand::Vfl{VflMode::Steady, 0}});
  EXPECT_EQ(describe(next_event()), "Vfl Steady");
  send({WorkerCommand::LightSource{{LightSource::On{1310, 0}}}});
  EXPECT_EQ(describe(next_event()), "LightSource 1310 nm 0 Hz");
  measure(settings(5000));
  EXPECT_THAT(describe(until(is_finished_or_error)), ElementsAre("LightSource Off", "Progress", "Finished"));
}

TEST_F(WorkerTest, AModuleWithoutPowerMeterGetsAMeterAt1310) {
  plug({}, {.controls = {"LS", "VFL"}});
  start();
  auto connected = connect();
  ASSERT_TRUE(connected.info.meter.has_value());
  EXPECT_TRUE(connected.info.meter->wavelengths.empty());
  connected.info.meter->send({meter::MeterCommand::SetPolling{true}});
  ASSERT_TRUE(testing::next(connected.info.meter->readings, 2000ms).has_value());
  EXPECT_THAT(module_.mcu->commands(), ElementsAre("DEVICEINFO?", "GETDEVICECONTROL?", "PM? 1310"));
}

TEST_F(WorkerTest, LaserCommandsWithoutAModuleAnswerNotConnected) {
  plug();
  start();
  send({WorkerCommand::Vfl{VflMode::Blink, 2}});
  send({WorkerCommand::LightSource{{LightSource::On{1550, 0}}}});
  EXPECT_EQ(describe(next_event()), "Error: VFL: not connected");
  EXPECT_EQ(describe(next_event()), "Error: light source: not connected");
  EXPECT_FALSE(module_.bridge->claimed(2));  // they do not connect
}

TEST_F(WorkerTest, TheFaultLocatorDrivesGpio3AndReportsEachCommand) {
  plug();
  start();
  connect();
  send({WorkerCommand::Vfl{VflMode::Steady, 0}});
  EXPECT_EQ(describe(next_event()), "Vfl Steady");
  EXPECT_TRUE(module_.fpga->vfl_lit());
  // The same setting again is written and reported again.
  const auto commands = gpio_commands();
  send({WorkerCommand::Vfl{VflMode::Steady, 0}});
  EXPECT_EQ(describe(next_event()), "Vfl Steady");
  EXPECT_GT(gpio_commands(), commands);
  send({WorkerCommand::Vfl{VflMode::Off, 0}});
  EXPECT_EQ(describe(next_event()), "Vfl Off");
  EXPECT_FALSE(module_.fpga->vfl_lit());
  EXPECT_TRUE(module_.bridge->gpio().host(3).level);
}

TEST_F(WorkerTest, BlinkingTogglesEveryHalfPeriod) {
  const struct {
    std::uint8_t rate_hz;
    std::chrono::milliseconds half;
  } cases[] = {{0, 500ms}, {3, 166ms}, {8, 62ms}};
  plug();
  start();
  connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate_hz);
    send({WorkerCommand::Vfl{VflMode::Off, 0}});
    EXPECT_EQ(describe(next_event()), "Vfl Off");
    const auto before = vfl_changes().size();
    send({WorkerCommand::Vfl{VflMode::Blink, c.rate_hz}});
    EXPECT_EQ(describe(next_event()), fmt::format("Vfl Blink {}", c.rate_hz));
    ASSERT_TRUE(testing::eventually([&] { return vfl_changes().size() >= before + 5; }, c.half * 5 + 2s, 5ms));
    const auto changes = vfl_changes();
    EXPECT_FALSE(changes[before].line.level);
    // The switch-on lights the laser, then every half period the line flips. Each edge falls
    // due a half period after the tick before it, which began before that tick's line change,
    // so a single gap may come out short when a write is slow; counted from the switch-on,
    // whose due time is taken after its write, no edge is ever early.
    for (std::size_t i = before + 1; i < changes.size(); ++i) {
      EXPECT_NE(changes[i].line.level, changes[i - 1].line.level);
      EXPECT_GE(changes[i].at - changes[before].at, c.half * static_cast<int>(i - before));
      EXPECT_LT(changes[i].at - changes[i - 1].at, c.half + 80ms);
    }
  }
  // No event for the edges themselves.
  EXPECT_TRUE(testing::collect_for(worker_->events, 10ms).empty());
}

TEST_F(WorkerTest, ABlinkCommandRestartsTheHalfPeriod) {
  plug();
  start();
  connect();
  send({WorkerCommand::Vfl{VflMode::Blink, 1}});
  (void)next_event();
  std::this_thread::sleep_for(300ms);
  const auto again = Clock::now();
  send({WorkerCommand::Vfl{VflMode::Blink, 1}});
  (void)next_event();
  std::this_thread::sleep_for(700ms);
  const auto changes = vfl_changes();
  ASSERT_GE(changes.size(), 2u);
  // The switch-on (the second one finds the line low already), then the first edge 500 ms
  // after the second command.
  const auto& edge = changes.back();
  EXPECT_TRUE(edge.line.level);
  EXPECT_GE(edge.at - again, 500ms);
}

TEST_F(WorkerTest, AFailedBlinkEdgeIsRetriedOnlyAfterAHalfPeriod) {
  plug();
  start();
  connect();
  send({WorkerCommand::Vfl{VflMode::Blink, 8}});
  EXPECT_EQ(describe(next_event()), "Vfl Blink 8");
  module_.bridge->unplug();
  const auto errors = testing::collect_for(worker_->events, 600ms);
  // One attempt per 62 ms half period, not a flood.
  EXPECT_GE(errors.size(), 4u);
  EXPECT_LE(errors.size(), 11u);
  for (const auto& e : errors) EXPECT_THAT(describe(e), StartsWith("Error: VFL: bus: transfer: "));
}

TEST_F(WorkerTest, ConnectWhileBlinkingSwitchesOffAndOpensAfresh) {
  plug();
  start();
  auto first = connect();
  send({WorkerCommand::Vfl{VflMode::Blink, 4}});
  (void)next_event();
  first.info.meter.reset();  // the window closes its meter before it reconnects
  send({WorkerCommand::Connect{}});
  EXPECT_THAT(describe(until(is<WorkerEvent::Connected>)), ElementsAre("Vfl Off", "Connected 2001 with meter"));
  EXPECT_FALSE(module_.fpga->vfl_lit());
  const auto changes = vfl_changes().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(vfl_changes().size(), changes);  // no more edges
}

TEST_F(WorkerTest, TheLightSourceIsSetAndAFailureKeepsTheOldSetting) {
  plug();
  start();
  connect();
  worker_->set_light_source({LightSource::On{1550, 270}});
  EXPECT_EQ(describe(next_event()), "LightSource 1550 nm 270 Hz");
  EXPECT_EQ(module_.fpga->reg(fpga::REG_LASER), 0x2380);
  send({WorkerCommand::LightSource{{LightSource::On{1234, 0}}}});
  EXPECT_EQ(describe(next_event()), "Error: light source: bus: light source: unsupported wavelength 1234");
  EXPECT_EQ(module_.fpga->reg(fpga::REG_LASER), 0x2380);
  // The worker still believes it on: closing switches it off.
  EXPECT_THAT(describe(end_worker()), ElementsAre("LightSource Off"));
}

TEST_F(WorkerTest, ClosingTheCommandChannelSwitchesBothLasersOff) {
  plug();
  start();
  connect();
  send({WorkerCommand::Vfl{VflMode::Steady, 0}});
  send({WorkerCommand::LightSource{{LightSource::On{1310, 1000}}}});
  (void)until(is<WorkerEvent::LightSource>);
  EXPECT_THAT(describe(end_worker()), ElementsAre("Vfl Off", "LightSource Off"));
  EXPECT_FALSE(module_.fpga->vfl_lit());
  EXPECT_EQ(module_.fpga->reg(fpga::REG_LASER), fpga::light_source_words({LightSource::Off{}}).value()[3]);
  EXPECT_FALSE(module_.bridge->claimed(2));  // the module was dropped
}

TEST_F(WorkerTest, MeasureConnectsFirstAndReportsEveryRound) {
  plug();
  start();
  measure(settings(5000, 400ms));
  const auto events = until(is_finished_or_error);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(describe(events.front()), "Connected 2001 with meter");
  ASSERT_EQ(describe(events.back()), "Finished");
  // A trace the test had not taken yet when the next round came is replaced by it.
  std::uint32_t rounds = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_EQ(describe(events[i]), "Progress");
    EXPECT_GT(trace_of(events[i]).rounds, rounds);
    rounds = trace_of(events[i]).rounds;
  }
  const Trace& final_trace = trace_of(events.back());
  EXPECT_EQ(final_trace.rounds, rounds);
  EXPECT_EQ(final_trace, trace_of(events[events.size() - 2]));
  EXPECT_EQ(final_trace.range_m, 5000u);
  EXPECT_EQ(final_trace.pulse_ns, 100u);
  EXPECT_FALSE(final_trace.samples.empty());
  // One repaint request per send (Connected, a trace per round, Finished, what the end sent)
  // and one as the thread ends.
  const auto rest = end_worker();
  EXPECT_EQ(repaint_.requests(), static_cast<int>(2 + rounds + rest.size() + 1));
}

TEST_F(WorkerTest, AutomaticMeasurementSendsProbeTracesThenTheFinalOne) {
  plug();
  start();
  connect();
  measure(settings(0));
  const auto events = until(is_finished_or_error, 30s);
  ASSERT_GE(events.size(), 4u);
  // Two probes (40 km, 10 km) of 1 s each find the 2 km fibre, the 2.5 km probe is skipped;
  // then one final round for the averaging time 0.
  std::vector<std::uint32_t> probe_ranges;
  for (std::size_t i = 0; i + 2 < events.size(); ++i) {
    ASSERT_EQ(describe(events[i]), "Probe");
    if (probe_ranges.empty() || probe_ranges.back() != trace_of(events[i]).range_m) {
      probe_ranges.push_back(trace_of(events[i]).range_m);
    }
  }
  EXPECT_THAT(probe_ranges, ElementsAre(40000u, 10000u));
  EXPECT_EQ(describe(events[events.size() - 2]), "Progress");
  ASSERT_EQ(describe(events.back()), "Finished");
  const Trace& final_trace = trace_of(events.back());
  EXPECT_EQ(final_trace.range_m, 5000u);
  EXPECT_EQ(final_trace.pulse_ns, 50u);
  EXPECT_EQ(final_trace.rounds, 1u);
}

TEST_F(WorkerTest, StopEndsAMeasurementAfterItsFirstRound) {
  plug();
  start();
  connect();
  worker_->stop->store(true);
  const auto started = Clock::now();
  measure(settings(5000, 10s));
  const auto events = until(is_finished_or_error);
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_THAT(describe(events), ElementsAre("Progress", "Finished"));
  EXPECT_EQ(trace_of(events.back()).rounds, 1u);

  // During the probes: no further probe, and the short final acquisition reports nothing.
  measure(settings(0, 10s));
  const auto automatic = until(is_finished_or_error);
  EXPECT_THAT(describe(automatic), ElementsAre("Probe", "Finished"));
  EXPECT_EQ(trace_of(automatic.back()).range_m, 500u);
  EXPECT_EQ(trace_of(automatic.back()).pulse_ns, 10u);
}

TEST_F(WorkerTest, MeasuringWithTheLightSourceOnReportsItOffFirst) {
  plug();
  start();
  connect();
  send({WorkerCommand::LightSource{{LightSource::On{1310, 0}}}});
  (void)next_event();
  const auto writes_before = module_.fpga->writes().size();
  measure(settings(5000));
  EXPECT_THAT(describe(until(is_finished_or_error)), ElementsAre("LightSource Off", "Progress", "Finished"));
  // No light-source command went out: the measurement's light check is the first write.
  const auto writes = module_.fpga->writes();
  ASSERT_GT(writes.size(), writes_before);
  EXPECT_EQ(writes[writes_before], (emulator::Fpga::Write{fpga::REG_PHASE, 0}));
  // And the worker believes it off: closing reports nothing more.
  EXPECT_TRUE(end_worker().empty());
}

TEST_F(WorkerTest, MeasureWithoutAModuleStopsAtTheConnectError) {
  start();
  measure(settings(5000));
  EXPECT_EQ(describe(next_event()), "Error: connect: no CH347T (1a86:55db) found");
  EXPECT_TRUE(testing::collect_for(worker_->events, 300ms).empty());
}

TEST_F(WorkerTest, ABusFailureDropsTheModuleAndTheNextMeasureReconnects) {
  plug();
  start();
  connect();
  fault_locator_on();
  module_.bridge->fail_next_transfer(emulator::kCommandOut, LIBUSB_ERROR_IO);
  measure(settings(5000));
  EXPECT_THAT(describe(until(is_finished_or_error)),
              ElementsAre("Vfl Off", "Error: bus: transfer: Input/Output Error"));
  send({WorkerCommand::Vfl{VflMode::Steady, 0}});
  EXPECT_EQ(describe(next_event()), "Error: VFL: not connected");
  send({WorkerCommand::LightSource{{LightSource::On{1310, 0}}}});
  EXPECT_EQ(describe(next_event()), "Error: light source: not connected");
  measure(settings(5000));
  EXPECT_THAT(describe(until(is_finished_or_error)), ElementsAre("Connected 2001 with meter", "Progress", "Finished"));
}

// A typing error in the database (insert_cnt 70000 for 2) once built a trace of 868 M levels
// before the process died; now the measurement fails at once and the module stays connected.
TEST_F(WorkerTest, ACalibrationRowAskingForTooMuchFailsTheMeasurementAndKeepsTheModule) {
  const auto typo = dir_ / "typo.db";
  ASSERT_TRUE(taliq_fixtures::build_database(
                  typo, std::string(taliq_fixtures::calibration_sql()) +
                            "UPDATE FPGA_MEASURE_PARAM SET insert_cnt = 70000 WHERE range = '5000' AND measure_mode = 0;")
                  .has_value());
  plug();
  start();
  connect();
  send({WorkerCommand::Measure{typo, settings(5000)}});
  EXPECT_THAT(describe(until(is_finished_or_error)),
              ElementsAre("Error: FPGA_MEASURE_PARAM entry for 5000 m has insert_cnt 70000: more than 1048576 trace "
                          "points with compound_cnt 8 and hardware_collet_point 1520"));
  measure(settings(5000));
  EXPECT_THAT(describe(until(is_finished_or_error)), ElementsAre("Progress", "Finished"));
}

TEST_F(WorkerTest, OnlyFailureTextsWithBusUsbOrTimeoutDropTheModule) {
  // Paths that are not UTF-8 fail with a text that shows them, so the words can be chosen.
  const struct {
    const char* name;
    std::chrono::microseconds busy_time;  // how long the FPGA stays busy per shot
    std::filesystem::path db_path;  // empty: the fixture
    std::uint32_t range_m;
    std::string error;
    bool drops;
  } cases[] = {
      {"usb in the text", 200us, "usb-\xff.db", 5000, "database: path is not UTF-8: usb-\xef\xbf\xbd.db", true},
      {"USB and timeout", 200us, "USB-timeout-\xff.db", 5000,
       "database: path is not UTF-8: USB-timeout-\xef\xbf\xbd.db", true},
      {"USB and Timeout", 200us, "USB-Timeout-\xff.db", 5000,
       "database: path is not UTF-8: USB-Timeout-\xef\xbf\xbd.db", false},
      {"a range without parameters", 200us, {}, 1250, "no FPGA_MEASURE_PARAM entry for 1250 m", false},
      {"an FPGA that stays busy", 3s, {}, 5000, "timeout waiting for acquisition data", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emulator::bus().clear();
    plug({.busy_time = c.busy_time});
    start();
    connect();
    send({WorkerCommand::Measure{c.db_path.empty() ? db_path() : c.db_path, settings(c.range_m)}});
    EXPECT_THAT(describe(until(is_finished_or_error)), ElementsAre("Error: " + c.error));
    send({WorkerCommand::Vfl{VflMode::Steady, 0}});
    EXPECT_EQ(describe(next_event()), c.drops ? "Error: VFL: not connected" : "Vfl Steady");
    end_worker();
  }
}

// A window that takes no events for a while (a file dialog is open) finds one trace waiting,
// the newest, which stands for the first round it replaced; the Finished event still comes.
TEST_F(WorkerTest, WhileTheWindowTakesNoEventsOnlyTheNewestTraceWaits) {
  plug();
  start();
  connect();
  const int before = repaint_.requests();
  measure(settings(5000, 30s));
  ASSERT_TRUE(eventually([&] { return repaint_.requests() >= before + 6; })) << "fewer than 6 rounds";
  worker_->stop->store(true);
  // The acquisition has switched its laser off: every trace of it has been sent.
  ASSERT_TRUE(eventually([&] { return (module_.fpga->reg(fpga::REG_LASER) & 0x100) == 0; }));
  const auto events = until(is_finished_or_error);
  ASSERT_THAT(describe(events), ElementsAre("Progress", "Finished"));
  const auto& progress = std::get<WorkerEvent::Progress>(events.front().kind);
  EXPECT_GE(progress.trace.rounds, 6u);
  EXPECT_TRUE(progress.replaced_first_round);
  EXPECT_EQ(progress.trace, trace_of(events.back()));
}

// Ending the thread while it measures with the fault locator blinking: the measurement stops
// after its round and switches its laser off, then the fault locator goes off, and the thread
// has ended well within the window's bound.
TEST_F(WorkerTest, RequestEndStopsTheMeasurementSwitchesEverythingOffAndEnds) {
  plug();
  start();
  connect();
  send({WorkerCommand::Vfl{VflMode::Blink, 4}});
  (void)next_event();
  measure(settings(5000, 30s));
  (void)until(is<WorkerEvent::Progress>);
  const auto asked = Clock::now();
  worker_->request_end();
  EXPECT_FALSE(worker_->commands.send({WorkerCommand::Connect{}}));  // nothing more is taken
  ASSERT_TRUE(worker_->wait_end(asked + 4s));
  EXPECT_LT(Clock::now() - asked, 1s);
  auto rest = testing::collect_for(worker_->events, 1s);
  ASSERT_GE(rest.size(), 2u);
  EXPECT_EQ(describe(rest[rest.size() - 2]), "Finished");
  EXPECT_EQ(describe(rest.back()), "Vfl Off");
  EXPECT_EQ(module_.fpga->reg(fpga::REG_LASER) & 0x100, 0);
  EXPECT_FALSE(module_.fpga->vfl_lit());
  EXPECT_FALSE(module_.bridge->claimed(2));
  EXPECT_TRUE(worker_->wait_end(Clock::now()));  // ended stays ended
}

// A laser that cannot be switched off as the thread ends is named in a warning.
TEST_F(WorkerTest, ASwitchOffThatFailsAtTheEndIsWarnedAbout) {
  plug();
  start();
  connect();
  fault_locator_on();
  module_.bridge->fail_next_transfer(emulator::kCommandOut, LIBUSB_ERROR_IO);
  EXPECT_THAT(describe(end_worker()), ElementsAre("Vfl Off"));
  EXPECT_THAT(warnings(), ElementsAre("could not switch off the fault locator while closing: bus: transfer: "
                                      "Input/Output Error"));
}

// An exception inside a measurement (here from the repaint request after the first trace)
// fails that measurement with its text instead of ending the process; the laser the
// acquisition had enabled is switched off, and the thread serves the next command.
TEST_F(WorkerTest, AnExceptionFailsTheMeasurementWithItsTextAndTheThreadGoesOn) {
  plug();
  // Connected, then the first trace
  start(Repainter(testing::ThrowingRepaint{.exception = std::bad_alloc(), .throw_at = 2}));
  connect();
  measure(settings(5000, 10s));
  EXPECT_THAT(describe(until(is_finished_or_error)), ElementsAre("Progress", "Error: internal error: out of memory"));
  EXPECT_EQ(module_.fpga->reg(fpga::REG_LASER) & 0x100, 0);
  send({WorkerCommand::Vfl{VflMode::Steady, 0}});
  EXPECT_EQ(describe(next_event()), "Vfl Steady");
  measure(settings(5000));
  EXPECT_THAT(describe(until(is_finished_or_error)), ElementsAre("Progress", "Finished"));
}

}  // namespace
}  // namespace taliq_desktop::worker
