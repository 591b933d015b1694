#pragma once
// The window's tabs and which of them the connected module offers.

#include <cstdint>
#include <string_view>
#include <vector>

#include "otdr_core/mcu.hpp"

namespace taliq_desktop {

// The numbers are fixed; the strip shows the tabs in the order of `available_tabs`.
enum class Tab : std::uint8_t { Otdr = 0, PowerMeter = 1, Vfl = 2, LightSource = 3 };

[[nodiscard]] std::string_view tab_label(Tab tab);

// The tabs to offer: OTDR always; Power meter when the meter's module lists "OPM"; Light
// source and VFL only while a module is known, each when there is no meter (its function
// list is unknown) or the list names "LS" respectively "VFL".
[[nodiscard]] std::vector<Tab> available_tabs(const otdr_core::mcu::DeviceInfo* meter_info, bool module_known);

}  // namespace taliq_desktop
