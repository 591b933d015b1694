// The file actions without a window: opening SOR files (real ones from other tools among
// them), the document that saving writes, its key events, the CSV text, the report name and
// saving through a temporary file.

#include "file_actions.hpp"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_io.hpp"
#include "taliq_fixtures/fifo.hpp"

namespace taliq_desktop {
namespace {

namespace fs = std::filesystem;
namespace sor = otdr_core::sor;
using otdr_core::analysis::Analysis;
using otdr_core::analysis::Event;
using otdr_core::analysis::EventKind;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("taliq-file-actions-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }
  fs::path write(const std::string& name, std::span<const std::uint8_t> data) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
    return path;
  }
  fs::path write_link(const std::string& name, const fs::path& target) {
    fs::create_symlink(target, dir_ / name);
    return dir_ / name;
  }
  static std::string read_text(const fs::path& path) {
    const auto data = read_file(path);
    return data ? std::string(data->begin(), data->end()) : std::string("<unreadable>");
  }
  fs::path dir_;
};

// While alive, the thread writes files as its user would: root's rights to write and search
// whatever the permission bits say are set aside (a no-op for any other user).
class FilePermissionsApply {
 public:
  // Clears the three capabilities from the effective set and leaves the permitted set alone, which
  // is what allows the destructor to raise them again. If either system call fails, `active_`
  // stays false and the destructor changes nothing.
  FilePermissionsApply() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) {
      return;
    }
    // Version 3 of the interface spreads 64 capability bits over two 32-bit words. The three
    // cleared below have numbers under 32, so changing word 0 is enough, but both words have to be
    // passed.
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      reduced[0].effective &= ~(1u << cap);
    }
    active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  // A copy would restore the saved capabilities when it died, while the original was still meant
  // to hold them back.
  FilePermissionsApply(const FilePermissionsApply&) = delete;
  FilePermissionsApply& operator=(const FilePermissionsApply&) = delete;
  ~FilePermissionsApply() {
    if (active_) {
      ::syscall(SYS_capset, &header_, saved_);
    }
  }

 private:
  // Process id 0 addresses the calling thread; other threads keep their capabilities.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

// A small file of the kind the program writes: a fibre of 2 km with a splice and an end.
sor::SorFile small_file() {
  sor::SorFile file;
  file.supplier = "Bench";
  file.wavelength_nm = 1550.0;
  file.group_index = 1.468;
  file.backscatter_db = -81.0;
  file.spacing_m = 1.0;
  file.pulse_ns = 100;
  file.levels.resize(3000);
  for (std::size_t i = 0; i < file.levels.size(); ++i) {
    const double d = static_cast<double>(i);
    // With points 1 m apart the slope is 0.3 dB/km, with a 0.5 dB step at 1000 m: index 1000 gives
    // 30 - 0.3 - 0.5 = 29.2. From index 2000 on the level is 0.
    file.levels[i] = i < 2000 ? 30.0 - d * 0.0003 - (i >= 1000 ? 0.5 : 0.0) : 0.0;
  }
  // The numbers are distance, attenuation, loss and reflectance, so this event matches the slope
  // and the step in the levels above.
  file.events = {{"0F9999LS", "", 1000.0, 0.3, 0.5, 0.0}};
  return file;
}

// The file as the reader gives it back (levels in thousandths of a dB, distances in the file's units).
sor::SorFile read_back(const sor::SorFile& file) { return sor::parse(sor::write(file)).value(); }

using OpenFiles = TempDir;

TEST_F(OpenFiles, AFileWithTheStandardChecksumOpensWithoutANote) {
  const auto path = write("fibre.sor", sor::write(small_file()));
  const auto opened = load_sor(path);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_FALSE(opened->note.has_value());
  const LoadedTrace& trace = opened->trace;
  EXPECT_EQ(trace.title, "fibre.sor · 1550 nm · 100 ns");
  EXPECT_EQ(trace.source, "fibre.sor");
  // The comparison is with a file that went through the writer and the reader, because that
  // rounds: the level at index 1 is 29.9997, which thousandths can't hold.
  const sor::SorFile expected = read_back(small_file());
  EXPECT_EQ(trace.levels, expected.levels);
  EXPECT_EQ(trace.spacing_m, expected.spacing_m);
  // A trace from a file carries the parsed document in `sor` and leaves `measured` empty;
  // measured_trace() below builds the opposite case.
  EXPECT_FALSE(trace.measured.has_value());
  EXPECT_EQ(trace.sor, expected);
  ASSERT_TRUE(trace.analysis.has_value());
  EXPECT_EQ(trace.analysis->events.front().kind, EventKind::Launch);
}

TEST_F(OpenFiles, TitleShowsTheShortestWavelengthAndAnInvalidNameReplaced) {
  sor::SorFile file = small_file();
  // A fractional wavelength keeps its decimal in the title, while the whole 1550.0 of the test
  // above is shown as 1550.
  file.wavelength_nm = 1310.5;
  file.pulse_ns = 30;
  // The byte 0xff can't occur in UTF-8, so the title and the source show U+FFFD in its place while
  // the file on disk keeps the raw byte. The space after it also ends the hex escape; without it
  // the `b` would be read as another hex digit.
  const auto path = write("a\xff b.sor", sor::write(file));
  const auto opened = load_sor(path);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->trace.title, "a\uFFFD b.sor · 1310.5 nm · 30 ns");
  EXPECT_EQ(opened->trace.source, "a\uFFFD b.sor");
}

TEST_F(OpenFiles, AChecksumMismatchOpensTheFileWithANote) {
  std::vector<std::uint8_t> data = sor::write(small_file());
  // The checksum covers everything before its own two bytes, so it is computed here the way the
  // reader has to compute it.
  const std::uint16_t computed = sor::crc16(std::span(data).first(data.size() - 2));
  data[data.size() - 2] = 0x34;  // the checksum is stored last, little-endian
  data[data.size() - 1] = 0x12;
  const auto opened = load_sor(write("stored.sor", data));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->note, fmt::format("Opened with checksum mismatch (stored 0x1234, computed {:#06x})", computed));
  // The mismatch affects the note alone; the document is the same as that of the undamaged file.
  EXPECT_EQ(opened->trace.sor, read_back(small_file()));
}

TEST_F(OpenFiles, OtherFailuresAreOpenFailed) {
  // Opened with a plain open, a FIFO would wait for a writer for good.
  const taliq_fixtures::Fifo fifo(dir_ / "fifo.sor");
  std::vector<std::uint8_t> data = sor::write(small_file());
  const std::vector<std::uint8_t> not_sor{'P', 'K', 3, 4, 0, 0, 0, 0};
  data.resize(data.size() / 2);
  struct Case {
    fs::path path;
    std::string status;
  };
  for (const Case& c : {Case{write("zip.sor", not_sor), "Open failed: not a SR-4731 v2 file"},
                        Case{write("cut.sor", data), "Open failed: truncated block block"},
                        Case{dir_ / "missing.sor", "Open failed: No such file or directory"},
                        Case{write("short.sor", std::vector<std::uint8_t>{'M', 'a'}), "Open failed: truncated string block"},
                        Case{dir_, "Open failed: Is a directory"},
                        Case{fifo.path(), "Open failed: not a regular file"},
                        Case{write_link("zero.sor", "/dev/zero"), "Open failed: not a regular file"}}) {
    SCOPED_TRACE(c.path.native());
    const auto opened = load_sor(c.path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.status);
  }
}

// A large file is refused at once: one that does not begin with a Map block whatever its size,
// a SOR file once it is larger than any trace file could be. (Sparse files: nothing is stored.)
TEST_F(OpenFiles, LargeFilesAreRefusedBeforeTheyAreRead) {
  struct Case {
    std::vector<std::uint8_t> start;
    std::uintmax_t size;
    std::string status;
  };
  // The terminating zero is part of the identifier, which is why a case below that starts with
  // "Map!" is refused as not being a SOR file.
  const std::vector<std::uint8_t> map_id{'M', 'a', 'p', 0};
  const Case cases[] = {
      {{'P', 'K', 3, 4}, std::uintmax_t{1} << 30, "Open failed: not a SR-4731 v2 file"},
      {{'M', 'a', 'p', '!'}, std::uintmax_t{1} << 30, "Open failed: not a SR-4731 v2 file"},
      {map_id, std::uintmax_t{1} << 30, "Open failed: File too large"},
      {map_id, kMaxSorFileBytes + 1, "Open failed: File too large"},
      // At the bound the file is read and parsed: this one's map lists no blocks.
      {map_id, kMaxSorFileBytes, "Open failed: not a SR-4731 v2 file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const fs::path path = write("big.sor", c.start);
    // The write above cut the file back to its four starting bytes, so no size carries over from
    // the case before. The added part reads as zeros.
    fs::resize_file(path, c.size);
    const auto opened = load_sor(path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.status);
  }
}

// Real files from other tools: most store a checksum other than the standard's and still open.
TEST(RealFiles, OpenAsUsersExpect) {
  const fs::path root = fs::path(TALIQ_SHARED_FIXTURES) / "sor";
  if (!fs::exists(root)) {
    // The shared fixtures may not be there, and then the test is skipped rather than failed.
    GTEST_SKIP() << "no fixtures at " << root;
  }
  struct Case {
    const char* file;
    const char* title_tail;  // after the name
    const char* status;      // the note, or the failure
    bool opens;
  };
  const Case cases[] = {
      {"JamesHarrison__otdrs/example1-noyes-ofl280.sor", " · 155 nm · 30 ns", "", true},
      {"JamesHarrison__otdrs/example2-exfo-maxtester730c.sor", " · 1312.9 nm · 10 ns",
       "Opened with checksum mismatch (stored 0xc147, computed 0x8d85)", true},
      {"JamesHarrison__otdrs/example3-anritsu-accessmastermt9085.sor", " · 1310 nm · 100 ns",
       "Opened with checksum mismatch (stored 0xac2a, computed 0xa3bf)", true},
      {"Ravskij__otdr-parser/Based OTDR.sor", " · 1310 nm · 10 ns", "", true},
      {"iloveghq__Otdr_v2/File_1550_50ns_2km_0009.sor", " · 1550 nm · 50 ns",
       "Opened with checksum mismatch (stored 0x0000, computed 0x5ad1)", true},
      {"mjuenema__otdrparser/otdr7.sor", " · 1310 nm · 30 ns",
       "Opened with checksum mismatch (stored 0x0000, computed 0xa92a)", true},
      {"naseriax__gotdr/2.sor", " · 1625 nm · 1000 ns",
       "Opened with checksum mismatch (stored 0xd91b, computed 0x508c)", true},
      {"sid5432__pyOTDR/demo_ab.sor", "", "Open failed: not a SR-4731 v2 file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path path = root / c.file;
    const auto opened = load_sor(path);
    // Stops the test on an unexpected outcome, because the lines below read either the error or
    // the value depending on it.
    ASSERT_EQ(opened.has_value(), c.opens);
    if (!opened) {
      EXPECT_EQ(opened.error(), c.status);
      continue;
    }
    // An empty `status` in the table stands for a file that opens without a note.
    EXPECT_EQ(opened->note.value_or(""), c.status);
    EXPECT_EQ(opened->trace.title, path.filename().string() + c.title_tail);
    ASSERT_TRUE(opened->trace.sor.has_value());
    EXPECT_EQ(opened->trace.levels, opened->trace.sor->levels);
    ASSERT_TRUE(opened->trace.analysis.has_value());
    EXPECT_FALSE(opened->trace.analysis->events.empty());
  }
}

// The arguments run distance, loss, reflectance, attenuation, whereas a SorEvent lists attenuation
// before loss. Keep this in mind when comparing the two tables in the next test.
Event event(EventKind kind, double distance_m, double loss_db, double reflectance_db, double attenuation_db_km) {
  return {0, distance_m, loss_db, reflectance_db, attenuation_db_km, 0.0, kind};
}

TEST(SorKeyEvents, SkipTheLaunchAndWriteNonFiniteValuesAsZero) {
  const std::vector<Event> events{
      event(EventKind::Launch, 0.0, kNaN, kNaN, kNaN),
      event(EventKind::SpliceBend, 1000.5, 0.25, kNaN, 0.33),
      event(EventKind::Reflective, 2000.0, 0.5, -45.5, kInf),
      event(EventKind::End, 3000.0, kNaN, -14.0, 0.35),
      event(static_cast<EventKind>(7), 3500.0, 1.0, 2.0, 3.0),
  };
  // The launch is dropped, so five events become four. The splice (loss 0.25, attenuation 0.33)
  // comes out as 0.33, 0.25 with its NaN reflectance as 0, and the infinite attenuation of the
  // reflective event becomes 0 too. The kind 7, which has no name here, gets the same code as a
  // splice.
  const std::vector<sor::SorEvent> expected{
      {"0F9999LS", "", 1000.5, 0.33, 0.25, 0.0},
      {"1F9999LS", "", 2000.0, 0.0, 0.5, -45.5},
      {"1E9999LS", "", 3000.0, 0.35, 0.0, -14.0},
      {"0F9999LS", "", 3500.0, 3.0, 1.0, 2.0},
  };
  EXPECT_EQ(sor_key_events(events), expected);
  EXPECT_TRUE(sor_key_events(std::span(events).first(1)).empty());
}

// Samples are in thousandths of a dB, so 12345 becomes a level of 12.345. The pulse width is
// deliberately wider than 16 bits, to show what the document keeps of it.
LoadedTrace measured_trace() {
  otdr_core::measure::Trace t{
      .samples = {30000, 29500, 0, 12345},
      .group_index = 1.4682,
      .backscatter_db = -79.5,
      .spacing_m = 0.5,
      .wavelength_nm = 1310,
      .range_m = 2500,
      .pulse_ns = 0x12345,
      .rounds = 17,
      .probe = false,
  };
  // `t` is copied, not moved, since the levels and the spacing are read from it in the same list.
  // The two empty fields are the opened document and the analysis, which tests fill in as needed.
  return LoadedTrace{"t", "Measurement", t.levels_db(), t, std::nullopt, std::nullopt, t.spacing_m};
}

TEST(SorDocument, OfAMeasuredTrace) {
  using namespace std::chrono;
  LoadedTrace trace = measured_trace();
  // Needs 33 bits, one more than the date field can hold.
  const auto when = system_clock::time_point(seconds(0x1'2345'6789));
  struct Case {
    const char* name;
    std::string_view key;
    std::optional<Analysis> analysis;
    std::size_t key_events;
  };
  // A launch isn't written as a key event, so this analysis gives the same count as having none;
  // `two` adds an end and gives one.
  const Analysis launch_only{{event(EventKind::Launch, 0.0, kNaN, kNaN, kNaN)}, 0.0, 0.0};
  const Analysis two{{event(EventKind::Launch, 0.0, kNaN, kNaN, kNaN), event(EventKind::End, 1.0, kNaN, -14.0, 0.3)},
                     1.0, 0.3};
  for (const Case& c : {Case{"progress trace, no module", "", std::nullopt, 0},
                        Case{"launch only, connected", "2001", launch_only, 0},
                        Case{"end event", "2001", two, 1}}) {
    SCOPED_TRACE(c.name);
    trace.analysis = c.analysis;
    const sor::SorFile file = sor_document(trace, c.key, when);
    EXPECT_EQ(file.supplier, "Taliq");
    EXPECT_EQ(file.mainframe_id, "USB OTDR (CH347)");
    EXPECT_EQ(file.module_id, c.key);
    EXPECT_EQ(file.software_revision, "Taliq 0.2.4");
    // These texts have no source in a measured trace, so they stay empty instead of holding a
    // placeholder.
    for (const auto* empty : {&file.mainframe_serial, &file.module_serial, &file.cable_id, &file.fiber_id,
                              &file.originating_location, &file.terminating_location, &file.operator_,
                              &file.comment}) {
      EXPECT_TRUE(empty->empty());
    }
    EXPECT_EQ(file.levels, (std::vector<double>{30.0, 29.5, 0.0, 12.345}));
    EXPECT_EQ(file.events.size(), c.key_events);
    EXPECT_EQ(file.wavelength_nm, 1310.0);
    EXPECT_EQ(file.group_index, 1.4682);
    EXPECT_EQ(file.backscatter_db, -79.5);
    EXPECT_EQ(file.spacing_m, 0.5);
    EXPECT_EQ(file.averaging_time_s, 0.0);
    EXPECT_EQ(file.range_m, 2500.0);
    EXPECT_EQ(file.loss_threshold_db, 0.2);
    EXPECT_EQ(file.reflectance_threshold_db, -40.0);
    EXPECT_EQ(file.eof_threshold_db, 10.0);
    EXPECT_EQ(file.date, 0x2345'6789u);  // the low 32 bits
    // The trace's 17 rounds go here, while the averaging time above stays 0.
    EXPECT_EQ(file.averages, 17);
    EXPECT_EQ(file.pulse_ns, 0x2345);  // the low 16 bits
  }
  // A time before 1970 becomes 0. Keeping its low 32 bits, as for `when`, would turn -5 into
  // 0xFFFFFFFB, a date far in the future.
  EXPECT_EQ(sor_document(trace, "", system_clock::time_point(seconds(-5))).date, 0u);
  // What the program writes reads back with the standard checksum.
  const sor::SorFile file = sor_document(trace, "2001", when);
  // `trace` still holds the analysis of the loop's last case, so this file goes through the writer
  // with a key event in it.
  const auto parsed = sor::parse(sor::write(file));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->module_id, "2001");
  EXPECT_EQ(parsed->levels.size(), file.levels.size());
}

TEST(SorDocument, OfAnOpenedFileIsThatFileWithItsOwnKeyEvents) {
  LoadedTrace trace{"t", "fibre.sor", small_file().levels, std::nullopt, small_file(), std::nullopt, 1.0};
  // This analysis has an event at 5 m that the file lacks, and the call below passes a module key
  // as well. Neither may reach the document, which has to equal the one that was opened.
  trace.analysis = Analysis{{event(EventKind::Launch, 0.0, kNaN, kNaN, kNaN),
                             event(EventKind::Reflective, 5.0, 1.0, -30.0, 0.2)},
                            5.0, 1.0};
  EXPECT_EQ(sor_document(trace, "2001"), small_file());
}

TEST(CsvText, OneLinePerLevelEveryLevelIncluded) {
  // Covers rounding (29.9996 prints as 30.000), a zero and a negative level that must not be left
  // out, and a NaN that is written as text. Distances are index times spacing, so index 3 gives 3
  // × 0.5 = 1.5000.
  const std::vector<double> levels{30.0, 29.9996, 0.0, -1.5, kNaN};
  EXPECT_EQ(csv_text(levels, 0.5),
            "distance_m,level_db\n"
            "0.0000,30.000\n"
            "0.5000,30.000\n"
            "1.0000,0.000\n"
            "1.5000,-1.500\n"
            "2.0000,NaN\n");
  // No levels still give the header line.
  EXPECT_EQ(csv_text({}, 1.0), "distance_m,level_db\n");
}

TEST(ReportFileName, CarriesTheLocalDateAndTime) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  // Months count from 0 and years from 1900, so this is May and the name has to say 05.
  t.tm_mon = 4;
  t.tm_mday = 1;
  t.tm_hour = 14;
  t.tm_min = 3;
  t.tm_sec = 9;
  EXPECT_EQ(report_file_name(t), "Taliq-2024-05-01-14-03-09.pdf");
  // Without an argument the name depends on the clock, so the check goes no further than the first
  // digit of the year.
  EXPECT_TRUE(report_file_name().starts_with("Taliq-2"));
}

using SaveFiles = TempDir;

TEST_F(SaveFiles, ReplacesTheFileOrLeavesTheOldOneWhole) {
  const fs::path path = dir_ / "trace sor.csv";
  const std::vector<std::uint8_t> old_data{'o', 'l', 'd'};
  // save_file reports success and failure alike as the text to show, so the tests compare whole
  // sentences.
  EXPECT_EQ(save_file(path, old_data), "Saved " + path.string());
  EXPECT_EQ(read_text(path), "old");

  {
    // Without this, root could write into the directory despite its permission bits and the save
    // would succeed. The inner block ends its effect before the checks that follow.
    const FilePermissionsApply as_user;
    // Without write permission on the directory no new file can be created in it, so neither a
    // temporary file nor a rename is possible.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    const std::vector<std::uint8_t> new_data(100000, 'n');
    EXPECT_EQ(save_file(path, new_data), "Save failed: Permission denied");
    // The owner may change the mode of its own directory, so this works while the capabilities are
    // still set aside.
    fs::permissions(dir_, fs::perms::owner_all);
  }
  EXPECT_EQ(read_text(path), "old");
  // A missing parent directory is reported, not created.
  EXPECT_EQ(save_file(dir_ / "missing" / "x.sor", old_data), "Save failed: No such file or directory");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // no temporary left
}

// The temporary file was the target's name with a suffix, past the limit of a name (255 bytes)
// for long names; every name the file system takes saves, and nothing else is left.
TEST_F(SaveFiles, TheLongestNameSaves) {
  std::string name;
  for (int i = 0; i < 127; ++i) {
    name += "\u0436";  // two bytes each
  }
  name += "x";
  const fs::path path = dir_ / name;
  const std::vector<std::uint8_t> data{'n', 'e', 'w'};
  EXPECT_EQ(save_file(path, data), "Saved " + path.string());
  EXPECT_EQ(read_text(path), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// Saving a trace opened from a file writes that file again, as the file menu saves it: every
// byte but the checksum, which becomes the standard one (files that stored it come back whole),
// and the saved file opens as the same document without a note.
TEST_F(SaveFiles, AnOpenedFileIsSavedAsItWasRead) {
  const fs::path root = fs::path(TALIQ_SHARED_FIXTURES) / "sor";
  if (!fs::exists(root)) {
    GTEST_SKIP() << "no fixtures at " << root;
  }
  int sor_files = 0;
  int first_issue_files = 0;
  int saved_files = 0;
  int unchanged_files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".sor") {
      continue;
    }
    SCOPED_TRACE(entry.path().native());
    ++sor_files;
    const auto opened = load_sor(entry.path());
    if (!opened) {
      // Only a file of the map's first issue may be refused; any other refusal is a fault.
      EXPECT_EQ(opened.error(), "Open failed: not a SR-4731 v2 file");
      ++first_issue_files;
      continue;
    }
    const fs::path saved = dir_ / "saved.sor";
    ASSERT_EQ(save_file(saved, sor::write(sor_document(opened->trace, "2001"))), "Saved " + saved.string());
    const std::string before = read_text(entry.path());
    const std::string after = read_text(saved);
    ASSERT_EQ(after.size(), before.size());
    std::vector<std::size_t> differing;
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (before[i] != after[i]) {
        differing.push_back(i);
      }
    }
    EXPECT_TRUE(differing.empty() || differing.back() - differing.front() < 2);  // the checksum field
    const auto reopened = load_sor(saved);
    ASSERT_TRUE(reopened.has_value()) << reopened.error();
    EXPECT_FALSE(reopened->note.has_value());
    EXPECT_EQ(reopened->trace.sor, opened->trace.sor);
    ++saved_files;
    unchanged_files += differing.empty() ? 1 : 0;
  }
  EXPECT_EQ(saved_files, sor_files - first_issue_files);
  EXPECT_GT(saved_files, 0);
  EXPECT_EQ(unchanged_files, 2);
}

// The directory would let a new file take the old one's place; the file itself says no.
TEST_F(SaveFiles, AReadOnlyFileIsRefusedAsAPlainWriteWouldRefuseIt) {
  const fs::path path = dir_ / "kept.sor";
  const fs::path link = dir_ / "link.sor";
  const std::vector<std::uint8_t> old_data{'o', 'l', 'd'};
  ASSERT_EQ(save_file(path, old_data), "Saved " + path.string());
  // The link holds a bare file name, which resolves relative to the directory the link is in.
  fs::create_symlink(path.filename(), link);
  // Just the file loses its write permission. The directory stays writable, so replacing the file
  // by a rename would still be possible and has to be refused by save_file itself.
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  {
    const FilePermissionsApply as_user;
    // Saving through the link must meet the same refusal as saving to the file directly, and must
    // not put a regular file in the link's place.
    for (const fs::path& target : {path, link}) {
      SCOPED_TRACE(target.native());
      EXPECT_EQ(save_file(target, std::vector<std::uint8_t>{'n', 'e', 'w'}), "Save failed: Permission denied");
    }
  }
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, not a new one renamed over it
  EXPECT_EQ(read_text(path), "old");
  // The two entries are the file and the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);  // no temporary left
}

}  // namespace
}  // namespace taliq_desktop
