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

#include "signal_path.hpp"

namespace emulator::fibre {
namespace {

using otdr_core::analysis::EventKind;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

struct Expected {
  double position_m;
  EventKind kind;
  double loss_db = NaN;         // checked for splices, bends and connectors
  double reflectance_db = NaN;  // checked where the peak is not clipped
};

struct Acquisition {
  std::uint32_t rounds;
  std::uint64_t seed;
};
// Five seeds at 20 rounds, and 100 and 1000 rounds.
const std::vector<Acquisition> RUNS = {{20, 1}, {20, 2}, {20, 3}, {20, 4}, {20, 5}, {100, 1}, {1000, 1}};

struct Case {
  std::string name;
  Row row;
  std::uint32_t wavelength_nm;
  std::string scenario;
  std::vector<Expected> events;  // after the launch, the end last
  std::vector<Acquisition> runs = RUNS;  // fewer rounds leave a step just above the threshold in the noise
  double loss_tolerance_db = 0.0;  // 0: 0.05 dB, 0.15 dB at 20 ns and less
};

// Quieter runs for a step just above the splice threshold.
const std::vector<Acquisition> QUIET_RUNS = {{400, 1}, {400, 2}, {400, 3}, {400, 4}, {400, 5}, {1000, 1}};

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

class Chain : public testing::TestWithParam<Case> {};

// A fibre with a splice, a connector and a gainer, measured at several pulses.
constexpr const char* GAINER_FIBRE = "length 1750; splice 420 0.3; connector 980 0.6 -52; splice 1400 -0.3";
const std::vector<Expected> GAINER_EVENTS = {{420.0, EventKind::SpliceBend, 0.3},
                                             {980.0, EventKind::Reflective, 0.6},
                                             {1400.0, EventKind::SpliceBend, -0.3},
                                             {1750.0, EventKind::End}};

// Two losses without reflection closer than the windows of the analysis can part: the line
// after the first (from 2·pw behind it, w long, w = max(3·pw, 20)) reaches the second. The
// analysis may then give them as one splice at the first with the sum of their losses.
bool may_merge(const Expected& a, const Expected& b, double spacing_m, std::size_t pw) {
  const double window_m = static_cast<double>(2 * pw + std::max<std::size_t>(3 * pw, 20)) * spacing_m;
  return a.kind == EventKind::SpliceBend && b.kind == EventKind::SpliceBend &&
         b.position_m - a.position_m < window_m;
}

// Whether a scenario event smaller than the splice threshold lies between two distances: it
// bends the line the analysis fits over that section.
bool holds_small_step(const Scenario& s, std::uint32_t wavelength_nm, double from_m, double to_m) {
  const auto small = [&](double position_m, double loss_db) {
    return position_m > from_m && position_m < to_m && std::abs(loss_db) < 0.2;
  };
  return std::ranges::any_of(s.splices, [&](const Splice& e) { return small(e.position_m, e.loss_db); }) ||
         std::ranges::any_of(s.bends,
                             [&](const Bend& e) { return small(e.position_m, value_at(e.loss_db, wavelength_nm)); });
}

// Every event with its kind and no other (a gainer as a splice with a negative loss), each
// within 2·pw + 4 spacings, its loss within 0.05 dB (0.15 dB at 20 ns and less) and an
// unclipped reflectance within 2 dB; two splices closer than the windows may come as one (see
// may_merge). The total loss (a gainer's with its sign) within 0.2 dB and the length within
// 0.5 % plus that; over the case's runs.
TEST_P(Chain, FindsEveryScenarioEventWhereTheScenarioPutIt) {
  const Case& c = GetParam();
  const double loss_tolerance_db = c.row.pulse_ns <= 20 ? 0.15 : c.loss_tolerance_db > 0.0 ? c.loss_tolerance_db : 0.05;
  for (const Acquisition run : c.runs) {
    SCOPED_TRACE(fmt::format("{} rounds, seed {}", run.rounds, run.seed));
    auto scenario = parse(fmt::format("{}; seed {}", c.scenario, run.seed));
    ASSERT_TRUE(scenario) << scenario.error().to_string();
    const auto [analysis, spacing_m, pw, levels] = measure_and_analyze(*scenario, c.row, c.wavelength_nm, run.rounds);

    std::string found;
    for (const auto& e : analysis.events) {
      found += fmt::format(" {} at {:.1f} m, loss {:.3f} dB, {:.1f} dB, {:.3f} dB/km;", kind_name(e.kind), e.distance_m,
                           e.loss_db, e.reflectance_db, e.attenuation_db_km);
    }
    ASSERT_FALSE(analysis.events.empty());
    EXPECT_EQ(analysis.events[0].kind, EventKind::Launch);
    const double tolerance_m = (2.0 * static_cast<double>(pw) + 4.0) * spacing_m;
    std::size_t next = 1;  // the next event found
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      ASSERT_LT(next, analysis.events.size()) << "no event for the one at " << c.events[i].position_m << " m:" << found;
      const auto& e = analysis.events[next];
      Expected x = c.events[i];
      const bool merged = i + 1 < c.events.size() && may_merge(x, c.events[i + 1], spacing_m, pw) &&
                          !(next + 1 < analysis.events.size() &&
                            std::abs(analysis.events[next + 1].distance_m - c.events[i + 1].position_m) <= tolerance_m);
      if (merged) {
        x.loss_db += c.events[++i].loss_db;
      }
      EXPECT_EQ(kind_name(e.kind), kind_name(x.kind)) << "event " << next << ":" << found;
      EXPECT_NEAR(e.distance_m, x.position_m, tolerance_m) << "event " << next << ":" << found;
      if (!std::isnan(x.loss_db)) {
        EXPECT_NEAR(e.loss_db, x.loss_db, loss_tolerance_db) << "event " << next << ":" << found;
      }
      if (!std::isnan(x.reflectance_db)) {
        EXPECT_NEAR(e.reflectance_db, x.reflectance_db, 2.0) << "event " << next << ":" << found;
      }
      // Sections shorter than 500 m fall by too little to give their attenuation this closely.
      const double from_m = analysis.events[next - 1].distance_m;
      if (e.distance_m - from_m >= 500.0 && !holds_small_step(*scenario, c.wavelength_nm, from_m, e.distance_m)) {
        EXPECT_NEAR(e.attenuation_db_km, value_at(scenario->attenuation_db_km, c.wavelength_nm), 0.02)
            << "event " << next << ":" << found;
      }
      ++next;
    }
    EXPECT_EQ(next, analysis.events.size()) << "events the fibre does not have:" << found;
    EXPECT_NEAR(analysis.total_loss_db, total_loss_db(*scenario, c.wavelength_nm), 0.2) << found;
    EXPECT_NEAR(analysis.fiber_length_m, scenario->length_m, 0.005 * scenario->length_m + tolerance_m) << found;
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
        // A connector whose reflection stands 0.4 dB above the fibre at 3 us, between a splice
        // and a gainer kilometres away.
        Case{"WeakConnectorAt40000mAnd3000ns", range_row(40000, 3000), 1310,
             "length 23841.1; splice 7006.3 0.35; connector 12122.6 0.37 -51.6; splice 18021.9 -0.43",
             {{7006.3, EventKind::SpliceBend, 0.35},
              {12122.6, EventKind::Reflective, 0.37},
              {18021.9, EventKind::SpliceBend, -0.43},
              {23841.1, EventKind::End}},
             RUNS, 0.1},
        // A connector standing 0.18 dB above the fibre at 3 us: its own loss brings the
        // backscatter under its reflection down within the pulse, and it came out as a splice.
        Case{"FainterConnectorAt40000mAnd3000ns", range_row(40000, 3000), 1310,
             "length 22803.4; splice 4087.1 0.29; connector 11966.8 0.36 -54.6; splice 17656.4 -0.50",
             {{4087.1, EventKind::SpliceBend, 0.29},
              {11966.8, EventKind::Reflective, 0.36, -54.6},
              {17656.4, EventKind::SpliceBend, -0.50},
              {22803.4, EventKind::End}},
             RUNS, 0.1},
        // Two connectors closer than the candidate scan's windows (2.5 and 3 pulse lengths).
        Case{"CloseConnectorsAt40000mAnd1000ns", range_row(40000, 1000), 1310,
             "length 25000; connector 15000 0.5 -45; connector 15250 0.4 -50",
             {{15000.0, EventKind::Reflective, 0.5}, {15250.0, EventKind::Reflective, 0.4}, {25000.0, EventKind::End}}},
        Case{"CloseConnectorsAt5000mAnd100ns", range_row(5000, 100), 1310,
             "length 2000; connector 1200 0.5 -45; connector 1230 0.4 -50",
             {{1200.0, EventKind::Reflective, 0.5}, {1230.0, EventKind::Reflective, 0.4}, {2000.0, EventKind::End}}},
        // Gainers: splices where the level steps up, between fibres of different mode field
        // diameter; each is a splice with a negative loss.
        Case{"GainerAt2500mAnd10ns", range_row(2500, 10), 1310, GAINER_FIBRE, GAINER_EVENTS, RUNS, 0.1},
        Case{"GainerAt2500mAnd20ns", range_row(2500, 20), 1310, GAINER_FIBRE, GAINER_EVENTS, RUNS, 0.1},
        Case{"GainerAt2500mAnd30ns", range_row(2500, 30), 1310, GAINER_FIBRE, GAINER_EVENTS, RUNS, 0.1},
        Case{"GainerAt2500mAnd50ns", range_row(2500, 50), 1310, GAINER_FIBRE, GAINER_EVENTS, RUNS, 0.1},
        Case{"GainerAt2500mAnd100ns", range_row(2500, 100), 1310, GAINER_FIBRE, GAINER_EVENTS, RUNS, 0.1},
        Case{"StrongGainerAt2500mAnd50ns", range_row(2500, 50), 1310,
             "length 1750; splice 420 0.3; connector 980 0.6 -52; splice 1400 -0.5",
             {{420.0, EventKind::SpliceBend, 0.3},
              {980.0, EventKind::Reflective, 0.6},
              {1400.0, EventKind::SpliceBend, -0.5},
              {1750.0, EventKind::End}},
             RUNS, 0.1},
        Case{"GainerAt500mAnd10ns", range_row(500, 10), 1310, "length 400; splice 120 0.3; splice 260 -0.3",
             {{120.0, EventKind::SpliceBend, 0.3}, {260.0, EventKind::SpliceBend, -0.3}, {400.0, EventKind::End}},
             RUNS, 0.1},
        Case{"GainerAt5000mAnd100ns", range_row(5000, 100), 1310, "length 4500; splice 1500 -0.3; connector 3000 0.5 -50",
             {{1500.0, EventKind::SpliceBend, -0.3}, {3000.0, EventKind::Reflective, 0.5}, {4500.0, EventKind::End}},
             RUNS, 0.1},
        // Two splices a few pulse lengths apart, parted by the windows or not (see may_merge).
        Case{"Splices6mApartAt2500mAnd20ns", range_row(2500, 20), 1310, "length 2200; splice 700 0.4; splice 706 0.5",
             {{700.0, EventKind::SpliceBend, 0.4}, {706.0, EventKind::SpliceBend, 0.5}, {2200.0, EventKind::End}}},
        Case{"Splices8mApartAt2500mAnd20ns", range_row(2500, 20), 1310, "length 2200; splice 700 0.4; splice 708 0.5",
             {{700.0, EventKind::SpliceBend, 0.4}, {708.0, EventKind::SpliceBend, 0.5}, {2200.0, EventKind::End}}},
        Case{"Splices10mApartAt2500mAnd20ns", range_row(2500, 20), 1310, "length 2200; splice 700 0.4; splice 710 0.5",
             {{700.0, EventKind::SpliceBend, 0.4}, {710.0, EventKind::SpliceBend, 0.5}, {2200.0, EventKind::End}}},
        Case{"Splices8mApartAt500mAnd10ns", range_row(500, 10), 1310, "length 400; splice 150 0.4; splice 158 0.5",
             {{150.0, EventKind::SpliceBend, 0.4}, {158.0, EventKind::SpliceBend, 0.5}, {400.0, EventKind::End}}},
        Case{"Splices20mApartAt5000mAnd50ns", range_row(5000, 50), 1310, "length 4000; splice 1500 0.4; splice 1520 0.5",
             {{1500.0, EventKind::SpliceBend, 0.4}, {1520.0, EventKind::SpliceBend, 0.5}, {4000.0, EventKind::End}},
             RUNS, 0.1},
        Case{"Splices30mApartAt5000mAnd100ns", range_row(5000, 100), 1310, "length 4000; splice 1500 0.4; splice 1530 0.5",
             {{1500.0, EventKind::SpliceBend, 0.4}, {1530.0, EventKind::SpliceBend, 0.5}, {4000.0, EventKind::End}},
             RUNS, 0.1},
        Case{"Splices40mApartAt5000mAnd100ns", range_row(5000, 100), 1310, "length 4000; splice 1500 0.4; splice 1540 0.5",
             {{1500.0, EventKind::SpliceBend, 0.4}, {1540.0, EventKind::SpliceBend, 0.5}, {4000.0, EventKind::End}},
             RUNS, 0.1},
        // A splice just above the threshold behind one below it, which is no event.
        Case{"SpliceBehindASmallOneAt5000mAnd100ns", range_row(5000, 100), 1310,
             "length 4200; splice 1200 0.12; splice 2500 0.22",
             {{2500.0, EventKind::SpliceBend, 0.22}, {4200.0, EventKind::End}}, QUIET_RUNS, 0.1},
        Case{"SpliceBehindASmallOneAt5000mAnd50ns", range_row(5000, 50), 1310,
             "length 4000; splice 1200 0.12; splice 2500 0.22",
             {{2500.0, EventKind::SpliceBend, 0.22}, {4000.0, EventKind::End}}, QUIET_RUNS, 0.1},
        Case{"SpliceBehindASmallOneAt2500mAnd20ns", range_row(2500, 20), 1310,
             "length 2000; splice 600 0.12; splice 1300 0.3",
             {{1300.0, EventKind::SpliceBend, 0.3}, {2000.0, EventKind::End}}, QUIET_RUNS},
        // Steps a quarter over the threshold at pulses shorter than the smoothing's span, which
        // spreads them past the scan's pulse length between its windows.
        Case{"SmallStepsAt2500mAnd20ns", range_row(2500, 20), 1310,
             "length 2000; splice 600 0.12; splice 1000 0.25; splice 1500 -0.25",
             {{1000.0, EventKind::SpliceBend, 0.25}, {1500.0, EventKind::SpliceBend, -0.25}, {2000.0, EventKind::End}},
             QUIET_RUNS},
        Case{"Splices23mApartAt2500mAnd10ns", range_row(2500, 10), 1310,
             "length 2035.7; splice 1009.2 0.31; splice 1032.0 0.47",
             {{1009.2, EventKind::SpliceBend, 0.31}, {1032.0, EventKind::SpliceBend, 0.47}, {2035.7, EventKind::End}}},
        // The second step's ramp tilts the lines of two windows past the first's ramp; at
        // 100 rounds both were lost.
        Case{"Splices21mApartAt2500mAnd10ns", range_row(2500, 10), 1310,
             "length 2034.3; splice 1067.3 0.30; splice 1088.3 0.48",
             {{1067.3, EventKind::SpliceBend, 0.30}, {1088.3, EventKind::SpliceBend, 0.48}, {2034.3, EventKind::End}},
             {{100, 1}, {100, 3}, {100, 5}, {20, 1}, {1000, 1}}},
        Case{"SmallStepsAt2500mAnd30ns", range_row(2500, 30), 1310,
             "length 2000; splice 600 0.12; splice 1000 0.25; splice 1500 -0.25",
             {{1000.0, EventKind::SpliceBend, 0.25}, {1500.0, EventKind::SpliceBend, -0.25}, {2000.0, EventKind::End}},
             QUIET_RUNS, 0.1}),
    [](const testing::TestParamInfo<Case>& param) { return param.param.name; });

// An end without a reflection of its own starts to fall where the fibre ends; at long pulses
// the steepest of that fall lies half a pulse length on, where the end had come (a kilometre
// late at 20 us, with a third of a dB of fibre that is not there). Where it starts to fall,
// within a quarter of a pulse length.
TEST(ChainEnd, AnEndWithoutAReflectionLiesWhereItsFallStarts) {
  struct Fibre {
    std::uint32_t range_m;
    std::uint32_t pulse_ns;
    const char* end;
  };
  const Fibre fibres[] = {{40000, 1000, "end_reflectance -65"},  {40000, 3000, "end_reflectance -65"},
                          {80000, 10000, "end_reflectance -50"}, {80000, 10000, "end_reflectance -65"},
                          {80000, 20000, "end_reflectance -50"}, {80000, 20000, "end_reflectance -65"}};
  for (const Fibre& f : fibres) {
    SCOPED_TRACE(fmt::format("{} ns, {}", f.pulse_ns, f.end));
    const auto scenario = parse(fmt::format("length 30000; {}; seed 1", f.end));
    ASSERT_TRUE(scenario) << scenario.error().to_string();
    const auto [analysis, spacing_m, pw, levels] = measure_and_analyze(*scenario, range_row(f.range_m, f.pulse_ns),
                                                                       1310, 200);
    ASSERT_FALSE(analysis.events.empty());
    EXPECT_EQ(analysis.events.back().kind, EventKind::End);
    EXPECT_NEAR(analysis.fiber_length_m, 30000.0, static_cast<double>(pw) * spacing_m / 4.0);
    EXPECT_NEAR(analysis.total_loss_db, total_loss_db(*scenario, 1310), 0.1);
  }
}

}  // namespace
}  // namespace emulator::fibre
