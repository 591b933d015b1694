#include "ui/image_loader.hpp"

#include <string_view>

#include <gtest/gtest.h>

#include "pictures.hpp"

namespace taliq_desktop::ui {
namespace {

struct Pixel {
  std::uint8_t r, g, b, a;
};

Pixel at(const Image& image, double x_fraction, double y_fraction) {
  const auto x = static_cast<std::size_t>(x_fraction * image.width);
  const auto y = static_cast<std::size_t>(y_fraction * image.height);
  const std::uint8_t* p = &image.rgba[(y * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

bool yellow(Pixel p) { return p.r > 220 && p.g > 180 && p.b < 60 && p.a > 240; }
bool black(Pixel p) { return p.r < 40 && p.g < 40 && p.b < 40 && p.a > 240; }

// Rasterised at the sizes it is drawn at (200 × 175 points at scale 1 and 2, and a small
// one): exactly that size, a yellow field inside a black border, the black symbol, and a
// transparent ground outside the triangle.
TEST(ImageLoader, LaserWarningRasterisesToTheRequestedSize) {
  for (const auto& [width, height] : {std::pair{200u, 175u}, std::pair{400u, 350u}, std::pair{50u, 44u}}) {
    const auto image = rasterize_svg(laser_warning_svg(), width, height);
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->width, width);
    EXPECT_EQ(image->height, height);
    ASSERT_EQ(image->rgba.size(), std::size_t{width} * height * 4);
    SCOPED_TRACE(::testing::Message() << width << " x " << height);

    EXPECT_TRUE(yellow(at(*image, 0.5, 0.40)));    // the field above the symbol
    EXPECT_TRUE(yellow(at(*image, 0.30, 0.85)));   // the field's lower left
    EXPECT_TRUE(black(at(*image, 0.5, 0.96)));     // the border along the base
    EXPECT_TRUE(black(at(*image, 0.463, 0.704)));  // the symbol's centre
    EXPECT_EQ(at(*image, 0.02, 0.05).a, 0);        // outside the triangle
    EXPECT_EQ(at(*image, 0.98, 0.05).a, 0);
  }
}

TEST(ImageLoader, RejectsWhatItCannotDraw) {
  constexpr std::string_view not_svg = "PNG? no, just text";
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(not_svg.data()), not_svg.size());
  EXPECT_EQ(rasterize_svg(bytes, 20, 20).error(), "not an SVG picture");
  EXPECT_FALSE(rasterize_svg(laser_warning_svg(), 0, 175).has_value());
  EXPECT_FALSE(rasterize_svg(laser_warning_svg(), 200, 0).has_value());
  EXPECT_FALSE(rasterize_svg({}, 20, 20).has_value());
}

TEST(ImageLoader, UnknownIdentifierGivesNoTexture) {
  ImageLoaders loaders;
  EXPECT_EQ(loaders.texture("bytes://missing.svg", 200, 175), ImTextureID{});
  EXPECT_EQ(loaders.cached(), 0u);
}

}  // namespace
}  // namespace taliq_desktop::ui
