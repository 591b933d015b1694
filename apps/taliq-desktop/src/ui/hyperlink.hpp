#pragma once
// A hyperlink for the window (Dear ImGui has none) and the desktop's URL handler behind it.

#include <expected>
#include <string>
#include <string_view>

#include "ui/theme.hpp"

namespace taliq_desktop::ui {

// Starts `xdg-open url` with an argument vector (never through a shell) and does not wait
// for it: the handler is left to run on its own and never becomes a zombie of this process.
// An error text when it cannot be started. Any thread.
[[nodiscard]] std::expected<void, std::string> open_url(const std::string& url);

// The text in the link colour, underlined while hovered, with a hand pointer. A click opens
// `url` with `open_url`; a failure goes to the log. UI thread, inside a frame.
void hyperlink(std::string_view text, const std::string& url, Rgb colour);

}  // namespace taliq_desktop::ui
