#pragma once
// The toolkit's image loaders: pictures embedded in the program as SVG bytes under an
// identifier ("bytes://laser_warning.svg"), rasterised with SDL2_image at the pixel size
// they are drawn at, so they stay crisp at any display scale, and kept as OpenGL textures in
// a small cache keyed by identifier and pixel size.
//
// Everything here runs on the UI thread; textures need the window's OpenGL context.

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include <imgui.h>

#include "ui/shell.hpp"

namespace taliq_desktop::ui {

// Rasterises an SVG document to exactly width × height pixels (RGBA, straight alpha). The
// picture keeps its proportions: SDL2_image scales it to fit and it is centred on a
// transparent ground when its proportions differ slightly. An error text when the bytes are
// no SVG or a size is 0.
[[nodiscard]] std::expected<Image, std::string> rasterize_svg(std::span<const std::uint8_t> svg, std::uint32_t width,
                                                              std::uint32_t height);

class ImageLoaders {
 public:
  ImageLoaders() = default;
  ImageLoaders(const ImageLoaders&) = delete;
  ImageLoaders& operator=(const ImageLoaders&) = delete;
  // Deletes the textures; the OpenGL context must still be current.
  ~ImageLoaders();

  // Makes `svg` (which must outlive the loaders) known under `id`.
  void add_bytes(std::string id, std::span<const std::uint8_t> svg);

  // The texture of `id` at width × height pixels, rasterised on first use. 0 for an unknown
  // identifier or a picture that cannot be decoded (logged once per identifier and size).
  [[nodiscard]] ImTextureID texture(std::string_view id, std::uint32_t width, std::uint32_t height);

  // The textures held now.
  [[nodiscard]] std::size_t cached() const { return textures_.size(); }

 private:
  using Key = std::tuple<std::string, std::uint32_t, std::uint32_t>;
  struct Entry {
    unsigned int texture = 0;  // 0: decoding failed, not retried
    std::uint64_t last_use = 0;
  };
  void evict_least_recent();

  std::map<std::string, std::span<const std::uint8_t>, std::less<>> sources_;
  std::map<Key, Entry> textures_;
  std::uint64_t uses_ = 0;
};

// Draws the picture `id` at `size` points, rasterised at that size times the window's
// pixel scale. Leaves the space empty when the picture is not available.
void image(ImageLoaders& loaders, std::string_view id, ImVec2 size);

}  // namespace taliq_desktop::ui
