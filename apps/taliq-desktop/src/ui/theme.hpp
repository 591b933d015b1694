#pragma once
// The window's two colour themes (light and dark), the preference that picks one of them,
// the desktop's own preference read from the desktop portal, and the colours panels use:
// the toolkit's text styles (`Visuals`) and the application's ten theme colours (`Palette`).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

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

// Follows changes of the desktop's colour-scheme preference: a thread of its own listens for
// the portal's SettingChanged signal and calls `on_change` (on that thread) after each one.
// Without a session bus it does nothing. The destructor stops and joins the thread.
class DesktopThemeWatcher {
 public:
  explicit DesktopThemeWatcher(std::function<void()> on_change);
  DesktopThemeWatcher(const DesktopThemeWatcher&) = delete;
  DesktopThemeWatcher& operator=(const DesktopThemeWatcher&) = delete;
  ~DesktopThemeWatcher();

  // The latest preference (true: dark) when it changed since the previous call. Any thread.
  [[nodiscard]] std::optional<bool> take_change();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace taliq_desktop::ui
