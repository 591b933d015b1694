/*
 * Translates SDL events into the toolkit's own input events and plays a frame's list of them into
 * ImGui's IO state. The list is applied in order, so a later position or key state overrides an
 * earlier one. Button state lives on in the feeder between frames, while modifiers come straight
 * from SDL. ImGui finds its named keys in what feed writes through the table map_keys fills.
 */
#include "ui/input.hpp"

#include <cfloat>

namespace taliq_desktop::ui {

std::optional<InputEvent> input_event(const SDL_Event& event) {
  switch (event.type) {
    case SDL_MOUSEMOTION:
      return PointerMoved{{static_cast<float>(event.motion.x), static_cast<float>(event.motion.y)}};
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      // SDL counts left, middle, right as 1, 2, 3; ImGui wants left, right, middle as 0, 1, 2.
      // Other buttons give no event, so the index fits the feeder's three slots.
      int button = -1;
      switch (event.button.button) {
        case SDL_BUTTON_LEFT: button = 0; break;
        case SDL_BUTTON_RIGHT: button = 1; break;
        case SDL_BUTTON_MIDDLE: button = 2; break;
        default: return std::nullopt;
      }
      return PointerButton{button, event.type == SDL_MOUSEBUTTONDOWN};
    }
    case SDL_MOUSEWHEEL: {
      // Under flipped scrolling SDL reports the opposite sign, so a reported -1 becomes 1 here.
      const float flip = event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
      return Scroll{{event.wheel.preciseX * flip, event.wheel.preciseY * flip}};
    }
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      return Key{event.key.keysym.scancode, event.type == SDL_KEYDOWN};
    case SDL_TEXTINPUT:
      return Text{event.text.text};
    case SDL_WINDOWEVENT:
      switch (event.window.event) {
        case SDL_WINDOWEVENT_LEAVE: return PointerGone{};
        case SDL_WINDOWEVENT_FOCUS_GAINED: return Focus{true};
        case SDL_WINDOWEVENT_FOCUS_LOST: return Focus{false};
        default: return std::nullopt;
      }
    default:
      return std::nullopt;
  }
}

void InputFeeder::feed(const RawInput& input, ImGuiIO& io) {
  // Buttons that went down at some point in this batch. After a press and release in one batch
  // down_ is false but pressed is true, so MouseDown holds for this frame and drops at the next
  // feed.
  std::array<bool, 3> pressed{};
  for (const InputEvent& event : input.events) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, PointerMoved>) {
            io.MousePos = e.pos;
          } else if constexpr (std::is_same_v<E, PointerButton>) {
            const auto b = static_cast<std::size_t>(e.button);
            down_[b] = e.pressed;
            pressed[b] = pressed[b] || e.pressed;
          } else if constexpr (std::is_same_v<E, PointerGone>) {
            // ImGui's marker for no mouse position, so nothing stays hovered.
            io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
          } else if constexpr (std::is_same_v<E, Scroll>) {
            // Added up, because several wheel events can arrive in one frame.
            io.MouseWheelH += e.delta.x;
            io.MouseWheel += e.delta.y;
          } else if constexpr (std::is_same_v<E, Key>) {
            const auto code = static_cast<std::size_t>(e.scancode);
            if (code < IM_ARRAYSIZE(io.KeysDown)) {
              io.KeysDown[code] = e.pressed;
            }
          } else if constexpr (std::is_same_v<E, Text>) {
            io.AddInputCharactersUTF8(e.utf8.c_str());
          } else if constexpr (std::is_same_v<E, Focus>) {
            io.AddFocusEvent(e.gained);
          }
        },
        event);
  }
  for (std::size_t b = 0; b < down_.size(); ++b) {
    io.MouseDown[b] = down_[b] || pressed[b];
  }
  // Taken from SDL's current state, so filtering Key events out of the list does not hide a held
  // modifier.
  const SDL_Keymod mods = SDL_GetModState();
  io.KeyShift = (mods & KMOD_SHIFT) != 0;
  io.KeyCtrl = (mods & KMOD_CTRL) != 0;
  io.KeyAlt = (mods & KMOD_ALT) != 0;
  io.KeySuper = (mods & KMOD_GUI) != 0;
}

void map_keys(ImGuiIO& io) {
  const std::pair<ImGuiKey_, SDL_Scancode> keys[] = {
      {ImGuiKey_Tab, SDL_SCANCODE_TAB},         {ImGuiKey_LeftArrow, SDL_SCANCODE_LEFT},
      {ImGuiKey_RightArrow, SDL_SCANCODE_RIGHT}, {ImGuiKey_UpArrow, SDL_SCANCODE_UP},
      {ImGuiKey_DownArrow, SDL_SCANCODE_DOWN},   {ImGuiKey_PageUp, SDL_SCANCODE_PAGEUP},
      {ImGuiKey_PageDown, SDL_SCANCODE_PAGEDOWN}, {ImGuiKey_Home, SDL_SCANCODE_HOME},
      {ImGuiKey_End, SDL_SCANCODE_END},          {ImGuiKey_Insert, SDL_SCANCODE_INSERT},
      {ImGuiKey_Delete, SDL_SCANCODE_DELETE},    {ImGuiKey_Backspace, SDL_SCANCODE_BACKSPACE},
      {ImGuiKey_Space, SDL_SCANCODE_SPACE},      {ImGuiKey_Enter, SDL_SCANCODE_RETURN},
      {ImGuiKey_Escape, SDL_SCANCODE_ESCAPE},    {ImGuiKey_KeyPadEnter, SDL_SCANCODE_KP_ENTER},
      {ImGuiKey_A, SDL_SCANCODE_A},              {ImGuiKey_C, SDL_SCANCODE_C},
      {ImGuiKey_V, SDL_SCANCODE_V},              {ImGuiKey_X, SDL_SCANCODE_X},
      {ImGuiKey_Y, SDL_SCANCODE_Y},              {ImGuiKey_Z, SDL_SCANCODE_Z},
  };
  for (const auto& [key, scancode] : keys) {
    // KeyMap holds indices into KeysDown, which feed fills by scancode; both must use the same
    // numbering.
    io.KeyMap[key] = scancode;
  }
}

}  // namespace taliq_desktop::ui
