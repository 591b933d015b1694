#pragma once
// The OTDR tab's bottom panel: the fibre length and total loss, and a table with one row per
// event of the analysis; clicking a row selects the event (or deselects it). UI thread.

#include <cstddef>
#include <optional>
#include <string>

#include "otdr_core/analysis.hpp"

namespace taliq_desktop {

class App;
namespace ui {
class Context;
}

// The panel content; `analysis` is the analysis of the trace on screen, read in place.
void events_panel(App& app, ui::Context& context, const otdr_core::analysis::Analysis& analysis);

// "Events" and "fiber length {:.2} m · total loss {:.3} dB".
void events_heading(ui::Context& context, const otdr_core::analysis::Analysis& analysis);

// The header row with the seven column titles in strong text.
void events_table_header(ui::Context& context);
void events_header_cell(ui::Context& context, const char* title);

// One body row; true when it was clicked with the primary button.
[[nodiscard]] bool events_table_row(std::size_t index, const otdr_core::analysis::Event& event,
                                    std::optional<std::size_t> selected_event);
void events_table_cell(const std::string& text);

}  // namespace taliq_desktop
