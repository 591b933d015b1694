#pragma once
// The "Settings" window: colour theme and calibration database.

namespace taliq_desktop {

class App;
namespace ui {
class Context;
}

void settings_window(App& app, ui::Context& context);

}  // namespace taliq_desktop
