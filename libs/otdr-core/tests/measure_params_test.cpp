/*
 * Checks how calibration rows become the parameters of an acquisition. measure_params looks up the
 * FPGA row for the range, then the gain rows, then the calibration row, and the first problem
 * decides the error. Most tests build a small database from SQL strings, with one table varied
 * around a good set of rows; others use the shared fixture. The last test covers the choice of a
 * range for a known fibre length, which needs no database.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "otdr_core/params.hpp"
#include "taliq_fixtures/calibration_db.hpp"

namespace otdr_core::params {
namespace {

using namespace std::chrono_literals;
using measure::MeasureError;
using measure::MeasureSettings;
using taliq_fixtures::TempDir;

// The three tables measure_params reads, for module "2001" at 1310 nm, with rows given as
// the values of their columns.
struct Rows {
  // range, hardware_collet_point, compound_cnt, hardware_dpi, insert_cnt, fpga_add_cnt,
  // ave_collect_time
  std::vector<std::string> fpga;
  // pulse_width, section, laser_power, tia_position, after_amplifier, apd_position
  std::vector<std::string> gain;
  // device_calibrate, user_calibrate, false_fiber_calibrate
  std::vector<std::string> cal;
};

// Columns without a type let SQLite keep each value as it is given, so a test can store 'eight' or
// 1e30 where a number of normal size is expected.
std::string to_sql(const Rows& rows) {
  std::string sql =
      "CREATE TABLE FPGA_MEASURE_PARAM (range, hardware_collet_point, compound_cnt,"
      "  hardware_dpi, insert_cnt, fpga_add_cnt, ave_collect_time, measure_mode TEXT);"
      "CREATE TABLE MEASURE_SPLICE_PARAM (module_num TEXT, wave TEXT, pulse_width TEXT,"
      "  section, laser_power, tia_position, after_amplifier, apd_position,"
      "  simulate_gear_deviation, splice_mode);"
      "CREATE TABLE OTDR_MEASURE_PARAM (wave TEXT, module_info TEXT, fiber_refract,"
      "  fiber_back_scatter, device_calibrate, user_calibrate, false_fiber_calibrate);";
  // The strings are pasted into the SQL unchanged, so text values need their own quotes. The
  // statements add the columns that no test varies.
  for (const auto& values : rows.fpga) {
    sql += fmt::format("INSERT INTO FPGA_MEASURE_PARAM VALUES ({}, 0);", values);
  }
  for (const auto& values : rows.gain) {
    sql += fmt::format("INSERT INTO MEASURE_SPLICE_PARAM VALUES ('2001', '1310', {}, 0, 0);", values);
  }
  for (const auto& values : rows.cal) {
    sql += fmt::format("INSERT INTO OTDR_MEASURE_PARAM VALUES ('1310', '2001', 1.47, -79.5, {});",
                       values);
  }
  return sql;
}

// A database of its own, opened.
struct OwnDb {
  explicit OwnDb(const Rows& rows) {
    EXPECT_TRUE(taliq_fixtures::build_database(dir / "own.db", to_sql(rows)).has_value());
    // Opening follows the build, because the file does not exist before it.
    db.emplace(std::move(*open(dir / "own.db")));
  }
  // Declared before db, so it is destroyed after it and the database is closed before its
  // directory goes away.
  TempDir dir;
  std::optional<CalibrationDb> db;
};

// The pulse is fixed at 100 ns and the wavelength at 1310 nm to match the gain and calibration
// rows; the range selects the FPGA row.
MeasureSettings settings_for(std::uint32_t range_m, double ior = 1.468) {
  return {.duration = 10s, .ior = ior, .wavelength_nm = 1310, .range_m = range_m, .pulse_ns = 100};
}

// The baseline that other tests copy and change in one table, so that a failure can be traced to
// that table.
const Rows kOneGoodRange{{"5000, 1500, 8, 16, 1, 4, 10000"},
                         {"'100', 1, 1, 2, 3, 1"},
                         {"10, 2.5, -1.5"}};

TEST(MeasureParams, FixtureDefaultsGiveTheWholeRecord) {
  const TempDir dir;
  ASSERT_TRUE(taliq_fixtures::write_calibration_db(dir / "usbOTDR.db").has_value());
  const auto params = measure_params(*open(dir / "usbOTDR.db"), "2001", MeasureSettings{});
  ASSERT_TRUE(params) << params.error().to_string();
  EXPECT_EQ(params->acq, (fpga::AcqConfig{1310, 5000, 100, 4, 2, 0, 3, 2, 3, 1620}));
  EXPECT_EQ(params->proc.compound_cnt, 8u);
  EXPECT_EQ(params->proc.insert_cnt, 1u);
  // Light covers the distance twice, so one sample at 25e6 per second spans c / (2 * 1.468 * 25e6)
  // = 4.084 m, and 8 interleaved shots divide that to about 0.51 m.
  EXPECT_DOUBLE_EQ(params->proc.spacing_m, 299792458.0 / (2 * 1.468 * 25e6 * 8));
  EXPECT_DOUBLE_EQ(params->proc.offset_m, 2.1);
  EXPECT_EQ(params->proc.points, 1520u);
  EXPECT_EQ(params->proc.range_m, 5000u);
  EXPECT_EQ(params->proc.hardware_dpi, 16.0f);
  EXPECT_EQ(params->proc.level_offset, 0);
  EXPECT_EQ(params->cal, (OtdrMeasureParam{1.4677, -79.4, 2.1, 0.0, 0.0, 1310}));
  EXPECT_EQ(params->phase_step, 2u);
  // Twice the average collect time in microseconds on top of 500 ms, here 2 * 10 ms.
  EXPECT_EQ(params->shot_timeout, 520ms);
}

TEST(MeasureParams, ShotGeometryFromTheFpgaRow) {
  struct Case {
    std::uint32_t range;  // only tells the rows apart
    std::uint32_t hcp;
    std::uint64_t compound_cnt;
    std::uint32_t ave_collect_time;
    std::size_t samples;
    std::uint64_t phase_step;
    std::chrono::nanoseconds shot_timeout;
  };
  // Below 3000 points a shot takes 100 samples more; from 3000 on it takes 4 % more, truncated,
  // plus one: 3000 gives 3000 + 120 + 1 = 3121. The phase step is 16 divided by compound_cnt,
  // rounded down but at least 1: 3 gives 5 and 17 gives 1. The timeout is 500 ms plus twice
  // ave_collect_time in microseconds: 250000 gives 1 s.
  const Case cases[] = {
      {1, 2999, 1, 0, 3099, 16, 500ms},       {2, 3000, 2, 250000, 3121, 8, 1s},
      {3, 16000, 3, 1000000, 16641, 5, 2500ms}, {4, 0, 4, 1, 100, 4, 500002us},
      {5, 100, 5, 0, 200, 3, 500ms},          {6, 100, 6, 0, 200, 2, 500ms},
      {7, 100, 8, 0, 200, 2, 500ms},          {8, 100, 9, 0, 200, 1, 500ms},
      {9, 100, 16, 0, 200, 1, 500ms},         {10, 100, 17, 0, 200, 1, 500ms},
  };
  Rows rows = kOneGoodRange;
  rows.fpga.clear();
  for (const Case& c : cases) {
    rows.fpga.push_back(fmt::format("{}, {}, {}, 8, 1, 1, {}", c.range, c.hcp, c.compound_cnt,
                                    c.ave_collect_time));
  }
  // All ten rows share one database, so each case also shows that its row is found by range.
  const OwnDb own(rows);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("hcp {}, compound_cnt {}", c.hcp, c.compound_cnt));
    const auto params = measure_params(*own.db, "2001", settings_for(c.range));
    ASSERT_TRUE(params) << params.error().to_string();
    EXPECT_EQ(params->acq.samples, c.samples);
    // The points stay at the row's value; the extra samples of the shot are not counted in them.
    EXPECT_EQ(params->proc.points, c.hcp);
    EXPECT_EQ(params->phase_step, c.phase_step);
    EXPECT_EQ(params->shot_timeout, c.shot_timeout);
  }
}

TEST(MeasureParams, SpacingAndOffset) {
  Rows rows = kOneGoodRange;
  // The second row divides the spacing of a single shot by 8 * 4 = 32, so 4.0844 m becomes 0.12764
  // m.
  rows.fpga = {"1, 100, 1, 8, 1, 1, 0", "2, 100, 8, 8, 4, 1, 0", "3, 100, 1, 8, 0, 1, 0"};
  const OwnDb own(rows);
  const auto spacing = [&](std::uint32_t range) {
    return measure_params(*own.db, "2001", settings_for(range))->proc.spacing_m;
  };
  EXPECT_NEAR(spacing(1), 4.0844, 0.00005);
  EXPECT_NEAR(spacing(2), 0.12764, 0.000005);
  // insert_cnt 0 counts as 1 for the spacing only.
  EXPECT_EQ(spacing(3), spacing(1));
  // The stored count stays 0, so code that multiplies by it has to treat 0 as 1 itself.
  EXPECT_EQ(measure_params(*own.db, "2001", settings_for(3))->proc.insert_cnt, 0u);
  // (user + device) + false fibre: 2.5 + 10 - 1.5.
  EXPECT_EQ(measure_params(*own.db, "2001", settings_for(1))->proc.offset_m, 11.0);
}

TEST(MeasureParams, TheFirstGainSection1GivesTheFrontEnd) {
  Rows rows = kOneGoodRange;
  // A pulse may be stored with or without the leading underscore, and both forms belong to 100 ns.
  // The section 1 row comes last here and still supplies the values, so it is found by its section
  // number and not by its place.
  rows.gain = {"'_100', 3, 3, 3, 3, 3", "'100', 2, 2, 2, 2, 2", "'_100', 1, 1, 2, 3, 0"};
  const OwnDb own(rows);
  const auto params = measure_params(*own.db, "2001", settings_for(5000));
  ASSERT_TRUE(params) << params.error().to_string();
  EXPECT_EQ(params->acq.laser_power, 1);
  EXPECT_EQ(params->acq.tia, 2);
  EXPECT_EQ(params->acq.pos_nm, 3);
  EXPECT_EQ(params->acq.apd, 0);
  EXPECT_EQ(params->acq.laser_power_mode, 0);
}

TEST(MeasureParams, FailuresComeInLookupOrder) {
  struct Case {
    const char* what;
    Rows rows;
    const char* text;
    bool is_params;  // Params, else Other
  };
  // Where a check fails, the tables looked up after it are mostly left empty, so the error text
  // proves which lookup came first. The text 'eight' reads as 0 and is refused like a stored 0,
  // which could not serve as a divisor for the spacing.
  const Case cases[] = {
      {"nothing at all", {}, "no FPGA_MEASURE_PARAM entry for 5000 m", true},
      {"no FPGA row", {{}, kOneGoodRange.gain, kOneGoodRange.cal},
       "no FPGA_MEASURE_PARAM entry for 5000 m", true},
      {"compound_cnt 0", {{"5000, 1500, 0, 16, 1, 4, 10000"}, {}, {}},
       "FPGA_MEASURE_PARAM entry for 5000 m has compound_cnt 0", false},
      {"compound_cnt not a number", {{"5000, 1500, 'eight', 16, 1, 4, 10000"}, {}, {}},
       "FPGA_MEASURE_PARAM entry for 5000 m has compound_cnt 0", false},
      {"no gain rows", {kOneGoodRange.fpga, {}, {}},
       "no MEASURE_SPLICE_PARAM entry for 2001/1310/100", true},
      {"no gain section 1", {kOneGoodRange.fpga, {"'100', 2, 1, 1, 1, 1", "'_100', 3, 1, 1, 1, 1"}, {}},
       "no gain section 1", false},
      {"no calibration row", {kOneGoodRange.fpga, kOneGoodRange.gain, {}},
       "no OTDR_MEASURE_PARAM entry for 2001/1310", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const OwnDb own(c.rows);
    const auto result = measure_params(*own.db, "2001", settings_for(5000));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.text);
    // A row that cannot be found is a Params error; rows that are there but unusable give Other.
    EXPECT_EQ(std::holds_alternative<MeasureError::Params>(result.error().kind), c.is_params);
    EXPECT_EQ(std::holds_alternative<MeasureError::Other>(result.error().kind), !c.is_params);
  }

  // An empty database still opens. The missing table shows up at the first lookup as a database
  // error, distinct from a table without a matching row.
  const TempDir empty;
  ASSERT_TRUE(taliq_fixtures::build_database(empty / "empty.db", "").has_value());
  const auto no_tables = measure_params(*open(empty / "empty.db"), "2001", settings_for(5000));
  EXPECT_EQ(no_tables.error().to_string(), "database: no such table: FPGA_MEASURE_PARAM");
}

// Rows with numbers no module uses would have the acquisition allocate gigabytes: they are
// refused, naming the field and its value, before anything else is looked up.
TEST(MeasureParams, RowsAskingForMoreThanAModuleDeliversAreRefused) {
  struct Case {
    const char* row;  // range 5000 m
    const char* text;
  };
  // Oversized values stop at the largest number of their type: 1e30 becomes 18446744073709551615
  // for compound_cnt but 4294967295 for hardware_collet_point. Samples per shot are checked first,
  // then samples per round, then trace points, so the text names the first bound that is broken.
  // The product 1500 * 8 * 4294967295 is far beyond 32 bits and must not wrap back below the
  // limit.
  const Case cases[] = {
      {"5000, 1500, 1e30, 16, 1, 4, 10000",
       "FPGA_MEASURE_PARAM entry for 5000 m has compound_cnt 18446744073709551615: more than 1048576 "
       "samples per round with hardware_collet_point 1500"},
      {"5000, 1500, 1000000, 16, 1, 4, 10000",
       "FPGA_MEASURE_PARAM entry for 5000 m has compound_cnt 1000000: more than 1048576 samples per "
       "round with hardware_collet_point 1500"},
      {"5000, 1e30, 8, 16, 1, 4, 10000",
       "FPGA_MEASURE_PARAM entry for 5000 m has hardware_collet_point 4294967295: more than 1048576 "
       "samples per shot"},
      {"5000, 1500, 8, 16, 4294967295, 4, 10000",
       "FPGA_MEASURE_PARAM entry for 5000 m has insert_cnt 4294967295: more than 1048576 trace points "
       "with compound_cnt 8 and hardware_collet_point 1500"},
      {"5000, 1520, 8, 16, 70000, 4, 10000",
       "FPGA_MEASURE_PARAM entry for 5000 m has insert_cnt 70000: more than 1048576 trace points with "
       "compound_cnt 8 and hardware_collet_point 1520"},
      // Just past the bounds below: 16 shots of 65537 samples; 1048580 trace points.
      {"5000, 63016, 16, 16, 1, 4, 10000",
       "FPGA_MEASURE_PARAM entry for 5000 m has compound_cnt 16: more than 1048576 samples per round "
       "with hardware_collet_point 63016"},
      {"5000, 262145, 2, 16, 2, 4, 10000",
       "FPGA_MEASURE_PARAM entry for 5000 m has insert_cnt 2: more than 1048576 trace points with "
       "compound_cnt 2 and hardware_collet_point 262145"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    const OwnDb own({{c.row}, {}, {}});  // no gain rows: the row is refused first
    const auto result = measure_params(*own.db, "2001", settings_for(5000));
    ASSERT_FALSE(result);
    // The whole error is compared, so both its kind and its text have to match.
    EXPECT_EQ(result.error(), (MeasureError{MeasureError::Other{c.text}}));
  }
}

// The largest rows accepted: what the acquisition then allocates stays within the bounds.
TEST(MeasureParams, TheLargestAcceptedRowsStayWithinTheBounds) {
  Rows rows = kOneGoodRange;
  // Both rows meet a bound exactly. 63015 points take 63015 + 2520 + 1 = 65536 samples, times 16
  // shots 1048576; and 262144 * 2 * 2 is 1048576 trace points. One point more in either row is
  // refused by the test above.
  rows.fpga = {"1, 63015, 16, 8, 1, 1, 0", "2, 262144, 2, 8, 2, 1, 0"};
  const OwnDb own(rows);
  for (const std::uint32_t range : {1U, 2U}) {
    SCOPED_TRACE(range);
    const auto params = measure_params(*own.db, "2001", settings_for(range));
    ASSERT_TRUE(params) << params.error().to_string();
    // Built with the shot count and samples per shot of the parameters, so its size is what one
    // record needs in memory.
    process::Accumulator accumulator(params->proc.compound_cnt, params->acq.samples);
    EXPECT_LE(accumulator.data.size(), MAX_RECORD_SAMPLES);
    accumulator.rounds = 1;
    // 1.02 times the trace points, as the processing gives them.
    EXPECT_LE(process::to_levels(params->proc, accumulator).size(), MAX_TRACE_POINTS * 102 / 100);
  }
}

// The fixture is shared with the emulator and the program's end-to-end tests: every range
// and pulse the program can offer must measure, with FPGA codes for them, an interleave and
// front offset the emulator models, and a record that covers the range behind the front
// offset.
TEST(MeasureParams, EveryFixtureChoiceGivesAMeasurableAcquisition) {
  const TempDir dir;
  ASSERT_TRUE(taliq_fixtures::write_calibration_db(dir / "usbOTDR.db").has_value());
  const CalibrationDb db = *open(dir / "usbOTDR.db");
  // Counts the combinations checked, because loops over empty lists would pass without testing
  // anything.
  int measured = 0;
  const auto waves = wavelengths(db, "2001");
  const auto rows = fpga_measure_params(db);
  ASSERT_TRUE(waves && rows);
  for (std::uint32_t wavelength : *waves) {
    // Gathers the choices from three sources: the automatic probes, the ranges for the final
    // automatic measurement, and every manual pair of range and pulse. Pairs found in more than
    // one source are simply checked again.
    std::vector<RangePulse> choices = *auto_probe_list(db, wavelength);
    const auto finals = auto_range_list(db, "2001", wavelength);
    ASSERT_TRUE(finals);
    choices.insert(choices.end(), finals->begin(), finals->end());
    for (const FpgaMeasureParam& row : *rows) {
      const auto pulses = pulse_widths(db, "2001", row.range);
      ASSERT_TRUE(pulses);
      for (std::uint32_t pulse : *pulses) {
        // Pulses are listed per range without regard to wavelength, so a pair without gain rows at
        // this wavelength is left out and does not count as a failure.
        if (splice_params(db, "2001", wavelength, pulse)) {
          choices.push_back({row.range, pulse});
        }
      }
    }
    for (const RangePulse& choice : choices) {
      SCOPED_TRACE(fmt::format("{} nm, {} m, {} ns", wavelength, choice.range_m, choice.pulse_ns));
      const auto params = measure_params(
          db, "2001",
          {.duration = 1s, .ior = 1.468, .wavelength_nm = wavelength, .range_m = choice.range_m,
           .pulse_ns = choice.pulse_ns});
      ASSERT_TRUE(params) << params.error().to_string();
      EXPECT_THAT(params->proc.compound_cnt, ::testing::AnyOf(1u, 2u, 4u, 8u, 16u));
      EXPECT_THAT(params->proc.hardware_dpi, ::testing::AnyOf(8.0f, 16.0f, 32.0f));
      // Undoes the division by shots and inserted points to get back the spacing of a single
      // shot's samples, which depends on the refractive index alone. An insert_cnt of 0 counts as
      // 1 here, as it does in the spacing itself.
      const double raw_spacing_m = params->proc.spacing_m *
                                   static_cast<double>(params->proc.compound_cnt) *
                                   static_cast<double>(std::max<std::uint64_t>(params->proc.insert_cnt, 1));
      EXPECT_NEAR(raw_spacing_m, 4.0844, 0.0001);
      EXPECT_TRUE(fpga::range_code(params->acq).has_value());
      EXPECT_TRUE(fpga::laser_word(params->acq, true).has_value());
      // The bounds on rows leave forty times what the largest real rows ask for.
      EXPECT_LE(40 * params->proc.compound_cnt * params->acq.samples, MAX_RECORD_SAMPLES);
      EXPECT_LE(40 * params->proc.insert_cnt * params->proc.compound_cnt * params->proc.points, MAX_TRACE_POINTS);
      // A single shot's points must span the range plus both front offsets, or the far end of the
      // range would fall outside the record. For the default row the left side is 1520 * 4.0844,
      // about 6208 m, for a range of 5000 m.
      EXPECT_GE(params->proc.points * raw_spacing_m,
                choice.range_m + process::dpi_offset_m(params->proc.hardware_dpi) +
                    params->proc.offset_m);
      ++measured;
    }
  }
  // Fails if the fixture loses so many rows that the loops cover little.
  EXPECT_GT(measured, 80);
}

TEST(PickRangePulse, SmallestRangeReachingThirtyPercentMoreThanTheLength) {
  const std::vector<RangePulse> ranges{{1000, 10}, {5000, 50}, {20000, 200}};
  struct Case {
    std::vector<RangePulse> ranges;
    double length_m;
    RangePulse expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The target t is 1.3 times the length, truncated to a whole number: 769.3 m gives 1000.09 and
  // so 1000, which the first range just reaches. Lengths of 50 m or less and an empty list give
  // the fixed fallback of 500 m and 10 ns. NaN is not "50 or less" in any comparison, so it passes
  // that check, becomes 0 and takes the first entry if there is one.
  const Case cases[] = {
      {ranges, 3000.0, {5000, 50}},       // t = 3900
      {ranges, 16000.0, {20000, 200}},    // t = 20800 exceeds every range: the last
      {ranges, 1e300, {20000, 200}},      // t saturates
      {ranges, 50.0, {500, 10}},          // 50 m or less: the fallback, not in the list
      {ranges, 0.0, {500, 10}},
      {ranges, -3.0, {500, 10}},
      {ranges, 50.1, {1000, 10}},
      {ranges, 769.3, {1000, 10}},        // t = 1000 (truncated): reaches exactly
      {ranges, 770.0, {5000, 50}},        // t = 1001
      {ranges, nan, {1000, 10}},          // t = 0: the first entry
      {{}, 3000.0, {500, 10}},
      {{}, nan, {500, 10}},
      {{{300, 5}}, 3000.0, {300, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length_m);
    EXPECT_EQ(pick_range_pulse(c.ranges, c.length_m), c.expected);
  }
}

}  // namespace
}  // namespace otdr_core::params
