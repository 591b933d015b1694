#pragma once
// What the fuzz targets check of an analysis and its report, beyond the sanitizers: the
// promises the program's events table, trace view and saved files rely on, cheap enough to
// check on every input. A broken promise aborts, so that libFuzzer keeps the input.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "otdr_core/analysis.hpp"

namespace taliq_fuzz {

// Equal values, or both not-a-number.
// The thresholds every analysis of the program uses (its kAnalysisParams).
inline constexpr otdr_core::analysis::AnalysisParams PROGRAM_PARAMS{
    .splice_loss_db = 0.2, .reflectance_db = -65.0, .noise_margin_db = 3.0};

// Equal values, or both not-a-number.
inline bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

inline void require(bool promise, const char* what) {
  if (!promise) {
    std::fprintf(stderr, "broken promise: %s\n", what);
    std::abort();
  }
}

// The launch first at 0, the end last; the events between are reflections or splices, in
// strictly increasing order of index, each within the trace and at its index's distance; the
// fibre's length and loss are those of the end. A launch alone has length and loss 0.
inline void check_analysis(const otdr_core::analysis::Analysis& analysis, std::size_t levels, double spacing_m) {
  using otdr_core::analysis::EventKind;
  const auto& events = analysis.events;
  require(!events.empty(), "an analysis has events");
  require(events.front().kind == EventKind::Launch && events.front().index == 0 && events.front().distance_m == 0.0,
          "the launch comes first, at 0");
  if (events.size() == 1) {
    require(analysis.fiber_length_m == 0.0 && analysis.total_loss_db == 0.0, "a launch alone has length and loss 0");
    return;
  }
  for (std::size_t i = 1; i < events.size(); ++i) {
    const auto& event = events[i];
    const bool last = i + 1 == events.size();
    require(last ? event.kind == EventKind::End
                 : event.kind == EventKind::Reflective || event.kind == EventKind::SpliceBend,
            "the end comes last, reflections and splices between");
    require(event.index > events[i - 1].index, "events in increasing order of index");
    require(event.index < levels, "events within the trace");
    require(same(event.distance_m, static_cast<double>(event.index) * spacing_m), "an event lies at its index");
  }
  require(same(analysis.fiber_length_m, events.back().distance_m), "the fibre ends at the end");
  require(same(analysis.total_loss_db, events.back().cumulative_db), "the total loss is the loss up to the end");
}

// A whole PDF file: the header, and a cross-reference table where the trailer says it is.
inline void check_report(std::span<const std::uint8_t> pdf) {
  const std::string_view text(reinterpret_cast<const char*>(pdf.data()), pdf.size());
  require(text.starts_with("%PDF-") && text.ends_with("\n%%EOF\n"), "a report is a PDF file");
  constexpr std::string_view start = "\nstartxref\n";
  const std::size_t at = text.rfind(start);
  require(at != std::string_view::npos, "a report has a trailer");
  std::size_t offset = 0;
  for (std::size_t i = at + start.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    offset = offset * 10 + static_cast<std::size_t>(text[i] - '0');
  }
  require(text.substr(std::min(offset, text.size())).starts_with("xref\n"), "the trailer points at the xref table");
}

}  // namespace taliq_fuzz
