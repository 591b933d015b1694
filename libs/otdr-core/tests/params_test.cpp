/*
 * Exercises the calibration database code against real SQLite files written to temporary
 * directories: opening, the queries, value conversion, the health checks and the module key. A
 * test either shares the one fixture file that FixtureDb writes for its suite, or builds a file of
 * its own from SQL, raw bytes or plain text. The file has to exist before it is opened, and a
 * successful open says little about its content, so many failures are expected only from the first
 * query or check. Results carry either a value or an error, and error_text turns both into a
 * string so that one comparison covers success and failure.
 */
#include "otdr_core/params.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "taliq_fixtures/calibration_db.hpp"
#include "taliq_fixtures/fifo.hpp"

namespace otdr_core::params {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using taliq_fixtures::TempDir;

// Turns a failed open into an exception carrying the error text. Callers such as constructors and
// helpers that return a value cannot use ASSERT_*, which needs a function returning void;
// GoogleTest reports the exception as a failure of the running test.
CalibrationDb open_or_fail(const std::filesystem::path& path) {
  auto db = open(path);
  if (!db) {
    throw std::runtime_error(db.error().to_string());
  }
  // The dereferenced result is an lvalue, so without the move this would ask for a copy of the
  // database object.
  return std::move(*db);
}

// A database of its own for one test, built from SQL.
struct OwnDb {
  // `dir` is already constructed when this body runs, although it is declared below, because
  // members are initialised before the constructor body. A build error is thrown, so a test never
  // goes on with a half-built database.
  explicit OwnDb(std::string_view sql) {
    auto built = taliq_fixtures::build_database(dir / "own.db", sql);
    if (!built) {
      throw std::runtime_error(built.error());
    }
  }
  // Opens the file anew on each call; the connection belongs to the caller and is not kept here.
  CalibrationDb open_it() const { return open_or_fail(dir / "own.db"); }
  TempDir dir;
};

// The file is written once per suite, while each test gets a fresh connection to it. Tests may
// therefore share the data but must not change it, or the result would depend on their order.
class FixtureDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by a raw pointer so that the directory lives exactly from suite set-up to suite
    // tear-down, not until static destruction at program exit.
    dir_ = new TempDir;
    ASSERT_TRUE(taliq_fixtures::write_calibration_db(*dir_ / "usbOTDR.db").has_value());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Runs before each test body, which is what makes the unchecked dereference in db() valid.
  void SetUp() override { db_.emplace(open_or_fail(*dir_ / "usbOTDR.db")); }

  const CalibrationDb& db() const { return *db_; }

 private:
  static TempDir* dir_;
  std::optional<CalibrationDb> db_;
};
TempDir* FixtureDb::dir_ = nullptr;

// Accepts any result type whose error has to_string(). A success yields "(no error)", so a test
// that expects an error and gets none fails with a readable difference and never touches an absent
// error.
std::string error_text(const auto& result) {
  return result ? std::string("(no error)") : result.error().to_string();
}

// ---- The seven queries on the fixture ----

TEST_F(FixtureDb, ProbeListComesLargestRangeFirst) {
  // ElementsAre compares order as well as content, so this also checks the sort: 40000, 10000,
  // 2500.
  EXPECT_THAT(*auto_probe_list(db(), 1310),
              ElementsAre(RangePulse{40000, 1000}, RangePulse{10000, 200}, RangePulse{2500, 50}));
  // A wavelength without rows gives an empty list, not an error. The list queries differ in this
  // from splice_params and the single-row lookups, which report NotFound.
  EXPECT_THAT(*auto_probe_list(db(), 1625), IsEmpty());
}

TEST_F(FixtureDb, RangeListHasEachRangeOnceSmallestFirstForTheModule) {
  EXPECT_THAT(*auto_range_list(db(), "2001", 1550),
              ElementsAre(RangePulse{500, 10}, RangePulse{2500, 20}, RangePulse{5000, 50},
                          RangePulse{10000, 100}, RangePulse{20000, 200}, RangePulse{40000, 500},
                          RangePulse{80000, 1000}));
  // Module 1002 has an entry at 1310 nm but none at 1550 nm, where 2001 has seven; the pair shows
  // that the module and the wavelength both filter.
  EXPECT_THAT(*auto_range_list(db(), "1002", 1310), ElementsAre(RangePulse{2500, 100}));
  EXPECT_THAT(*auto_range_list(db(), "1002", 1550), IsEmpty());
}

TEST_F(FixtureDb, WavelengthsAscendPerModule) {
  EXPECT_THAT(*wavelengths(db(), "2001"), ElementsAre(1310u, 1550u));
  // 1625 nm belongs to 1002 alone and 1550 nm to 2001 alone, so a query that ignored the module
  // would return three wavelengths for both.
  EXPECT_THAT(*wavelengths(db(), "1002"), ElementsAre(1310u, 1625u));
  EXPECT_THAT(*wavelengths(db(), "ABCD"), IsEmpty());
}

TEST_F(FixtureDb, PulseWidthsAscendPerRange) {
  EXPECT_THAT(*pulse_widths(db(), "2001", 5000), ElementsAre(20u, 50u, 100u, 200u, 500u));
  EXPECT_THAT(*pulse_widths(db(), "1002", 2500), ElementsAre(100u));
  EXPECT_THAT(*pulse_widths(db(), "2001", 1250), IsEmpty());
}

TEST_F(FixtureDb, SpliceParamsJoinBothPulseFormsInSectionOrder) {
  // 1310 nm / 100 ns: section 1 stored as "100", sections 2 and 3 as "_100".
  EXPECT_THAT(*splice_params(db(), "2001", 1310, 100),
              ElementsAre(MeasureSpliceParam{1, 2, 3, 2, 3, 0.0, 0},
                          MeasureSpliceParam{2, 2, 2, 2, 2, 1.5, 1},
                          MeasureSpliceParam{3, 2, 1, 2, 1, 3.0, 1}));
  // 1550 nm / 1000 ns: every row in the underscore form.
  auto underscored = splice_params(db(), "2001", 1550, 1000);
  // Stops the test here on an error, since the next line dereferences the result.
  ASSERT_TRUE(underscored) << error_text(underscored);
  EXPECT_EQ(underscored->size(), 3u);

  // The key in the error is module, wavelength and pulse width joined by slashes. It is checked
  // twice, as text and as the structured NotFound value.
  const auto missing = splice_params(db(), "2001", 1310, 20000);
  EXPECT_EQ(error_text(missing), "no MEASURE_SPLICE_PARAM entry for 2001/1310/20000");
  EXPECT_EQ(missing.error(),
            (ParamsError{ParamsError::NotFound{"MEASURE_SPLICE_PARAM", "2001/1310/20000"}}));
}

TEST_F(FixtureDb, CalibrationRowOfAWavelength) {
  EXPECT_EQ(*otdr_measure_param(db(), "2001", 1310),
            (OtdrMeasureParam{1.4677, -79.4, 2.1, 0.0, 0.0, 1310}));
  EXPECT_EQ(*otdr_measure_param(db(), "1002", 1310),
            (OtdrMeasureParam{1.4670, -79.0, 5.0, 1.0, -1.0, 1310}));
  // The key has two parts here because the pulse width plays no role in this table.
  EXPECT_EQ(error_text(otdr_measure_param(db(), "2001", 1625)),
            "no OTDR_MEASURE_PARAM entry for 2001/1625");
}

TEST_F(FixtureDb, FpgaRowsAreTheMeasureModeZeroOnesInRangeOrder) {
  EXPECT_THAT(*fpga_measure_params(db()),
              ElementsAre(FpgaMeasureParam{500, 160, 16, 8.0f, 4, 2, 2000},
                          FpgaMeasureParam{2500, 760, 8, 8.0f, 2, 4, 5000},
                          FpgaMeasureParam{5000, 1520, 8, 16.0f, 1, 4, 10000},
                          FpgaMeasureParam{10000, 3000, 4, 16.0f, 1, 8, 20000},
                          FpgaMeasureParam{20000, 6000, 2, 32.0f, 1, 8, 40000},
                          FpgaMeasureParam{40000, 12000, 2, 32.0f, 1, 12, 80000},
                          FpgaMeasureParam{80000, 24000, 1, 32.0f, 1, 15, 160000}));
  // The lookup by range reads the same table as the list: 10000 m gives the 3000 of the fourth row
  // above.
  EXPECT_EQ(fpga_measure_param(db(), 10000)->hardware_collet_point, 3000u);
  // 1250 m has only a measure_mode 1 row.
  EXPECT_EQ(error_text(fpga_measure_param(db(), 1250)), "no FPGA_MEASURE_PARAM entry for 1250 m");
}

// ---- Query rules on databases of their own ----

// The seven tables with every compared column of one declared type, and one row each whose
// compared values are written as integer or as text literals. SQLite's affinity rules must
// make every query match in every combination.
std::string one_row_per_table(std::string_view type, bool quoted) {
  // Writes the same number either bare or in SQL quotes: 1310 or '1310'.
  const auto v = [quoted](std::string_view number) {
    return quoted ? fmt::format("'{}'", number) : std::string(number);
  };
  // Placeholder {0} is the declared type and {1} to {5} are wavelength, module, pulse width, range
  // and measure mode. Columns without a type are only read, never compared. With TEXT a bare 2001
  // is stored as the text '2001'; with INTEGER a quoted '2001' is stored as the integer 2001. A
  // new compared column needs {0} and a v() value, or the test no longer covers it.
  return fmt::format(
      "CREATE TABLE AUTO_MEASURE_DEV_DEFAULT (wave {0}, range, pulse_width);"
      "INSERT INTO AUTO_MEASURE_DEV_DEFAULT VALUES ({1}, 5000, 100);"
      "CREATE TABLE AUTO_MEASURE_PARAM (wave {0}, module_num {0}, range, pulse_width);"
      "INSERT INTO AUTO_MEASURE_PARAM VALUES ({1}, {2}, 5000, 100);"
      "CREATE TABLE OTDR_MODULE_PARAM (module_num {0}, wave);"
      "INSERT INTO OTDR_MODULE_PARAM VALUES ({2}, 1310);"
      "CREATE TABLE MEASURE_SPLICE_PARAM (module_num {0}, wave {0}, pulse_width {0}, section,"
      "  laser_power, tia_position, after_amplifier, apd_position, simulate_gear_deviation,"
      "  splice_mode);"
      "INSERT INTO MEASURE_SPLICE_PARAM VALUES ({2}, {1}, {3}, 1, 1, 2, 3, 1, 0.5, 0);"
      "CREATE TABLE OTDR_RANGE_PULSE_WIDTH_PARAM (module_num {0}, range {0}, pulse_width);"
      "INSERT INTO OTDR_RANGE_PULSE_WIDTH_PARAM VALUES ({2}, {4}, 100);"
      "CREATE TABLE OTDR_MEASURE_PARAM (wave {0}, module_info {0}, fiber_refract,"
      "  fiber_back_scatter, device_calibrate, user_calibrate, false_fiber_calibrate);"
      "INSERT INTO OTDR_MEASURE_PARAM VALUES ({1}, {2}, 1.47, -79.5, 1, 2, 3);"
      "CREATE TABLE FPGA_MEASURE_PARAM (range, hardware_collet_point, compound_cnt,"
      "  hardware_dpi, insert_cnt, fpga_add_cnt, ave_collect_time, measure_mode {0});"
      "INSERT INTO FPGA_MEASURE_PARAM VALUES (5000, 1500, 8, 16, 1, 4, 1000, {5});",
      type, v("1310"), v("2001"), v("100"), v("5000"), v("0"));
}

TEST(QueryRules, AffinityMatchesNumbersStoredAsTextOrAsIntegers) {
  // Four types times two literal forms make eight databases; the trace below names the combination
  // that failed.
  for (std::string_view type : {"TEXT", "INTEGER", "REAL", "NUMERIC"}) {
    for (bool quoted : {false, true}) {
      SCOPED_TRACE(fmt::format("{} column, {} literals", type, quoted ? "text" : "integer"));
      const OwnDb own(one_row_per_table(type, quoted));
      // Declared after `own`, so the connection is destroyed before the object that holds its
      // directory.
      const CalibrationDb db = own.open_it();
      EXPECT_THAT(*auto_probe_list(db, 1310), ElementsAre(RangePulse{5000, 100}));
      EXPECT_THAT(*auto_range_list(db, "2001", 1310), ElementsAre(RangePulse{5000, 100}));
      EXPECT_THAT(*wavelengths(db, "2001"), ElementsAre(1310u));
      EXPECT_THAT(*splice_params(db, "2001", 1310, 100),
                  ElementsAre(MeasureSpliceParam{1, 1, 2, 3, 1, 0.5, 0}));
      EXPECT_THAT(*pulse_widths(db, "2001", 5000), ElementsAre(100u));
      // The three calibration values in the row are 1, 2 and 3, so a mix-up of the columns would
      // show.
      EXPECT_EQ(otdr_measure_param(db, "2001", 1310)->false_fiber_calibrate, 3.0);
      EXPECT_EQ(fpga_measure_param(db, 5000)->compound_cnt, 8u);
    }
  }
}

TEST(QueryRules, SectionsSortNumericallyAcrossBothPulseForms) {
  std::string sql =
      "CREATE TABLE MEASURE_SPLICE_PARAM (module_num TEXT, wave TEXT, pulse_width TEXT,"
      "  section TEXT, laser_power, tia_position, after_amplifier, apd_position,"
      "  simulate_gear_deviation, splice_mode);";
  // The rows go in unsorted, even sections with "_100" and odd ones with "100". Section is a TEXT
  // column, where a plain text sort would give 1, 10, 2, 3, 9 instead of 1, 2, 3, 9, 10.
  for (int section : {10, 2, 9, 1, 3}) {
    sql += fmt::format("INSERT INTO MEASURE_SPLICE_PARAM VALUES ('2001', '1310', '{}', '{}', 0,0,0,0,0,0);",
                       section % 2 == 0 ? "_100" : "100", section);
  }
  // Neither another pulse width nor its underscore form must match.
  sql += "INSERT INTO MEASURE_SPLICE_PARAM VALUES ('2001', '1310', '_1000', '4', 0,0,0,0,0,0);";
  // "_1000" begins with "_100" and "1100" ends with "100", so a prefix or suffix match would let
  // section 4 or 5 into the result.
  sql += "INSERT INTO MEASURE_SPLICE_PARAM VALUES ('2001', '1310', '1100', '5', 0,0,0,0,0,0);";
  const OwnDb own(sql);
  // The temporary connection is gone after this statement, so the rows must hold their own values.
  const auto rows = splice_params(own.open_it(), "2001", 1310, 100);
  ASSERT_TRUE(rows) << error_text(rows);
  std::vector<int> sections;
  for (const auto& row : *rows) {
    sections.push_back(row.section);
  }
  EXPECT_THAT(sections, ElementsAre(1, 2, 3, 9, 10));
}

TEST(QueryRules, ColumnValuesConvertToTheFieldTypes) {
  // Untyped columns keep every value exactly as written (and compare without conversion,
  // so measure_mode is the text 0 here).
  const OwnDb own(
      "CREATE TABLE FPGA_MEASURE_PARAM (range, hardware_collet_point, compound_cnt,"
      "  hardware_dpi, insert_cnt, fpga_add_cnt, ave_collect_time, measure_mode);"
      "INSERT INTO FPGA_MEASURE_PARAM VALUES"
      "  (' 1310 ', '1310nm', 99.9, 16.000000001, -5, 300, NULL, '0'),"
      "  (5e9, x'31333130', 1e30, 1e300, '18446744073709551615', -0.5, '  7.9  ', '0'),"
      "  (7, 'abc', 'NaN', 'inf', '-inf', '+42', '', '0');");
  // Numbers outside a field's range stop at its limit: 5e9 becomes 4294967295, 300 becomes 255, -5
  // becomes 0, 1e300 becomes infinity as a float. Fractions are cut off (99.9 to 99, 7.9 to 7),
  // while NULL, blobs, NaN and text that is not wholly a number give 0. The order is numeric too:
  // SQLite itself sorts numbers before text, which would put ' 1310 ' last, yet it is expected
  // between 7 and 5e9.
  EXPECT_THAT(*fpga_measure_params(own.open_it()),
              ElementsAre(FpgaMeasureParam{7, 0, 0, std::numeric_limits<float>::infinity(), 0,
                                           42, 0},
                          FpgaMeasureParam{1310, 0, 99, 16.0f, 0, 255, 0},
                          FpgaMeasureParam{4294967295u, 0, std::numeric_limits<std::uint64_t>::max(),
                                           std::numeric_limits<float>::infinity(),
                                           std::numeric_limits<std::uint64_t>::max(), 0, 7}));
}

TEST(ValueF64, ReadsEveryKindOfColumnValue) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    Value value;
    double expected;
  };
  // Text counts only if all of it is a number once surrounding whitespace, Unicode blanks
  // included, is removed; "1310nm" and "13 10" give 0, not 1310. One leading sign is accepted, a
  // decimal comma and hexadecimal are not. Too large a number gives infinity, too small a one 0.
  // The largest int64 has no exact double and rounds up to 2^63.
  const Case cases[] = {
      {nullptr, 0.0},
      {std::int64_t{-7}, -7.0},
      {std::numeric_limits<std::int64_t>::max(), 9223372036854775808.0},
      {99.9, 99.9},
      {std::vector<std::uint8_t>{'1', '3'}, 0.0},
      {std::string("1310"), 1310.0},
      {std::string(" \t1310\r\n"), 1310.0},
      {std::string("\xC2\xA0\xE3\x80\x80" "2.5\xE2\x80\xA9"), 2.5},  // NBSP, ideographic space, U+2029
      {std::string("1310nm"), 0.0},
      {std::string("13 10"), 0.0},
      {std::string(""), 0.0},
      {std::string("   "), 0.0},
      {std::string("+2.5"), 2.5},
      {std::string("+-2.5"), 0.0},
      {std::string("-0.5"), -0.5},
      {std::string("1e3"), 1000.0},
      {std::string(".5"), 0.5},
      {std::string("5."), 5.0},
      {std::string("1,5"), 0.0},
      {std::string("0x10"), 0.0},
      {std::string("inf"), kInf},
      {std::string("-Infinity"), -kInf},
      {std::string("1e400"), kInf},
      {std::string("1e-400"), 0.0},
      {std::string("nan(1)"), 0.0},
      {std::string("\xFF" "5"), 0.0},
  };
  for (const Case& c : cases) {
    // Alternative 3 of the variant is the string. Reordering the alternatives of Value would make
    // std::get throw here.
    SCOPED_TRACE(c.value.index() == 3 ? std::get<std::string>(c.value) : fmt::format("kind {}", c.value.index()));
    EXPECT_EQ(value_f64(c.value), c.expected);
  }
  // Kept out of the table because NaN compares unequal to itself, so EXPECT_EQ could not pass.
  EXPECT_TRUE(std::isnan(value_f64(std::string(" NaN "))));
}

TEST(QueryRules, EngineFailuresCarryTheEngineText) {
  const TempDir dir;
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // file is opened.
  std::ofstream(dir / "notes.db") << "this is not an SQLite database, just some text long enough";
  const CalibrationDb not_db = open_or_fail(dir / "notes.db");
  EXPECT_EQ(error_text(wavelengths(not_db, "2001")), "database: file is not a database");

  // One table the queries need is absent and another lacks most of its columns, which yields the
  // two kinds of engine error below.
  const OwnDb own(
      "CREATE TABLE OTDR_MODULE_PARAM (module_num, wave);"
      "CREATE TABLE FPGA_MEASURE_PARAM (range, measure_mode);");
  const CalibrationDb db = own.open_it();
  EXPECT_EQ(error_text(auto_probe_list(db, 1310)),
            "database: no such table: AUTO_MEASURE_DEV_DEFAULT");
  EXPECT_EQ(error_text(fpga_measure_params(db)), "database: no such column: hardware_collet_point");
  // The table has no row for 5000 either, but the engine's error must come through and not be
  // reported as NotFound.
  EXPECT_EQ(error_text(fpga_measure_param(db, 5000)),
            "database: no such column: hardware_collet_point");
}

// ---- Opening ----

TEST(Open, AMissingFileFailsAndStaysMissing) {
  const TempDir dir;
  const auto path = dir / "usbOTDR.db";
  EXPECT_EQ(error_text(open(path)), "database: unable to open database file");
  // An open that is allowed to create files would leave a new, empty database here and hide the
  // wrong path.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Open, APathThatIsNotUtf8IsRefusedWithAReadableText) {
  const TempDir dir;
  // The bytes FF and FE never occur in UTF-8. In the message each becomes one U+FFFD, written
  // below as EF BF BD, so the text stays printable.
  const std::string name = "calib\xFF\xFE.db";
  const auto result = open(dir / name);
  EXPECT_EQ(error_text(result), fmt::format("database: path is not UTF-8: {}/calib\xEF\xBF\xBD\xEF\xBF\xBD.db",
                                            dir.path().string()));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Open, ANameBeginningWithFileIsTheFileItselfNotAUri) {
  const TempDir dir;
  // As a URI this name would open "usbOTDR.db" in immutable mode; it must open itself.
  ASSERT_TRUE(taliq_fixtures::write_calibration_db(dir / "file:usbOTDR.db?immutable=1").has_value());
  // The name must be passed as a relative path, since an absolute one would begin with "/" and not
  // with "file:". Hence the change of working directory.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto db = open("file:usbOTDR.db?immutable=1");
  // Restored before the first assertion, because a failing ASSERT returns at once and would leave
  // later tests in the temporary directory. The query below therefore also shows that the open
  // database does not depend on the working directory.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(db) << error_text(db);
  EXPECT_THAT(*wavelengths(*db, "2001"), ElementsAre(1310u, 1550u));
  EXPECT_FALSE(std::filesystem::exists(dir / "usbOTDR.db"));
}

// The engine would wait on a FIFO for a writer, for good; nothing but a regular file reaches it.
TEST(Open, RefusesWhatIsNoRegularFileWithoutWaiting) {
  const TempDir dir;
  const taliq_fixtures::Fifo fifo(dir / "fifo.db");
  std::filesystem::create_directory(dir / "directory.db");
  ASSERT_TRUE(taliq_fixtures::write_calibration_db(dir / "usbOTDR.db").has_value());
  struct Link {
    const char* name;
    std::filesystem::path target;
  };
  // A link is judged by its target: those to the FIFO and the device are refused, the one to a
  // database opens.
  for (const Link& link : {Link{"to-fifo.db", fifo.path()}, Link{"to-zero.db", "/dev/zero"},
                           Link{"to-database.db", dir / "usbOTDR.db"}}) {
    std::filesystem::create_symlink(link.target, dir / link.name);
  }
  for (const std::filesystem::path& path :
       {fifo.path(), dir / "to-fifo.db", dir / "directory.db", std::filesystem::path("/dev/null"), dir / "to-zero.db"}) {
    SCOPED_TRACE(path.native());
    EXPECT_EQ(error_text(open(path)), "database: not a regular file");
  }
  auto linked = open_readable(dir / "to-database.db");
  ASSERT_TRUE(linked) << error_text(linked);
  EXPECT_THAT(*wavelengths(*linked, "2001"), ElementsAre(1310u, 1550u));
}

TEST(Open, NeverWritesTheFile) {
  const TempDir dir;
  const auto path = dir / "usbOTDR.db";
  ASSERT_TRUE(taliq_fixtures::write_calibration_db(path).has_value());
  // With only read permission left, the queries below have to work without write access to the
  // file.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read);
  {
    // The block closes the connection before the directory is counted, so the count shows what
    // remains afterwards.
    const CalibrationDb db = open_or_fail(path);
    EXPECT_TRUE(fpga_measure_params(db).has_value());
    EXPECT_TRUE(splice_params(db, "2001", 1310, 100).has_value());
  }
  // Nothing beside the file either (no journal).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// Opening succeeds on any file that exists; only reading the schema tells a calibration
// database from a text file, an empty or locked file, or one without the tables.
TEST(CheckReadable, TellsACalibrationDatabaseFromFilesThatMerelyOpen) {
  const TempDir dir;
  const std::string fixture(taliq_fixtures::calibration_sql());
  struct Case {
    const char* what;
    std::optional<std::string> sql;  // else a plain file holding `text`
    std::string text;
    const char* error;  // nullptr: readable
  };
  // The check looks at tables and columns, not at rows, so emptied tables still pass. An empty
  // file is a valid SQLite database without tables, and is therefore reported with the same
  // missing table as a database of other tables, not as a foreign file.
  const Case cases[] = {
      {"the fixture", fixture, "", nullptr},
      {"tables without rows", fixture + "DELETE FROM FPGA_MEASURE_PARAM; DELETE FROM OTDR_MODULE_PARAM;", "",
       nullptr},
      {"a text file", std::nullopt, "theme = dark\n", "database: file is not a database"},
      {"an empty file", std::nullopt, "", "database: no such table: AUTO_MEASURE_DEV_DEFAULT"},
      {"a database of other tables", "CREATE TABLE notes (text);", "",
       "database: no such table: AUTO_MEASURE_DEV_DEFAULT"},
      {"no FPGA table", fixture + "DROP TABLE FPGA_MEASURE_PARAM;", "",
       "database: no such table: FPGA_MEASURE_PARAM"},
      {"a column missing", fixture + "ALTER TABLE OTDR_MEASURE_PARAM DROP COLUMN user_calibrate;", "",
       "database: no such column: user_calibrate"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The counter gives each case its own file, so nothing is left over from the case before.
    const auto path = dir / fmt::format("{}.db", n++);
    if (c.sql) {
      ASSERT_TRUE(taliq_fixtures::build_database(path, *c.sql).has_value());
    } else {
      std::ofstream(path) << c.text;
    }
    const CalibrationDb db = open_or_fail(path);
    const auto readable = check_readable(db);
    // A null `error` maps to the text error_text gives for success, so one comparison serves both
    // kinds of case.
    EXPECT_EQ(error_text(readable), c.error ? c.error : "(no error)");
  }

  const auto locked = dir / "locked.db";
  ASSERT_TRUE(taliq_fixtures::write_calibration_db(locked).has_value());
  {
    // The lock is held only within this block. Opening still works under it; the error comes from
    // the schema check.
    const taliq_fixtures::DatabaseLock lock(locked);
    EXPECT_EQ(error_text(check_readable(open_or_fail(locked))), "database: database is locked");
  }
  // The same file passes once the lock is released, so the failure above came from the lock alone.
  EXPECT_TRUE(check_readable(open_or_fail(locked)).has_value());
}

// Damage the engine finds only by reading the whole file: the schema check passes a database
// whose data pages are broken.
TEST(CheckIntegrity, FindsATruncatedOrDamagedCopy) {
  const TempDir dir;
  const auto good_path = dir / "good.db";
  ASSERT_TRUE(taliq_fixtures::write_calibration_db(good_path).has_value());
  std::string good;
  {
    // Binary mode keeps the bytes unchanged, here and when the copies are written; a translated
    // line end would itself be damage.
    std::ifstream in(good_path, std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Guards the write below: page 3 starts at byte 8192 and the changed byte is 8200, which must
  // lie within the data.
  ASSERT_GT(good.size(), 3 * 4096U);  // 4 KiB pages: the fixture has more than three
  std::string flipped = good;
  // The header of a leaf page takes 8 bytes and the cell pointers after it are two bytes each,
  // high byte first, so the lowest bit of this byte is worth 256.
  flipped[2 * 4096 + 8] = static_cast<char>(flipped[2 * 4096 + 8] ^ 0x01);  // page 3's first cell pointer moves by 256 bytes
  struct Case {
    const char* what;
    std::string data;
    const char* error;  // exact, or the start of the engine's finding when it ends in a blank
    bool schema_readable;
  };
  // The first 5000 bytes hold page 1 and only 904 bytes of page 2. The magic is built with an
  // explicit length of 16 to keep its closing NUL, which a plain literal would lose. In the last
  // case the schema is intact, so check_readable passes and only check_integrity finds the damage.
  const Case cases[] = {
      {"the fixture", good, nullptr, true},
      {"its first 5000 bytes", good.substr(0, 5000), "database: database disk image is malformed", false},
      {"its header alone", good.substr(0, 100), "database: database disk image is malformed", false},
      {"the magic followed by text", std::string("SQLite format 3\0", 16) + std::string(5000, 't'),
       "database: file is not a database", false},
      {"a flipped bit in a data page", flipped, "database: On tree page ", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir / fmt::format("{}.db", n++);
    std::ofstream(path, std::ios::binary) << c.data;
    const CalibrationDb db = open_or_fail(path);
    // The second call runs only when the expectation fails, to supply the message.
    EXPECT_EQ(check_readable(db).has_value(), c.schema_readable) << error_text(check_readable(db));
    const auto intact = check_integrity(db);
    if (!c.error) {
      EXPECT_TRUE(intact.has_value()) << error_text(intact);
    } else if (std::string_view(c.error).ends_with(' ')) {
      EXPECT_THAT(error_text(intact), StartsWith(c.error));
    } else {
      EXPECT_EQ(error_text(intact), c.error);
    }
  }
}

// ---- Module key ----

TEST(ModuleKey, FourUpperCaseHexDigitsWithTwoAliases) {
  // 0x1501 and 0x200D are the two aliases, so different ids can share a key: 0x200D and 0x2001
  // both give "2001". Other ids are padded with zeros to four digits, as 0x0042 to "0042".
  const std::pair<std::uint16_t, const char*> cases[] = {
      {0x1501, "1002"}, {0x200D, "2001"}, {0x2001, "2001"}, {0x1002, "1002"},
      {0x0042, "0042"}, {0xABCD, "ABCD"}, {0x0000, "0000"}, {0xFFFF, "FFFF"},
  };
  for (const auto& [id, key] : cases) {
    // A failure prints the id in decimal: 0x1501 appears as 5377.
    EXPECT_EQ(module_key(id), key) << id;
  }
}

}  // namespace
}  // namespace otdr_core::params
