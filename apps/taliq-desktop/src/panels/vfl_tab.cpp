#include "panels/vfl_tab.hpp"

#include <imgui.h>

#include "app.hpp"

namespace taliq_desktop {

void vfl_tab(App& app, ui::Context&) {
  ImGui::TextUnformatted(app.vfl_mode == otdr_core::vfl::VflMode::Off ? "Fault locator off" : "Fault locator on");
}

}  // namespace taliq_desktop
