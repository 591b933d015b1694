#include "ui/widgets.hpp"

#include <algorithm>

#include <imgui.h>

namespace taliq_desktop::ui {

namespace {

constexpr float kHeadingSize = 17.0f;
constexpr float kCardMargin = 6.0f;
constexpr float kCardRounding = 8.0f;

ImVec2 text_size(ImFont* font, std::string_view text) {
  return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

}  // namespace

void strong_text(Context& context, std::string_view text, float size) {
  ImGui::PushFont(context.fonts().proportional(size, true));
  ImGui::PushStyleColor(ImGuiCol_Text, to_imvec4(context.visuals().strong_text));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void heading(Context& context, std::string_view text) { strong_text(context, text, kHeadingSize); }

void card(Context& context, std::string_view value, std::string_view caption) {
  ImFont* value_font = context.fonts().proportional(kBodySize, true);
  ImFont* caption_font = context.fonts().small();
  const ImVec2 value_size = text_size(value_font, value);
  const ImVec2 caption_size = text_size(caption_font, caption);
  const float width = ImGui::GetContentRegionAvail().x;
  const float height = value_size.y + caption_size.y + 2.0f * kCardMargin;
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 max{min.x + width, min.y + height};
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(min, max, to_imu32(context.visuals().faint_bg), kCardRounding);
  const auto centred = [&](ImVec2 size, float y) { return ImVec2{min.x + std::max(0.0f, (width - size.x) * 0.5f), y}; };
  draw->AddText(value_font, value_font->FontSize, centred(value_size, min.y + kCardMargin),
                to_imu32(context.visuals().strong_text), value.data(), value.data() + value.size());
  draw->AddText(caption_font, caption_font->FontSize, centred(caption_size, min.y + kCardMargin + value_size.y),
                to_imu32(context.visuals().text), caption.data(), caption.data() + caption.size());
  ImGui::Dummy({width, height});
}

}  // namespace taliq_desktop::ui
