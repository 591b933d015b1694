// Whole measurements through the bridge driver on the emulated module, with the calibration
// database fixture: fixed and automatic measurements of example fibres must show every event
// of the fibre where it lies, and every way a measurement ends must leave the laser off.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "emulator/module.hpp"
#include "otdr_core/analysis.hpp"
#include "otdr_core/ch347_bus.hpp"
#include "otdr_core/measure.hpp"
#include "taliq_fixtures/calibration_db.hpp"
#include "taliq_fixtures/emulated_module.hpp"

namespace otdr_core::measure {
namespace {

using namespace std::chrono_literals;
using analysis::EventKind;
using ::testing::HasSubstr;
using Write = emulator::Fpga::Write;

// Used both for the emulated module's range timings and for the measurement settings. The two must
// agree, or events would show up at scaled distances.
constexpr double IOR = 1.468;
const ch347::SpiSettings connect_settings{.mode = 3, .clock_index = 2, .msb_first = true};

// 300 counts of noise per shot: 20 rounds bring the round mean's noise to 67 counts.
constexpr std::uint32_t ROUNDS = 20;

// Distances are in metres from the launch, as the analysis reports them.
struct Expected {
  double position_m;
  EventKind kind;
};

// The scenario text and the event list describe the same fibre and must be changed together. The
// end has to stay last because the tests take the fibre length from events.back().
struct Fibre {
  std::string name;
  std::uint32_t wavelength_nm;
  std::string scenario;
  std::vector<Expected> events;  // after the launch, the end last
};

const Fibre kFibre2km{"2 km", 1310, "length 2000; splice 600 0.4; connector 1200 0.5 -45",
                      {{600, EventKind::SpliceBend}, {1200, EventKind::Reflective}, {2000, EventKind::End}}};
const Fibre kFibre5km{"5 km", 1550, "length 4900; splice 1500 0.4; connector 2800 0.5 -45",
                      {{1500, EventKind::SpliceBend}, {2800, EventKind::Reflective}, {4900, EventKind::End}}};
const Fibre kFibre25km{"25 km", 1310, "length 25000; splice 8000 0.4; connector 15000 0.5 -45",
                       {{8000, EventKind::SpliceBend}, {15000, EventKind::Reflective}, {25000, EventKind::End}}};

// Every scenario event with its kind and no other, each within 2·pw + 4 spacings, and the
// fibre length within 0.5 % plus that.
void expect_events(const Trace& trace, const Fibre& fibre, double length_m) {
  const std::vector<double> levels = trace.levels_db();
  const analysis::AnalysisInput input{.levels = levels,
                                      .spacing_m = trace.spacing_m,
                                      .group_index = trace.group_index,
                                      .backscatter_db = trace.backscatter_db,
                                      .pulse_ns = trace.pulse_ns};
  // The thresholds lie well below the scenarios' events: a 0.4 splice against 0.2 dB, and a -45
  // connector against -65 dB.
  const analysis::Analysis found =
      analysis::analyze(input, {.splice_loss_db = 0.2, .reflectance_db = -65.0, .noise_margin_db = 3.0});
  // Every finding is listed in each failure message, because one missing or extra event shifts the
  // index of all that follow it.
  std::string listed;
  for (const auto& e : found.events) {
    listed += fmt::format(" kind {} at {:.1f} m;", static_cast<int>(e.kind), e.distance_m);
  }

  // One more than the scenario lists, for the launch. It is fatal because the loop below indexes
  // found.events by the scenario's count.
  ASSERT_EQ(found.events.size(), fibre.events.size() + 1) << listed;
  EXPECT_EQ(found.events[0].kind, EventKind::Launch) << listed;
  // With a pulse of 5 samples and a spacing of 1 m, for example, this is (2 * 5 + 4) * 1 = 14 m.
  const double tolerance_m = (2.0 * static_cast<double>(analysis::pulse_samples(input)) + 4.0) * trace.spacing_m;
  for (std::size_t i = 0; i < fibre.events.size(); ++i) {
    const auto& e = found.events[i + 1];
    EXPECT_EQ(e.kind, fibre.events[i].kind) << "event " << i + 1 << ":" << listed;
    EXPECT_NEAR(e.distance_m, fibre.events[i].position_m, tolerance_m) << "event " << i + 1 << ":" << listed;
  }
  // For the 25 km fibre the 0.5 % share alone comes to 125 m.
  EXPECT_NEAR(found.fiber_length_m, length_m, 0.005 * length_m + tolerance_m) << listed;
}

// A callback that records every trace and stops after `rounds` rounds of the final (non-probe)
// acquisition; an action can run after a chosen round.
struct Recorder {
  std::uint32_t rounds = ROUNDS;
  std::vector<Trace> traces = {};
  std::function<void(const Trace&)> after = {};
  bool operator()(const Trace& trace) {
    // Recorded before the action runs, so a trace still counts when the action breaks the
    // connection.
    traces.push_back(trace);
    if (after) after(trace);
    // True asks for another round. Probe traces never stop the acquisition here; with rounds at
    // 20, the final trace of round 19 continues and that of round 20 ends it.
    return trace.probe || trace.rounds < rounds;
  }
};

class MeasureOnModule : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so tests may dereference db_ without
  // checking it.
  void SetUp() override {
    ASSERT_TRUE(taliq_fixtures::write_calibration_db(dir_ / "usbOTDR.db").has_value());
    auto opened = params::open(dir_ / "usbOTDR.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    db_.emplace(std::move(*opened));
  }

  // Plugs the module with the fibre and opens it as the worker's connect step does.
  void plug(const std::string& scenario_text, std::uint32_t wavelength_nm) {
    auto scenario = emulator::fibre::parse(scenario_text);
    ASSERT_TRUE(scenario.has_value()) << scenario.error().to_string();
    // The emulator's timings come from the same database and module number as the driver's
    // parameters, so both sides work with the same shot geometry.
    auto timings = taliq_fixtures::range_timings(*db_, "2001", wavelength_nm, IOR);
    ASSERT_TRUE(timings.has_value()) << timings.error();
    // The module has to be on the emulated bus before open looks for a device.
    module_ = emulator::plug_module({.ranges = std::move(*timings)}, *scenario);
    auto opened = ch347::Device::open();
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    device_.emplace(std::move(*opened));
    // The FPGA is reached over SPI, so the bus settings must be in place before the probe.
    ASSERT_TRUE(device_->spi_init(connect_settings).has_value());
    ASSERT_TRUE(fpga::probe(*device_).has_value());
  }

  params::MeasureParams params_for(const MeasureSettings& settings) {
    auto p = params::measure_params(*db_, "2001", settings);
    EXPECT_TRUE(p.has_value()) << p.error().to_string();
    return std::move(*p);
  }

  // The last three register writes are the laser-off sequence of this pulse and wavelength.
  void expect_laser_off(const MeasureSettings& settings) {
    const auto writes = module_.fpga->writes();
    // Fatal, because end() - 3 below needs at least three recorded writes.
    ASSERT_GE(writes.size(), 3U);
    const fpga::AcqConfig acq = params_for(settings).acq;
    // The expected laser word is built from the same settings as the measurement, since it depends
    // on the pulse and wavelength; false asks for the word with the laser off.
    const std::vector<Write> off{{fpga::REG_CTRL, 2}, {fpga::REG_CTRL, 0}, {fpga::REG_LASER, *fpga::laser_word(acq, false)}};
    EXPECT_EQ(std::vector<Write>(writes.end() - 3, writes.end()), off);
    // Checks the registers' final state as well as the log of writes.
    EXPECT_EQ(module_.fpga->reg(fpga::REG_CTRL), 0);
    EXPECT_EQ(module_.fpga->reg(fpga::REG_LASER) & 0x100, 0);
  }

  // Declaration order matters: members are destroyed in reverse, so the device goes before the
  // module and the bus, and the database is closed before its directory is removed.
  const taliq_fixtures::TempDir dir_;
  std::optional<params::CalibrationDb> db_;
  emulator::ScopedBus bus_;
  emulator::Module module_;
  // Empty until plug opens it. Tests that loop over fibres reset it before they clear the bus, so
  // that each case opens a fresh device.
  std::optional<ch347::Device> device_;
};

struct FixedCase {
  const Fibre* fibre;
  std::uint32_t range_m;
  std::uint32_t pulse_ns;
};

TEST_F(MeasureOnModule, FixedMeasurementShowsTheFibre) {
  // Each range reaches beyond its fibre, so the end lies inside the record: 2000 m in 2500, 4900
  // in 5000 and 25000 in 40000.
  for (const FixedCase& c : {FixedCase{&kFibre2km, 2500, 20}, FixedCase{&kFibre5km, 5000, 100},
                             FixedCase{&kFibre25km, 40000, 1000}}) {
    SCOPED_TRACE(fmt::format("{} at {} m / {} ns", c.fibre->name, c.range_m, c.pulse_ns));
    plug(c.fibre->scenario, c.fibre->wavelength_nm);
    // An hour is far more than the rounds need, so the acquisition is ended by the recorder's
    // round count and not by the clock.
    const MeasureSettings settings{.duration = 1h, .ior = IOR, .wavelength_nm = c.fibre->wavelength_nm,
                                   .range_m = c.range_m, .pulse_ns = c.pulse_ns};
    Recorder progress;
    auto trace = acquire(*device_, params_for(settings), settings, progress);
    ASSERT_TRUE(trace.has_value()) << trace.error().to_string();

    EXPECT_EQ(trace->rounds, ROUNDS);
    ASSERT_EQ(progress.traces.size(), ROUNDS);
    // The count runs on from 1 to 20, which shows one callback per round with none skipped or
    // repeated.
    for (std::uint32_t i = 0; i < ROUNDS; ++i) EXPECT_EQ(progress.traces[i].rounds, i + 1);
    // The returned trace is the one last reported, not a result computed separately.
    EXPECT_EQ(progress.traces.back(), *trace);
    EXPECT_EQ(trace->range_m, c.range_m);
    EXPECT_FALSE(trace->probe);
    expect_events(*trace, *c.fibre, c.fibre->events.back().position_m);
    expect_laser_off(settings);
    // The device is closed while its module is still on the bus; then the bus is emptied for the
    // next case.
    device_.reset();
    emulator::bus().clear();
  }
}

struct AutoCase {
  const Fibre* fibre;
  std::vector<std::uint32_t> probe_ranges;  // from the fixture's 40000, 10000, 2500 m
  params::RangePulse chosen;
};

TEST_F(MeasureOnModule, AutomaticMeasurementProbesThenMeasures) {
  // The short fibre is probed a second time at 10000 m, while the long one is settled by the 40000
  // m probe. Both chosen ranges reach 1.3 times the fibre, the margin pick_range_pulse asks for:
  // 2600 m within 5000 and 32500 m within 40000.
  for (const AutoCase& c : {AutoCase{&kFibre2km, {40000, 10000}, {5000, 50}},
                            AutoCase{&kFibre25km, {40000}, {40000, 500}}}) {
    SCOPED_TRACE(c.fibre->name);
    plug(c.fibre->scenario, c.fibre->wavelength_nm);
    // Zero for range and pulse leaves both to measure_auto.
    const MeasureSettings settings{.duration = 1h, .ior = IOR, .wavelength_nm = c.fibre->wavelength_nm,
                                   .range_m = 0, .pulse_ns = 0};
    Recorder progress;
    auto result = measure_auto(*device_, *db_, "2001", settings, progress);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();

    const double length_m = c.fibre->events.back().position_m;
    // Two percent allows 40 m on the short fibre and 500 m on the long one.
    EXPECT_NEAR(result->fiber_length_m, length_m, 0.02 * length_m);
    // Range and pulse are filled in by the measurement; everything else in the settings must come
    // back unchanged.
    MeasureSettings expected = settings;
    expected.range_m = c.chosen.range_m;
    expected.pulse_ns = c.chosen.pulse_ns;
    EXPECT_EQ(result->settings, expected);

    // Probe traces first, by range, then the final acquisition's rounds.
    std::vector<std::uint32_t> probe_ranges;
    std::vector<std::uint32_t> final_rounds;
    for (const Trace& t : progress.traces) {
      if (t.probe) {
        EXPECT_TRUE(final_rounds.empty()) << "probe trace after the final acquisition began";
        // Several rounds of one probe collapse into a single entry, so the list shows the order of
        // the ranges however many rounds each probe took.
        if (probe_ranges.empty() || probe_ranges.back() != t.range_m) probe_ranges.push_back(t.range_m);
      } else {
        final_rounds.push_back(t.rounds);
      }
    }
    EXPECT_EQ(probe_ranges, c.probe_ranges);
    ASSERT_EQ(final_rounds.size(), ROUNDS);
    EXPECT_EQ(final_rounds.back(), ROUNDS);
    EXPECT_EQ(result->trace, progress.traces.back());
    EXPECT_EQ(result->trace.range_m, c.chosen.range_m);
    expect_events(result->trace, *c.fibre, length_m);
    // Uses the returned settings, because the requested ones hold zeros and the laser word depends
    // on the pulse that was chosen.
    expect_laser_off(result->settings);
    device_.reset();
    emulator::bus().clear();
  }
}

TEST_F(MeasureOnModule, StopAfterTheFirstRound) {
  plug(kFibre2km.scenario, 1310);
  const MeasureSettings settings{.duration = 1h, .ior = IOR, .wavelength_nm = 1310, .range_m = 2500, .pulse_ns = 20};
  Recorder progress{.rounds = 1};
  auto trace = acquire(*device_, params_for(settings), settings, progress);
  // Stopping through the callback is a normal end: it gives the trace gathered so far, not an
  // error.
  ASSERT_TRUE(trace.has_value()) << trace.error().to_string();
  EXPECT_EQ(trace->rounds, 1U);
  EXPECT_EQ(progress.traces.size(), 1U);
  EXPECT_FALSE(trace->samples.empty());
  expect_laser_off(settings);
}

TEST_F(MeasureOnModule, FailuresEndWithTheLaserOff) {
  const MeasureSettings settings{.duration = 1h, .ior = IOR, .wavelength_nm = 1310, .range_m = 2500, .pulse_ns = 20};
  struct Case {
    const char* name;
    std::string scenario;
    // A plain function pointer, so the lambdas below must not capture anything.
    bool (*holds)(const MeasureError&);
  };
  const Case cases[] = {
      {"light on the fibre", kFibre2km.scenario + "; light_on_fibre",
       [](const MeasureError& e) {
         const auto* light = std::get_if<MeasureError::LightDetected>(&e.kind);
         return light != nullptr && light->level > LIGHT_LIMIT;
       }},
      {"saturated receiver", kFibre2km.scenario + "; saturated",
       [](const MeasureError& e) {
         const auto* saturated = std::get_if<MeasureError::Saturated>(&e.kind);
         return saturated != nullptr && saturated->level > LIGHT_LIMIT;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plug(c.scenario, 1310);
    Recorder progress;
    auto trace = acquire(*device_, params_for(settings), settings, progress);
    ASSERT_FALSE(trace.has_value());
    EXPECT_TRUE(c.holds(trace.error())) << trace.error().to_string();
    // The check strikes before the first round is reported, so the callback is not called at all.
    EXPECT_TRUE(progress.traces.empty());
    expect_laser_off(settings);
    device_.reset();
    emulator::bus().clear();
  }
}

TEST_F(MeasureOnModule, UnpluggingMidMeasurementIsABusError) {
  plug(kFibre2km.scenario, 1310);
  const MeasureSettings settings{.duration = 1h, .ior = IOR, .wavelength_nm = 1310, .range_m = 2500, .pulse_ns = 20};
  // The first callback pulls the plug and then returns true, so the acquisition goes on and meets
  // the missing bridge while working on the next round.
  Recorder progress{.after = [this](const Trace&) { module_.bridge->unplug(); }};
  auto trace = acquire(*device_, params_for(settings), settings, progress);
  ASSERT_FALSE(trace.has_value());
  // The laser-off sequence is not checked here, since register writes no longer reach the module
  // once the bridge is gone.
  EXPECT_TRUE(std::holds_alternative<MeasureError::Fpga>(trace.error().kind)) << trace.error().to_string();
  EXPECT_THAT(trace.error().to_string(), HasSubstr("bus"));
  EXPECT_EQ(progress.traces.size(), 1U);
}

}  // namespace
}  // namespace otdr_core::measure
