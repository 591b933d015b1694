/*
 * Draws the About window and its grid of build and module facts. The window function makes the
 * frame, the name in large type, the link and the licence line, and calls the grid in between. The
 * grid reads `App` without changing it; the one thing written back is the flag that keeps the
 * window open.
 */
#include "panels/about_window.hpp"

#include <string>

#include <fmt/format.h>
#include <imgui.h>

#include "app.hpp"
#include "build_info.hpp"
#include "homepage.hpp"
#include "ui/hyperlink.hpp"

namespace taliq_desktop {
namespace {

void grid_row(const char* label, const std::string& value, ImFont* font = nullptr) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::TextUnformatted(label);
  ImGui::TableNextColumn();
  if (font) {
    ImGui::PushFont(font);
  }
  ImGui::TextUnformatted(value.c_str());
  if (font) {
    ImGui::PopFont();
  }
}

}  // namespace

void about_window(App& app, ui::Context& context) {
  // Only the frame in which the window appears centres it (the pivot 0.5, 0.5 is its middle), so
  // it can still be dragged afterwards.
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, {0.5f, 0.5f});
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                                 ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
  // The title bar's close button clears `show_about` through this pointer.
  if (ImGui::Begin("About Taliq", &app.show_about, flags)) {
    ImGui::PushFont(context.fonts().proportional(24.0f));
    ImGui::PushStyleColor(ImGuiCol_Text, ui::to_imvec4(context.visuals().strong_text));
    ImGui::TextUnformatted("Taliq");
    ImGui::PopStyleColor();
    ImGui::PopFont();
    ImGui::TextUnformatted("OTDR, power meter, light source and VFL for CH347-based USB OTDR modules");
    ImGui::Dummy({0.0f, 6.0f});
    about_grid(app, context);
    ImGui::Dummy({0.0f, 6.0f});
    const std::string url(kHomepageUrl);
    ui::hyperlink(url, url, context.palette().accent);
    ImGui::PushFont(context.fonts().small());
    ImGui::TextUnformatted("© 2026 the Taliq developers · GNU General Public License, version 3 or later");
    ImGui::PopFont();
  }
  // ImGui wants End after every Begin, even when Begin returned false.
  ImGui::End();
}

void about_grid(const App& app, const ui::Context& context) {
  // Unlike a window, a table that did not begin must not be ended.
  if (!ImGui::BeginTable("about", 2, ImGuiTableFlags_SizingFixedFit)) {
    return;
  }
  grid_row("Version", std::string(kVersion));
  grid_row("Commit", std::string(build_commit()), context.fonts().monospace());
  grid_row("Built", build_time_text());
  if (app.module_key && app.connected()) {
    // An FPGA version that has not been read shows as "0000"; 0x2a shows as "002a".
    grid_row("Module", fmt::format("{}, FPGA hw {:04x}", *app.module_key, app.fpga_hw.value_or(0)));
  }
  ImGui::EndTable();
}

}  // namespace taliq_desktop
