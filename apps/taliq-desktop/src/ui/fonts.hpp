#pragma once
// The window's fonts, found with fontconfig and loaded once into ImGui's font atlas at the
// sizes the panels use. Sizes are in logical pixels (points); text is rasterised for the
// display's pixel density. The body and the small size, which show texts from outside, also
// hold the scripts the installed faces cover, taken from further faces where the first lacks
// them.

#include <array>
#include <list>
#include <string>
#include <vector>

#include <imgui.h>

namespace taliq_desktop::ui {

// The font sizes with a face of their own. A request for another size gets the nearest one.
inline constexpr float kBodySize = 14.0f;
inline constexpr float kSmallSize = 11.5f;
inline constexpr std::array kProportionalSizes{11.0f,  kSmallSize, 13.0f, kBodySize, 16.0f, 17.0f, 18.0f, 21.0f,
                                               22.0f,  24.0f,      25.5f, 36.0f,     48.0f, 96.0f, 140.0f};
inline constexpr std::array kBoldSizes{kBodySize, 17.0f};
inline constexpr float kMonospaceSize = 13.0f;

// A face in a font file (a collection holds several).
struct FontFile {
  std::string path;
  int index = 0;
  friend bool operator==(const FontFile&, const FontFile&) = default;
};

// A face and the glyph ranges (ImGui's zero-ended pairs) to take from it.
struct GlyphSource {
  FontFile face;
  std::vector<ImWchar> glyphs;
};

class Fonts {
 public:
  // Loads the faces into the current ImGui context's atlas at `pixel_scale` pixels per point
  // and makes the body font the default. Falls back to ImGui's built-in font (with a log
  // warning) when fontconfig finds no face.
  explicit Fonts(float pixel_scale);

  // The proportional face at the size nearest to `size`.
  [[nodiscard]] ImFont* proportional(float size, bool bold = false) const;
  [[nodiscard]] ImFont* body() const { return proportional(kBodySize); }
  [[nodiscard]] ImFont* small() const { return proportional(kSmallSize); }
  [[nodiscard]] ImFont* monospace() const { return monospace_; }

 private:
  // Loads the sources into one font: the first face, then what the others add to it.
  ImFont* load_text(std::vector<GlyphSource> sources, float size, float pixel_scale);

  std::list<std::vector<ImWchar>> glyph_lists_;  // read by the atlas until it is built
  std::array<ImFont*, kProportionalSizes.size()> regular_{};
  std::array<ImFont*, kBoldSizes.size()> bold_{};
  ImFont* monospace_ = nullptr;
};

// The best face fontconfig offers for a pattern such as "sans-serif:bold", or an empty path
// when there is none.
[[nodiscard]] FontFile find_font(const char* pattern);
// The file of that face.
[[nodiscard]] std::string find_font_file(const char* pattern);

// The first face fontconfig offers for sans-serif text that has `character`, or an empty path.
[[nodiscard]] FontFile font_with(char32_t character);

// Where the body or small size takes its glyphs from: the window's labels and every
// left-to-right script without shaping from `regular` or, where it lacks one, from the face
// `font_with` finds for it (a script no face has is left out). `wide` adds Hangul and the
// common ideographs with kana.
[[nodiscard]] std::vector<GlyphSource> text_sources(const FontFile& regular, bool wide);

}  // namespace taliq_desktop::ui
