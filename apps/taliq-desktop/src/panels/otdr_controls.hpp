#pragma once
// The OTDR tab's control column: measurement settings, Measure and Stop, the result.

namespace taliq_desktop {

class App;
namespace ui {
class Context;
}

void otdr_controls(App& app, ui::Context& context);

}  // namespace taliq_desktop
