#pragma once
// The VFL tab: the visual fault locator, steady or blinking.

namespace taliq_desktop {

class App;
namespace ui {
class Context;
}

void vfl_tab(App& app, ui::Context& context);

}  // namespace taliq_desktop
