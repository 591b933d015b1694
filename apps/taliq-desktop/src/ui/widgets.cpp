#include "ui/widgets.hpp"

#include <algorithm>
#include <vector>

#include <imgui.h>

namespace taliq_desktop::ui {

namespace {

constexpr float kHeadingSize = 17.0f;
constexpr float kCardMargin = 6.0f;
constexpr float kCardRounding = 8.0f;

ImVec2 text_size(ImFont* font, std::string_view text) {
  return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

// The byte offsets at which the code points of valid UTF-8 begin, and the length at the end.
std::vector<std::size_t> code_point_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes have the form 10xxxxxx, so a byte of any other form begins a code point.
    if ((static_cast<unsigned char>(text[i]) & 0xC0U) != 0x80U) {
      starts.push_back(i);
    }
  }
  // The closing entry lets a cut keep nothing from the back: "aé" gives 0, 1, 3, and substr(3) is
  // empty.
  starts.push_back(text.size());
  return starts;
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
  // Text wider than the card starts at its left edge and runs over the right one, instead of
  // starting outside on the left.
  const auto centred = [&](ImVec2 size, float y) { return ImVec2{min.x + std::max(0.0f, (width - size.x) * 0.5f), y}; };
  draw->AddText(value_font, value_font->FontSize, centred(value_size, min.y + kCardMargin),
                to_imu32(context.visuals().strong_text), value.data(), value.data() + value.size());
  draw->AddText(caption_font, caption_font->FontSize, centred(caption_size, min.y + kCardMargin + value_size.y),
                to_imu32(context.visuals().text), caption.data(), caption.data() + caption.size());
  // Draw list calls leave the layout cursor where it was; this item reserves the card's area so
  // that the next widget lands below it.
  ImGui::Dummy({width, height});
}

float full_line_height() {
  const ImFont* font = ImGui::GetFont();
  // Ascent and descent are in the font's own pixels, the font size in the window's.
  return (font->Ascent - font->Descent) * ImGui::GetFontSize() / font->FontSize;
}

std::string fit_middle(std::string_view head, std::string_view tail, float width) {
  const auto fits = [width](const std::string& text) { return ImGui::CalcTextSize(text.c_str()).x <= width; };
  std::string whole = std::string(head) + std::string(tail);
  if (fits(whole)) {
    return whole;
  }
  const std::vector<std::size_t> starts = code_point_starts(head);
  const std::size_t count = starts.size() - 1;
  // Keeping k of the characters (the first half of them from the front, the rest from the
  // back) widens the text as k grows: the largest k that fits is found by bisection.
  const auto kept = [&](std::size_t k) {
    // An odd k gives the extra character to the front: of 5 characters, k = 3 keeps the first 2
    // and the last 1.
    const std::size_t front = (k + 1) / 2;
    const std::size_t back = k - front;
    return std::string(head.substr(0, starts[front])) + "…" + std::string(head.substr(starts[count - back])) +
           std::string(tail);
  };
  std::size_t lo = 0;     // fits, or nothing shorter exists
  // Keeping all characters still adds "…" to a text already found too wide, so this bound needs no
  // measuring. An empty head makes both bounds 0 and skips the loop.
  std::size_t hi = count;  // does not fit
  while (hi - lo > 1) {
    const std::size_t mid = (lo + hi) / 2;
    (fits(kept(mid)) ? lo : hi) = mid;
  }
  return kept(lo);
}

}  // namespace taliq_desktop::ui
