#include "ui/fonts.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string_view>
#include <utility>

#include <fontconfig/fontconfig.h>

#include "support/log.hpp"

namespace taliq_desktop::ui {
namespace {

spdlog::logger& logger() {
  static const auto log = support::log::get("taliq_desktop::ui");
  return *log;
}

// What the window's own labels use: Latin, general punctuation (· – … →), the bullet ● and
// U+FFFD for undecodable bytes.
constexpr ImWchar kLabelGlyphs[] = {0x0020, 0x024F, 0x2000, 0x206F, 0x2190, 0x21FF,
                                    0x25A0, 0x25FF, 0xFFFD, 0xFFFD, 0};
// Large sizes show numbers and short units only; fewer glyphs keep the atlas small.
constexpr ImWchar kDisplayGlyphs[] = {0x0020, 0x007E, 0x00B5, 0x00B7, 0x2013, 0x2013, 0};
constexpr float kDisplayFrom = 36.0f;

// Texts from outside (file names, paths, texts of SOR files, error messages) are drawn at the
// body and the small size only, so only those faces carry the scripts beyond Latin: those
// written left to right without shaping, which is all ImGui draws. Each comes from the first
// face fontconfig offers that has a probe character of the script.
struct Script {
  char32_t probe;
  const ImWchar* glyphs;
};
constexpr ImWchar kLatinGlyphs[] = {0x0250, 0x02AF, 0x1E00, 0x1EFF, 0};  // IPA, Vietnamese
constexpr ImWchar kGreekGlyphs[] = {0x0370, 0x03FF, 0x1F00, 0x1FFF, 0};
constexpr ImWchar kCyrillicGlyphs[] = {0x0400, 0x052F, 0};
constexpr ImWchar kArmenianGlyphs[] = {0x0530, 0x058F, 0};
constexpr ImWchar kGeorgianGlyphs[] = {0x10A0, 0x10FF, 0};
constexpr Script kTextScripts[] = {
    {U'\u1EA0', kLatinGlyphs},    {U'\u03BB', kGreekGlyphs},    {U'\u0416', kCyrillicGlyphs},
    {U'\u0531', kArmenianGlyphs}, {U'\u10D0', kGeorgianGlyphs},
};
// Scripts of thousands of characters, at the body size alone: Hangul, and the common
// ideographs with kana (ImGui's own lists).
constexpr ImWchar kHangulGlyphs[] = {0x3131, 0x318E, 0xAC00, 0xD7A3, 0};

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

ImFontConfig face_config(float size, const FontFile& face, bool merge) {
  ImFontConfig config;
  config.OversampleH = 2;
  config.OversampleV = 1;
  config.PixelSnapH = size >= kDisplayFrom;
  config.FontNo = face.index;
  config.MergeMode = merge;
  return config;
}

// The face at `size` with `glyphs` (which must live until the atlas is built), or ImGui's
// built-in font when the face cannot be loaded.
ImFont* load(const FontFile& face, float size, float pixel_scale, const ImWchar* glyphs) {
  ImGuiIO& io = ImGui::GetIO();
  ImFontConfig config = face_config(size, face, false);
  ImFont* font = face.path.empty()
                     ? nullptr
                     : io.Fonts->AddFontFromFileTTF(face.path.c_str(), size * pixel_scale, &config, glyphs);
  if (!font) {
    ImFontConfig fallback;
    fallback.SizePixels = size * pixel_scale;
    font = io.Fonts->AddFontDefault(&fallback);
  }
  // The atlas holds device pixels; layout works in points.
  font->Scale = 1.0f / pixel_scale;
  return font;
}

std::vector<ImWchar> ranges_of(ImFontGlyphRangesBuilder& builder) {
  ImVector<ImWchar> built;
  builder.BuildRanges(&built);
  return {built.begin(), built.end()};
}

}  // namespace

std::vector<GlyphSource> text_sources(const FontFile& regular, bool wide) {
  std::vector<std::pair<FontFile, ImFontGlyphRangesBuilder>> faces(1);
  faces[0].first = regular;
  faces[0].second.AddRanges(kLabelGlyphs);
  const auto add = [&faces](char32_t probe, const ImWchar* glyphs) {
    const FontFile face = font_with(probe);
    if (face.path.empty()) {
      return;  // no face has the script: its characters show as U+FFFD
    }
    auto it = std::ranges::find_if(faces, [&face](const auto& entry) { return entry.first == face; });
    if (it == faces.end()) {
      it = faces.insert(faces.end(), {face, {}});
    }
    it->second.AddRanges(glyphs);
  };
  for (const Script& script : kTextScripts) {
    add(script.probe, script.glyphs);
  }
  if (wide) {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    add(U'\u65E5', atlas.GetGlyphRangesJapanese());
    add(U'\u65E5', atlas.GetGlyphRangesChineseSimplifiedCommon());
    add(U'\uD55C', kHangulGlyphs);
  }
  std::vector<GlyphSource> sources;
  for (auto& [face, builder] : faces) {
    sources.push_back({face, ranges_of(builder)});
  }
  return sources;
}

namespace {

using PatternPtr = std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)>;

// Only TrueType and OpenType outlines (collections included) load into the atlas.
bool loadable(std::string_view path) {
  for (const std::string_view ending : {".ttf", ".otf", ".ttc", ".TTF", ".OTF", ".TTC"}) {
    if (path.ends_with(ending)) {
      return true;
    }
  }
  return false;
}

FontFile file_of(FcPattern* font) {
  FcChar8* file = nullptr;
  int index = 0;
  if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || !file || !loadable(reinterpret_cast<char*>(file))) {
    return {};
  }
  FcPatternGetInteger(font, FC_INDEX, 0, &index);
  return {reinterpret_cast<const char*>(file), index};
}

PatternPtr wanted(const char* pattern) {
  PatternPtr parsed(FcInit() ? FcNameParse(reinterpret_cast<const FcChar8*>(pattern)) : nullptr, &FcPatternDestroy);
  if (parsed) {
    FcConfigSubstitute(nullptr, parsed.get(), FcMatchPattern);
    FcDefaultSubstitute(parsed.get());
  }
  return parsed;
}

}  // namespace

FontFile find_font(const char* pattern) {
  const PatternPtr pattern_wanted = wanted(pattern);
  if (!pattern_wanted) {
    return {};
  }
  FcResult result = FcResultNoMatch;
  const PatternPtr match(FcFontMatch(nullptr, pattern_wanted.get(), &result), &FcPatternDestroy);
  return match ? file_of(match.get()) : FontFile{};
}

std::string find_font_file(const char* pattern) { return find_font(pattern).path; }

FontFile font_with(char32_t character) {
  const PatternPtr pattern_wanted = wanted("sans-serif");
  if (!pattern_wanted) {
    return {};
  }
  // The faces in the order fontconfig prefers them for sans-serif text; the first that has
  // the character (the matching ranks coverage, but gives a face without it when none has it).
  FcResult result = FcResultNoMatch;
  std::unique_ptr<FcFontSet, decltype(&FcFontSetDestroy)> sorted(
      FcFontSort(nullptr, pattern_wanted.get(), FcFalse, nullptr, &result), &FcFontSetDestroy);
  for (int i = 0; sorted && i < sorted->nfont; ++i) {
    FcCharSet* characters = nullptr;
    if (FcPatternGetCharSet(sorted->fonts[i], FC_CHARSET, 0, &characters) == FcResultMatch &&
        FcCharSetHasChar(characters, static_cast<FcChar32>(character))) {
      if (FontFile face = file_of(sorted->fonts[i]); !face.path.empty()) {
        return face;
      }
    }
  }
  return {};
}

ImFont* Fonts::load_text(std::vector<GlyphSource> sources, float size, float pixel_scale) {
  ImFont* font = nullptr;
  for (GlyphSource& source : sources) {
    const ImWchar* glyphs = glyph_lists_.emplace_back(std::move(source.glyphs)).data();
    if (!font) {
      font = load(source.face, size, pixel_scale, glyphs);
    } else {
      // Adds what the faces before it lack; their glyphs stay.
      ImFontConfig config = face_config(size, source.face, true);
      ImGui::GetIO().Fonts->AddFontFromFileTTF(source.face.path.c_str(), size * pixel_scale, &config, glyphs);
    }
  }
  return font;
}

Fonts::Fonts(float pixel_scale) {
  const FontFile regular = find_font("sans-serif");
  const FontFile bold = find_font("sans-serif:bold");
  const FontFile mono = find_font("monospace");
  if (regular.path.empty()) {
    logger().warn("no sans-serif font found with fontconfig; using the built-in font");
  }
  ImGui::GetIO().Fonts->Clear();
  // The body font first: ImGui's default font is the atlas' first.
  const std::size_t body = nearest(kProportionalSizes, kBodySize);
  const std::size_t small = nearest(kProportionalSizes, kSmallSize);
  regular_[body] = load_text(text_sources(regular, true), kBodySize, pixel_scale);
  regular_[small] = load_text(text_sources(regular, false), kSmallSize, pixel_scale);
  for (std::size_t i = 0; i < kProportionalSizes.size(); ++i) {
    if (i != body && i != small) {
      const float size = kProportionalSizes[i];
      regular_[i] = load(regular, size, pixel_scale, size >= kDisplayFrom ? kDisplayGlyphs : kLabelGlyphs);
    }
  }
  for (std::size_t i = 0; i < kBoldSizes.size(); ++i) {
    bold_[i] = load(bold.path.empty() ? regular : bold, kBoldSizes[i], pixel_scale, kLabelGlyphs);
  }
  monospace_ = load(mono.path.empty() ? regular : mono, kMonospaceSize, pixel_scale, kLabelGlyphs);
  ImGui::GetIO().FontDefault = regular_[body];
}

ImFont* Fonts::proportional(float size, bool bold) const {
  return bold ? bold_[nearest(kBoldSizes, size)] : regular_[nearest(kProportionalSizes, size)];
}

}  // namespace taliq_desktop::ui
