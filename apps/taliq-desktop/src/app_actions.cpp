// The App's operations that panels and the screenshot mode share: starting a measurement,
// opening a SOR file and selecting an event.

#include <fmt/format.h>

#include "app.hpp"
#include "file_actions.hpp"
#include "trace_readout.hpp"

namespace taliq_desktop {

void App::start_measurement() {
  worker.stop->store(false);
  (void)worker.commands.send(worker::WorkerCommand{worker::WorkerCommand::Measure{db_path, settings}});
  const auto now = Clock::now();
  measure_started = now;
  // With the automatic range the probe shots come first; the clock starts at the first main trace.
  first_trace_at = settings.range_m != 0 ? std::optional(now) : std::nullopt;
  status = "Measuring…";
}

void App::open_sor(const std::filesystem::path& path) {
  auto opened = load_sor(path);
  if (!opened) {
    status = std::move(opened.error());
    return;
  }
  if (opened->note) {
    status = std::move(*opened->note);
  }
  trace = std::move(opened->trace);
  zoom_reset = true;
  selected_event.reset();
}

void App::select_event(std::size_t index) {
  if (!trace || !trace->analysis || index >= trace->analysis->events.size()) {
    return;
  }
  if (selected_event == index) {
    // A second press deselects and returns the plot to its automatic bounds.
    selected_event.reset();
    zoom_reset = true;
    return;
  }
  selected_event = index;
  const EventZoom zoom = event_zoom(trace->levels, trace->spacing_m, trace->analysis->events[index].distance_m);
  zoom_to = std::pair{zoom.distance_m, zoom.level_db};
}

}  // namespace taliq_desktop
