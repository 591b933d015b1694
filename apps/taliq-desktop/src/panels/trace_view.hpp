#pragma once
// The OTDR tab's trace view: the trace on screen with its events and the markers.

namespace taliq_desktop {

class App;
namespace ui {
class Context;
}

void trace_view(App& app, ui::Context& context);

}  // namespace taliq_desktop
