#include "panels/about_window.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "app.hpp"
#include "homepage.hpp"

namespace taliq_desktop {

void about_window(App& app, ui::Context&) {
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, {0.5f, 0.5f});
  const ImGuiWindowFlags flags =
      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize |
      ImGuiWindowFlags_NoSavedSettings;
  if (ImGui::Begin("About Taliq", &app.show_about, flags)) {
    ImGui::TextUnformatted("Taliq " TALIQ_VERSION);
    ImGui::TextUnformatted(std::string(kHomepageUrl).c_str());
    if (app.module_key && app.fpga_hw) {
      ImGui::TextUnformatted(fmt::format("Module {} · FPGA hw {:04x}", *app.module_key, *app.fpga_hw).c_str());
    }
  }
  ImGui::End();
}

}  // namespace taliq_desktop
