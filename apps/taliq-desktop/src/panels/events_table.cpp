#include "panels/events_table.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "app.hpp"

namespace taliq_desktop {

void events_table(App& app, ui::Context&, std::span<const otdr_core::analysis::Event> events, double fiber_length_m,
                  double total_loss_db) {
  ImGui::TextUnformatted(
      fmt::format("{} events · {:.1f} m · {:.2f} dB", events.size(), fiber_length_m, total_loss_db).c_str());
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::string row = fmt::format("{}  {:.1f} m", i + 1, events[i].distance_m);
    if (ImGui::Selectable(row.c_str(), app.selected_event == i)) {
      app.select_event(i);
    }
  }
}

}  // namespace taliq_desktop
