/*
 * Builds the display record for a measured trace in one step, with a title made from its shot
 * settings, its levels in dB, a copy of the trace itself and no analysis yet.
 */
#include "loaded_trace.hpp"

#include <fmt/format.h>

#include "app.hpp"

namespace taliq_desktop {

LoadedTrace App::show_trace(const otdr_core::measure::Trace& trace) {
  return LoadedTrace{
      .title = fmt::format("{}{} nm · {} m · {} ns · {} rounds", trace.probe ? "Probe shot: " : "",
                           trace.wavelength_nm, trace.range_m, trace.pulse_ns, trace.rounds),
      .source = "Measurement",
      .levels = trace.levels_db(),
      .measured = trace,
      .sor = std::nullopt,
      .analysis = std::nullopt,
      .spacing_m = trace.spacing_m,
  };
}

}  // namespace taliq_desktop
