#pragma once
// The raw input of one frame as a list of events, so that the application can filter it
// before ImGui sees it (the screenshot mode removes the pointer), and how the list is fed
// into ImGui.

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <SDL.h>
#include <imgui.h>

namespace taliq_desktop::ui {

struct PointerMoved {
  ImVec2 pos;  // points, relative to the window's top left corner
};
struct PointerButton {
  int button;  // 0 primary, 1 secondary, 2 middle
  bool pressed;
};
struct PointerGone {};  // the pointer left the window
struct Scroll {
  ImVec2 delta;  // wheel steps; positive is up and right
};
struct Key {
  SDL_Scancode scancode;
  bool pressed;
};
struct Text {
  std::string utf8;
};
struct Focus {
  bool gained;
};

using InputEvent = std::variant<PointerMoved, PointerButton, PointerGone, Scroll, Key, Text, Focus>;

struct RawInput {
  std::vector<InputEvent> events;  // in arrival order
};

// The input event an SDL event stands for, if any.
[[nodiscard]] std::optional<InputEvent> input_event(const SDL_Event& event);

// Keeps the pointer and button state between frames and hands each frame's events to ImGui.
class InputFeeder {
 public:
  // Applies `input` to `io` for the next frame. A button pressed and released within one
  // frame still counts as held for that frame, so the click is seen.
  void feed(const RawInput& input, ImGuiIO& io);

 private:
  std::array<bool, 3> down_{};
};

// Sets ImGui's key map to SDL scancodes; once per context.
void map_keys(ImGuiIO& io);

}  // namespace taliq_desktop::ui
