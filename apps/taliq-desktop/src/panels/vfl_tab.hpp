#pragma once
// The VFL tab: the module's visual fault locator (a red laser on the bridge's GPIO3), steady
// or blinking at 1, 2, 4 or 8 Hz, switched through the worker, which reports the mode the
// panel shows. UI thread, once per frame while the tab is shown.

#include <optional>
#include <span>

#include "panels/instrument_rules.hpp"
#include "ui/shell.hpp"

namespace taliq_desktop {

class App;

// The tab's content; asks for a redraw every second while the laser is on.
void vfl_tab(App& app, ui::Context& context);

// The mode buttons, disabled while measuring. A click moves `choice` to the button's mode
// and, while the laser is on, also makes it the `request`.
void vfl_mode_row(const ui::Context& context, float row_width, bool measuring, std::span<const VflModeEntry> modes,
                  VflChoice shown, VflChoice& choice, bool on, std::optional<VflChoice>& request);

}  // namespace taliq_desktop
