#pragma once
// The pictures embedded in the program, handed to the toolkit's image loaders at start-up.

#include <cstdint>
#include <span>
#include <string_view>

#include "ui/image_loader.hpp"

namespace taliq_desktop {

// The laser-radiation warning sign (a yellow triangle with a black border and the
// radiating-laser symbol), 615.9 × 540 units of SVG.
inline constexpr std::string_view kLaserWarningImage = "bytes://laser_warning.svg";
[[nodiscard]] std::span<const std::uint8_t> laser_warning_svg();

// Makes every embedded picture known to `loaders` under its identifier.
void add_pictures(ui::ImageLoaders& loaders);

}  // namespace taliq_desktop
