/*
 * Draws the row of file buttons and carries out their actions. A click opens a file dialog at
 * once, and a chosen path leads on to `App::open_sor` or to building the content and saving it,
 * with the outcome put into the status text. A cancelled dialog changes nothing. The save actions
 * check for a trace themselves, although their buttons are disabled without one.
 */
#include "panels/file_menu.hpp"

#include <array>
#include <filesystem>
#include <span>
#include <string>

#include <imgui.h>

#include "app.hpp"
#include "file_actions.hpp"
#include "otdr_core/report.hpp"
#include "otdr_core/sor.hpp"
#include "ui/file_dialog.hpp"

namespace taliq_desktop {

namespace {

// Returns nothing when the dialog gives no path; callers then leave the status as it was.
std::optional<std::filesystem::path> save_dialog(const ui::Context& context, const char* filter, const char* extension,
                                                 std::string name) {
  return ui::run_file_dialog({.mode = ui::FileDialog::Mode::save,
                              .title = {},
                              .filters = {{filter, {extension}}},
                              .proposed_name = std::move(name),
                              .parent_window = context.parent_window()});
}

// A view that owns nothing: the text must outlive it. In `export_csv` the temporary string lives
// until the end of the full expression, that is, until `save_file` has returned.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void open_sor_dialog(App& app, const ui::Context& context) {
  const auto path = ui::run_file_dialog({.mode = ui::FileDialog::Mode::open,
                                         .title = {},
                                         .filters = {{"SOR", {"sor", "SOR"}}},
                                         .proposed_name = {},
                                         .parent_window = context.parent_window()});
  if (path) {
    app.open_sor(*path);
  }
}

void save_sor(App& app, const ui::Context& context, const char* filter, const char* extension, std::string name) {
  if (!app.trace) {
    return;
  }
  if (const auto path = save_dialog(context, filter, extension, std::move(name))) {
    // Without a module key the document gets an empty one, so a loaded file can be saved with no
    // module connected.
    app.status = save_file(*path, otdr_core::sor::write(sor_document(*app.trace, app.module_key.value_or(""))));
  }
}

void export_csv(App& app, const ui::Context& context, const char* filter, const char* extension, std::string name) {
  if (!app.trace) {
    return;
  }
  if (const auto path = save_dialog(context, filter, extension, std::move(name))) {
    app.status = save_file(*path, bytes_of(csv_text(app.trace->levels, app.trace->spacing_m)));
  }
}

void save_report(App& app, const ui::Context& context, const char* filter, const char* extension, std::string name) {
  // The report needs the analysis as well as the trace, and a trace can be there without one.
  if (!app.trace || !app.trace->analysis) {
    return;
  }
  if (const auto path = save_dialog(context, filter, extension, std::move(name))) {
    // Kept in a variable because the report is rendered from the same document a SOR file would be
    // written from.
    const auto document = sor_document(*app.trace, app.module_key.value_or(""));
    app.status = save_file(*path, otdr_core::report::render_pdf(document, *app.trace->analysis, app.trace->source));
  }
}

// The buttons from the right end of the row leftwards.
constexpr std::array<const char*, 4> kButtons{"PDF report…", "Export CSV…", "Save SOR…", "Open…"};

// The width ImGui gives a button with no set size: the text plus the padding on both sides. The
// layout below relies on the two agreeing.
float button_width(const char* label) { return ImGui::CalcTextSize(label).x + 2.0f * ImGui::GetStyle().FramePadding.x; }

// ImGui lays out left to right only: each button is placed left of the one before, starting
// at the right end of the row.
class RightToLeft {
 public:
  // The height is noted once, since every button moves ImGui's cursor to the next line.
  RightToLeft() : row_y_(ImGui::GetCursorPosY()), right_(ImGui::GetWindowContentRegionMax().x) {}
  bool button(const char* label, bool enabled) {
    // `right_` is the right edge for the next button. From 800, a button 90 wide starts at 710,
    // and with a spacing of 8 the next one ends at 702.
    right_ -= button_width(label);
    ImGui::SetCursorPos({right_, row_y_});
    right_ -= ImGui::GetStyle().ItemSpacing.x;
    ImGui::BeginDisabled(!enabled);
    const bool clicked = ImGui::Button(label);
    ImGui::EndDisabled();
    return clicked;
  }

 private:
  float row_y_;
  float right_;
};

}  // namespace

void file_menu(App& app, ui::Context& context) {
  const bool has_trace = app.trace.has_value();
  RightToLeft row;
  // Drawn in the order of `kButtons`, so the first call gets the rightmost place. The test of
  // `has_trace` comes first because the analysis is read through the trace.
  if (row.button(kButtons[0], has_trace && app.trace->analysis.has_value())) {
    save_report(app, context, "PDF", "pdf", report_file_name());
  }
  if (row.button(kButtons[1], has_trace)) {
    export_csv(app, context, "CSV", "csv", "trace.csv");
  }
  if (row.button(kButtons[2], has_trace)) {
    save_sor(app, context, "SOR", "sor", "trace.sor");
  }
  if (row.button(kButtons[3], true)) {
    open_sor_dialog(app, context);
  }
}

float file_menu_width() {
  float width = 0.0f;
  for (const char* label : kButtons) {
    // One spacing per button: three lie between the buttons and one before the leftmost. Four
    // buttons of 100 with a spacing of 8 take 432.
    width += button_width(label) + ImGui::GetStyle().ItemSpacing.x;
  }
  return width;
}

}  // namespace taliq_desktop
