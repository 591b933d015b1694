#pragma once
// The window's two colour themes (light and dark), the preference that picks one of them,
// the desktop's own preference read from the desktop portal, and the colours panels use:
// the toolkit's text styles (`Visuals`) and the application's ten theme colours (`Palette`).

#include <cstdint>

#include <imgui.h>

namespace taliq_desktop::ui {

enum class ThemePreference {
  Dark,
  Light,
  System,  // follow the desktop; light when its preference cannot be read
};

// An opaque RGB colour.
struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

[[nodiscard]] ImU32 to_imu32(Rgb c, std::uint8_t alpha = 255);
[[nodiscard]] ImVec4 to_imvec4(Rgb c);

// The application's theme colours.
struct Palette {
  Rgb accent, on_accent, danger, on_danger, danger_soft, on_danger_soft, good, bad, marker_a, marker_b;
};
[[nodiscard]] Palette palette(bool dark);

// The toolkit's text and background colours of a theme.
struct Visuals {
  bool dark = false;
  Rgb text;         // normal labels
  Rgb strong_text;  // emphasised labels
  Rgb weak_text;    // dimmed labels
  Rgb error;        // error texts next to a control
  Rgb panel_bg;     // panels and windows
  Rgb faint_bg;     // cards and striped rows
  Rgb extreme_bg;   // text fields, plot backgrounds
};
[[nodiscard]] Visuals visuals(bool dark);

// Sets ImGui's style colours and metrics for the theme.
void apply_theme(bool dark, ImGuiStyle& style);

// The desktop's colour-scheme preference from the portal's org.freedesktop.appearance
// setting: true for "prefer dark", false for "prefer light", "no preference" or when the
// portal cannot be reached. Blocks for at most about a second; UI thread.
[[nodiscard]] bool desktop_prefers_dark();

}  // namespace taliq_desktop::ui
