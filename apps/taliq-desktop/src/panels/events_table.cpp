/*
 * Draws the summary line and the scrolling table of events. The panel sets up the columns, and
 * each row fills its cells from left to right and reports whether it was clicked. The panel
 * remembers the clicked row and passes it to `App` once the table is finished, so all rows of a
 * frame are drawn with the same selection.
 */
#include "panels/events_table.hpp"

#include <string>

#include <fmt/format.h>
#include <imgui.h>

#include "app.hpp"
#include "trace_readout.hpp"
#include "ui/widgets.hpp"

namespace taliq_desktop {

namespace {

constexpr float kHeaderHeight = 20.0f;
// The same for every row, as the clipper works out which rows are in view from a single row
// height.
constexpr float kRowHeight = 22.0f;
// The order must match that of the cells in `events_table_row`.
constexpr const char* kTitles[] = {"#", "Type", "Distance", "Loss", "Reflectance", "Section", "Cumulative"};

}  // namespace

void events_heading(ui::Context& context, const otdr_core::analysis::Analysis& analysis) {
  ui::strong_text(context, "Events");
  ImGui::SameLine();
  ImGui::TextUnformatted(fmt::format("fiber length {} m · total loss {} dB", fixed(analysis.fiber_length_m, 2),
                                     fixed(analysis.total_loss_db, 3))
                             .c_str());
}

void events_header_cell(ui::Context& context, const char* title) {
  ImGui::TableNextColumn();
  ui::strong_text(context, title);
}

void events_table_header(ui::Context& context) {
  ImGui::TableNextRow(ImGuiTableRowFlags_Headers, kHeaderHeight);
  for (const char* title : kTitles) {
    events_header_cell(context, title);
  }
}

void events_table_cell(const std::string& text) {
  ImGui::TableNextColumn();
  ImGui::TextUnformatted(text.c_str());
}

// Does not change the selection itself, only returns the click. With nothing selected, the
// comparison with `index` is false for every row.
bool events_table_row(std::size_t index, const otdr_core::analysis::Event& event,
                      std::optional<std::size_t> selected_event) {
  ImGui::TableNextRow(0, kRowHeight);
  ImGui::TableNextColumn();
  // The number cell carries a selectable over the whole row: it draws the selection and
  // senses the row's clicks.
  const std::string number = fmt::format("{}##event{}", index + 1, index);
  // The cell padding above and below is taken off, or the row would grow beyond its height. A
  // padding of 2 leaves 18 of the 22.
  const float height = kRowHeight - 2.0f * ImGui::GetStyle().CellPadding.y;
  const bool clicked = ImGui::Selectable(number.c_str(), selected_event == index,
                                         ImGuiSelectableFlags_SpanAllColumns, {0.0f, height});
  events_table_cell(std::string(event_kind_name(event.kind)));
  events_table_cell(metres_text(event.distance_m));
  events_table_cell(event_value_text(event.loss_db, "dB"));
  events_table_cell(event_value_text(event.reflectance_db, "dB"));
  events_table_cell(event_value_text(event.attenuation_db_km, "dB/km"));
  events_table_cell(event_value_text(event.cumulative_db, "dB"));
  return clicked;
}

void events_panel(App& app, ui::Context& context, const otdr_core::analysis::Analysis& analysis) {
  events_heading(context, analysis);
  constexpr ImGuiTableFlags kFlags = ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollY | ImGuiTableFlags_SizingFixedFit;
  std::optional<std::size_t> clicked;
  if (ImGui::BeginTable("events_table", 7, kFlags, ImGui::GetContentRegionAvail())) {
    // Keeps the header row in place while the body scrolls; it must be set before the first row.
    ImGui::TableSetupScrollFreeze(0, 1);
    ImGui::TableSetupColumn("#", ImGuiTableColumnFlags_WidthFixed, 28.0f);
    ImGui::TableSetupColumn("Type", ImGuiTableColumnFlags_WidthFixed, 110.0f);
    // The five value columns share equally the width left by the two fixed ones.
    for (int i = 2; i < 7; ++i) {
      ImGui::TableSetupColumn(kTitles[i], ImGuiTableColumnFlags_WidthStretch, 1.0f);
    }
    events_table_header(context);
    // Only the rows in view are built: thousands of events would otherwise cost milliseconds
    // of text formatting every frame.
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(analysis.events.size()));
    // Each step gives a range of rows to draw; the clipper reserves the space of the others, so
    // the scroll bar fits the full count.
    while (clipper.Step()) {
      for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
        const auto i = static_cast<std::size_t>(row);
        if (events_table_row(i, analysis.events[i], app.selected_event)) {
          clicked = i;
        }
      }
    }
    ImGui::EndTable();
  }
  if (clicked) {
    // Passed on even when the row is already selected, which is how a second click can deselect
    // it.
    app.select_event(*clicked);
  }
}

}  // namespace taliq_desktop
