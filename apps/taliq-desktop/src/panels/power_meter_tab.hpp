#pragma once
// The Power meter tab: the reading, its reference and the 60-second history.

namespace taliq_desktop {

class App;
namespace ui {
class Context;
}

void power_meter_tab(App& app, ui::Context& context);

}  // namespace taliq_desktop
