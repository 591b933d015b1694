/*
 * Finds the theme text at start-up, environment before settings file, and maps it to a toolkit
 * theme; unknown text survives in the struct.
 */
#include "theme_pref.hpp"

#include <cstdlib>

#include "prefs.hpp"
#include "support/utf8.hpp"

namespace taliq_desktop {

ui::ThemePreference ThemePref::preference() const {
  if (text == "dark") {
    return ui::ThemePreference::Dark;
  }
  if (text == "light") {
    return ui::ThemePreference::Light;
  }
  return ui::ThemePreference::System;
}

ThemePref ThemePref::at_startup() {
  if (const char* value = std::getenv("OTDR_AUTOTEST_THEME")) {
    std::string text = value;
    // The lossy conversion changes invalid bytes, so an unchanged text proves the value valid.
    if (support::utf8_lossy(text) == text) {
      return {std::move(text)};
    }
  }
  const prefs::Settings settings = prefs::load();
  if (const auto found = settings.find("theme"); found != settings.end()) {
    return {found->second};
  }
  return {"auto"};
}

}  // namespace taliq_desktop
