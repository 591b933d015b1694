#pragma once
// The Power meter tab: wavelength buttons, the large reading with the module's relative
// reading against its reference, "Set reference", and the last 60 seconds as a summary and a
// small plot. It draws App's meter fields and sends SetWavelength and SetReference to the
// meter thread. UI thread, once per frame while the tab is shown.

#include <cstdint>
#include <span>
#include <vector>

#include "panels/instrument_rules.hpp"
#include "ui/plot.hpp"
#include "ui/shell.hpp"

namespace taliq_desktop {

class App;

// The tab's content; asks for a redraw every 300 ms so new readings appear. Draws nothing
// without a meter.
void power_meter_tab(App& app, ui::Context& context);

// The row of wavelength buttons, `row_width` wide and centred; a click sets `selected_nm`.
void meter_wavelength_row(const ui::Context& context, std::span<const std::uint32_t> wavelengths,
                          std::uint32_t& selected_nm, float row_width);

// The history plot "opm_history": plot_width × 110, a line "dBm" in `accent` through the
// points, bounds that always span −60…0 s and middle ± 0.25 dB; no axes, grid or dragging.
void opm_history_plot(ui::PlotMemory& plots, std::span<const ui::PlotPoint> points, float plot_width, double middle_dbm,
                      const ui::Palette& palette);

}  // namespace taliq_desktop
