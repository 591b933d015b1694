#pragma once
// The scripted screenshot mode: with OTDR_AUTOTEST set the program drives itself into one
// state (a measurement, an opened SOR file, a window or an instrument tab), writes a picture
// of the window to the PPM file that variable names and ends with status 0. This header holds
// the mode's pieces that need no application state; the stage machine is App::autotest_step.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tab.hpp"
#include "ui/input.hpp"
#include "ui/shell.hpp"

namespace taliq_desktop {

// What OTDR_AUTOTEST_TAB names: a window or an instrument tab.
enum class AutotestTarget { About, Settings, Tab };

struct AutotestTab {
  AutotestTarget target;
  Tab tab = Tab::Otdr;  // for AutotestTarget::Tab: PowerMeter, Vfl or LightSource
};

struct LightSourceChoice {
  std::uint32_t wavelength_nm;
  std::uint32_t modulation_hz;
};

// "about", "settings", "power", "vfl" or "ls" exactly; anything else is nothing.
[[nodiscard]] std::optional<AutotestTab> parse_autotest_tab(std::string_view text);
// Decimal digits with an optional leading "+" that fit in 32 bits; nothing otherwise.
[[nodiscard]] std::optional<std::uint32_t> parse_unsigned(std::string_view text);
// "a:b", split at the first ":", both parse_unsigned; nothing otherwise.
[[nodiscard]] std::optional<LightSourceChoice> parse_light_source(std::string_view text);

// The mode's environment variables, read when asked. A variable that is unset or not valid
// UTF-8 counts as unset, except OTDR_AUTOTEST_SOR, which is a path of any bytes.
namespace autotest_env {
[[nodiscard]] std::optional<std::string> path();  // OTDR_AUTOTEST, also when empty
[[nodiscard]] std::optional<AutotestTab> tab();
[[nodiscard]] std::optional<std::filesystem::path> sor();
[[nodiscard]] std::optional<std::uint32_t> event();
[[nodiscard]] std::optional<std::string> during();
[[nodiscard]] std::optional<LightSourceChoice> light_source();
}  // namespace autotest_env

// Writes the picture as a binary PPM ("P6"): the header, then red, green and blue of every
// pixel in the picture's order. Creates or replaces the file in one write.
[[nodiscard]] std::expected<void, std::error_code> write_ppm(const std::filesystem::path& path,
                                                             const ui::Image& image);

// Set once the screenshot callback has run; safe from any thread.
[[nodiscard]] bool screenshot_written();

// Writes `image` to `path` (a failure is dropped without a message) and then records that the
// screenshot is written.
void screenshot_callback(const std::filesystem::path& path, const ui::Image& image);

// Removes pointer movement and buttons from the frame's input, keeping the order of the other
// events, and ends it with the pointer leaving the window, so nothing is hovered or pressed.
void remove_pointer(ui::RawInput& input);

}  // namespace taliq_desktop
