/*
 * Shows the chosen wavelength and range above one button that either starts a measurement or stops
 * the running one.
 */
#include "panels/otdr_controls.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "app.hpp"
#include "trace_readout.hpp"

namespace taliq_desktop {

void otdr_controls(App& app, ui::Context& context) {
  using namespace std::chrono_literals;
  ImGui::TextUnformatted(fmt::format("{} nm · {}", app.settings.wavelength_nm, range_label(app.settings.range_m)).c_str());
  if (app.measure_started) {
    if (ImGui::Button("Stop")) {
      // Only raises the stop flag; the button stays until measure_started is cleared elsewhere.
      app.worker.stop->store(true);
    }
    context.request_repaint_after(200ms);
  } else if (ImGui::Button("Measure")) {
    app.start_measurement();
  }
}

}  // namespace taliq_desktop
