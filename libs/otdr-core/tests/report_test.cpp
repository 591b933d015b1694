#include "otdr_core/report.hpp"
#include "otdr_core/sor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace otdr_core::report {
namespace {

using analysis::Analysis;
using analysis::Event;
using analysis::EventKind;
using testing::HasSubstr;
using testing::Not;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

sor::SorFile sample_file() {
  sor::SorFile f;
  f.module_id = "2001";
  f.software_revision = "0.2.4";
  f.wavelength_nm = 1310;
  f.group_index = 1.468;
  f.backscatter_db = -79.4;
  f.averages = 4096;
  f.range_m = 5000;
  f.pulse_ns = 100;
  f.spacing_m = 0.5;
  f.date = 1766102400;  // 2025-12-19 00:00 UTC
  f.levels.resize(6000);
  for (std::size_t i = 0; i < f.levels.size(); ++i) {
    f.levels[i] = 30.0 - 0.00035 * static_cast<double>(i);
  }
  return f;
}

Event event(double distance_m, EventKind kind, double loss_db = 0.2) {
  return Event{0, distance_m, loss_db, -50.0, 0.35, 0.5, kind};
}

Analysis sample_analysis() {
  Analysis a;
  a.events = {
      Event{0, 0.0, nan, nan, nan, 0.0, EventKind::Launch},
      event(1234.5678, EventKind::SpliceBend),
      Event{0, 2500.25, nan, -14.2, 0.33, 0.9, EventKind::End},
  };
  a.fiber_length_m = 2500.25;
  a.total_loss_db = 0.9;
  return a;
}

Analysis with_events(std::size_t count) {
  Analysis a;
  a.events.push_back(Event{0, 0.0, nan, nan, nan, 0.0, EventKind::Launch});
  for (std::size_t i = 1; i < count; ++i) {
    a.events.push_back(event(10.0 * static_cast<double>(i), EventKind::Reflective));
  }
  a.fiber_length_m = 2999.5;
  a.total_loss_db = 1.25;
  return a;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The content streams of the pages, in file order.
std::vector<std::string> page_streams(const std::string& pdf) {
  std::vector<std::string> streams;
  for (std::size_t at = pdf.find("stream\n"); at != std::string::npos;
       at = pdf.find("stream\n", at)) {
    const std::size_t begin = at + 7;
    const std::size_t end = pdf.find("endstream", begin);
    streams.push_back(pdf.substr(begin, end - begin));
    at = end + 9;
  }
  return streams;
}

std::size_t count_of(const std::string& haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// ---- the real PDF tools ----

struct Run {
  int status;
  std::string output;
};

Run run(const std::string& command) {
  Run result{-1, {}};
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
    result.output.append(buffer.data(), n);
  }
  result.status = pclose(pipe);
  return result;
}

class PdfFile {
 public:
  explicit PdfFile(const std::vector<std::uint8_t>& bytes) {
    static int counter = 0;
    path_ = std::filesystem::path(testing::TempDir()) /
            fmt::format("taliq_report_{}_{}.pdf", ::getpid(), ++counter);
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ~PdfFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    for (int page = 1; page <= 9; ++page) {
      std::filesystem::remove(fmt::format("{}-{}.ppm", path_.string(), page), ignored);
    }
  }
  PdfFile(const PdfFile&) = delete;
  PdfFile& operator=(const PdfFile&) = delete;

  [[nodiscard]] Run check() const { return run(fmt::format("qpdf --check '{}'", path_.string())); }
  [[nodiscard]] std::string text() const {
    return run(fmt::format("pdftotext -enc UTF-8 '{}' -", path_.string())).output;
  }
  // Renders every page at a low resolution; returns how many page images came out.
  [[nodiscard]] int render() const {
    const Run r = run(fmt::format("pdftoppm -r 20 '{0}' '{0}'", path_.string()));
    if (r.status != 0) return -1;
    int pages = 0;
    while (std::filesystem::exists(fmt::format("{}-{}.ppm", path_.string(), pages + 1))) ++pages;
    return pages;
  }

 private:
  std::filesystem::path path_;
};

void expect_valid(const PdfFile& pdf, int pages) {
  const Run check = pdf.check();
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_THAT(check.output, HasSubstr("No syntax or stream encoding errors"));
  EXPECT_EQ(pdf.render(), pages);
}

// ---- primitives ----

TEST(ReportPrimitives, DrawingOperators) {
  std::string c;
  text(c, helvetica_bold, 16, Rgb{0, 0, 0}, 42, 56, "OTDR Trace Report");
  EXPECT_EQ(c, "BT /F2 16 Tf 0 0 0 rg 42.00 786.00 Td\n(OTDR Trace Report) Tj ET\n");
  c.clear();
  text(c, courier, 8.5, Rgb{0.45, 0.45, 0.45}, 30.9, 100.125, "a(b)c\\d");
  EXPECT_EQ(c, "BT /F3 8.5 Tf 0.45 0.45 0.45 rg 30.90 741.88 Td\n(a\\(b\\)c\\\\d) Tj ET\n");
  c.clear();
  line(c, 42, 64, 553, 64);
  EXPECT_EQ(c, "42.00 778.00 m 553.00 778.00 l S\n");
  c.clear();
  stroke_style(c, Rgb{0.88, 0.6, 0.13}, 0.6, std::array<double, 2>{3, 2});
  stroke_style(c, Rgb{0, 0, 0}, 0.8);
  EXPECT_EQ(c, "0.88 0.6 0.13 RG 0.6 w\n[3 2] 0 d\n0 0 0 RG 0.8 w\n[] 0 d\n");
  c.clear();
  fill_rect(c, Rgb{0.94, 0.95, 0.97}, 140, 18);
  EXPECT_EQ(c, "0.94 0.95 0.97 rg 42.00 684.00 511.00 18.00 re f\n");
}

TEST(ReportPrimitives, TableHeadingTitlesEndAtTheirColumns) {
  std::string c;
  events_table_header(c, 495);
  EXPECT_THAT(c, HasSubstr("BT /F2 11 Tf 0 0 0 rg 42.00 365.00 Td\n(Events) Tj ET\n"));
  EXPECT_THAT(c, HasSubstr("0.9 0.91 0.93 rg 42.00 343.00 511.00 14.00 re f\n"));
  EXPECT_THAT(c, HasSubstr("BT /F2 8 Tf 0 0 0 rg 55.40 347.00 Td\n(#) Tj ET\n"));
  EXPECT_THAT(c, HasSubstr("BT /F2 8 Tf 0 0 0 rg 68.00 347.00 Td\n(Type) Tj ET\n"));
  // "Distance (m)": 12 bytes, ending at 222.
  EXPECT_THAT(c, HasSubstr("166.80 347.00 Td\n(Distance \\(m\\)) Tj ET\n"));
  EXPECT_THAT(c, HasSubstr("(Cumul. \\(dB\\)) Tj ET\n"));
}

TEST(ReportPrimitives, ObjectsAndPageReferences) {
  std::vector<std::uint8_t> file{'%', '\n'};
  std::vector<std::size_t> offsets;
  write_object(file, offsets, "<< /A 1 >>");
  write_object(file, offsets, "<< /B 2 >>");
  EXPECT_EQ(as_text(file), "%\n1 0 obj\n<< /A 1 >>\nendobj\n2 0 obj\n<< /B 2 >>\nendobj\n");
  EXPECT_EQ(offsets, (std::vector<std::size_t>{2, 28}));
  EXPECT_EQ(page_kids(3), (std::vector<std::string>{"7 0 R", "9 0 R", "11 0 R"}));
  EXPECT_TRUE(page_kids(0).empty());
}

TEST(ReportPrimitives, WinAnsiConversion) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"Plain ASCII ~", "Plain ASCII ~"},
      {"\u00a0\u00e9\u00ff", "\xA0\xE9\xFF"},
      {"\u2013\u2014\u2022\u2026\u2030", "\x96\x97\x95\x85\x89"},
      {"\t\n\x7f\u0085", "????"},
      {"\u65e5\u672c \u20ac \U0001F600", "?? ? ?"},
      {"\xFF\xFE", "??"},  // invalid UTF-8 becomes one replacement each, then "?"
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_win_ansi(c.in), c.out) << c.in;
  }
}

// ---- whole reports, checked with qpdf, pdftotext and pdftoppm ----

TEST(ReportPdf, OnePageReportShowsItsParametersSummaryAndEvents) {
  sor::SorFile f = sample_file();
  f.cable_id = "C-7";
  const auto bytes = render_pdf(f, sample_analysis(), "trace.sor");
  const std::string pdf = as_text(bytes);
  EXPECT_TRUE(pdf.starts_with("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"));
  EXPECT_TRUE(pdf.ends_with("%%EOF\n"));
  EXPECT_THAT(pdf, HasSubstr("/Title (OTDR Trace Report trace.sor)"));
  EXPECT_THAT(pdf, HasSubstr("<< /Type /Pages /Kids [7 0 R] /Count 1 >>"));

  const PdfFile file(bytes);
  expect_valid(file, 1);
  const std::string text = file.text();
  for (const char* expected :
       {"OTDR Trace Report", "trace.sor", "Date", "2025-12-19 00:00 UTC", "Module", "2001",
        "Wavelength", "1310 nm", "Pulse width", "100 ns", "Range", "5000 m",
        "Index of refraction", "1.4680", "Backscatter coeff.", "-79.40 dB", "Averages", "4096",
        "Resolution", "0.500 m", "Software", "0.2.4", "Cable", "C-7", "Fiber length",
        "2500.25 m", "Total loss", "0.900 dB", "Average attenuation", "0.360 dB/km", "Events",
        "Distance (m)", "Level (dB)", "Loss (dB)", "Refl. (dB)", "Atten. (dB/km)",
        "Cumul. (dB)", "launch", "splice/bend", "end", "1234.57", "0.200", "-50.0", "0.350",
        "-14.2", "0.330", "0.900", "Taliq 0.2.4", "Page 1 / 1"}) {
    EXPECT_THAT(text, HasSubstr(expected)) << expected;
  }
}

TEST(ReportPdf, HundredEventsFillThreePages) {
  const auto bytes = render_pdf(sample_file(), with_events(100), "Measurement");
  const std::string pdf = as_text(bytes);
  EXPECT_THAT(pdf, HasSubstr("/Kids [7 0 R 9 0 R 11 0 R] /Count 3"));
  const auto pages = page_streams(pdf);
  ASSERT_EQ(pages.size(), 3U);
  // 23 rows on the first page (y 509 to 773), 58 on each further one (y 86 to 770).
  EXPECT_THAT(pages[0], HasSubstr(" 333.00 Td\n(0) Tj ET\n"));
  EXPECT_THAT(pages[0], HasSubstr(" 69.00 Td\n(22) Tj ET\n"));
  EXPECT_THAT(pages[1], HasSubstr(" 756.00 Td\n(23) Tj ET\n"));
  EXPECT_THAT(pages[1], HasSubstr(" 72.00 Td\n(80) Tj ET\n"));
  EXPECT_THAT(pages[2], HasSubstr(" 756.00 Td\n(81) Tj ET\n"));
  EXPECT_THAT(pages[2], HasSubstr("(99) Tj ET\n"));
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_THAT(pages[i], HasSubstr(fmt::format("(Page {} / 3) Tj ET\n", i + 1)));
    EXPECT_EQ(count_of(pages[i], "BT /F2 11 Tf"), 1U) << "page " << i + 1;  // the heading
  }
  const PdfFile file(bytes);
  expect_valid(file, 3);
  const std::string text = file.text();
  EXPECT_THAT(text, HasSubstr("Page 1 / 3"));
  EXPECT_THAT(text, HasSubstr("Page 2 / 3"));
  EXPECT_THAT(text, HasSubstr("Page 3 / 3"));
}

TEST(ReportPdf, EmptyLabelAndTextsOutsideWinAnsi) {
  const auto empty = as_text(render_pdf(sample_file(), sample_analysis(), ""));
  EXPECT_THAT(empty, HasSubstr("/Title (OTDR Trace Report ) >>"));
  EXPECT_THAT(page_streams(empty)[0], Not(HasSubstr("Td\n() Tj ET")));
  EXPECT_THAT(page_streams(empty)[0], Not(HasSubstr("212.00 786.00 Td")));

  sor::SorFile f = sample_file();
  f.comment = "Stra\u00dfe \u65e5\u672c (a)\\b";
  const auto bytes = render_pdf(f, sample_analysis(), "k\u00f6ln (\u20ac).sor");
  const std::string pdf = as_text(bytes);
  EXPECT_THAT(pdf, HasSubstr("/Title (OTDR Trace Report k\xF6ln ?.sor) >>"));
  const std::string content = page_streams(pdf)[0];
  EXPECT_THAT(content, HasSubstr("(k\xF6ln \\(?\\).sor) Tj ET"));
  EXPECT_THAT(content, HasSubstr("(Stra\xDF" "e ?? \\(a\\)\\\\b) Tj ET"));
  const PdfFile file(bytes);
  expect_valid(file, 1);
  EXPECT_THAT(file.text(), HasSubstr("k\u00f6ln (?).sor"));
}

TEST(ReportPdf, MissingValuesShowThePlaceholder) {
  sor::SorFile f = sample_file();
  f.date = 0;
  f.module_id.clear();
  f.software_revision.clear();
  Analysis a = sample_analysis();
  a.fiber_length_m = 0;
  const auto bytes = render_pdf(f, a, "x");
  const std::string content = page_streams(as_text(bytes))[0];
  // Date, module, software, average attenuation, and loss, reflectance, attenuation of the
  // launch row and the loss of the end row.
  EXPECT_EQ(count_of(content, "(\x96) Tj"), 4U + 3U + 1U);
  const PdfFile file(bytes);
  expect_valid(file, 1);
  EXPECT_THAT(file.text(), HasSubstr("\u2013"));
}

TEST(ReportPdf, ParameterRowsAlternateAndMoveTheSummaryBand) {
  sor::SorFile f = sample_file();
  f.cable_id = "Cable";
  f.fiber_id = "Fiber";
  f.originating_location = "A-end";
  f.terminating_location = "B-end";
  f.operator_ = "Ann";
  f.comment = "Note";
  const std::string content = page_streams(as_text(render_pdf(f, sample_analysis(), "x")))[0];
  // Eight rows: b = 80 + 13 * 8 + 6 = 190; the band's top is b - 11.
  EXPECT_THAT(content, HasSubstr("0.94 0.95 0.97 rg 42.00 645.00 511.00 18.00 re f\n"));
  // Left: Cable (row 5), Location A (6), Operator (7); right: Fiber, Location B, Comment.
  EXPECT_THAT(content, HasSubstr("42.00 697.00 Td\n(Cable) Tj"));
  EXPECT_THAT(content, HasSubstr("307.50 697.00 Td\n(Fiber) Tj"));
  EXPECT_THAT(content, HasSubstr("42.00 684.00 Td\n(Location A) Tj"));
  EXPECT_THAT(content, HasSubstr("307.50 684.00 Td\n(Location B) Tj"));
  EXPECT_THAT(content, HasSubstr("42.00 671.00 Td\n(Operator) Tj"));
  EXPECT_THAT(content, HasSubstr("407.50 671.00 Td\n(Note) Tj"));
}

TEST(ReportPdf, DistanceUnitFollowsThePlottedLength) {
  sor::SorFile f = sample_file();  // 6000 levels of 0.5 m: 3000 m
  f.spacing_m = 1.0;
  EXPECT_THAT(as_text(render_pdf(f, sample_analysis(), "")), HasSubstr("(Distance \\(km\\)) Tj"));
  f.levels.resize(5000);
  const std::string metres = as_text(render_pdf(f, sample_analysis(), ""));
  EXPECT_THAT(metres, HasSubstr("(Distance \\(m\\)) Tj"));
  EXPECT_THAT(metres, Not(HasSubstr("(Distance \\(km\\)) Tj")));
}

TEST(ReportPdf, TraceWithoutSignalDrawsGridAndFrameButNoPath) {
  sor::SorFile f = sample_file();
  std::fill(f.levels.begin(), f.levels.end(), 0.0);
  f.levels[10] = nan;
  const std::string content = page_streams(as_text(render_pdf(f, sample_analysis(), "")))[0];
  // The clip holds only the trace's stroke style; the frame follows.
  EXPECT_THAT(content, HasSubstr("re W n\n0.12 0.44 0.92 RG 0.6 w\n[] 0 d\nQ\n0 0 0 RG 0.7 w\n"));
  // Set once for the distance grid, once per level line, once for the footer.
  EXPECT_EQ(count_of(content, "0.86 0.86 0.86 RG 0.5 w"), 1U + 10U + 1U);
  // Levels -0.5 ... 1.5: grid lines every 0.2 dB from -0.4 to 1.4.
  EXPECT_THAT(content, HasSubstr("(-0.4) Tj"));
  EXPECT_THAT(content, HasSubstr("(1.4) Tj"));
  EXPECT_THAT(content, Not(HasSubstr("(1.6) Tj")));
}

TEST(ReportPdf, MarkersSkipTheLaunchAndEventsBeyondTheTrace) {
  Analysis a = sample_analysis();
  a.events.push_back(event(5000.0, EventKind::Reflective));  // beyond 3000 m
  const std::string content = page_streams(as_text(render_pdf(sample_file(), a, "")))[0];
  EXPECT_EQ(count_of(content, "[3 2] 0 d"), 2U);  // splice and end only
  EXPECT_THAT(content, HasSubstr("0.88 0.6 0.13 RG 0.6 w\n[3 2] 0 d\n"));
  // The end is event 2 of the list; its label sits 2 points right of its line.
  EXPECT_THAT(content, HasSubstr("BT /F2 7 Tf 0.88 0.6 0.13 rg 475.54 652.00 Td\n(2) Tj ET\n"));
  EXPECT_THAT(content, HasSubstr("BT /F2 7 Tf 0.55 0.55 0.55 rg "));
  EXPECT_THAT(content, HasSubstr("(5000.00) Tj"));  // still a table row
}

TEST(ReportPdf, TraceEnvelopeHasAtMost954Columns) {
  sor::SorFile f = sample_file();
  f.levels.resize(1'000'000, 5.0);
  // Levels 500000 to 502099 have no signal: columns 477 and 478 (500000 to 502095) add
  // nothing, and column 479 starts a new subpath.
  std::fill(f.levels.begin() + 500'000, f.levels.begin() + 502'100, 0.0);
  const std::string content = page_streams(as_text(render_pdf(f, sample_analysis(), "")))[0];
  const std::string style = "0.12 0.44 0.92 RG 0.6 w\n[] 0 d\n";
  const std::size_t path_at = content.find(style);
  ASSERT_NE(path_at, std::string::npos);
  const std::size_t line_start = path_at + style.size();
  const std::string path = content.substr(line_start, content.find('\n', line_start) - line_start);
  EXPECT_EQ(count_of(path, " m "), 2U);
  EXPECT_EQ(count_of(path, " l "), 952U + 950U);
  EXPECT_TRUE(path.starts_with("76.25 "));
  EXPECT_THAT(content, HasSubstr(path + "\nS\nQ\n"));
}

TEST(ReportPdf, NonFiniteSpacingOrLevelsStillGiveAValidReport) {
  struct Case {
    const char* name;
    double spacing_m;
    std::vector<double> levels;
  };
  const Case cases[] = {
      {"infinite spacing", inf, {1.0, 2.0, 3.0}},
      {"NaN spacing", nan, {1.0, 2.0, 3.0}},
      {"infinite levels", 1.0, {1.0, inf, -inf, 3.0}},
      {"only NaN levels", 1.0, {nan, nan}},
      {"levels too far apart", 1.0, {1e-300, 1.7e308}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sor::SorFile f = sample_file();
    f.spacing_m = c.spacing_m;
    f.levels = c.levels;
    const auto bytes = render_pdf(f, sample_analysis(), "case");
    std::string content = page_streams(as_text(bytes))[0];
    // The spacing itself is shown as it is; no coordinate may be non-finite.
    for (std::string_view shown : {"(nan m)", "(inf m)"}) {
      if (const auto at = content.find(shown); at != std::string::npos) content.erase(at, shown.size());
    }
    EXPECT_THAT(content, Not(HasSubstr("nan")));
    EXPECT_THAT(content, Not(HasSubstr("inf")));
    if (!std::isfinite(c.spacing_m)) {
      EXPECT_THAT(content, Not(HasSubstr("[3 2] 0 d")));  // no markers
      EXPECT_THAT(content, Not(HasSubstr("0.12 0.44 0.92 RG")));  // no trace
      EXPECT_THAT(content, Not(HasSubstr("381.00 Td\n(0) Tj")));  // no distance grid
    }
    const PdfFile file(bytes);
    expect_valid(file, 1);
  }
}

// Positions and texts of the first page against the layout's own numbers: five parameter
// rows put the summary band's reference b at 151 and the plot's top t0 at 181.
TEST(ReportPdf, SummaryBandAxisLabelsAndTableCellsSitWhereTheLayoutPutsThem) {
  sor::SorFile f = sample_file();
  f.date = 1766102400 + 13 * 3600 + 7 * 60 + 30;  // 2025-12-19 13:07:30 UTC
  Analysis a = sample_analysis();
  a.events[1].reflectance_db = -45.25;  // one decimal, ties to even on the exact value
  const std::string content = page_streams(as_text(render_pdf(f, a, "x")))[0];
  const char* expected[] = {
      "BT /F1 9 Tf 0 0 0 rg 142.00 762.00 Td\n(2025-12-19 13:07 UTC) Tj ET\n",
      // The band: top b - 11, 18 high; its items on the baseline b + 1, each value 5 points
      // after its label (4.6 per byte) and the next label 22 points after the value (5.2 per byte).
      "0.94 0.95 0.97 rg 42.00 684.00 511.00 18.00 re f\n",
      "BT /F1 9 Tf 0.45 0.45 0.45 rg 48.00 690.00 Td\n(Fiber length) Tj ET\n",
      "BT /F2 9 Tf 0 0 0 rg 108.20 690.00 Td\n(2500.25 m) Tj ET\n",
      "BT /F1 9 Tf 0.45 0.45 0.45 rg 177.00 690.00 Td\n(Total loss) Tj ET\n",
      "BT /F1 9 Tf 0.45 0.45 0.45 rg 291.60 690.00 Td\n(Average attenuation) Tj ET\n",
      "BT /F1 9 Tf 0.45 0.45 0.45 rg 463.20 690.00 Td\n(Events) Tj ET\n",
      // Two events besides the launch, which is not counted.
      "BT /F2 9 Tf 0 0 0 rg 495.80 690.00 Td\n(2) Tj ET\n",
      // Axis titles at (289.5, t0 + 292) and (76, t0 − 6).
      "BT /F1 8 Tf 0.45 0.45 0.45 rg 289.50 369.00 Td\n(Distance \\(m\\)) Tj ET\n",
      "BT /F1 8 Tf 0.45 0.45 0.45 rg 76.00 667.00 Td\n(Level \\(dB\\)) Tj ET\n",
      // Distance labels centred under their lines at t0 + 280 (every 500 m of 3000 m).
      "BT /F3 7 Tf 0.45 0.45 0.45 rg 73.90 381.00 Td\n(0) Tj ET\n",
      "BT /F3 7 Tf 0.45 0.45 0.45 rg 149.20 381.00 Td\n(500) Tj ET\n",
      // Level labels every 0.5 dB from 27.5 to 30.5, right-aligned 4 points left of the plot.
      "BT /F3 7 Tf 0.45 0.45 0.45 rg 55.20 397.18 Td\n(27.5) Tj ET\n",
      "BT /F3 7 Tf 0.45 0.45 0.45 rg 55.20 658.50 Td\n(30.5) Tj ET\n",
      // Row 1 (y 521): its reflectance ends at 362 with one decimal.
      "BT /F3 8.5 Tf 0 0 0 rg 336.50 321.00 Td\n(-45.2) Tj ET\n",
  };
  for (const char* text : expected) {
    EXPECT_THAT(content, HasSubstr(text));
  }
}

// Odd rows of the events table are shaded, over all pages: the row counter runs on.
TEST(ReportPdf, OddTableRowsAreShaded) {
  const auto pages = page_streams(as_text(render_pdf(sample_file(), with_events(100), "")));
  ASSERT_EQ(pages.size(), 3U);
  const std::string_view zebra = "0.97 0.97 0.98 rg 42.00 ";
  // Page 1 holds rows 0 to 22, page 2 rows 23 to 80, page 3 rows 81 to 99.
  EXPECT_EQ(count_of(pages[0], zebra), 11U);
  EXPECT_EQ(count_of(pages[1], zebra), 29U);
  EXPECT_EQ(count_of(pages[2], zebra), 10U);
  // Row 1 at y 521: top y − 9, 12 high. Row 23 opens page 2 at y 86 and is shaded; row 24
  // below it (y 98) is not.
  EXPECT_THAT(pages[0], HasSubstr("0.97 0.97 0.98 rg 42.00 318.00 511.00 12.00 re f\n"));
  EXPECT_THAT(pages[1], HasSubstr("0.97 0.97 0.98 rg 42.00 753.00 511.00 12.00 re f\n"));
  EXPECT_THAT(pages[1], Not(HasSubstr("0.97 0.97 0.98 rg 42.00 741.00 511.00 12.00 re f\n")));
}

// A backscatter coefficient stored as 0 reads back as 0 ÷ −10 = −0.0, and the level grid's
// first line ceil(ymin ÷ step) × step is −0.0 when ymin lies just below zero: both show as zero.
TEST(ReportPdf, ZeroIsShownWithoutASign) {
  sor::SorFile written = sample_file();
  written.backscatter_db = 0;
  written.levels.clear();
  for (int i = 0; i <= 98; ++i) {
    written.levels.push_back(10.0 - 0.1 * i);  // 10 dB down to 0.2 dB: the grid starts at −0.3
  }
  const auto read = sor::parse(sor::write(written));
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(std::signbit(read->backscatter_db));
  const auto bytes = render_pdf(*read, sample_analysis(), "zero.sor");
  const std::string content = page_streams(as_text(bytes))[0];
  EXPECT_THAT(content, HasSubstr("(0.00 dB) Tj"));
  EXPECT_THAT(content, HasSubstr(" Td\n(0) Tj ET\n"));
  EXPECT_THAT(content, Not(HasSubstr("(-0")));
  const PdfFile file(bytes);
  expect_valid(file, 1);
  EXPECT_THAT(file.text(), Not(HasSubstr("-0")));
}

}  // namespace
}  // namespace otdr_core::report
