#pragma once
// The "About Taliq" window: the program, its version, the build's commit and time, the
// connected module and the web site. UI thread, once per frame while `show_about` is set.

namespace taliq_desktop {

class App;
namespace ui {
class Context;
}

void about_window(App& app, ui::Context& context);

// The grid "about": Version, Commit, Built and, with a connected module, Module.
void about_grid(const App& app, const ui::Context& context);

}  // namespace taliq_desktop
