#pragma once
// The OTDR tab's control column: wavelength, range, pulse width, averaging time and index of
// refraction from the calibration database, Measure and Stop with the progress, the result
// summary and the marker readout. Drawn on the UI thread every frame the OTDR tab is shown.

namespace taliq_desktop {

class App;
namespace ui {
class Context;
}

// The content of the left side panel "controls": the column in a vertical scroll area.
void controls_panel(App& app, ui::Context& context);

}  // namespace taliq_desktop
