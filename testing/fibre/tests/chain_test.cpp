// The fibre model against the real signal path: shots of every phase of a number of rounds
// go through the accumulator, the level conversion, the smoothing and the event analysis,
// which must find each of the scenario's events where the scenario put it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "emulator/fibre/model.hpp"
#include "otdr_core/analysis.hpp"
#include "otdr_core/filter.hpp"
#include "otdr_core/process.hpp"

namespace emulator::fibre {
namespace {

using otdr_core::analysis::EventKind;

constexpr double IOR = 1.468;

// The columns of a calibration row that the acquisition and its processing read.
struct Row {
  std::uint32_t range_m;
  std::uint32_t pulse_ns;
  std::uint64_t compound_cnt;
  std::uint64_t insert_cnt;
  float hardware_dpi;
  double dpi_front_m;  // the front offset that hardware_dpi stands for
  double offset_m;     // the calibrated front length
  std::uint32_t hardware_collet_point;
};

otdr_core::process::ProcessParams process_params(const Row& row) {
  const double spacing_m = 299792458.0 / ((IOR + IOR) * 25000000.0 * static_cast<double>(row.compound_cnt) *
                                          static_cast<double>(std::max<std::uint64_t>(row.insert_cnt, 1)));
  return {.compound_cnt = row.compound_cnt,
          .insert_cnt = row.insert_cnt,
          .spacing_m = spacing_m,
          .offset_m = row.offset_m,
          .points = row.hardware_collet_point,
          .range_m = row.range_m,
          .hardware_dpi = row.hardware_dpi,
          .level_offset = 0};
}

std::size_t samples_per_shot(const Row& row) {
  const std::uint32_t hcp = row.hardware_collet_point;
  return hcp < 3000 ? hcp + 100 : static_cast<std::size_t>(hcp * 1.04 + 1.0);
}

// One acquisition of `rounds` rounds: per round the phases 32, 32 - s, … with
// s = 2 × (16 / compound_cnt), each shot with its own noise stream.
std::vector<std::uint16_t> measure(Model& model, const Row& row, std::uint32_t wavelength_nm, std::uint32_t rounds) {
  const auto proc = process_params(row);
  const auto step = static_cast<std::uint8_t>(2 * (16 / row.compound_cnt));
  const ShotSettings base{.wavelength_nm = wavelength_nm,
                          .pulse_ns = row.pulse_ns,
                          .front_delay_s = front_delay_s({.front_m = row.dpi_front_m + row.offset_m,
                                                          .spacing_m = proc.spacing_m,
                                                          .insert_cnt = row.insert_cnt,
                                                          .compound_cnt = row.compound_cnt}),
                          .samples = samples_per_shot(row)};
  otdr_core::process::Accumulator acc(row.compound_cnt, base.samples);
  std::uint64_t stream = 0;
  for (std::uint32_t round = 0; round < rounds; ++round) {
    ShotSettings shot_settings = base;
    shot_settings.phase = 32;
    for (std::uint64_t j = 0; j < row.compound_cnt; ++j) {
      acc.add(j, model.shot(shot_settings, stream++));
      shot_settings.phase = static_cast<std::uint8_t>(shot_settings.phase - step);
    }
    ++acc.rounds;
  }
  auto levels = otdr_core::process::to_levels(proc, acc);
  otdr_core::filter::smooth(levels, row.pulse_ns);
  return levels;
}

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

struct Expected {
  double position_m;
  EventKind kind;
  double loss_db = NaN;         // checked for splices, bends and connectors
  double reflectance_db = NaN;  // checked where the peak is not clipped
};

struct Case {
  std::string name;
  Row row;
  std::uint32_t wavelength_nm;
  std::string scenario;
  std::vector<Expected> events;  // after the launch, the end last
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string kind_name(EventKind kind) {
  switch (kind) {
    case EventKind::Launch: return "launch";
    case EventKind::Reflective: return "reflective";
    case EventKind::SpliceBend: return "splice/bend";
    case EventKind::End: return "end";
  }
  return "?";
}

// The fibre's true loss from its start to its end: attenuation and every event's loss.
double total_loss_db(const Scenario& s, std::uint32_t wavelength_nm) {
  double total = value_at(s.attenuation_db_km, wavelength_nm) * s.length_m / 1000.0;
  for (const auto& e : s.splices) total += e.loss_db;
  for (const auto& e : s.connectors) total += e.loss_db;
  for (const auto& e : s.bends) total += value_at(e.loss_db, wavelength_nm);
  return total;
}

class Chain : public testing::TestWithParam<Case> {};

// Every event with its kind and no other, each within 2·pw + 4 spacings, its loss within
// 0.05 dB (0.15 dB at 20 ns and less) and an unclipped reflectance within 2 dB, the total loss
// within 0.2 dB and the length within 0.5 % plus that; over five seeds at 20 rounds and
// over 100 and 1000 rounds.
TEST_P(Chain, FindsEveryScenarioEventWhereTheScenarioPutIt) {
  const Case& c = GetParam();
  const double loss_tolerance_db = c.row.pulse_ns <= 20 ? 0.15 : 0.05;
  struct Run {
    std::uint32_t rounds;
    std::uint64_t seed;
  };
  for (const Run run : {Run{20, 1}, {20, 2}, {20, 3}, {20, 4}, {20, 5}, {100, 1}, {1000, 1}}) {
    SCOPED_TRACE(fmt::format("{} rounds, seed {}", run.rounds, run.seed));
    auto scenario = parse(fmt::format("{}; seed {}", c.scenario, run.seed));
    ASSERT_TRUE(scenario) << scenario.error().to_string();
    Model model(*scenario);
    const auto levels = measure(model, c.row, c.wavelength_nm, run.rounds);

    std::vector<double> levels_db(levels.size());
    std::ranges::transform(levels, levels_db.begin(), [](std::uint16_t v) { return v / 1000.0; });
    const auto spacing_m = process_params(c.row).spacing_m;
    const otdr_core::analysis::AnalysisInput input{.levels = levels_db,
                                                   .spacing_m = spacing_m,
                                                   .group_index = IOR,
                                                   .backscatter_db = value_at(scenario->backscatter_db, c.wavelength_nm),
                                                   .pulse_ns = c.row.pulse_ns};
    const auto analysis = otdr_core::analysis::analyze(input, {.splice_loss_db = 0.2, .reflectance_db = -65.0,
                                                               .noise_margin_db = 3.0});

    std::string found;
    for (const auto& e : analysis.events) {
      found += fmt::format(" {} at {:.1f} m, loss {:.3f} dB, {:.1f} dB, {:.3f} dB/km;", kind_name(e.kind), e.distance_m,
                           e.loss_db, e.reflectance_db, e.attenuation_db_km);
    }
    ASSERT_EQ(analysis.events.size(), c.events.size() + 1) << found;
    EXPECT_EQ(analysis.events[0].kind, EventKind::Launch);
    const auto pw = static_cast<double>(otdr_core::analysis::pulse_samples(input));
    const double tolerance_m = (2.0 * pw + 4.0) * spacing_m;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      const auto& e = analysis.events[i + 1];
      const Expected& x = c.events[i];
      EXPECT_EQ(kind_name(e.kind), kind_name(x.kind)) << "event " << i + 1 << ":" << found;
      EXPECT_NEAR(e.distance_m, x.position_m, tolerance_m) << "event " << i + 1 << ":" << found;
      if (!std::isnan(x.loss_db)) {
        EXPECT_NEAR(e.loss_db, x.loss_db, loss_tolerance_db) << "event " << i + 1 << ":" << found;
      }
      if (!std::isnan(x.reflectance_db)) {
        EXPECT_NEAR(e.reflectance_db, x.reflectance_db, 2.0) << "event " << i + 1 << ":" << found;
      }
      // Sections shorter than 500 m fall by too little to give their attenuation this closely.
      if (e.distance_m - analysis.events[i].distance_m >= 500.0) {
        EXPECT_NEAR(e.attenuation_db_km, value_at(scenario->attenuation_db_km, c.wavelength_nm), 0.02)
            << "event " << i + 1 << ":" << found;
      }
    }
    EXPECT_NEAR(analysis.total_loss_db, total_loss_db(*scenario, c.wavelength_nm), 0.2) << found;
    EXPECT_NEAR(analysis.fiber_length_m, scenario->length_m, 0.005 * scenario->length_m + tolerance_m) << found;
  }
}

// The acquisition geometry of the fixture database's ranges, with a pulse width.
Row range_row(std::uint32_t range_m, std::uint32_t pulse_ns) {
  switch (range_m) {
    case 500: return {500, pulse_ns, 16, 4, 8.0f, 36.0, 1.0, 160};
    case 2500: return {2500, pulse_ns, 8, 1, 8.0f, 36.0, 1.5, 640};
    case 5000: return {5000, pulse_ns, 16, 1, 16.0f, 114.0, 3.0, 1280};
    case 10000: return {10000, pulse_ns, 4, 1, 8.0f, 36.0, -1.0, 2560};
    case 40000: return {40000, pulse_ns, 2, 2, 32.0f, 258.59, 2.0, 10000};
    default: return {80000, pulse_ns, 1, 1, 32.0f, 258.59, 2.0, 24000};
  }
}

// The ranges and pulses the automatic measurement picks for each fibre (10 ns on the 500 m
// range, 20 ns on 2.5 km, 50 ns on 5 km, ...), and longer pulses. A reflection of -45 dB
// clips the receiver at every pulse; the fibres whose reflectance is checked have a weaker
// connector and a lower backscatter, so that their peaks stay below full scale; from 10 us
// on a reflection of -45 dB (and the end's -14 dB) stays below it.
INSTANTIATE_TEST_SUITE_P(
    ExampleFibres, Chain,
    testing::Values(
        Case{"Fibre400mAt500mAnd10ns", range_row(500, 10), 1310,
             "length 400; splice 120 0.4; connector 250 0.5 -62; start_level 100000",
             {{120.0, EventKind::SpliceBend, 0.4}, {250.0, EventKind::Reflective, 0.5, -62.0}, {400.0, EventKind::End}}},
        Case{"Fibre400mAt500mAnd20ns", range_row(500, 20), 1310,
             "length 400; bend 150 1310:0.5; connector 280 0.3 -45",
             {{150.0, EventKind::SpliceBend, 0.5}, {280.0, EventKind::Reflective, 0.3}, {400.0, EventKind::End}}},
        Case{"Fibre2kmAt2500mAnd20ns", range_row(2500, 20), 1310,
             "length 2000; splice 600 0.4; connector 1200 0.5 -45",
             {{600.0, EventKind::SpliceBend, 0.4}, {1200.0, EventKind::Reflective, 0.5}, {2000.0, EventKind::End}}},
        Case{"WeakConnectorAt2500mAnd20ns", range_row(2500, 20), 1310,
             "length 2000; splice 600 0.4; connector 1200 0.5 -62; start_level 100000",
             {{600.0, EventKind::SpliceBend, 0.4},
              {1200.0, EventKind::Reflective, 0.5, -62.0},
              {2000.0, EventKind::End}}},
        Case{"Fibre2kmAt2500mAnd30ns", range_row(2500, 30), 1310,
             "length 2000; splice 600 0.4; connector 1200 0.5 -45",
             {{600.0, EventKind::SpliceBend, 0.4}, {1200.0, EventKind::Reflective, 0.5}, {2000.0, EventKind::End}}},
        Case{"Fibre2kmAt5000mAnd50ns", range_row(5000, 50), 1310,
             "length 2000; splice 600 0.4; connector 1200 0.5 -45",
             {{600.0, EventKind::SpliceBend, 0.4}, {1200.0, EventKind::Reflective, 0.5}, {2000.0, EventKind::End}}},
        Case{"Fibre5kmAt5000mAnd100ns", range_row(5000, 100), 1550,
             "length 4900; splice 1500 0.4; connector 2800 0.5 -45; bend 3900 1310:0.1 1550:0.6",
             {{1500.0, EventKind::SpliceBend, 0.4},
              {2800.0, EventKind::Reflective, 0.5},
              {3900.0, EventKind::SpliceBend, 0.6},
              {4900.0, EventKind::End}}},
        Case{"WeakConnectorAt5000mAnd100ns", range_row(5000, 100), 1310,
             "length 2000; splice 600 0.4; connector 1200 0.5 -62; start_level 100000",
             {{600.0, EventKind::SpliceBend, 0.4},
              {1200.0, EventKind::Reflective, 0.5, -62.0},
              {2000.0, EventKind::End}}},
        Case{"Fibre10kmAt10000mAnd300ns", range_row(10000, 300), 1550,
             "length 9600; splice 3000 0.3; connector 6500 0.5 -50; bend 8000 1550:0.6",
             {{3000.0, EventKind::SpliceBend, 0.3},
              {6500.0, EventKind::Reflective, 0.5},
              {8000.0, EventKind::SpliceBend, 0.6},
              {9600.0, EventKind::End}}},
        Case{"Fibre60kmAt80000mAnd10us", range_row(80000, 10000), 1550,
             "length 60000; splice 20000 0.4; connector 40000 0.5 -45",
             {{20000.0, EventKind::SpliceBend, 0.4},
              {40000.0, EventKind::Reflective, 0.5, -45.0},
              {60000.0, EventKind::End, NaN, -14.0}}},
        Case{"Fibre60kmAt80000mAnd20us", range_row(80000, 20000), 1550,
             "length 60000; splice 20000 0.4; connector 40000 0.5 -45",
             {{20000.0, EventKind::SpliceBend, 0.4},
              {40000.0, EventKind::Reflective, 0.5, -45.0},
              {60000.0, EventKind::End, NaN, -14.0}}},
        Case{"Fibre25kmAt40000mAnd1000ns", range_row(40000, 1000), 1310,
             "length 25000; splice 8000 0.4; connector 15000 0.5 -45",
             {{8000.0, EventKind::SpliceBend, 0.4}, {15000.0, EventKind::Reflective, 0.5}, {25000.0, EventKind::End}}},
        // Two connectors closer than the candidate scan's windows (2.5 and 3 pulse lengths).
        Case{"CloseConnectorsAt40000mAnd1000ns", range_row(40000, 1000), 1310,
             "length 25000; connector 15000 0.5 -45; connector 15250 0.4 -50",
             {{15000.0, EventKind::Reflective, 0.5}, {15250.0, EventKind::Reflective, 0.4}, {25000.0, EventKind::End}}},
        Case{"CloseConnectorsAt5000mAnd100ns", range_row(5000, 100), 1310,
             "length 2000; connector 1200 0.5 -45; connector 1230 0.4 -50",
             {{1200.0, EventKind::Reflective, 0.5}, {1230.0, EventKind::Reflective, 0.4}, {2000.0, EventKind::End}}}),
    [](const testing::TestParamInfo<Case>& param) { return param.param.name; });

}  // namespace
}  // namespace emulator::fibre
