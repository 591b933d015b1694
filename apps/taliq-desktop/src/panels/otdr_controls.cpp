#include "panels/otdr_controls.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "app.hpp"
#include "support/text.hpp"

namespace taliq_desktop {

std::string range_label(std::uint32_t range_m) {
  if (range_m == 0) {
    return "Auto";
  }
  if (range_m < 1000) {
    return fmt::format("{} m", range_m);
  }
  return fmt::format("{} km", support::shortest(range_m / 1000.0));
}

void App::start_measurement() {
  worker.stop->store(false);
  (void)worker.commands.send(worker::WorkerCommand{worker::WorkerCommand::Measure{db_path, settings}});
  const auto now = Clock::now();
  measure_started = now;
  first_trace_at = settings.range_m != 0 ? std::optional(now) : std::nullopt;
  status = "Measuring…";
}

void otdr_controls(App& app, ui::Context& context) {
  using namespace std::chrono_literals;
  ImGui::TextUnformatted(fmt::format("{} nm · {}", app.settings.wavelength_nm, range_label(app.settings.range_m)).c_str());
  if (app.measure_started) {
    if (ImGui::Button("Stop")) {
      app.worker.stop->store(true);
    }
    context.request_repaint_after(200ms);
  } else if (ImGui::Button("Measure")) {
    app.start_measurement();
  }
}

}  // namespace taliq_desktop
