/*
 * Lays out a measurement and its analysis as a PDF and returns the bytes. render_pdf first has
 * page_contents draw each page into a string of PDF operators, then wraps these strings in
 * numbered objects followed by the cross-reference table. The drawing helpers append to such a
 * string and take y from the top edge of the page, which pdf_y or fill_rect turns into PDF
 * coordinates. Positions flow downwards: the number of parameter rows places the summary band, the
 * band the plot, and the plot the events table, which may add pages. Footers come last because
 * they show the page count.
 */
#include "otdr_core/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <utility>

#include "support/text.hpp"
#include "support/utf8.hpp"

#ifndef TALIQ_VERSION
#error "TALIQ_VERSION must name the program's version"
#endif

namespace otdr_core::report {
namespace {

using analysis::EventKind;

// A4 in PDF points. The layout below is in the same unit.
constexpr int page_width = 595;
constexpr double page_height = 842;
constexpr double margin_left = 42;
constexpr double margin_right = 553;
constexpr double content_width = margin_right - margin_left;

// Components run from 0 to 1, as the PDF colour operators expect.
constexpr Rgb black{0, 0, 0};
constexpr Rgb label_grey{0.45, 0.45, 0.45};
constexpr Rgb grid_grey{0.86, 0.86, 0.86};
constexpr Rgb marker_grey{0.55, 0.55, 0.55};
constexpr Rgb summary_band{0.94, 0.95, 0.97};
constexpr Rgb heading_band{0.9, 0.91, 0.93};
constexpr Rgb zebra{0.97, 0.97, 0.98};
constexpr Rgb trace_blue{0.12, 0.44, 0.92};
constexpr Rgb end_orange{0.88, 0.6, 0.13};

// The plot area.
constexpr double plot_left = 76;
// 76 + 477 = 553, the right margin: level_grid ends its lines at margin_right and relies on this.
constexpr double plot_width = 477;
constexpr double plot_height = 270;
constexpr std::size_t trace_columns = 954;  // two per point of plot width

// The events table and its pages.
constexpr double table_row_step = 12;
// The lowest baseline a row may have, which keeps rows clear of the footer line at 800. A
// continued page starts its rows at 86 and so holds 58 of them, the last at 770.
constexpr double table_last_row_y = 776;
constexpr double continued_heading_y = 72;

// No grid has more lines than this; it keeps absurd level ranges from drawing forever.
constexpr int max_grid_lines = 200;

constexpr std::string_view placeholder = "\u2013";  // en dash

// Estimated widths: nothing is measured.
constexpr double label_width_per_byte = 4.6;
// Counted per byte, so text with multi-byte characters is estimated too wide: the en dash has 3
// bytes and takes 15.6 points here.
constexpr double value_width_per_byte = 5.2;
constexpr double footer_width_per_byte = 4.0;
constexpr double courier_width = 0.6;  // of the font size, per character

// PDF puts the origin at the bottom left with y upwards, while the layout counts down from the
// top: 56 becomes 786.
double pdf_y(double y) { return page_height - y; }

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the three bytes of the en
// dash count as one character.
std::size_t char_count(std::string_view utf8) {
  return static_cast<std::size_t>(std::ranges::count_if(
      utf8, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A number as the report shows it: fixed decimals, and zero without a sign. −0.0 comes from
// the file's own scaling (a stored backscatter of 0 is 0 ÷ −10) and from ceil() on the level
// grid, and a tiny negative rounds to zero: "-0.00" would read as a value below zero.
std::string number(double value, int decimals) {
  std::string text = support::fixed(value, decimals);
  // Tests the finished text, not the value: with two decimals -0.004 loses its sign and -0.01
  // keeps it.
  if (text.starts_with('-') && text.find_first_not_of("0.", 1) == std::string::npos) {
    text.erase(0, 1);
  }
  return text;
}

std::string format_rgb(Rgb c) {
  return fmt::format("{} {} {}", support::shortest(c.r), support::shortest(c.g),
                     support::shortest(c.b));
}

// Decodes valid UTF-8 (as utf8_lossy returns it) one code point at a time.
template <typename Visit>
void for_each_code_point(std::string_view text, Visit visit) {
  // The decoding below has no bounds or validity checks of its own; it relies on this call to
  // leave only complete sequences.
  const std::string valid = support::utf8_lossy(text);
  for (std::size_t i = 0; i < valid.size();) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    // The lead byte gives the length of the sequence and the first bits of the code point. For the
    // en dash, E2 80 93, the length is 3 and the bits are 2; the two following bytes make that
    // 0x80 and then 0x2013.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = length == 1   ? lead
                  : length == 2 ? lead & 0x1FU
                  : length == 3 ? lead & 0x0FU
                                : lead & 0x07U;
    for (std::size_t k = 1; k < length; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3FU);
    }
    visit(cp);
    i += length;
  }
}

// The two ranges have the same codes in Unicode and WinAnsi; a few punctuation marks are mapped by
// hand. Everything else, line breaks and other control characters included, becomes a question
// mark, so each code point gives exactly one byte.
char win_ansi_byte(char32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) {
    return static_cast<char>(cp);
  }
  switch (cp) {
    case U'\u2013': return '\x96';
    case U'\u2014': return '\x97';
    case U'\u2022': return '\x95';
    case U'\u2026': return '\x85';
    case U'\u2030': return '\x89';
    default: return '?';
  }
}

// The characters with a meaning inside a PDF string in parentheses: text() escapes them, the
// document title drops them.
bool is_pdf_delimiter(char c) { return c == '(' || c == ')' || c == '\\'; }

// ---- the parts of the first page ----

using Rows = std::vector<std::pair<std::string, std::string>>;

// A date of 0 counts as not set and shows the placeholder.
std::string date_text(std::uint32_t date) {
  if (date == 0) {
    return std::string(placeholder);
  }
  using namespace std::chrono;
  // Seconds since 1970 in UTC, split into whole days and the time of day: 90061 gives 1970-01-02
  // 01:01.
  const sys_seconds at{seconds{date}};
  const auto day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss time{at - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     time.hours().count(), time.minutes().count());
}

std::string or_placeholder(const std::string& text) {
  return text.empty() ? std::string(placeholder) : text;
}

// Draws the parameter table and returns the number of its rows.
std::size_t parameter_table(std::string& content, const sor::SorFile& file) {
  Rows left = {
      {"Date", date_text(file.date)},
      {"Module", or_placeholder(file.module_id)},
      {"Wavelength", fmt::format("{} nm", support::shortest(file.wavelength_nm))},
      {"Pulse width", fmt::format("{} ns", file.pulse_ns)},
      {"Range", number(file.range_m, 0) + " m"},
  };
  Rows right = {
      {"Index of refraction", number(file.group_index, 4)},
      {"Backscatter coeff.", number(file.backscatter_db, 2) + " dB"},
      {"Averages", fmt::format("{}", file.averages)},
      {"Resolution", number(file.spacing_m, 3) + " m"},
      {"Software", or_placeholder(file.software_revision)},
  };
  // Shown only when filled in. The order here is the order in which they are dealt out to the two
  // columns.
  const std::pair<const char*, const std::string*> optional_rows[] = {
      {"Cable", &file.cable_id},
      {"Fiber", &file.fiber_id},
      {"Location A", &file.originating_location},
      {"Location B", &file.terminating_location},
      {"Operator", &file.operator_},
      {"Comment", &file.comment},
  };
  // Each row goes to the shorter column, or to the left one on a tie. Both start with 5 rows, so
  // the first filled field goes left and the second right; all six give 8 rows each.
  for (const auto& [label, value] : optional_rows) {
    if (!value->empty()) {
      (right.size() < left.size() ? right : left).emplace_back(label, *value);
    }
  }
  const auto draw = [&content](const Rows& rows, double label_x, double value_x) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // page_contents computes the place of the summary band from the same start of 80 and step of
      // 13, so the two must change together.
      const double y = 80 + 13 * static_cast<double>(i);
      text(content, helvetica, 9, label_grey, label_x, y, rows[i].first);
      text(content, helvetica, 9, black, value_x, y, rows[i].second);
    }
  };
  draw(left, 42, 142);
  draw(right, 307.5, 407.5);
  return std::max(left.size(), right.size());
}

// The value b sets the vertical position: the band reaches from b - 11 to b + 7 and the text
// stands on b + 1. The band is painted first, as it would otherwise cover the text.
void summary_band_items(std::string& content, const analysis::Analysis& analysis, double b) {
  fill_rect(content, summary_band, b - 11, 18);
  const double length = analysis.fiber_length_m;
  // The launch has a row in the table but is not counted as an event here.
  const auto events = std::ranges::count_if(
      analysis.events, [](const analysis::Event& e) { return e.kind != EventKind::Launch; });
  // The attenuation is the mean over the whole fiber: 3.5 dB over 10000 m gives 0.350 dB/km. A
  // length of zero, below zero or NaN fails the test and shows the placeholder instead of a
  // division.
  const std::pair<std::string_view, std::string> items[] = {
      {"Fiber length", number(length, 2) + " m"},
      {"Total loss", number(analysis.total_loss_db, 3) + " dB"},
      {"Average attenuation",
       length > 0 ? number(analysis.total_loss_db / length * 1000, 3) + " dB/km"
                  : std::string(placeholder)},
      {"Events", fmt::format("{}", events)},
  };
  // Items are set one after another, each starting where the estimated width of the one before
  // ends, plus a gap.
  double x = 48;
  for (const auto& [label, value] : items) {
    text(content, helvetica, 9, label_grey, x, b + 1, label);
    const double value_x = x + label_width_per_byte * static_cast<double>(label.size()) + 5;
    text(content, helvetica_bold, 9, black, value_x, b + 1, value);
    x = value_x + value_width_per_byte * static_cast<double>(value.size()) + 22;
  }
}

// ---- the plot ----

double nice_step(double v) {
  // Rounds v to 1, 2, 5 or 10 times a power of ten. It must be positive for the logarithm, which
  // the callers ensure with a lower limit of 1e-9. For 1.25 the power is 1 and the step 1; for 5.5
  // the step is 5.
  const double p = std::pow(10.0, std::floor(std::log10(v)));
  const double r = v / p;
  if (r < 1.5) return p * 1;
  if (r < 3.5) return p * 2;
  if (r < 7.5) return p * 5;
  return p * 10;
}

// Enough decimals to tell neighbouring grid labels apart: a step of 0.2 needs one, 0.05 needs two,
// and steps from 1 up need none.
int step_decimals(double step) {
  return step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step)));
}

// A level that can be plotted: above the noise floor and finite.
bool plottable(double level) { return level > 0 && std::isfinite(level); }

struct LevelRange {
  double ymin;
  double ymax;
};

LevelRange level_range(const std::vector<double>& levels) {
  // Without a plottable level these values stand, and the padded range is -0.5 to 1.5. Otherwise
  // the first plottable level replaces both.
  double lo = 0;
  double hi = 1;
  bool any = false;
  for (double level : levels) {
    if (!plottable(level)) continue;
    lo = any ? std::min(lo, level) : level;
    hi = any ? std::max(hi, level) : level;
    any = true;
  }
  // At least half a dB on each side, so that a flat trace still has a height to be scaled to:
  // levels all at 20 give 19.5 to 20.5. Levels from 10 to 40 get 1.5 on each side.
  const double pad = std::max((hi - lo) * 0.05, 0.5);
  return {lo - pad, hi + pad};
}

// Maps distances and levels to layout coordinates. Distance 0 lies at x = 76 and the full length
// at 553; ymax lies on the top edge and ymin 270 points below. Both functions divide, so callers
// need a finite length above zero and a range that is not empty.
struct Plot {
  double top;     // t0
  double length;  // R, metres
  LevelRange range;

  [[nodiscard]] double x_of(double distance_m) const {
    return plot_left + plot_width * distance_m / length;
  }
  [[nodiscard]] double y_of(double level) const {
    return top + plot_height * (range.ymax - level) / (range.ymax - range.ymin);
  }
};

void distance_grid(std::string& content, const Plot& plot, double unit) {
  // Aims at about eight steps. The step is in label units, so a plot of 10000 m labelled in km
  // gives 1.25 and a line at each kilometre.
  const double sx = nice_step(std::max(plot.length / unit * 0.125, 1e-9));
  const int decimals = step_decimals(sx);
  stroke_style(content, grid_grey, 0.5);
  double t = 0;
  // The position t is in metres and is summed up step by step; the small tolerance keeps the last
  // line when rounding carries t just past the end.
  for (int n = 0; t <= plot.length + 1e-9 && n < max_grid_lines; ++n, t += sx * unit) {
    const double x = plot.x_of(t);
    line(content, x, plot.top, x, plot.top + plot_height);
    const std::string label = number(t / unit, decimals);
    // A Courier character of size 7 is 4.2 points wide; half of that per character centres the
    // label on its line.
    text(content, courier, 7, label_grey, x - 2.1 * static_cast<double>(char_count(label)),
         plot.top + 280, label);
  }
}

void level_grid(std::string& content, const Plot& plot) {
  const auto [ymin, ymax] = plot.range;
  const double sy = nice_step(std::max((ymax - ymin) / 6, 1e-9));
  const int decimals = step_decimals(sy);
  // The first multiple of the step inside the range. For 8.5 to 41.5 the step is 5 and the lines
  // run from 10 to 40.
  double v = std::ceil(ymin / sy) * sy;
  for (int n = 0; v <= ymax && n < max_grid_lines; ++n, v += sy) {
    stroke_style(content, grid_grey, 0.5);
    const double y = plot.y_of(v);
    line(content, plot_left, y, margin_right, y);
    const std::string label = number(v, decimals);
    // Right-aligned to x = 72, just left of the plot.
    text(content, courier, 7, label_grey, 72 - 4.2 * static_cast<double>(char_count(label)),
         y + 2.5, label);
  }
}

void event_markers(std::string& content, const Plot& plot, const analysis::Analysis& analysis) {
  // The label k is the index in the event list, which is also the number in the first table
  // column. Skipped events therefore leave gaps and must not shift the numbers.
  for (std::size_t k = 0; k < analysis.events.size(); ++k) {
    const analysis::Event& event = analysis.events[k];
    // An event without a finite distance has no place on the plot; it keeps its table row.
    if (event.kind == EventKind::Launch || event.distance_m > plot.length ||
        !std::isfinite(event.distance_m)) {
      continue;
    }
    const Rgb colour = event.kind == EventKind::End ? end_orange : marker_grey;
    stroke_style(content, colour, 0.6, std::array<double, 2>{3, 2});
    const double x = plot.x_of(event.distance_m);
    line(content, x, plot.top, x, plot.top + plot_height);
    text(content, helvetica_bold, 7, colour, x + 2, plot.top + 9, fmt::format("{}", k));
  }
}

// The trace as a min/max envelope of at most 954 columns, whatever the number of levels.
void trace_path(std::string& content, const Plot& plot, const std::vector<double>& levels) {
  stroke_style(content, trace_blue, 0.6);
  const std::size_t n = levels.size();
  std::string path;
  bool open = false;
  for (std::size_t c = 0; c < trace_columns; ++c) {
    // Column c covers the levels from c * n / 954 up to the start of the next. With 1908 levels
    // that is two per column. With fewer than 954, the lower bound of start + 1 gives each column
    // one level and neighbours repeat it: 477 levels fill two columns each.
    const std::size_t start = std::min(c * n / trace_columns, n);
    const std::size_t end = std::min(std::max((c + 1) * n / trace_columns, start + 1), n);
    double lo = 0;
    double hi = 0;
    bool any = false;
    for (std::size_t i = start; i < end; ++i) {
      const double level = levels[i];
      if (!plottable(level)) continue;
      lo = any ? std::min(lo, level) : level;
      hi = any ? std::max(hi, level) : level;
      any = true;
    }
    // A column without a plottable level ends the line, so the next one starts afresh and the gap
    // stays visible.
    if (!any) {
      open = false;
      continue;
    }
    const double x = plot_left + plot_width * (static_cast<double>(c) + 0.5) /
                                     static_cast<double>(trace_columns);
    // Goes to the highest level of the column and then straight down to the lowest. An open line
    // is first joined from the lowest point of the column before; otherwise a move starts a new
    // one.
    fmt::format_to(std::back_inserter(path), "{:.2f} {:.2f} {} {:.2f} {:.2f} l ", x,
                   pdf_y(plot.y_of(hi)), open ? "l" : "m", x, pdf_y(plot.y_of(lo)));
    open = true;
  }
  if (!path.empty()) {
    content += path;
    content += "\nS\n";
  }
}

// Draws the plot below the summary band and returns its top.
double plot_area(std::string& content, const sor::SorFile& file, const analysis::Analysis& analysis,
                 double b) {
  const double t0 = b + 30;
  const double plotted = static_cast<double>(file.levels.size()) * file.spacing_m;
  // The minimum of 1 m keeps x_of from dividing by zero when there are no levels. A NaN passes
  // through std::max in this argument order, so the check of has_length still catches it.
  const Plot plot{t0, std::max(plotted, 1.0), level_range(file.levels)};
  // A non-finite spacing gives no length to lay distances on, and levels too far apart no
  // scale: the parts that need them are left out, the titles, clip and frame stay.
  const bool has_length = std::isfinite(plot.length);
  // The second test matters for huge levels, where the padding is lost to rounding and ymax equals
  // ymin; y_of would then divide by zero.
  const bool has_scale =
      std::isfinite(plot.range.ymax - plot.range.ymin) && plot.range.ymax > plot.range.ymin;
  // Metres per label unit: kilometres above 5000 m, metres up to and including it.
  const double unit = plot.length > 5000 ? 1000 : 1;

  // PDF paints in order, so the grids come first and the markers, trace and frame lie over them.
  if (has_length) {
    distance_grid(content, plot, unit);
  }
  if (has_scale) {
    level_grid(content, plot);
  }
  text(content, helvetica, 8, label_grey, 289.5, t0 + 292,
       unit == 1000 ? "Distance (km)" : "Distance (m)");
  text(content, helvetica, 8, label_grey, plot_left, t0 - 6, "Level (dB)");
  if (has_length) {
    event_markers(content, plot, analysis);
  }
  const std::string frame = fmt::format("{:.2f} {:.2f} {:.2f} {:.2f}", plot_left,
                                        pdf_y(t0 + plot_height), plot_width, plot_height);
  // Saves the graphics state and clips to the plot area. The matching Q below must be written even
  // when no trace is drawn, or the clip would also cut off the table and footer.
  content += fmt::format("q {} re W n\n", frame);
  if (has_length && has_scale) {
    trace_path(content, plot, file.levels);
  }
  content += "Q\n";
  stroke_style(content, black, 0.7);
  content += fmt::format("{} re S\n", frame);
  return t0;
}

// ---- the events table ----

std::string number_or_placeholder(double value, int decimals) {
  return std::isfinite(value) ? number(value, decimals) : std::string(placeholder);
}

// An enumerator without a case here, or a value outside the enum, shows as a question mark.
std::string_view kind_name(EventKind kind) {
  switch (kind) {
    case EventKind::Launch: return "launch";
    case EventKind::Reflective: return "reflective";
    case EventKind::SpliceBend: return "splice/bend";
    case EventKind::End: return "end";
  }
  return "?";
}

// Right-aligns the cell at end_x. The width is exact because Courier has a fixed pitch: six
// characters at size 8.5 take 30.6 points. Characters are counted, not bytes, so the en dash lines
// up too.
void courier_cell(std::string& content, double end_x, double y, const std::string& cell) {
  const double width = courier_width * 8.5 * static_cast<double>(char_count(cell));
  text(content, courier, 8.5, black, end_x - width, y, cell);
}

// Odd rows get a band as high as the row step. It has to be painted before the cells. The right
// edges below are the ones events_table_header uses for its titles.
void event_row(std::string& content, std::size_t r, const analysis::Event& event, double y) {
  if (r % 2 == 1) {
    fill_rect(content, zebra, y - 9, 12);
  }
  courier_cell(content, 60, y, fmt::format("{}", r));
  courier_cell(content, 222, y, number(event.distance_m, 2));
  courier_cell(content, 292, y, number_or_placeholder(event.loss_db, 3));
  courier_cell(content, 362, y, number_or_placeholder(event.reflectance_db, 1));
  courier_cell(content, 452, y, number_or_placeholder(event.attenuation_db_km, 3));
  courier_cell(content, 549, y, number(event.cumulative_db, 3));
  text(content, helvetica, 8.5, black, 68, y, kind_name(event.kind));
}

// Draws the table from the first page on, starting new pages as rows run out of room.
void events_table(std::vector<std::string>& pages, const analysis::Analysis& analysis,
                  double heading_y) {
  events_table_header(pages.back(), heading_y);
  double y = heading_y + 14;
  for (std::size_t r = 0; r < analysis.events.size(); ++r) {
    // A row at exactly 776 still fits. The test comes before drawing, so a new page is opened only
    // when there is a row to put on it.
    if (y > table_last_row_y) {
      pages.emplace_back();
      events_table_header(pages.back(), continued_heading_y);
      y = continued_heading_y + 14;
    }
    event_row(pages.back(), r, analysis.events[r], y);
    y += table_row_step;
  }
}

// Needs the final number of pages, so it can run only after events_table.
void footer(std::string& content, std::size_t number, std::size_t count) {
  stroke_style(content, grid_grey, 0.5);
  line(content, margin_left, 800, margin_right, 800);
  text(content, helvetica, 7.5, label_grey, margin_left, 810, "Taliq " TALIQ_VERSION);
  const std::string page = fmt::format("Page {} / {}", number, count);
  text(content, helvetica, 7.5, label_grey,
       margin_right - footer_width_per_byte * static_cast<double>(page.size()), 810, page);
}

std::vector<std::string> page_contents(const sor::SorFile& file, const analysis::Analysis& analysis,
                                       std::string_view source_label) {
  std::vector<std::string> pages(1);
  // Adding a page can move the strings and leave this reference dangling, so the first page must
  // be finished through it before events_table runs.
  std::string& first = pages.front();
  text(first, helvetica_bold, 16, black, 42, 56, "OTDR Trace Report");
  if (!source_label.empty()) {
    text(first, helvetica, 10, label_grey, 212, 56, source_label);
  }
  stroke_style(first, black, 0.8);
  line(first, margin_left, 64, margin_right, 64);

  const std::size_t rows = parameter_table(first, file);
  // Five parameter rows give b = 151, the plot top at 181 and the table heading at 495, which
  // leaves room for 23 events on the first page; eight rows leave room for 20.
  const double b = 80 + 13 * static_cast<double>(rows) + 6;
  summary_band_items(first, analysis, b);
  const double t0 = plot_area(first, file, analysis, b);
  events_table(pages, analysis, t0 + 314);

  for (std::size_t i = 0; i < pages.size(); ++i) {
    footer(pages[i], i + 1, pages.size());
  }
  return pages;
}

void append(std::vector<std::uint8_t>& file, std::string_view bytes) {
  file.insert(file.end(), bytes.begin(), bytes.end());
}

}  // namespace

// Expects UTF-8 and gives one byte per code point, so the result must not be converted a second
// time.
std::string to_win_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&out](char32_t cp) { out.push_back(win_ansi_byte(cp)); });
  return out;
}

// The font must be one of the names in the page's /Resources in render_pdf. The fill colour stays
// set after the call, which is harmless only because text and fill_rect each set their own.
void text(std::string& content, std::string_view font, double size, Rgb colour, double x, double y,
          std::string_view text) {
  fmt::format_to(std::back_inserter(content), "BT /{} {} Tf {} rg {:.2f} {:.2f} Td\n(", font,
                 support::shortest(size), format_rgb(colour), x, pdf_y(y));
  for (char c : to_win_ansi(text)) {
    // An unescaped parenthesis could end the string early or leave it open: "a)b" is written as
    // "a\)b".
    if (is_pdf_delimiter(c)) {
      content.push_back('\\');
    }
    content.push_back(c);
  }
  content += ") Tj ET\n";
}

// Draws with the stroke colour, width and dash in force, so stroke_style has to come first.
void line(std::string& content, double x1, double y1, double x2, double y2) {
  fmt::format_to(std::back_inserter(content), "{:.2f} {:.2f} m {:.2f} {:.2f} l S\n", x1, pdf_y(y1),
                 x2, pdf_y(y2));
}

void stroke_style(std::string& content, Rgb colour, double width,
                  std::optional<std::array<double, 2>> dash) {
  fmt::format_to(std::back_inserter(content), "{} RG {} w\n", format_rgb(colour),
                 support::shortest(width));
  // The dash is part of the lasting graphics state, so solid lines have to reset it; otherwise
  // those after an event marker would be dashed too.
  if (dash) {
    fmt::format_to(std::back_inserter(content), "[{} {}] 0 d\n", support::shortest((*dash)[0]),
                   support::shortest((*dash)[1]));
  } else {
    content += "[] 0 d\n";
  }
}

// Covers the full width between the margins. A PDF rectangle starts at its lower left corner,
// hence the height is subtracted as well: top 140 and height 18 give y = 684.
void fill_rect(std::string& content, Rgb colour, double top, double height) {
  fmt::format_to(std::back_inserter(content), "{} rg {:.2f} {:.2f} {:.2f} {:.2f} re f\n",
                 format_rgb(colour), margin_left, page_height - top - height, content_width,
                 height);
}

// The baseline of the column titles is y; the section title stands 18 points above it, and callers
// put the first row 14 below.
void events_table_header(std::string& content, double y) {
  text(content, helvetica_bold, 11, black, 42, y - 18, "Events");
  fill_rect(content, heading_band, y - 10, 14);
  const auto ending_at = [&content, y](double end_x, std::string_view title) {
    text(content, helvetica_bold, 8, black,
         end_x - label_width_per_byte * static_cast<double>(title.size()), y, title);
  };
  ending_at(60, "#");
  text(content, helvetica_bold, 8, black, 68, y, "Type");
  ending_at(222, "Distance (m)");
  ending_at(292, "Loss (dB)");
  ending_at(362, "Refl. (dB)");
  ending_at(452, "Atten. (dB/km)");
  ending_at(549, "Cumul. (dB)");
}

// An object's number is its place in offsets, so the order of the calls decides the numbers that
// references elsewhere have written out. The offset must be taken before the object's first byte
// is appended.
void write_object(std::vector<std::uint8_t>& file, std::vector<std::size_t>& offsets,
                  std::string_view body) {
  offsets.push_back(file.size());
  append(file, fmt::format("{} 0 obj\n", offsets.size()));
  append(file, body);
  append(file, "\nendobj\n");
}

// Six fixed objects come first and each page takes two, so the pages are objects 7, 9, 11 and so
// on. The loop in render_pdf has to write them in that order.
std::vector<std::string> page_kids(std::size_t page_count) {
  std::vector<std::string> kids;
  kids.reserve(page_count);
  for (std::size_t i = 0; i < page_count; ++i) {
    kids.push_back(fmt::format("{} 0 R", 7 + 2 * i));
  }
  return kids;
}

std::vector<std::uint8_t> render_pdf(const sor::SorFile& file, const analysis::Analysis& analysis,
                                     std::string_view source_label) {
  // Drawn before any object is written, because the page tree, object 2, already needs the number
  // of pages.
  const std::vector<std::string> pages = page_contents(file, analysis, source_label);

  std::vector<std::uint8_t> pdf;
  std::vector<std::size_t> offsets;
  // The second line is a comment of bytes above 127, which marks the file as binary for programs
  // that transfer it.
  append(pdf, "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
  write_object(pdf, offsets, "<< /Type /Catalog /Pages 2 0 R >>");
  write_object(pdf, offsets,
               fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>",
                           fmt::join(page_kids(pages.size()), " "), pages.size()));
  // Objects 3, 4 and 5, in the order the page resources name them. These are standard PDF fonts
  // and are not embedded; the encoding has to match the bytes from to_win_ansi.
  for (std::string_view font : {"Helvetica", "Helvetica-Bold", "Courier"}) {
    write_object(pdf, offsets,
                 fmt::format("<< /Type /Font /Subtype /Type1 /BaseFont /{} /Encoding "
                             "/WinAnsiEncoding >>",
                             font));
  }
  std::string title = to_win_ansi(fmt::format("OTDR Trace Report {}", source_label));
  // Removes the delimiters instead of escaping them, which keeps the string intact at the cost of
  // those characters.
  std::erase_if(title, is_pdf_delimiter);
  write_object(pdf, offsets, fmt::format("<< /Producer (Taliq) /Title ({}) >>", title));
  for (std::size_t i = 0; i < pages.size(); ++i) {
    write_object(pdf, offsets,
                 fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Resources << "
                             "/Font << /{} 3 0 R /{} 4 0 R /{} 5 0 R >> >> /Contents {} 0 R >>",
                             page_width, static_cast<int>(page_height), helvetica, helvetica_bold,
                             courier, 8 + 2 * i));
    // The content stream directly follows its page, which refers to it as 8 + 2 * i. The length is
    // in bytes and includes the line break that ends the page's last operator.
    write_object(pdf, offsets,
                 fmt::format("<< /Length {} >>\nstream\n{}endstream", pages[i].size(), pages[i]));
  }

  const std::size_t xref = pdf.size();
  // Object 0 is the head of the free list and has no offset of its own, hence the extra entry: a
  // one-page file has 8 objects and a size of 9.
  append(pdf, fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets.size() + 1));
  for (std::size_t offset : offsets) {
    // The format demands exactly 20 bytes per entry, so the padding and the space before the line
    // break must stay.
    append(pdf, fmt::format("{:010} 00000 n \n", offset));
  }
  // Readers start at the end of the file: the last number leads to the table, and the trailer to
  // the catalog, object 1, and the title, object 6.
  append(pdf, fmt::format("trailer\n<< /Size {} /Root 1 0 R /Info 6 0 R >>\nstartxref\n{}\n%%EOF\n",
                          offsets.size() + 1, xref));
  return pdf;
}

}  // namespace otdr_core::report
