#pragma once
// The Light source tab: the module's OTDR laser as a stable source at a wavelength of the
// module's calibration rows and a modulation, switched on and off through the worker, which
// reports the state the panel shows. UI thread, once per frame while the tab is shown.

#include <cstdint>
#include <span>

#include "ui/shell.hpp"

namespace taliq_desktop {

class App;

// The tab's content; asks for a redraw every second while the light source is on.
void light_source_tab(App& app, ui::Context& context);

// The wavelength buttons "{} nm"; a click sets `chosen_nm` and `changed` (also for the one
// already chosen). Disabled while measuring.
void ls_wavelength_row(const ui::Context& context, float row_width, std::span<const std::uint32_t> wavelengths,
                       bool measuring, std::uint32_t& chosen_nm, bool& changed);

// The five modulation buttons ("CW", "270 Hz", "330 Hz", "1 kHz", "2 kHz"); a click sets
// `chosen_hz` and `changed`. Disabled while measuring.
void modulation_row(const ui::Context& context, float row_width, bool measuring, std::uint32_t& chosen_hz,
                    bool& changed);

}  // namespace taliq_desktop
