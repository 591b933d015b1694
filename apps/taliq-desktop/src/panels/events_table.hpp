#pragma once
// The OTDR tab's events table under the trace view: one row per event of the analysis.

#include <span>

#include "otdr_core/analysis.hpp"

namespace taliq_desktop {

class App;
namespace ui {
class Context;
}

void events_table(App& app, ui::Context& context, std::span<const otdr_core::analysis::Event> events,
                  double fiber_length_m, double total_loss_db);

}  // namespace taliq_desktop
