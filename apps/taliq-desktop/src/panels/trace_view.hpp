#pragma once
// The OTDR tab's central area: the header row with the title and the file buttons, the trace
// plot with a dashed line and a numbered badge per event, and the markers A and B placed by
// clicking on the plot; and the marker readout rows the control column shows. UI thread.

#include <optional>
#include <span>

#include "loaded_trace.hpp"
#include "ui/plot.hpp"
#include "ui/theme.hpp"

namespace taliq_desktop {

class App;
namespace ui {
class Context;
}

// The content of the central panel while the OTDR tab is shown.
void trace_view(App& app, ui::Context& context);

// The header row: the title of the trace on screen, then the file buttons at the right end.
void trace_header(App& app, ui::Context& context);

// What the plot shows this frame.
struct TracePlotContent {
  const ui::PlotSeries* points;  // the trace line
  std::optional<std::pair<ui::PlotRange, ui::PlotRange>> zoom;  // distance, level; applied once
  const otdr_core::analysis::Analysis* analysis;                // null without one
  std::optional<std::size_t> selected_event;
  std::optional<double> marker_a;
  std::optional<double> marker_b;
  ImU32 trace_colour;
  ImU32 accent;
  ImU32 marker_a_colour;
  ImU32 marker_b_colour;
};

// Adds the zoom request, the trace line, the event lines and the marker lines, in that
// order; returns the pointer in plot coordinates.
std::optional<ui::PlotPoint> trace_plot_items(ui::PlotUi& plot, const TracePlotContent& content);

// The rows of the three-column grid "markers": a badge, the position and the level of each
// set marker, then the A→B row when both read a sample.
void marker_readout(ui::Context& context, std::optional<double> marker_a, std::optional<double> marker_b,
                    ui::Rgb colour_a, ui::Rgb colour_b, const LoadedTrace& trace);

// The trace line's colour of the theme.
[[nodiscard]] ui::Rgb trace_colour(bool dark);

}  // namespace taliq_desktop
