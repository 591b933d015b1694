/*
 * Names the tabs and builds the strip's list in display order, with Otdr first so that the list is
 * not empty.
 */
#include "tab.hpp"

namespace taliq_desktop {

std::string_view tab_label(Tab tab) {
  switch (tab) {
    case Tab::Otdr: return "OTDR";
    case Tab::PowerMeter: return "Power meter";
    case Tab::Vfl: return "VFL";
    case Tab::LightSource: return "Light source";
  }
  return "";
}

std::vector<Tab> available_tabs(const otdr_core::mcu::DeviceInfo* meter_info, bool module_known) {
  std::vector<Tab> tabs{Tab::Otdr};
  if (meter_info && meter_info->has_control("OPM")) {
    tabs.push_back(Tab::PowerMeter);
  }
  if (module_known) {
    // A null meter_info passes here but not for the power meter, so a known module without a meter
    // gives Otdr, LightSource, Vfl.
    if (!meter_info || meter_info->has_control("LS")) {
      tabs.push_back(Tab::LightSource);
    }
    if (!meter_info || meter_info->has_control("VFL")) {
      tabs.push_back(Tab::Vfl);
    }
  }
  return tabs;
}

}  // namespace taliq_desktop
