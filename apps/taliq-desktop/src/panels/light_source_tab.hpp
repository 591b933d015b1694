#pragma once
// The Light source tab: wavelength, modulation, switching the source on and off.

namespace taliq_desktop {

class App;
namespace ui {
class Context;
}

void light_source_tab(App& app, ui::Context& context);

}  // namespace taliq_desktop
