#pragma once
// The "About Taliq" window: the program, its web site and the connected module.

namespace taliq_desktop {

class App;
namespace ui {
class Context;
}

void about_window(App& app, ui::Context& context);

}  // namespace taliq_desktop
