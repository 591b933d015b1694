/*
 * Turns registered SVG bytes into OpenGL textures of an exact pixel size and draws them in ImGui
 * windows. `image` converts points to framebuffer pixels and asks `ImageLoaders::texture`, which
 * rasterises and uploads on the first request for an id and size, then answers from a small cache
 * that drops the least recently used entry. Uploading, evicting and destroying all make GL calls,
 * so the GL context must be current for each of them.
 */
#include "ui/image_loader.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <GLES3/gl3.h>
#include <SDL.h>
#include <SDL_image.h>
#include <fmt/format.h>

#include "support/log.hpp"
#include "support/numeric.hpp"

namespace taliq_desktop::ui {
namespace {

// Enough for every picture at two or three window scales; an old size goes first.
constexpr std::size_t kMaxTextures = 8;

spdlog::logger& logger() {
  static const auto log = support::log::get("taliq_desktop::ui");
  return *log;
}

struct SurfaceDeleter {
  void operator()(SDL_Surface* surface) const { SDL_FreeSurface(surface); }
};
using Surface = std::unique_ptr<SDL_Surface, SurfaceDeleter>;

// The caller owns the returned texture name. The linear minifying filter matters: GL's default one
// expects mipmaps, and without them the texture would be incomplete.
unsigned int upload(const Image& image) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(image.width), static_cast<GLsizei>(image.height), 0,
               GL_RGBA, GL_UNSIGNED_BYTE, image.rgba.data());
  return texture;
}

}  // namespace

std::expected<Image, std::string> rasterize_svg(std::span<const std::uint8_t> svg, std::uint32_t width,
                                                std::uint32_t height) {
  constexpr std::uint32_t kLimit = 16384;  // far beyond any window, small enough for int sizes
  // The limit also bounds the buffer below: 16384 × 16384 × 4 bytes is 1 GiB.
  if (width == 0 || height == 0 || width > kLimit || height > kLimit) {
    return std::unexpected(fmt::format("cannot draw a picture of {} × {} pixels", width, height));
  }
  if (svg.empty() || svg.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(fmt::format("cannot read a picture of {} bytes", svg.size()));
  }
  SDL_RWops* source = SDL_RWFromConstMem(svg.data(), static_cast<int>(svg.size()));
  if (source == nullptr) {
    return std::unexpected(fmt::format("cannot read the picture: {}", SDL_GetError()));
  }
  // Checked first so that other data gets a plain answer and leaves SDL's error text alone.
  if (IMG_isSVG(source) == 0) {
    SDL_RWclose(source);
    return std::unexpected(std::string("not an SVG picture"));
  }
  const Surface drawn(IMG_LoadSizedSVG_RW(source, static_cast<int>(width), static_cast<int>(height)));
  // The loader leaves the stream open, so it is closed here whether or not decoding worked.
  SDL_RWclose(source);
  if (!drawn) {
    return std::unexpected(fmt::format("cannot decode the picture: {}", SDL_GetError()));
  }
  // RGBA32 means the bytes R, G, B, A in memory order on any endianness, which is what `upload`
  // hands to GL.
  const Surface rgba(SDL_ConvertSurfaceFormat(drawn.get(), SDL_PIXELFORMAT_RGBA32, 0));
  if (!rgba) {
    return std::unexpected(fmt::format("cannot convert the picture: {}", SDL_GetError()));
  }

  // SDL2_image fits the picture into the size keeping its proportions, so one side may come
  // out a pixel short: centre it in the requested size.
  Image image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0)};
  const auto w = std::min(static_cast<std::uint32_t>(rgba->w), width);
  const auto h = std::min(static_cast<std::uint32_t>(rgba->h), height);
  // An odd spare pixel goes to the right or bottom: width 100 with w 99 gives left 0.
  const std::uint32_t left = (width - w) / 2;
  const std::uint32_t top = (height - h) / 2;
  const auto* pixels = static_cast<const std::uint8_t*>(rgba->pixels);
  for (std::uint32_t y = 0; y < h; ++y) {
    // Copied row by row because the surface's pitch may exceed w × 4 bytes, while the target rows
    // are packed. With width 100, left 0 and top 1, the first row lands at byte 400.
    std::memcpy(&image.rgba[(std::size_t{top + y} * width + left) * 4],
                pixels + std::size_t{y} * static_cast<std::size_t>(rgba->pitch), std::size_t{w} * 4);
  }
  return image;
}

ImageLoaders::~ImageLoaders() {
  for (const auto& [key, entry] : textures_) {
    if (entry.texture != 0) {
      glDeleteTextures(1, &entry.texture);
    }
  }
}

// A second call with the same id replaces the source; sizes already cached keep their picture
// until evicted.
void ImageLoaders::add_bytes(std::string id, std::span<const std::uint8_t> svg) {
  sources_.insert_or_assign(std::move(id), svg);
}

ImTextureID ImageLoaders::texture(std::string_view id, std::uint32_t width, std::uint32_t height) {
  const auto source = sources_.find(id);
  if (source == sources_.end()) {
    return ImTextureID{};
  }
  Key key{std::string(id), width, height};
  auto found = textures_.find(key);
  if (found == textures_.end()) {
    // Evicting before the insertion keeps the cache at `kMaxTextures` entries or fewer.
    if (textures_.size() >= kMaxTextures) {
      evict_least_recent();
    }
    // A failed picture is cached too, with texture 0, so that it is not decoded and logged again
    // on every frame. It gets another try only after its entry has been evicted.
    Entry entry;
    if (auto image = rasterize_svg(source->second, width, height)) {
      entry.texture = upload(*image);
    } else {
      logger().warn("{}: {}", id, image.error());
    }
    found = textures_.emplace(std::move(key), entry).first;
  }
  // The counter grows with each request that reaches this point, so the smallest `last_use` marks
  // the entry unused for longest.
  found->second.last_use = ++uses_;
  // ImGui's OpenGL renderer takes the texture name as its texture identifier.
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(found->second.texture));
}

// Needs a non-empty cache, as it dereferences the minimum; `texture` calls it only when the cache
// is full.
void ImageLoaders::evict_least_recent() {
  const auto oldest = std::ranges::min_element(
      textures_, [](const auto& a, const auto& b) { return a.second.last_use < b.second.last_use; });
  if (oldest->second.texture != 0) {
    glDeleteTextures(1, &oldest->second.texture);
  }
  textures_.erase(oldest);
}

void image(ImageLoaders& loaders, std::string_view id, ImVec2 size) {
  const ImVec2 scale = ImGui::GetIO().DisplayFramebufferScale;
  // Rasterising at framebuffer size keeps the picture sharp: 24 points at scale 1.5 become 36
  // pixels.
  const auto width = support::saturating_cast<std::uint32_t>(std::round(size.x * scale.x));
  const auto height = support::saturating_cast<std::uint32_t>(std::round(size.y * scale.y));
  const ImTextureID texture = loaders.texture(id, width, height);
  if (texture == ImTextureID{}) {
    // Takes up the same space as the picture would, so the layout stays put when there is no
    // texture.
    ImGui::Dummy(size);
    return;
  }
  ImGui::Image(texture, size);
}

}  // namespace taliq_desktop::ui
