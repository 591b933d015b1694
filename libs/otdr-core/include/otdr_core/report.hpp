#pragma once
// The PDF report of one trace: an A4 PDF 1.4 file with a header, the parameter table, a
// summary band, the trace plot with its event markers and the events table (continued on
// further pages), and a footer on every page. Written in memory with the three standard
// Type 1 fonts, uncompressed; pure computation that any thread may call.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "otdr_core/analysis.hpp"
#include "otdr_core/sor.hpp"

namespace otdr_core::report {

// The fonts of every page, by their resource names.
inline constexpr std::string_view helvetica = "F1";
inline constexpr std::string_view helvetica_bold = "F2";
inline constexpr std::string_view courier = "F3";

// A colour with components from 0 to 1.
struct Rgb {
  double r;
  double g;
  double b;
};

// The report of `file` (its parameters and levels; its own key events are not used) with the
// events, fibre length and total loss of `analysis`. `source_label` names where the trace
// came from ("Measurement" or a file name); empty draws no label. Never fails; a file with a
// non-finite spacing or non-finite levels still gives a valid report, without the parts that
// cannot be placed.
[[nodiscard]] std::vector<std::uint8_t> render_pdf(const sor::SorFile& file,
                                                   const analysis::Analysis& analysis,
                                                   std::string_view source_label);

// UTF-8 text as single WinAnsi bytes: U+0020 to U+007E and U+00A0 to U+00FF as they are,
// en dash, em dash, bullet, ellipsis and per mille mapped, everything else "?".
[[nodiscard]] std::string to_win_ansi(std::string_view text);

// Drawing primitives: each appends one or two lines to a page's content. Positions are in
// points with y measured downwards from the top of the page.

// A text whose baseline starts at (x, y).
void text(std::string& content, std::string_view font, double size, Rgb colour, double x, double y,
          std::string_view text);
void line(std::string& content, double x1, double y1, double x2, double y2);
// Stroke colour and width, and a dash of (on, off) lengths or a solid line.
void stroke_style(std::string& content, Rgb colour, double width,
                  std::optional<std::array<double, 2>> dash = std::nullopt);
// A band across the full width between the margins.
void fill_rect(std::string& content, Rgb colour, double top, double height);
// The heading of the events table with its baseline at y.
void events_table_header(std::string& content, double y);

// Appends object number offsets.size() + 1 with `body` to the file and records its offset.
void write_object(std::vector<std::uint8_t>& file, std::vector<std::size_t>& offsets,
                  std::string_view body);
// The references "7 0 R", "9 0 R", ... of the page objects, one per page.
[[nodiscard]] std::vector<std::string> page_kids(std::size_t page_count);

}  // namespace otdr_core::report
