#pragma once
// Small widgets that ImGui 1.86 lacks and several panels share: a heading, strong text, a
// framed card with a value over its caption, text shortened to the room it has and the height
// its line needs. UI thread, inside a frame.

#include <string>
#include <string_view>

#include "ui/shell.hpp"

namespace taliq_desktop::ui {

// A section heading: strong text in the larger bold face.
void heading(Context& context, std::string_view text);

// Text in the strong text colour at `size` points, bold where the face exists.
void strong_text(Context& context, std::string_view text, float size = kBodySize);

// A card over the available width: inner margin 6, corner radius 8, the faint background,
// `value` in strong type centred above `caption` in small type.
void card(Context& context, std::string_view value, std::string_view caption);

// The height of the current font's whole line, ascent plus descent, which may exceed the
// line height (ImGui's font size): what lies below the baseline ends there.
[[nodiscard]] float full_line_height();

// `head` + `tail` in the current font, at most `width` points wide: when too wide, whole
// characters are taken out of the middle of `head` and replaced by "…". `tail` is never
// shortened, so "…" + `tail` comes back when nothing of `head` fits.
[[nodiscard]] std::string fit_middle(std::string_view head, std::string_view tail, float width);

}  // namespace taliq_desktop::ui
