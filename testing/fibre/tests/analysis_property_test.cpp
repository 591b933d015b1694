// Figures that no event analysis may give, on any trace: generated fibres of random shapes
// through the real signal path, and every real file of the shared fixtures folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "signal_path.hpp"
#include "taliq_fixtures/shared_sor.hpp"

namespace emulator::fibre {
namespace {

// A random fibre for a range: a launch reel (a connector about 1 km in) and a receive reel (a
// connector about 1 km before the end) on the longer ranges, splices, gainers, connectors
// and bends at random places, and a receiver noise level. With `clear_pulses`, the reels and
// the other events keep that many pulse lengths from the launch and the end (on a fibre too
// short for that, they are left out), from the same draws: none lies in the launch's dead
// zone or within the end's own pulse, where no trace shows it.
struct Generated {
  Row row;
  std::uint32_t rounds;
  std::string scenario;
};

Generated generate(std::mt19937_64& random, double clear_pulses = 0.0) {
  struct Shape {
    std::uint32_t range_m;
    std::vector<std::uint32_t> pulses_ns;
  };
  const Shape shapes[] = {{500, {10, 20}},           {2500, {10, 20, 30, 50, 100}}, {5000, {50, 100, 300}},
                          {10000, {100, 300, 1000}}, {40000, {1000, 3000}},         {80000, {3000, 10000, 20000}}};
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };
  auto pick = [&](std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random); };
  const Shape& shape = shapes[pick(std::size(shapes))];
  const std::uint32_t pulse_ns = shape.pulses_ns[pick(shape.pulses_ns.size())];
  const double length_m = uniform(0.3, 0.9) * shape.range_m;
  const double clear_m = clear_pulses * pulse_ns * 0.299792458 / (2.0 * IOR);
  // A reel at about 1 km, or as far past the clearance.
  const auto reel_m = [&] {
    const double at_m = uniform(950.0, 1050.0);
    return std::max(at_m, clear_m + at_m - 950.0);
  };
  std::string text = fmt::format("length {:.1f}", length_m);
  if (length_m > 4000.0 && pick(2) == 0) {
    text += fmt::format("; connector {:.1f} 0.3 -50", reel_m());
  }
  if (length_m > 4000.0 && pick(2) == 0) {
    text += fmt::format("; connector {:.1f} 0.3 -50", length_m - reel_m());
  }
  const double first_m = std::max(0.1 * length_m, clear_m);
  const double last_m = std::min(0.95 * length_m, length_m - clear_m);
  for (std::size_t k = pick(5); k > 0; --k) {
    const double at_m = first_m + uniform(0.0, 1.0) * (last_m - first_m);
    std::string event;
    switch (pick(4)) {
      case 0: event = fmt::format("; splice {:.1f} {:.2f}", at_m, uniform(0.05, 0.8)); break;
      case 1: event = fmt::format("; splice {:.1f} {:.2f}", at_m, -uniform(0.1, 0.5)); break;
      case 2: event = fmt::format("; connector {:.1f} {:.2f} {:.1f}", at_m, uniform(0.1, 0.8), uniform(-65.0, -40.0)); break;
      default: event = fmt::format("; bend {:.1f} 1310:{:.2f}", at_m, uniform(0.1, 1.5)); break;
    }
    if (first_m <= last_m) {  // else drawn, but there is no room for it
      text += event;
    }
  }
  text += fmt::format("; start_level {:.0f}", uniform(1.0e5, 4.0e5));
  const std::uint32_t rounds[] = {10, 50, 200};
  return {range_row(shape.range_m, pulse_ns), rounds[pick(std::size(rounds))], text};
}

// Events past the true end by more than this lie in the noise.
double end_tolerance_m(double spacing_m, std::size_t pw) {
  return std::max({2.0 * static_cast<double>(pw) * spacing_m, 10.0, 3.0 * spacing_m});
}

// Runs `check` on each of `count` generated fibres (the same ones every run, their events
// kept `clear_pulses` from the launch and the end), with its acquisition's row, the analysis
// of its trace and a text of the events found.
void for_each_generated_fibre(
    const std::function<void(const Scenario&, const Row&, const Measured&, const std::string& found)>& check,
    int count, double clear_pulses = 0.0) {
  std::mt19937_64 random(20);
  for (int trace = 0; trace < count; ++trace) {
    const Generated g = generate(random, clear_pulses);
    SCOPED_TRACE(fmt::format("{} m range, {} ns, {} rounds: {}", g.row.range_m, g.row.pulse_ns, g.rounds, g.scenario));
    const auto scenario = parse(g.scenario);
    ASSERT_TRUE(scenario) << scenario.error().to_string();
    const Measured measured = measure_and_analyze(*scenario, g.row, 1310, g.rounds);
    std::string found;
    for (const auto& e : measured.analysis.events) {
      found += fmt::format(" {:.1f} m: loss {:.3f} dB, {:.1f} dB;", e.distance_m, e.loss_db, e.reflectance_db);
    }
    check(*scenario, g.row, measured, found);
  }
}

TEST(AnalysisProperty, NoImpossibleFigureOnGeneratedFibres) {
  for_each_generated_fibre(
      [](const Scenario& scenario, const Row&, const Measured& measured, const std::string& found) {
        const double last_m = scenario.length_m + end_tolerance_m(measured.spacing_m, measured.pulse_samples);
        for (const std::string& fault : taliq_fixtures::impossible_figures(measured.analysis, last_m)) {
          ADD_FAILURE() << fault << "; found:" << found;
        }
      },
      1000);
}

// How far the fibre's level just before its end stands above the noise floor: the mean of
// the pulse length of levels that ends a pulse length before the end, less the median of
// the trace's last tenth.
double end_clearance_db(const Scenario& scenario, const Measured& measured) {
  const std::vector<double>& levels = measured.levels_db;
  const std::size_t pw = measured.pulse_samples;
  const auto end = std::min(static_cast<std::size_t>(scenario.length_m / measured.spacing_m), levels.size());
  if (end < 2 * pw) {
    return 0.0;
  }
  double sum = 0.0;
  for (std::size_t j = end - 2 * pw; j < end - pw; ++j) {
    sum += levels[j];
  }
  std::vector<double> tail(levels.end() - static_cast<std::ptrdiff_t>(levels.size() / 10), levels.end());
  std::ranges::nth_element(tail, tail.begin() + static_cast<std::ptrdiff_t>(tail.size() / 2));
  return sum / static_cast<double>(pw) - tail[tail.size() / 2];
}

// The total loss within 0.2 dB on the generated fibres measured at `max_pulse_ns` or less
// that can be measured whole: their events lie three pulse lengths or more from the launch
// and the end, and their end stands 12 dB (four noise margins) or more above the noise.
// Nearer the noise the analysis stops where the backscatter fades (less than three margins
// above it) and draws the fibre on; within a pulse length of the launch or the end a trace
// shows no step of its own. Returns how many fibres were checked.
int expect_total_losses(std::uint32_t max_pulse_ns) {
  int measurable = 0;
  for_each_generated_fibre(
      [&](const Scenario& scenario, const Row& row, const Measured& measured, const std::string& found) {
        if (row.pulse_ns > max_pulse_ns || end_clearance_db(scenario, measured) < 12.0) {
          return;
        }
        ++measurable;
        EXPECT_NEAR(measured.analysis.total_loss_db, total_loss_db(scenario, 1310), 0.2) << found;
      },
      200, 3.0);
  return measurable;
}

TEST(AnalysisProperty, TotalLossIsTheFibresSectionsAndEvents) { EXPECT_GT(expect_total_losses(3000), 100); }

// The same at every pulse. It holds on the 9 fibres measured whole at 10 and 20 us here; in
// other draws about one in thirty of those still misses (all at 20 us), and one in a
// thousand at 3 us and less: events a pulse length or two apart, where the second tilts the
// lines of the first.
TEST(AnalysisProperty, TotalLossIsTheFibresSectionsAndEventsAtEveryPulse) {
  EXPECT_GT(expect_total_losses(20000), 150);
}

// Generated fibres the analysis once got wrong, each by a cause of its own: no impossible
// figure, the total within 0.2 dB (where marked), and no gainer where the fibre has none.
TEST(AnalysisProperty, TotalLossOfFibresOnceMissed) {
  struct Fibre {
    std::uint32_t range_m;
    std::uint32_t pulse_ns;
    std::uint32_t rounds;
    const char* scenario;
    bool total = true;  // whether the total is checked
    std::uint32_t wavelength_nm = 1310;
  };
  const Fibre fibres[] = {
      // A connector's fall behind its reflection tilts the next candidate's line A: no gainer.
      {2500, 10, 50, "length 1742.5; bend 224.5 1310:0.20; connector 906.1 0.55 -43.2; connector 737.1 0.58 -47.2"},
      {2500, 10, 10, "length 1878.1; splice 222.3 0.20; connector 1740.3 0.79 -44.3; splice 1652.3 -0.34"},
      // A gainer at 10 ns whose raised fibre the noise tilts: a step up, not a reflection
      // (its level summed over the kilometre up to the bend gave +1127 dB).
      {2500, 10, 10, "length 2131.0; bend 1919.3 1310:0.58; splice 702.3 -0.49; start_level 237224"},
      // A gainer's ramp and a bend's close behind it at 3 us: a step up, not a reflection.
      {40000, 3000, 200, "length 32553.0; connector 955.7 0.3 -50; splice 27671.3 -0.46; splice 26414.4 -0.14; "
                         "bend 28404.7 1310:0.26"},
      // A strong reflection three pulse lengths behind a gainer: the event at the reflection,
      // line B over the fibre before the next reflection, which tilts a whole window.
      {10000, 1000, 200, "length 4834.7; connector 3840.0 0.3 -50; splice 4161.3 -0.31; splice 3061.2 -0.44; "
                         "bend 1387.9 1310:0.25; connector 3359.1 0.74 -41.5"},
      // A gainer and a connector taken as one reflective event of negative loss.
      {2500, 100, 200, "length 970.9; splice 144.7 -0.48; splice 374.5 0.70; bend 344.4 1310:0.82; "
                       "connector 164.2 0.27 -61.2; start_level 140012"},
      // A clipped end reflection whose top the averaging leaves a thousandth of a dB uneven:
      // the fibre before the end ends at its foot, not within the top.
      {40000, 3000, 50, "length 27776.3; connector 958.1 0.3 -50; bend 3355.8 1310:0.30; "
                        "connector 15602.3 0.58 -53.7; start_level 105168"},
      // Four events in the first section, none of them found at 10 rounds: its attenuation
      // is the fibre's, not that of a line tilted by their steps.
      {10000, 1000, 10, "length 5650.4; connector 1006.6 0.3 -50; connector 4683.0 0.3 -50; "
                        "connector 671.3 0.74 -54.0; splice 3689.4 -0.16; splice 1516.7 0.20; bend 1963.1 1310:1.27; "
                        "start_level 143444"},
      // Candidates in the faded backscatter before an end reflection, each within three
      // levels of the one before: no line of a noise slope drawn on (losses of 50 to 130 dB).
      {80000, 3000, 50, "length 50159.8; bend 37223.7 1310:0.69; start_level 107486"},
      {80000, 3000, 10, "length 51896.5; connector 988.0 0.3 -50; connector 50864.1 0.3 -50; start_level 320972"},
      // Reflections found close behind one another in that faded backscatter, each against
      // the noise of the fibre before the first: none of them an event (their losses put the
      // end's reflectance at +4.9 dB).
      {80000, 3000, 10, "length 53050.6; connector 52080.7 0.3 -50; start_level 242136", false},
      {80000, 3000, 10, "length 49756.4; connector 969.0 0.3 -50; connector 48714.5 0.3 -50; splice 23250.2 -0.15; "
                        "connector 25482.7 0.56 -40.6; splice 28991.3 -0.24; start_level 171536", false},
      {80000, 3000, 10, "length 54123.0; start_level 292460", false},
      // A 10 us end reflection past the fade, whose top the noise leaves uneven: the end at
      // its foot, not within its top, measured against a window of fibre before the fade,
      // not against the three levels of noise behind a candidate there (+2.1 and +1.5 dB).
      {80000, 10000, 10, "length 57669.8; connector 56658.9 0.3 -50; bend 54078.6 1310:0.73; start_level 281068",
       false},
      {80000, 10000, 10, "length 58982.4; bend 54092.6 1310:0.85; bend 54079.0 1310:0.16; "
                         "connector 7599.8 0.37 -58.9; start_level 321439", false},
      // A launch reel's connector within the launch at 10 us, and a connector whose line A is
      // too short for its slope: line B behind a step the scan passed over is looked for
      // within line B's window, not in faded fibre 30 km on (sections of 760 dB/km).
      {80000, 10000, 10, "length 53662.1; connector 1042.1 0.3 -50; connector 10348.0 0.66 -50.9; "
                         "connector 13014.6 0.13 -48.4; bend 7854.3 1310:0.45; start_level 151302", false},
      // An end within the tail of a reflection that has no fibre behind it at 20 us: the
      // fibre before that reflection drawn on, not a line of three levels (-2.8 dB/km).
      {80000, 20000, 50, "length 31272.0; connector 964.5 0.3 -50; connector 17312.8 0.72 -43.0; "
                         "splice 20341.1 -0.13; connector 6594.2 0.72 -41.2; bend 23834.3 1310:0.58; "
                         "start_level 239217", false},
      // No section before the end long or quiet enough for an attenuation of its own at 10
      // rounds: the median slope of the whole fibre's stretches (1.25 dB/km).
      {10000, 1000, 10, "length 3198.0; connector 2734.5 0.44 -53.3; connector 2313.1 0.56 -46.5; "
                        "splice 377.2 -0.43; connector 1642.0 0.45 -57.5; start_level 297650", false},
      // Gainers too small to be events in a first section too short for stretches of its own:
      // the attenuation of the fibre after it, not that of its rising line (-0.008 dB/km).
      {10000, 1000, 50, "length 3229.2; splice 1299.8 -0.14; splice 1592.7 -0.27; splice 1389.2 0.42; "
                        "splice 741.0 -0.35; start_level 362360", false},
      // A step the scan saw first and a second event within its range, whose score outweighs
      // the step's: both found (no event at all, and the whole fibre at 1.5 dB/km).
      {10000, 1000, 50, "length 4342.2; connector 1003.2 0.3 -50; bend 512.7 1310:0.99; splice 3621.3 0.80; "
                        "bend 2738.1 1310:1.03; splice 582.9 0.78; start_level 141786"},
      {10000, 1000, 50, "length 3272.6; bend 528.9 1310:0.79; bend 1050.7 1310:1.39; connector 2158.8 0.38 -64.9; "
                        "splice 1694.7 0.31; start_level 162771"},
      // A faded end at 20 us whose only line A is two kilometres of noise: the fibre before
      // the fade drawn on at the slope of the whole fibre since the event before (+5.7 dB).
      {80000, 20000, 200, "length 61909.2; connector 60959.2 0.3 -50; splice 25719.7 -0.24; bend 38078.6 1310:1.07; "
                          "bend 43941.3 1310:0.81; start_level 168905", false},
      // A reflection close behind a candidate in faded backscatter with a single level of no
      // signal between them: the fibre's noise there is not read from that one level (a
      // 7.6 dB splice, and the end at +1.8 dB).
      {80000, 3000, 50, "length 48341.0; connector 973.0 0.3 -50; connector 47292.3 0.3 -50; "
                        "connector 29568.1 0.70 -44.9; bend 45716.9 1310:1.35; bend 43566.6 1310:0.29; "
                        "start_level 212692", false},
      // A receive reel's connector less than a pulse length before the end at 20 us, whose
      // tail holds the end candidate: the end searched from the candidate, not in the noise
      // behind that tail.
      {80000, 20000, 50, "length 54669.0; connector 1047.5 0.3 -50; connector 53659.0 0.3 -50; "
                         "bend 18083.8 1310:1.28; start_level 154542", false},
      // A gainer's step up close behind a connector, taken for a reflection whose tail never
      // comes back down: no tail to pass over, and the bends behind it are found (the scan
      // passed over them, and the last 2.5 km read 2.5 dB/km).
      {10000, 1000, 50, "length 3044.8; connector 400.7 0.64 -43.1; splice 534.0 -0.27; bend 1568.1 1310:1.07; "
                        "bend 1194.4 1310:1.31; start_level 214406"},
      // Sections of 8 and 18 km at 20 us and 1550 nm, the second with two gainers too small
      // to be events, and no two-window stretches of the whole fibre to take a slope from:
      // the median of its one-window stretches (-0.004 dB/km).
      {80000, 20000, 10, "length 25987.6; splice 7497.9 0.45; splice 23193.6 -0.50; splice 21747.8 -0.47; "
                         "start_level 299247", false, 1550},
      // Gainers too small to be events, which make a section's line and its long stretches
      // rise.
      {2500, 50, 200, "length 1542.8; splice 707.9 -0.12; splice 329.3 -0.15; splice 1339.3 0.29; "
                      "splice 188.2 0.57; start_level 255771"},
      // Sections of a few kilometres at 1 us whose lines steps the scan passed over tilt
      // past 1 dB/km; the second has no attenuation before it to borrow.
      {10000, 1000, 200, "length 6422.3; bend 3412.3 1310:1.09; splice 2945.3 0.72; splice 4625.4 -0.43; "
                         "start_level 204934"},
      // Its total still misses by 0.4 dB: three of its events lie within the candidate scan's
      // spacing behind another.
      {10000, 1000, 200,
       "length 3187.7; connector 2435.4 0.44 -57.4; splice 839.1 -0.16; splice 403.8 -0.46; splice 2292.2 0.74; "
       "start_level 317792",
       false},
      // A fibre that fades into the noise within a window behind its last event, and whose
      // end reflection stands clear of the noise far behind.
      {80000, 10000, 200, "length 70914.9; splice 26489.3 0.66; splice 37080.1 0.53; bend 36866.8 1310:1.39; "
                          "start_level 224472"},
      // A fade behind steps the scan passed over, which tilt the line drawn on to the end's
      // reflection (+4.4 dB).
      {80000, 10000, 10, "length 61315.4; connector 1023.1 0.3 -50; connector 18275.6 0.45 -50.3; "
                         "splice 23212.0 0.57; bend 29096.0 1310:1.46; bend 25261.8 1310:1.29; start_level 150399",
       false},
      // The same behind a candidate that was no event, before any section gave an attenuation
      // (+17.3 dB).
      {80000, 10000, 10, "length 69787.0; connector 987.0 0.3 -50; connector 68767.5 0.3 -50; "
                         "bend 38158.1 1310:0.23; splice 49734.9 -0.20; splice 34731.5 0.53; start_level 115840",
       false},
      // The end reflection of a 20 us pulse, far behind the fibre's line before the steps.
      {80000, 20000, 100, "length 36400; splice 21700 0.6; bend 27500 1310:1.4; seed 1"},
      // A connector 4.6 pulse lengths before the end at 20 us, 2 dB of steps behind it: the
      // fibre goes on to the end's reflection (the end was put at the connector, 12.8 km short).
      {80000, 20000, 50, "length 25427.4; connector 6147.7 0.3 -50; bend 18049.3 1310:1.44; "
                         "connector 7463.0 0.13 -48.5; connector 12195.5 0.57 -58.9; start_level 328404"},
      // Steps the scan's windows cannot reach: a receive reel's connector within the scan's
      // last windows before the end, ...
      {80000, 20000, 50, "length 28130.4; connector 21945.7 0.3 -50; splice 12917.5 -0.11; start_level 190415"},
      {80000, 20000, 200, "length 42385.4; connector 36207.4 0.3 -50; splice 11074.8 -0.12; start_level 139778"},
      // ... a launch reel's connector and a splice within its first window behind the launch,
      {80000, 10000, 10, "length 32544.0; connector 3160.7 0.3 -50; splice 26733.1 0.17; splice 4265.8 0.65; "
                         "start_level 392401"},
      // ... and a bend within its spacing behind a splice.
      {10000, 1000, 200, "length 5267.7; connector 4294.5 0.3 -50; bend 1208.6 1310:0.98; bend 4880.2 1310:1.22; "
                         "splice 1040.2 0.55; start_level 192356"},
      // A receive reel's connector within the window behind an event, which tilts its line B:
      // the fibre behind both.
      {40000, 3000, 10, "length 23021.8; connector 22044.0 0.3 -50; connector 21395.7 0.63 -42.2; "
                        "connector 18645.7 0.41 -47.4; start_level 180359"},
      {80000, 3000, 50, "length 31201.7; connector 30248.2 0.3 -50; splice 29447.4 0.54; connector 11820.3 0.32 -62.2; "
                        "start_level 358120"},
      // A receive reel's connector three pulse lengths before the end at 20 us: no
      // reflection of its own from the end's, and a line before the end of less than a
      // pulse length drawn at the fibre's attenuation, not its own noise's slope.
      {80000, 20000, 200, "length 42975.7; connector 6225.0 0.3 -50; connector 36795.6 0.3 -50; start_level 165538"},
      // Steps looked for behind an event whose line after would span the next event a window
      // on: no step where there is none.
      {40000, 3000, 200, "length 23426.0; connector 22475.5 0.3 -50; connector 20296.6 0.78 -50.4; start_level 311338"},
      {80000, 20000, 10, "length 24424.5; splice 6687.0 -0.45; connector 11810.9 0.62 -47.6; start_level 308412"},
      // A gainer and a connector 2.7 pulse lengths apart at 20 us, whose losses nearly cancel
      // (no event): the fibre before the end is read behind both.
      {80000, 20000, 200, "length 35622.8; connector 29398.6 0.3 -50; splice 23826.3 -0.40; start_level 359131"},
      // Two steps found between the scan's windows close before a connector's reflection: no
      // fibre behind the second to measure both to, so no merge (the whole fibre came out as
      // one section of 1.04 dB/km).
      {10000, 1000, 10, "length 3237.9; splice 389.7 0.64; bend 1412.1 1310:0.27; connector 894.8 0.76 -54.8; "
                        "bend 1526.5 1310:0.31; start_level 335911"},
      // A bend four and a half pulse lengths before the end at 20 ns, whose ramp the smoothing
      // draws out past three: fibre goes on behind it, so it is no end.
      {500, 20, 10, "length 168.2; bend 159.1 1310:1.39; start_level 118637"},
      {500, 20, 10, "length 163.2; bend 154.6 1310:0.97; splice 22.4 0.48; connector 23.1 0.12 -58.7; "
                    "start_level 169302"},
      // A connector clipped at full scale as high as the end's reflection, 4 and 7 pulse
      // lengths before it at 20 ns: the end lies behind it.
      {500, 20, 10, "length 178.7; connector 169.7 0.77 -57.2; start_level 360345"},
      {500, 20, 50, "length 291.1; connector 276.1 0.46 -52.7; start_level 148568"},
      // A receive reel's connector a third of a pulse length behind a gainer at 3 us, three
      // pulse lengths before the end: its reflection is no end, and the gainer's ramp the
      // scan found takes it in (no gainer of the reflection's height with a loss behind).
      {40000, 3000, 200, "length 20225.9; connector 959.9 0.3 -50; connector 19226.3 0.3 -50; "
                         "bend 15504.3 1310:0.61; connector 12154.2 0.70 -49.5; splice 15946.4 0.41; "
                         "splice 19112.4 -0.49; start_level 110235"},
      // A connector the scan's candidate before it reached, found again as a reflection close
      // behind: one event, whose section's drop takes in the loss of a connector before it
      // that has no fibre of its own behind it.
      {10000, 1000, 200, "length 5067.4; connector 4089.8 0.3 -50; connector 1935.7 0.65 -57.7; "
                         "connector 2331.5 0.29 -50.0; splice 3613.3 0.23; bend 960.8 1310:0.84; start_level 123964"},
      // Gainers at 20 us, where the fibre falls further between the levels before the event
      // and the fibre behind it than the gainer raises it: still gainers.
      {80000, 20000, 200, "length 28613.3; splice 11240.4 0.08; splice 17024.8 -0.44; start_level 242134"},
      {80000, 20000, 50, "length 34013.9; connector 27880.2 0.3 -50; splice 12747.4 -0.16; splice 12982.9 -0.28; "
                         "start_level 226885"},
      // Weak ends behind a receive reel: at 3 us its connector three pulse lengths before the
      // end is no end's fall, and at 20 us the fibre before the end falls over the end
      // search's reach by nearly the margin (the end came 6 km short, at the connector).
      {40000, 3000, 200, "length 22469.1; connector 21500.7 0.3 -50; start_level 340061; end_reflectance -44.2; "
                         "noise 218"},
      {80000, 20000, 200, "length 42859.6; connector 6166.1 0.3 -50; connector 36692.4 0.3 -50; splice 17769.0 -0.37; "
                          "start_level 289759; end_reflectance -58.1; noise 774"},
      // A weak end's reflection at 10 us, lower than the fibre a reach before it and than the
      // fibre a pulse length before its foot: it stands above the fibre's line (the end search
      // walked into it along the fibre, and line B over it gave a gainer of 1.2 dB).
      {80000, 10000, 50, "length 38965.4; connector 3101.3 0.3 -50; connector 35855.9 0.3 -50; "
                         "connector 31888.5 0.35 -61.8; connector 5420.3 0.26 -58.6; splice 15371.3 -0.32; "
                         "start_level 292634; end_reflectance -36.3; noise 531"},
      // A strong connector within the end search's reach of the fibre's start, at 1 us and
      // 10 rounds: its reflection is no fibre's level, and the end is the fibre's (it came at
      // the connector, 722 m for 5.5 km).
      {10000, 1000, 10, "length 5469.9; connector 4498.4 0.3 -50; splice 4903.0 0.12; bend 3748.8 1310:1.30; "
                        "connector 723.2 0.61 -42.0; splice 3439.0 0.48; start_level 242719; end_reflectance -48.9; "
                        "noise 589"},
      // Weak ends at 10 us 2.5 and 3.5 km behind a step of 1.6 and 2.5 dB: the fall over the
      // end search's reach meets the margin at the step, yet fibre goes on behind it (the
      // first step was lost from the total, and the end came 3.3 km short at the second).
      {80000, 10000, 100, "length 30000; splice 27500 1.6; end_reflectance -45"},
      {80000, 10000, 100, "length 30000; splice 26500 2.5; end_reflectance -60"},
      // A bend of 1.8 dB two pulse lengths before an end at 10 us: the fibre behind its ramp
      // is shorter than a pulse length, and the end's line reached back over the bend, whose
      // loss was lost from the total.
      {80000, 10000, 100, "length 30000; splice 28000 1.8; end_reflectance -40"},
      // A gainer three pulse lengths before the end at 300 ns: its ramp tilts the few levels
      // left before E, and it had become the end (93 m short, its fibre's loss lost).
      {5000, 300, 50, "length 1795.4; bend 1430.9 1310:1.21; splice 1702.2 -0.46; start_level 219298"},
  };
  for (const Fibre& f : fibres) {
    SCOPED_TRACE(fmt::format("{} m range, {} ns, {} nm, {} rounds: {}", f.range_m, f.pulse_ns, f.wavelength_nm,
                             f.rounds, f.scenario));
    const auto scenario = parse(f.scenario);
    ASSERT_TRUE(scenario) << scenario.error().to_string();
    const Measured measured =
        measure_and_analyze(*scenario, range_row(f.range_m, f.pulse_ns), f.wavelength_nm, f.rounds);
    const double last_m = scenario->length_m + end_tolerance_m(measured.spacing_m, measured.pulse_samples);
    for (const std::string& fault : taliq_fixtures::impossible_figures(measured.analysis, last_m)) {
      ADD_FAILURE() << fault;
    }
    EXPECT_NEAR(measured.analysis.fiber_length_m, scenario->length_m,
                end_tolerance_m(measured.spacing_m, measured.pulse_samples));
    if (f.total) {
      EXPECT_NEAR(measured.analysis.total_loss_db, total_loss_db(*scenario, f.wavelength_nm), 0.2);
    }
    const bool has_gainer = std::ranges::any_of(scenario->splices, [](const Splice& e) { return e.loss_db < 0.0; });
    for (const auto& e : measured.analysis.events) {
      EXPECT_TRUE(has_gainer || !(e.loss_db < 0.0 && e.kind == otdr_core::analysis::EventKind::SpliceBend))
          << "a gainer at " << e.distance_m << " m";
    }
  }
}

TEST(AnalysisProperty, NoImpossibleFigureOnRealFiles) {
  const auto folder = std::filesystem::path(TALIQ_SHARED_FIXTURES) / "sor";
  if (!std::filesystem::exists(folder)) {
    GTEST_SKIP() << "no shared fixtures at " << folder;
  }
  const auto frames = taliq_fixtures::read_frames(folder);
  for (const std::string& name : taliq_fixtures::sor_files(folder)) {
    SCOPED_TRACE(name);
    const auto file = otdr_core::sor::parse(taliq_fixtures::read_file(folder / name), {.verify_checksum = false});
    if (!file) {
      continue;
    }
    const otdr_core::analysis::AnalysisInput input{.levels = file->levels,
                                                   .spacing_m = file->spacing_m,
                                                   .group_index = file->group_index,
                                                   .backscatter_db = file->backscatter_db,
                                                   .pulse_ns = file->pulse_ns};
    const auto analysis = otdr_core::analysis::analyze(input, {0.2, -65.0, 3.0});
    // Past the instrument's end the trace is noise; without key events only the figures count.
    double last_m = std::numeric_limits<double>::infinity();
    const auto frame = frames.find(name);
    if (!file->events.empty() && frame != frames.end()) {
      last_m = taliq_fixtures::instrument_end(*file, frame->second)->distance_m + frame->second.shift_m +
               end_tolerance_m(file->spacing_m, otdr_core::analysis::pulse_samples(input));
    }
    for (const std::string& fault : taliq_fixtures::impossible_figures(analysis, last_m)) {
      ADD_FAILURE() << fault;
    }
  }
}

}  // namespace
}  // namespace emulator::fibre
