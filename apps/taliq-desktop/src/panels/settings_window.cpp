/*
 * Draws the settings window, where the theme and the calibration database are chosen. Changes take
 * effect as they are made, so there is no apply step: theme clicks go to App, the UI context and
 * the stored preferences together, and the path field edits App's string in place. The import row
 * runs before the status line, which opens the database anew on each drawn frame and so reports on
 * the path just set.
 */
#include "panels/settings_window.hpp"

#include <array>
#include <cfloat>
#include <string>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "app.hpp"
#include "prefs.hpp"
#include "ui/file_dialog.hpp"

namespace taliq_desktop {
namespace {

// The label is what the user sees; the value is what App compares with and what goes into the
// preferences, so changing it would no longer match a stored choice.
struct ThemeItem {
  const char* label;
  const char* value;
};
constexpr std::array<ThemeItem, 3> kThemeItems{{{"Auto", "auto"}, {"Light", "light"}, {"Dark", "dark"}}};

void strong_label(const ui::Context& context, const char* text) {
  ImGui::PushFont(context.fonts().proportional(ui::kBodySize, true));
  ImGui::PushStyleColor(ImGuiCol_Text, ui::to_imvec4(context.visuals().strong_text));
  ImGui::TextUnformatted(text);
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void small_label(const ui::Context& context, const std::string& text) {
  ImGui::PushFont(context.fonts().small());
  // The text goes in through "%s" so that a percent sign in a path is printed and not read as a
  // format.
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopFont();
}

void hover_text(const std::string& text) {
  // Looks at the item drawn last, so it must be called right after its widget. The flag lets the
  // tooltip appear on a disabled one as well.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::SetTooltip("%s", text.c_str());
  }
}

void theme_row(App& app, ui::Context& context) {
  for (const ThemeItem& item : kThemeItems) {
    // Compares addresses to find the first item, which works only because the loop takes
    // references; a copy would never match.
    if (&item != kThemeItems.data()) {
      ImGui::SameLine();
    }
    const bool selected = app.theme_pref.text == item.value;
    // A width of zero would make the first entry fill the row, so each one is given the width of
    // its text.
    const ImVec2 size(ImGui::CalcTextSize(item.label).x, 0.0f);
    // Clicking the theme already in use changes and stores nothing.
    if (ImGui::Selectable(item.label, selected, ImGuiSelectableFlags_None, size) && !selected) {
      app.theme_pref = ThemePref{item.value};
      context.set_theme_preference(app.theme_pref.preference());
      prefs::store("theme", item.value);
    }
  }
}

void database_status(App& app, const ui::Context& context) {
  // Both branches push exactly one colour, which the single pop at the end relies on.
  if (app.open_database()) {  // closed again at once
    ImGui::PushStyleColor(ImGuiCol_Text, ui::to_imvec4(context.visuals().weak_text));
    ImGui::TextUnformatted("OK");
  } else {
    ImGui::PushStyleColor(ImGuiCol_Text, ui::to_imvec4(context.visuals().error));
    ImGui::TextWrapped("%s", app.db_error.value_or("").c_str());
  }
  ImGui::PopStyleColor();
}

}  // namespace

void settings_window(App& app, ui::Context& context) {
  // The pivot of one half puts the window's centre, not its corner, on the viewport's centre. This
  // applies only when the window appears, so it can be dragged afterwards.
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, {0.5f, 0.5f});
  ImGui::SetNextWindowSizeConstraints({440.0f, 0.0f}, {FLT_MAX, FLT_MAX});
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                                 ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
  // The close button clears show_settings. A false result, as for a fully clipped window, skips
  // the contents, but End must still follow.
  if (ImGui::Begin("Settings", &app.show_settings, flags)) {
    strong_label(context, "Theme");
    theme_row(app, context);
    small_label(context, "Auto follows the system setting.");
    ImGui::Separator();

    strong_label(context, "Calibration database");
    ImGui::TextUnformatted("The module parameters (usbOTDR.db) from the vendor app.");
    ImGui::SetNextItemWidth(420.0f);
    // The "##" hides the label and keeps it as the field's ID.
    ImGui::InputText("##db_path", &app.db_path);
    database_import_row(app, context);
    database_status(app, context);

    const std::filesystem::path shared = prefs::shared_database_path();
    // A bare file name has no parent directory, so "/" is shown; "/a/b/x.db" gives "/a/b".
    const std::filesystem::path shipped_in = shared.has_parent_path() ? shared.parent_path() : "/";
    small_label(context, fmt::format("Shipped in {}. An imported copy goes to {} and is used from then on.",
                                     shipped_in.string(), prefs::config_dir().string()));
  }
  ImGui::End();
}

void database_import_row(App& app, ui::Context& context) {
  if (ImGui::Button("Import from vendor APK…")) {
    const auto chosen = ui::run_file_dialog({.mode = ui::FileDialog::Mode::open,
                                             .title = "Import the calibration database",
                                             .filters = {{"APK or database", {"apk", "db"}}},
                                             .proposed_name = {},
                                             .parent_window = context.parent_window()});
    // A cancelled dialog leaves the path and the status line as they were.
    if (chosen) {
      if (auto written = prefs::import_database(*chosen)) {
        // Points App at the imported copy, not at the file the user picked, which may be an APK or
        // be moved later.
        app.db_path = written->string();
        app.status = fmt::format("Imported the calibration database from {}", chosen->string());
      } else {
        // The database line below replaces db_error in this same frame, so the failure also
        // goes to the status line, where it stays in view.
        app.db_error = written.error();
        app.status = fmt::format("Import failed: {}", written.error());
      }
    }
  }
  hover_text("Or a usbOTDR.db file; copied to your user settings");
  ImGui::SameLine();
  const std::filesystem::path default_path = prefs::database_path();
  if (ImGui::Button("Default")) {
    // Only the path in App changes; no file is copied or removed here.
    app.db_path = default_path.string();
  }
  hover_text(default_path.string());
}

}  // namespace taliq_desktop
