#include "panels/settings_window.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "app.hpp"

namespace taliq_desktop {

void settings_window(App& app, ui::Context&) {
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, {0.5f, 0.5f});
  ImGui::SetNextWindowSizeConstraints({440.0f, 0.0f}, {FLT_MAX, FLT_MAX});
  const ImGuiWindowFlags flags =
      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize |
      ImGuiWindowFlags_NoSavedSettings;
  if (ImGui::Begin("Settings", &app.show_settings, flags)) {
    ImGui::TextUnformatted(fmt::format("Theme: {}", app.theme_pref.text).c_str());
    ImGui::TextUnformatted(fmt::format("Calibration database: {}", app.db_path).c_str());
  }
  ImGui::End();
}

}  // namespace taliq_desktop
