// The top bar: the title, the tab strip with the laser-on dots, and at the right the About,
// Settings and Connect buttons with the connection chip.

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <imgui.h>

#include "app.hpp"

namespace taliq_desktop {

namespace {

// A colour with every channel, alpha included, scaled and rounded.
ImU32 scaled(ui::Rgb c, float factor) {
  // Adding 0.5 before the truncating cast rounds to the nearest value: alpha 255 at factor 0.2
  // gives 51.5 and so 51.
  const auto scale = [factor](int v) { return static_cast<int>(static_cast<float>(v) * factor + 0.5f); };
  return IM_COL32(scale(c.r), scale(c.g), scale(c.b), scale(255));
}

constexpr const char* kChipBullet = "● ";
const ImVec2 kChipMargin{10.0f, 3.0f};

// top_bar_buttons reserves the chip's place with this size before connection_chip draws it, so
// bullet, text and margins must be counted here just as they are drawn there.
ImVec2 chip_size(const std::string& text) {
  const ImVec2 text_size = ImGui::CalcTextSize(text.c_str());
  return {ImGui::CalcTextSize(kChipBullet).x + text_size.x + 2.0f * kChipMargin.x, text_size.y + 2.0f * kChipMargin.y};
}

// The bar's row fits the 17-point title and the buttons.
float bar_row_height() { return std::max(ImGui::GetFrameHeight(), 17.0f + 2.0f * ImGui::GetStyle().FramePadding.y); }

}  // namespace

std::vector<Tab> App::tab_list() const {
  return available_tabs(meter ? &meter->device_info : nullptr, module_key.has_value());
}

void App::tab_strip(ui::Context& context) {
  const std::vector<Tab> tabs = tab_list();
  // The open tab can drop out of the list when the module or meter changes. Falling back before
  // drawing keeps a listed tab selected, and since Otdr is in every list, the stop command goes
  // out once and not on each frame.
  if (std::find(tabs.begin(), tabs.end(), tab) == tabs.end()) {
    tab = Tab::Otdr;
    send_to_meter(meter::MeterCommand{meter::MeterCommand::SetPolling{false}});
    last_reading.reset();
  }
  top_bar(context, tabs);
}

void App::top_bar(ui::Context& context, const std::vector<Tab>& tabs) {
  const ui::Palette palette = context.palette();
  const ui::Fonts& fonts = context.fonts();
  // Every item is centred on the row's middle.
  const float row_top = ImGui::GetCursorPosY();
  const float row_height = bar_row_height();
  // Sets the height alone and leaves the horizontal position. SameLine returns to the previous
  // item's height, so each item needs its own call: in a row of 30, an item of 16 starts 7 below
  // the top.
  const auto centre = [&](float item_height) { ImGui::SetCursorPosY(row_top + (row_height - item_height) * 0.5f); };

  ImGui::PushFont(fonts.proportional(17.0f, true));
  centre(ImGui::GetTextLineHeight());
  ImGui::TextUnformatted("Taliq");
  ImGui::PopFont();
  ImGui::SameLine(0.0f, 12.0f);

  ImGui::PushFont(fonts.proportional(16.0f));
  for (const Tab each : tabs) {
    const std::string label(tab_label(each));
    // Measured in the font pushed above and passed on as the item's size; with a width of zero the
    // Selectable would take the rest of the row.
    const ImVec2 size = ImGui::CalcTextSize(label.c_str());
    centre(size.y);
    if (ImGui::Selectable(label.c_str(), each == tab, 0, size) && each != tab) {
      switch_tab(each);
    }
    const bool laser_on = (each == Tab::LightSource && is_on(ls_setting)) ||
                          (each == Tab::Vfl && vfl_mode != otdr_core::vfl::VflMode::Off);
    if (laser_on) {
      // The corner comes from the last submitted item, so the dot must follow its Selectable
      // directly, before SameLine or another item.
      const ImVec2 max = ImGui::GetItemRectMax();
      const ImVec2 min = ImGui::GetItemRectMin();
      ImGui::GetWindowDrawList()->AddCircleFilled({max.x - 3.0f, min.y + 3.0f}, 4.0f, ui::to_imu32(palette.bad));
    }
    ImGui::SameLine();
  }
  ImGui::PopFont();

  // top_bar_buttons takes the cursor's height as the row's top, which the centred labels have
  // moved.
  ImGui::SetCursorPosY(row_top);
  top_bar_buttons(context);
  // The buttons leave the cursor at the chip. Moving it to the row's bottom and submitting an
  // empty item makes the content that follows start below the bar.
  ImGui::SetCursorPosY(row_top + row_height);
  ImGui::Dummy({0.0f, 0.0f});
}

void App::top_bar_buttons(ui::Context& context) {
  // Laid out from the right edge leftwards: About, Settings, Connect, then the chip.
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float row_top = ImGui::GetCursorPosY();
  const float row_height = bar_row_height();
  float right = ImGui::GetWindowContentRegionMax().x;
  // Sets the cursor for the item drawn next and moves the free edge left. With the edge at 1200, a
  // width of 80 and a spacing of 8, the item starts at 1120 and the next one ends at 1112.
  const auto place = [&](ImVec2 size) {
    right -= size.x;
    ImGui::SetCursorPos({right, row_top + (row_height - size.y) * 0.5f});
    right -= spacing;
  };
  const auto button_size = [](const char* label) {
    return ImVec2{ImGui::CalcTextSize(label, nullptr, true).x + 2.0f * ImGui::GetStyle().FramePadding.x,
                  ImGui::GetFrameHeight()};
  };

  place(button_size("About"));
  if (ImGui::Button("About")) {
    show_about = true;
  }
  place(button_size("Settings"));
  if (ImGui::Button("Settings")) {
    show_settings = true;
  }
  place(button_size("Connect"));
  const bool enabled = !measure_started.has_value();
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ImGui::Button("Connect");
  ImGui::EndDisabled();
  // A disabled item does not count as hovered without this flag, and the tooltip should also show
  // while a measurement blocks the button.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::SetTooltip("%s", "Connect to the module (again)");
  }
  if (clicked && enabled) {
    reconnect();
  }
  // The text is read after a possible reconnect, so the place is measured for the state that
  // connection_chip then draws.
  place(chip_size(chip_text()));
  connection_chip(context);
}

std::string App::chip_text() const {
  return module_key && fpga_hw ? fmt::format("Module {} · FPGA hw {:04x}", *module_key, *fpga_hw) : "Not connected";
}

// A frame in a fifth of the dot colour around "● " in the dot colour and the chip text.
void App::connection_chip(ui::Context& context) {
  const ui::Visuals& visuals = context.visuals();
  const std::string text = chip_text();
  const ui::Rgb dot = module_key && fpga_hw ? context.palette().good : visuals.weak_text;
  const ImVec2 size = chip_size(text);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(min, {min.x + size.x, min.y + size.y}, scaled(dot, 0.2f), 12.0f);
  const ImVec2 at{min.x + kChipMargin.x, min.y + kChipMargin.y};
  draw->AddText(at, ui::to_imu32(dot), kChipBullet);
  draw->AddText({at.x + ImGui::CalcTextSize(kChipBullet).x, at.y}, ui::to_imu32(visuals.text), text.c_str());
  // Draw list calls do not take part in the layout; this claims the chip's area as an item.
  ImGui::Dummy(size);
}

}  // namespace taliq_desktop
