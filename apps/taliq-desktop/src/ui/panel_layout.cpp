/*
 * Splits a rectangle among docked ImGui windows, each panel cutting its strip off what the earlier
 * ones left. begin_frame sets the rectangle, then each begin_* is paired with end before the next
 * one starts, since a single open_ record carries the panel's details across. Sizes flow through
 * sizes_: begin reads them, while end (fitted bars) and resize_edge (dragged panels) write them
 * for the following frame.
 */
#include "ui/panel_layout.hpp"

#include <algorithm>

namespace taliq_desktop::ui {

namespace {

// NoBringToFrontOnFocus keeps a clicked panel from rising over the grips that overlap its edge.
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
constexpr ImGuiWindowFlags kGripFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                                        ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                        ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
constexpr float kGrip = 6.0f;  // width of the draggable edge of a resizable panel

}  // namespace

void PanelLayout::begin_frame(ImVec2 pos, ImVec2 size) {
  pos_ = pos;
  size_ = size;
}

bool PanelLayout::begin_top(const char* id, bool resizable, float default_height) {
  return begin(Side::Top, id, resizable, default_height, 0.0f);
}

bool PanelLayout::begin_bottom(const char* id, bool resizable, float default_height) {
  return begin(Side::Bottom, id, resizable, default_height, 0.0f);
}

bool PanelLayout::begin_left(const char* id, bool resizable, float default_width, float min_width) {
  return begin(Side::Left, id, resizable, default_width, min_width);
}

// Takes nothing from the remaining rectangle, so a panel begun after it would overlap it.
bool PanelLayout::begin_central() { return begin(Side::Central, "central", false, 0.0f, 0.0f); }

bool PanelLayout::begin(Side side, const char* id, bool resizable, float default_size, float min_size) {
  // A fixed bar without a given size fits its content as measured in the previous frame.
  const bool fit = !resizable && default_size <= 0.0f && side != Side::Central;
  if (fit) {
    // First guess for one row of widgets, used until end() has measured the content.
    default_size = ImGui::GetFrameHeight() + 2.0f * ImGui::GetStyle().WindowPadding.y;
  }
  // The default counts only the first time an identifier is seen; after that the kept size wins.
  auto [slot, inserted] = sizes_.try_emplace(id, default_size);
  const float limit = side == Side::Left ? size_.x : size_.y;
  // The minimum yields when space runs out: kept 300, minimum 150 and 100 left gives 100. The kept
  // 300 is not overwritten, so the panel regains its size when the window grows.
  const float extent = std::clamp(slot->second, std::min(min_size, limit), std::max(limit, 0.0f));

  ImVec2 pos = pos_;
  ImVec2 size = size_;
  switch (side) {
    case Side::Top:
      size.y = extent;
      pos_.y += extent;
      size_.y -= extent;
      break;
    case Side::Bottom:
      size.y = extent;
      // Needs the height from before the strip is taken off: with 600 left from y 0, a 40 high bar
      // sits at 560.
      pos.y = pos_.y + size_.y - extent;
      size_.y -= extent;
      break;
    case Side::Left:
      size.x = extent;
      pos_.x += extent;
      size_.x -= extent;
      break;
    case Side::Central:
      break;
  }
  open_ = Open{side, id, resizable, fit, min_size};
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(size);
  const std::string name = "##panel_" + open_.id;
  return ImGui::Begin(name.c_str(), nullptr, kPanelFlags);
}

void PanelLayout::end() {
  if (open_.fit_content) {
    // The cursor stands one item spacing below the last item. With padding 8, a 20 high row and
    // spacing 4 it is at 32, giving 32 - 4 + 8 = 36.
    const float content = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + ImGui::GetStyle().WindowPadding.y;
    if (content > 0.0f) {
      sizes_[open_.id] = content;
    }
  }
  // Read before End(), after which the panel is no longer ImGui's current window.
  const ImVec2 wpos = ImGui::GetWindowPos();
  const ImVec2 wsize = ImGui::GetWindowSize();
  ImGui::End();
  if (open_.resizable) {
    resize_edge(open_, wpos, wsize);
  }
}

// A borderless window over the panel's inner edge holds the grip, so that the grip takes no
// room from the panel's content; dragging it changes the kept size.
void PanelLayout::resize_edge(const Open& open, ImVec2 wpos, ImVec2 wsize) {
  ImVec2 grip_pos;
  ImVec2 grip_size;
  float delta_sign = 1.0f;
  switch (open.side) {
    case Side::Left:
      grip_pos = {wpos.x + wsize.x - kGrip / 2.0f, wpos.y};
      grip_size = {kGrip, wsize.y};
      break;
    case Side::Top:
      grip_pos = {wpos.x, wpos.y + wsize.y - kGrip / 2.0f};
      grip_size = {wsize.x, kGrip};
      break;
    case Side::Bottom:
      grip_pos = {wpos.x, wpos.y - kGrip / 2.0f};
      grip_size = {wsize.x, kGrip};
      // A bottom panel grows as the pointer moves up, where the y delta is negative.
      delta_sign = -1.0f;
      break;
    case Side::Central:
      return;
  }
  const std::string name = "##grip_" + open.id;
  ImGui::SetNextWindowPos(grip_pos);
  ImGui::SetNextWindowSize(grip_size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0.0f, 0.0f});
  // ImGui's default minimum window size would make the thin grip window wider than kGrip.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, {1.0f, 1.0f});
  ImGui::Begin(name.c_str(), nullptr, kGripFlags);
  ImGui::InvisibleButton("##edge", grip_size);
  const bool horizontal = open.side == Side::Left;
  if (ImGui::IsItemHovered() || ImGui::IsItemActive()) {
    ImGui::SetMouseCursor(horizontal ? ImGuiMouseCursor_ResizeEW : ImGuiMouseCursor_ResizeNS);
  }
  // The button stays active while held, even when the pointer leaves the narrow strip. The new
  // size shows from the next begin(), which also applies the upper limit.
  if (ImGui::IsItemActive()) {
    const ImVec2 delta = ImGui::GetIO().MouseDelta;
    float& kept = sizes_[open.id];
    kept = std::max(open.min_size, kept + delta_sign * (horizontal ? delta.x : delta.y));
  }
  ImGui::End();
  ImGui::PopStyleVar(2);
}

}  // namespace taliq_desktop::ui
