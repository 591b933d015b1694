#include "panels/trace_view.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <imgui.h>

#include "app.hpp"
#include "support/numeric.hpp"
#include "ui/plot.hpp"

namespace taliq_desktop {

void App::select_event(std::size_t index) {
  if (!trace || !trace->analysis || index >= trace->analysis->events.size()) {
    return;
  }
  if (selected_event == index) {
    selected_event.reset();
    zoom_reset = true;
    return;
  }
  selected_event = index;
  const std::vector<double>& levels = trace->levels;
  const double length = static_cast<double>(levels.size()) * trace->spacing_m;
  const double d = trace->analysis->events[index].distance_m;
  const double tenth = length / 10.0;
  const double w = std::isnan(tenth) ? 100.0 : std::max(tenth, 100.0);
  const double start = std::min(std::max(length - w, 0.0), std::max(d - w / 2.0, 0.0));
  const double end = start + w;
  const auto i0 = support::saturating_cast<std::size_t>(start / trace->spacing_m);
  const auto i1 = support::saturating_cast<std::size_t>(end / trace->spacing_m);

  ui::PlotRange level_range{0.0, 1.0};
  if (i1 > i0 && i1 <= levels.size()) {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    for (std::size_t i = i0; i < i1; ++i) {
      if (levels[i] > 0.0) {
        lo = std::min(lo, levels[i]);
        hi = std::max(hi, levels[i]);
      }
    }
    if (lo <= hi) {
      const double pad = std::max((hi - lo) * 0.1, 0.5);
      level_range = {lo - pad, hi + pad};
    }
  }
  zoom_to = std::pair{ui::PlotRange{start, end}, level_range};
}

void trace_view(App& app, ui::Context& context) {
  const ui::Palette palette = context.palette();
  if (!app.trace) {
    ImGui::PushStyleColor(ImGuiCol_Text, ui::to_imvec4(palette.accent));
    ImGui::TextUnformatted("No trace");
    ImGui::PopStyleColor();
    return;
  }
  const LoadedTrace& shown = *app.trace;
  ImGui::TextUnformatted(shown.title.c_str());
  // Levels of 0 carry no signal and stay out of the line.
  std::vector<ui::PlotPoint> points;
  points.reserve(shown.levels.size());
  for (std::size_t i = 0; i < shown.levels.size(); ++i) {
    if (shown.levels[i] != 0.0) {
      points.push_back({static_cast<double>(i) * shown.spacing_m, shown.levels[i]});
    }
  }
  ui::Plot plot(app.plots, "trace");
  plot.x_label("distance (m)").y_label("level (dB)").reset(std::exchange(app.zoom_reset, false));
  const auto zoom = std::exchange(app.zoom_to, std::nullopt);
  plot.show([&](ui::PlotUi& ui) {
    if (zoom) {
      ui.set_x_bounds(zoom->first);
      ui.set_y_bounds(zoom->second);
    }
    ui.line("trace", points, ui::to_imu32(palette.accent), 1.5f);
    if (app.marker_a) ui.vline("A", *app.marker_a, 1.5f, ui::to_imu32(palette.marker_a));
    if (app.marker_b) ui.vline("B", *app.marker_b, 1.5f, ui::to_imu32(palette.marker_b));
  });
}

}  // namespace taliq_desktop
