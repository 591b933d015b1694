// The event analysis on real SOR files written by other instruments, read in place from the
// shared fixtures folder, against each instrument's own key events: the nearest thing to
// what a technician expects the program to find.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include "otdr_core/analysis.hpp"
#include "otdr_core/sor.hpp"
#include "taliq_fixtures/shared_sor.hpp"

namespace otdr_core::analysis {
namespace {

const std::filesystem::path fixtures = std::filesystem::path(TALIQ_SHARED_FIXTURES) / "sor";
constexpr AnalysisParams PARAMS{.splice_loss_db = 0.2, .reflectance_db = -65.0, .noise_margin_db = 3.0};

// How a file's own analysis is to be read where it cannot be taken as it stands.
struct Reading {
  const char* file;
  bool trace_shows_fibre = true;  // false: the instrument's events lie on a trace of pure noise
  bool end_expected = true;       // false: the instrument's end is not one the analysis can find
  const char* why = "";
  // Events on the trace that the instrument does not list (metres from the trace's start).
  std::vector<double> unlisted_m = {};
};

// Every file with key events. Instrument events past the instrument's own end are reflections
// in the noise (ghosts of the end and connector reflections) and are not expected; nor are
// non-reflective events smaller than the splice threshold that every caller passes, which
// the instrument reported with a lower threshold of its own.
const Reading READINGS[] = {
    // A connector inside the launch cord, before the instrument's own zero at 547 m.
    {.file = "JamesHarrison__otdrs/example1-noyes-ofl280.sor", .unlisted_m = {44.1}},
    // The instrument's reflections at 3912, 7327 and 7501 m lie past its own end at 3739 m, in
    // the noise: ghosts of the end's reflection between it and the connectors.
    {"JamesHarrison__otdrs/example2-exfo-maxtester730c.sor"},
    {"JamesHarrison__otdrs/example3-anritsu-accessmastermt9085.sor"},
    // A gainer of 0.36 dB at 629 m, and an end reflection whose receiver recovery tail runs on
    // past the end at 3780 m.
    {"JamesHarrison__otdrs/example4-exfo-ftb4ftbx730c-mfdgainer-1550nm.sor"},
    {"Ravskij__otdr-parser/Based OTDR.sor"},
    {"fabry44__otdr-parser/example6-viavi-smartotdr-1310nm.sor"},
    // 120 km at 10 us: five reflections of 1 to 4 dB, each followed by a step, before the end.
    {"iloveghq__Otdr_v2/File_030.sor"},
    {"iloveghq__Otdr_v2/File_1550_50ns_2km_0009.sor", false, false,
     "the stored trace holds receiver noise alone (0 to 5 dB, no backscatter), yet the instrument lists a "
     "connector at 458 m and an end at 788 m, with reflectances of +4.0 and +2.5 dB"},
    // Field spans of 62 to 118 km at 0.5 and 2.5 us. Those with a receive reel (KANLAN,
    // LANKAN, NORSEA, PLACHE) end 1 km behind its connector, where the backscatter falls into
    // the noise.
    {"lakeosoyoos__otdr-suite/BARTUL001_1550.sor"},
    {"lakeosoyoos__otdr-suite/BARTUL063_1550.sor"},
    {"lakeosoyoos__otdr-suite/ELMMIL0005_1550.sor"},
    {"lakeosoyoos__otdr-suite/ELMMIL0012_1550.sor"},
    {"lakeosoyoos__otdr-suite/ELMMIL0023_1550.sor"},
    {"lakeosoyoos__otdr-suite/HOWLAN192_1550.sor"},
    // The fibre ends at the launch reel's end; the ghost of its reflection lies at 2040 m.
    {"lakeosoyoos__otdr-suite/HOWLAN309_1550.sor"},
    // The end code marks the launch reel's end (see frames.json): the fibre fades into the
    // noise near 100 km and ends in the reflection that the instrument lists at 118.1 km.
    {"lakeosoyoos__otdr-suite/HOWLAN631_1550.sor"},
    {"lakeosoyoos__otdr-suite/KANLAN150_1550.sor"},
    {"lakeosoyoos__otdr-suite/KANLAN812_1550.sor"},
    {"lakeosoyoos__otdr-suite/LANHOW631_1550.sor"},
    {"lakeosoyoos__otdr-suite/LANKAN150_1550.sor"},
    {"lakeosoyoos__otdr-suite/MILELM0006_1550.sor"},
    {"lakeosoyoos__otdr-suite/MILELM0017_1550.sor"},
    {"lakeosoyoos__otdr-suite/MILELM0019_1550.sor"},
    {"lakeosoyoos__otdr-suite/NORSEA109_1550.sor"},
    {"lakeosoyoos__otdr-suite/PLACHE0249_1550.sor"},
    // A saturated reflection at 1004 m (coded as such), with a weak one 1 km behind it.
    {"lakeosoyoos__otdr-suite/SUIWSC0034.sor"},
    {"lakeosoyoos__otdr-suite/SUIWSC0491.sor"},
    {"lakeosoyoos__otdr-suite/SUIWSCsh0001.sor"},
    {"lakeosoyoos__otdr-suite/TOPMIL0388_1550.sor"},
    // 5 km at 10 ns: the trace ends before the fibre does (coded as out of range).
    {"lakeosoyoos__otdr-suite/WSC_SUIsh_0015.sor"},
    {"lakeosoyoos__otdr-suite/WSC_SUIsh_0020.sor"},
    {"mjuenema__otdrparser/issue14.sor"},
    // A step of 0.3 dB over one pulse length, on a clean stretch of fibre.
    {.file = "naseriax__gotdr/2.sor", .unlisted_m = {44705.4}},
    {"sid5432__pyOTDR/sample1310_lowDR.sor"},
};

// A reflective event, saturated ones too.
bool is_reflective(const sor::SorEvent& e) { return !e.code.empty() && (e.code[0] == '1' || e.code[0] == '2'); }

// The instrument's own total loss up to its end: its section attenuations over their lengths
// plus the losses of its events before the end.
double instrument_total_db(const sor::SorFile& file, std::vector<sor::SorEvent>::const_iterator end) {
  double total = 0.0;
  double previous_m = 0.0;
  for (auto it = file.events.begin(); it != std::next(end); ++it) {
    total += it->attenuation_db_km * (it->distance_m - previous_m) / 1000.0;
    previous_m = it->distance_m;
    if (it != end) {
      total += it->loss_db;
    }
  }
  return total;
}

TEST(AnalysisOnRealFiles, TheTableCoversEveryFileWithKeyEvents) {
  if (!std::filesystem::exists(fixtures)) {
    GTEST_SKIP() << "no shared fixtures at " << fixtures;
  }
  for (const std::string& name : taliq_fixtures::sor_files(fixtures)) {
    const auto parsed = sor::parse(taliq_fixtures::read_file(fixtures / name), {.verify_checksum = false});
    if (parsed && !parsed->events.empty()) {
      EXPECT_TRUE(std::ranges::any_of(READINGS, [&](const Reading& r) { return name == r.file; })) << name;
    }
  }
}

TEST(AnalysisOnRealFiles, AgreesWithTheInstrumentsOwnEvents) {
  if (!std::filesystem::exists(fixtures)) {
    GTEST_SKIP() << "no shared fixtures at " << fixtures;
  }
  const auto frames = taliq_fixtures::read_frames(fixtures);
  std::size_t expected_events = 0;
  std::size_t found_events = 0;
  std::string table;
  for (const Reading& r : READINGS) {
    SCOPED_TRACE(r.file);
    const auto parsed = sor::parse(taliq_fixtures::read_file(fixtures / r.file), {.verify_checksum = false});
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    const sor::SorFile& file = *parsed;
    ASSERT_FALSE(file.events.empty());
    const taliq_fixtures::Frame& frame = frames.at(r.file);
    const double offset_m = frame.shift_m;
    const AnalysisInput input{.levels = file.levels,
                              .spacing_m = file.spacing_m,
                              .group_index = file.group_index,
                              .backscatter_db = file.backscatter_db,
                              .pulse_ns = file.pulse_ns};
    const Analysis found = analyze(input, PARAMS);
    // The launch stands at the first level with signal: some instruments record a stretch
    // without signal before their front connector.
    const auto with_signal = std::ranges::find_if(file.levels, [](double v) { return v > 0.0; });
    const double signal_start_m = static_cast<double>(with_signal - file.levels.begin()) * file.spacing_m;
    const double pulse_m = static_cast<double>(pulse_samples(input)) * file.spacing_m;
    const double tolerance_m = std::max({2.0 * pulse_m, 10.0, 3.0 * file.spacing_m});

    std::string found_text;
    for (const Event& e : found.events) {
      found_text += fmt::format(" {} m: loss {:.3f}, {:.2f} dB, {:.3f} dB/km;", e.distance_m, e.loss_db,
                                e.reflectance_db, e.attenuation_db_km);
      // Every file holds single-mode fibre, which never gains level along its length.
      if (e.kind != EventKind::Launch) {
        EXPECT_TRUE(e.attenuation_db_km >= 0.0 && e.attenuation_db_km < 1.0)
            << "attenuation " << e.attenuation_db_km << " dB/km before " << e.distance_m << " m";
      }
    }
    if (!r.trace_shows_fibre) {
      EXPECT_EQ(found.events.size(), 1U) << r.why;
      continue;
    }
    const auto end = taliq_fixtures::instrument_end(file, frame);
    const double end_m = end->distance_m + offset_m;
    for (const std::string& fault : taliq_fixtures::impossible_figures(found, end_m + tolerance_m)) {
      ADD_FAILURE() << fault << "; found:" << found_text;
    }
    if (r.end_expected) {
      EXPECT_NEAR(found.fiber_length_m, end_m, tolerance_m) << "end; found:" << found_text;
    }
    for (const Event& e : found.events) {
      // No event in the noise: each one found is the instrument's, or one it leaves out.
      const auto near = [&](double at_m) { return std::abs(e.distance_m - at_m) <= tolerance_m; };
      const bool listed = std::any_of(file.events.begin(), std::next(end),
                                      [&](const sor::SorEvent& x) { return near(x.distance_m + offset_m); });
      EXPECT_TRUE(e.kind == EventKind::Launch || listed || std::ranges::any_of(r.unlisted_m, near))
          << "event at " << e.distance_m << " m that the instrument does not list";
    }
    // The instrument's total runs from its own zero: comparable where that is the trace's start.
    if (offset_m == 0.0 && r.end_expected) {
      const double instrument_db = instrument_total_db(file, end);
      EXPECT_NEAR(found.total_loss_db, instrument_db, std::max(1.0, 0.1 * instrument_db))
          << "total loss; found:" << found_text;
    }
    std::string row = fmt::format("{}: end {:.1f} m (instrument {:.1f} m);", r.file, found.fiber_length_m, end_m);
    for (auto it = file.events.begin(); it != std::next(end); ++it) {
      if (!is_reflective(*it) && it != end && std::abs(it->loss_db) < PARAMS.splice_loss_db) {
        continue;
      }
      const double at_m = it->distance_m + offset_m;
      const bool hit = std::ranges::any_of(found.events, [&](const Event& e) {
        const double e_m = e.kind == EventKind::Launch ? signal_start_m : e.distance_m;
        return std::abs(e_m - at_m) <= tolerance_m;
      });
      ++expected_events;
      found_events += hit ? 1 : 0;
      row += fmt::format(" {} {:.1f} m{};", it->code.substr(0, 2), at_m, hit ? "" : " missed");
    }
    table += row + "\n";
  }
  // Missed by the windows of the analysis (three pulse lengths on either side of a step):
  // a splice 3.5 pulse lengths behind a connector (example1) and a loss inside the launch's
  // dead zone (2.sor); and two splices of 0.20 dB, at the threshold, in the noise of the
  // trace (SUIWSCsh0001, issue14).
  EXPECT_GE(static_cast<double>(found_events), 0.9 * static_cast<double>(expected_events))
      << found_events << " of " << expected_events << " events found:\n"
      << table;
}

}  // namespace
}  // namespace otdr_core::analysis
