#include "ui/fonts.hpp"

#include <cmath>
#include <memory>

#include <fontconfig/fontconfig.h>

#include "support/log.hpp"

namespace taliq_desktop::ui {
namespace {

spdlog::logger& logger() {
  static const auto log = support::log::get("taliq_desktop::ui");
  return *log;
}

// Latin, general punctuation (· – … →), the bullet ● and U+FFFD for undecodable bytes.
constexpr ImWchar kTextGlyphs[] = {0x0020, 0x024F, 0x2000, 0x206F, 0x2190, 0x21FF,
                                   0x25A0, 0x25FF, 0xFFFD, 0xFFFD, 0};
// Large sizes show numbers and short units only; fewer glyphs keep the atlas small.
constexpr ImWchar kDisplayGlyphs[] = {0x0020, 0x007E, 0x00B5, 0x00B7, 0x2013, 0x2013, 0};
constexpr float kDisplayFrom = 36.0f;

template <std::size_t N>
std::size_t nearest(const std::array<float, N>& sizes, float size) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < N; ++i) {
    if (std::fabs(sizes[i] - size) < std::fabs(sizes[best] - size)) {
      best = i;
    }
  }
  return best;
}

ImFont* load(const std::string& file, float size, float pixel_scale) {
  ImFontConfig config;
  config.OversampleH = 2;
  config.OversampleV = 1;
  config.PixelSnapH = size >= kDisplayFrom;
  ImGuiIO& io = ImGui::GetIO();
  const ImWchar* glyphs = size >= kDisplayFrom ? kDisplayGlyphs : kTextGlyphs;
  ImFont* font = file.empty() ? nullptr : io.Fonts->AddFontFromFileTTF(file.c_str(), size * pixel_scale, &config, glyphs);
  if (!font) {
    ImFontConfig fallback;
    fallback.SizePixels = size * pixel_scale;
    font = io.Fonts->AddFontDefault(&fallback);
  }
  // The atlas holds device pixels; layout works in points.
  font->Scale = 1.0f / pixel_scale;
  return font;
}

}  // namespace

std::string find_font_file(const char* pattern) {
  if (!FcInit()) {
    return {};
  }
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> wanted(
      FcNameParse(reinterpret_cast<const FcChar8*>(pattern)), &FcPatternDestroy);
  if (!wanted) {
    return {};
  }
  FcConfigSubstitute(nullptr, wanted.get(), FcMatchPattern);
  FcDefaultSubstitute(wanted.get());
  FcResult result = FcResultNoMatch;
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> match(FcFontMatch(nullptr, wanted.get(), &result),
                                                                &FcPatternDestroy);
  FcChar8* file = nullptr;
  if (!match || FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch || !file) {
    return {};
  }
  // Only TrueType and OpenType outlines load into the atlas.
  std::string path(reinterpret_cast<const char*>(file));
  if (!path.ends_with(".ttf") && !path.ends_with(".otf") && !path.ends_with(".TTF") && !path.ends_with(".OTF")) {
    return {};
  }
  return path;
}

Fonts::Fonts(float pixel_scale) {
  const std::string regular = find_font_file("sans-serif");
  const std::string bold = find_font_file("sans-serif:bold");
  const std::string mono = find_font_file("monospace");
  if (regular.empty()) {
    logger().warn("no sans-serif font found with fontconfig; using the built-in font");
  }
  ImGui::GetIO().Fonts->Clear();
  // The body font first: ImGui's default font is the atlas' first.
  const std::size_t body = nearest(kProportionalSizes, kBodySize);
  regular_[body] = load(regular, kProportionalSizes[body], pixel_scale);
  for (std::size_t i = 0; i < kProportionalSizes.size(); ++i) {
    if (i != body) {
      regular_[i] = load(regular, kProportionalSizes[i], pixel_scale);
    }
  }
  for (std::size_t i = 0; i < kBoldSizes.size(); ++i) {
    bold_[i] = load(bold.empty() ? regular : bold, kBoldSizes[i], pixel_scale);
  }
  monospace_ = load(mono.empty() ? regular : mono, kMonospaceSize, pixel_scale);
  ImGui::GetIO().FontDefault = regular_[body];
}

ImFont* Fonts::proportional(float size, bool bold) const {
  return bold ? bold_[nearest(kBoldSizes, size)] : regular_[nearest(kProportionalSizes, size)];
}

}  // namespace taliq_desktop::ui
