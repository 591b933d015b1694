#pragma once
// The colour theme as the user names it: the text kept in the settings file and which of the
// toolkit's themes it selects.

#include <string>

#include "ui/theme.hpp"

namespace taliq_desktop {

struct ThemePref {
  std::string text;  // kept as given, also when it names no theme

  // Exactly "dark" or "light" pick that theme; any other text follows the desktop.
  [[nodiscard]] ui::ThemePreference preference() const;

  // At start-up: OTDR_AUTOTEST_THEME when it is set and valid UTF-8 (also when empty), else the
  // settings file's `theme` entry, else "auto". Reads the environment and the settings file.
  [[nodiscard]] static ThemePref at_startup();
};

}  // namespace taliq_desktop
