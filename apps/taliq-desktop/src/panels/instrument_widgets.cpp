/*
 * Draws the shared pieces of the instrument tabs straight through ImGui and keeps no state between
 * frames. Text is measured in the very font it is drawn with, since both the size of a widget and
 * its centring depend on that width. Labels and buttons are ordinary ImGui items, while the
 * warning box is painted into the window's draw list and claims its layout space afterwards.
 * Clicks are only returned, so the caller holds the selection and decides what a click does.
 */
#include "panels/instrument_widgets.hpp"

#include <algorithm>
#include <string>

#include "pictures.hpp"

namespace taliq_desktop {
namespace {

constexpr float kWarningMaxWidth = 600.0f;
const ImVec2 kSignSize{200.0f, 175.0f};
constexpr float kWarningPadX = 16.0f;
constexpr float kWarningPadY = 10.0f;
constexpr float kWarningRounding = 10.0f;
constexpr float kTitleSize = 25.5f;
constexpr float kSubtitleSize = 21.0f;

// The face for a size: the bold one where it exists at exactly that size.
ImFont* face(const ui::Context& context, float size, bool bold) {
  // The match is exact: a size outside kBoldSizes falls back to the regular face even when bold
  // was asked for.
  const bool has_bold = std::ranges::find(ui::kBoldSizes, size) != ui::kBoldSizes.end();
  return context.fonts().proportional(size, bold && has_bold);
}

// FLT_MAX turns wrapping off. The end pointer is passed because a string_view need not end in a
// null character.
ImVec2 text_size(ImFont* font, std::string_view text) {
  return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

// Paints only: the layout cursor stays where it was, so the caller must reserve the space.
void draw_text(ImFont* font, ImVec2 at, ui::Rgb colour, std::string_view text) {
  ImGui::GetWindowDrawList()->AddText(font, font->FontSize, at, ui::to_imu32(colour), text.data(),
                                      text.data() + text.size());
}

ui::Rgb text_colour_of(const ui::Context& context, const TextLook& look) {
  return look.colour.value_or(context.visuals().text);
}

}  // namespace

TextLook weak(const ui::Context& context, float size) { return {size, context.visuals().weak_text}; }
TextLook strong(const ui::Context& context, float size) { return {size, context.visuals().strong_text}; }

void centred_label(const ui::Context& context, std::string_view text, TextLook look) {
  // Boldness follows from the colour: a label asking for exactly the strong text colour also gets
  // the bold face. A look without a colour compares unequal and stays regular.
  ImFont* font = face(context, look.size, look.colour == context.visuals().strong_text);
  const ImVec2 size = text_size(font, text);
  const float avail = ImGui::GetContentRegionAvail().x;
  // With 800 points available, a 300-point text moves 250 to the right; a 900-point text would
  // give −50, which the clamp turns into 0, so it starts at the left edge.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((avail - size.x) * 0.5f, 0.0f));
  ImGui::PushFont(font);
  ImGui::PushStyleColor(ImGuiCol_Text, ui::to_imvec4(text_colour_of(context, look)));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// Rounds to the nearest 1/32 point: 40.4 × 32 = 1292.8 becomes 1293, which gives 40.40625.
void vertical_space(float points) { ImGui::Dummy(ImVec2(0.0f, std::round(points * 32.0f) / 32.0f)); }

void centre_row(float row_width) {
  const float avail = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((avail - row_width) * 0.5f, 0.0f));
}

bool selectable_button(const ui::Context& context, std::string_view label, bool selected, float text_size,
                       ImVec2 min_size) {
  // ImGui needs a null-terminated label. The label is also the button's ID, so callers with equal
  // labels must push an ID of their own.
  const std::string text(label);
  ImGui::PushFont(face(context, text_size, false));
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 label_size = ImGui::CalcTextSize(text.c_str());
  // The minimum wins for short labels; a longer one widens the button by its text plus the padding
  // on both sides.
  const ImVec2 size(std::max(min_size.x, label_size.x + 2 * style.FramePadding.x),
                    std::max(min_size.y, label_size.y + 2 * style.FramePadding.y));
  // Three colours and one style variable are pushed here and popped under the same condition
  // below; the counts must stay equal or the style leaks into later widgets.
  if (selected) {
    ImGui::PushStyleColor(ImGuiCol_Button, style.Colors[ImGuiCol_HeaderActive]);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, style.Colors[ImGuiCol_HeaderActive]);
    ImGui::PushStyleColor(ImGuiCol_Border, ui::to_imvec4(context.palette().accent));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  }
  const bool clicked = ImGui::Button(text.c_str(), size);
  if (selected) {
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(3);
  }
  ImGui::PopFont();
  return clicked;
}

void laser_warning(const ui::Context& context, ui::ImageLoaders& images, const ui::Palette& palette,
                   std::string_view title, std::string_view subtitle) {
  const float avail = ImGui::GetContentRegionAvail().x;
  const float width = std::min(avail, kWarningMaxWidth);
  centre_row(width);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  // The sign's 175 points plus 10 above and below make a box 195 high, whatever the texts need.
  const ImVec2 box(width, kSignSize.y + 2 * kWarningPadY);
  ImGui::GetWindowDrawList()->AddRectFilled(origin, ImVec2(origin.x + box.x, origin.y + box.y),
                                            ui::to_imu32(palette.danger_soft), kWarningRounding);

  // The content: the sign, 8 points of space, then the two lines centred against the sign.
  const ImVec2 content(origin.x + kWarningPadX, origin.y + kWarningPadY);
  const float content_width = width - 2 * kWarningPadX;
  // Cuts off texts too long for the box, as they are drawn on one line without wrapping. The
  // rectangle is also intersected with the clip already in force.
  ImGui::PushClipRect(content, ImVec2(content.x + content_width, content.y + kSignSize.y), true);
  ImGui::SetCursorScreenPos(content);
  ui::image(images, kLaserWarningImage, kSignSize);

  ImFont* title_font = face(context, kTitleSize, true);
  ImFont* subtitle_font = face(context, kSubtitleSize, false);
  const float h1 = text_size(title_font, title).y;
  const float h2 = text_size(subtitle_font, subtitle).y;
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  // Centres the pair of lines against the sign: heights of 26 and 21 with 4 between them take 51,
  // so the title starts (175 − 51) / 2 = 62 below the content's top.
  const float top = content.y + std::max((kSignSize.y - (h1 + spacing + h2)) * 0.5f, 0.0f);
  const float left = content.x + kSignSize.x + 8.0f;
  draw_text(title_font, ImVec2(left, top), palette.on_danger_soft, title);
  draw_text(subtitle_font, ImVec2(left, top + h1 + spacing), palette.on_danger_soft, subtitle);
  ImGui::PopClipRect();

  // The sign moved the cursor and the painted texts did not, so it goes back to the corner and one
  // item claims the whole box. Without this the next widget would overlap it.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(box);
}

bool switch_button(const ui::Context& context, bool enabled, std::string_view text, ui::Rgb fill, ui::Rgb text_colour) {
  const std::string label(text);
  ImGui::PushFont(face(context, 17.0f, true));
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 label_size = ImGui::CalcTextSize(label.c_str());
  const ImVec2 size(std::max(280.0f, label_size.x + 2 * style.FramePadding.x),
                    std::max(40.0f, label_size.y + 2 * style.FramePadding.y));
  centre_row(size.x);
  ImGui::BeginDisabled(!enabled);
  // The same fill for all three button states keeps the colour from changing under the mouse or
  // while pressed.
  ImGui::PushStyleColor(ImGuiCol_Button, ui::to_imvec4(fill));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ui::to_imvec4(fill));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, ui::to_imvec4(fill));
  ImGui::PushStyleColor(ImGuiCol_Text, ui::to_imvec4(text_colour));
  const bool clicked = ImGui::Button(label.c_str(), size);
  ImGui::PopStyleColor(4);
  ImGui::EndDisabled();
  ImGui::PopFont();
  return clicked && enabled;
}

}  // namespace taliq_desktop
