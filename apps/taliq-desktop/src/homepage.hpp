#pragma once
// The project's web site, set when the program is built (the CMake setting
// TALIQ_HOMEPAGE_URL). The About window links it; the connect error for a module the user
// may not open points to its Installing section.

#include <string_view>

namespace taliq_desktop {

inline constexpr std::string_view kHomepageUrl = TALIQ_HOMEPAGE_URL;

}  // namespace taliq_desktop
