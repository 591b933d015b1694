#include "panels/trace_view.hpp"

#include <vector>

#include <imgui.h>

#include "app.hpp"
#include "trace_readout.hpp"
#include "ui/plot.hpp"

namespace taliq_desktop {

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
  const std::vector<ui::PlotPoint> points = trace_points(shown.levels, shown.spacing_m);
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
