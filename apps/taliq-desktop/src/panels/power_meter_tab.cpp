#include "panels/power_meter_tab.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "app.hpp"

namespace taliq_desktop {

void power_meter_tab(App& app, ui::Context& context) {
  using namespace std::chrono_literals;
  if (app.last_reading) {
    ImGui::TextUnformatted(fmt::format("{:.2f} dBm at {} nm", app.last_reading->power_dbm,
                                       app.last_reading->wavelength_nm).c_str());
  }
  if (app.meter_error) {
    ImGui::TextUnformatted(app.meter_error->c_str());
  }
  context.request_repaint_after(300ms);
}

}  // namespace taliq_desktop
