#pragma once
// The widgets the instrument tabs share: centred labels at a font size, centred rows of
// choice buttons, the laser warning row with its sign and the on/off button. UI thread,
// inside a frame; every element is centred horizontally in the available width.

#include <optional>
#include <string_view>

#include <imgui.h>

#include "ui/image_loader.hpp"
#include "ui/shell.hpp"
#include "ui/theme.hpp"

namespace taliq_desktop {

// A label's look: font size in points and colour (the normal text colour when absent).
struct TextLook {
  float size = ui::kBodySize;
  std::optional<ui::Rgb> colour;
};
[[nodiscard]] TextLook weak(const ui::Context& context, float size = ui::kBodySize);
[[nodiscard]] TextLook strong(const ui::Context& context, float size = ui::kBodySize);

// The text on one line, centred.
void centred_label(const ui::Context& context, std::string_view text, TextLook look);

// Vertical space of `points`.
void vertical_space(float points);

// Horizontal space of max((available width − row width) × 0.5, 0): starts a centred row.
void centre_row(float row_width);

// A button drawn framed and highlighted while selected; true when clicked. The text at
// `text_size`, at least `min_size`. Continues the current row (after the first button).
[[nodiscard]] bool selectable_button(const ui::Context& context, std::string_view label, bool selected, float text_size,
                                     ImVec2 min_size);

// The warning row: a box of min(available width, 600) filled with `danger_soft`, holding the
// laser-warning sign at 200 × 175 and the title (25.5) over the subtitle (21).
void laser_warning(const ui::Context& context, ui::ImageLoaders& images, const ui::Palette& palette,
                   std::string_view title, std::string_view subtitle);

// The on/off button: 280 × 40 at least, strong text at 17 in `text_colour` on `fill`,
// centred; disabled (dimmed, no clicks) unless `enabled`. True when clicked.
[[nodiscard]] bool switch_button(const ui::Context& context, bool enabled, std::string_view text, ui::Rgb fill,
                                 ui::Rgb text_colour);

}  // namespace taliq_desktop
