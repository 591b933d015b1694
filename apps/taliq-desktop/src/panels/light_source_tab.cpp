#include "panels/light_source_tab.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "app.hpp"

namespace taliq_desktop {

void light_source_tab(App& app, ui::Context&) {
  const auto* on = std::get_if<otdr_core::fpga::LightSource::On>(&app.ls_setting.kind);
  ImGui::TextUnformatted(on ? fmt::format("Light source on: {} nm, {} Hz", on->wavelength_nm, on->modulation_hz).c_str()
                            : "Light source off");
}

}  // namespace taliq_desktop
