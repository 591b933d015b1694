// The screenshot mode's pieces that need no window: reading its variables, the PPM writer,
// the screenshot callback and the removal of pointer input.

#include "autotest.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "taliq_fixtures/calibration_db.hpp"

namespace taliq_desktop {
namespace {

// Binary mode keeps line ends as they are. The empty braces make the end-of-stream iterator, and a
// file that cannot be opened reads as an empty string.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(AutotestVariables, TabNamesAreExactAndLowerCase) {
  EXPECT_EQ(parse_autotest_tab("about")->target, AutotestTarget::About);
  EXPECT_EQ(parse_autotest_tab("settings")->target, AutotestTarget::Settings);
  EXPECT_EQ(parse_autotest_tab("power")->tab, Tab::PowerMeter);
  EXPECT_EQ(parse_autotest_tab("vfl")->tab, Tab::Vfl);
  EXPECT_EQ(parse_autotest_tab("ls")->tab, Tab::LightSource);
  // "otdr" is refused too, although it is a tab: the variable only names the other views.
  for (const char* text : {"About", "", "otdr", "power ", "LS"}) {
    EXPECT_FALSE(parse_autotest_tab(text).has_value()) << text;
  }
}

TEST(AutotestVariables, NumbersAreDigitsWithAnOptionalPlus) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> value;
  };
  // 4294967295 is the largest 32-bit value; one more is refused and does not wrap to 0. Spaces, a
  // minus, a second plus and hex or decimal notation are refused as well.
  for (const Case& c : {Case{"0", 0U}, Case{"+7", 7U}, Case{"4294967295", 4294967295U}, Case{"4294967296", {}},
                        Case{"", {}}, Case{"+", {}}, Case{"-1", {}}, Case{" 1", {}}, Case{"1 ", {}}, Case{"++1", {}},
                        Case{"0x10", {}}, Case{"1.0", {}}}) {
    EXPECT_EQ(parse_unsigned(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST(AutotestVariables, TheLightSourceIsTwoNumbersAroundTheFirstColon) {
  const auto both = parse_light_source("1550:270");
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->wavelength_nm, 1550U);
  EXPECT_EQ(both->modulation_hz, 270U);
  EXPECT_EQ(parse_light_source("+1310:+0")->modulation_hz, 0U);
  // In "1550:270:1" the part after the first colon is "270:1", which is not a number, so the whole
  // text is refused.
  for (const char* text : {":270", "1550:", "1550", "1550:270:1", "a:b", "1550 : 270", ""}) {
    EXPECT_FALSE(parse_light_source(text).has_value()) << text;
  }
}

TEST(Ppm, HeaderThenThreeColourBytesPerPixelWithoutAlpha) {
  taliq_fixtures::TempDir dir;
  // The alpha values 255 and 0 differ, yet both pixels keep their colours: alpha is dropped and
  // not blended in. No colour byte is 0, because the expected string is built from a literal and
  // would end there.
  const ui::Image image{2, 1, {1, 2, 3, 255, 4, 5, 6, 0}};
  ASSERT_TRUE(write_ppm(dir / "shot.ppm", image).has_value());
  EXPECT_EQ(read_bytes(dir / "shot.ppm"), std::string("P6\n2 1\n255\n\x01\x02\x03\x04\x05\x06"));

  // Replaces an earlier file whole.
  std::ofstream(dir / "old.ppm") << std::string(100, 'x');
  // The old file has 100 bytes and the new one 14, so anything left over from it would show in the
  // comparison.
  ASSERT_TRUE(write_ppm(dir / "old.ppm", ui::Image{1, 1, {9, 8, 7, 6}}).has_value());
  EXPECT_EQ(read_bytes(dir / "old.ppm"), std::string("P6\n1 1\n255\n\x09\x08\x07"));
}

TEST(Ppm, AFailedWriteIsAnErrorAndTheCallbackStillRecordsTheScreenshot) {
  EXPECT_FALSE(write_ppm("", ui::Image{1, 1, {0, 0, 0, 0}}).has_value());
  EXPECT_FALSE(write_ppm("/nonexistent/dir/shot.ppm", ui::Image{1, 1, {0, 0, 0, 0}}).has_value());
  // The flag outlives a single test, so this line holds only while no earlier test in the same
  // process has called the callback.
  EXPECT_FALSE(screenshot_written());
  screenshot_callback("", ui::Image{1, 1, {0, 0, 0, 0}});
  EXPECT_TRUE(screenshot_written());
}

TEST(RawInput, PointerEventsAreRemovedAndThePointerLeaves) {
  ui::RawInput input{{ui::PointerMoved{{10, 10}}, ui::Key{SDL_SCANCODE_A, true}, ui::PointerButton{0, true},
                      ui::Text{"a"}, ui::Scroll{{0, 1}}, ui::PointerButton{0, false}, ui::Focus{true}}};
  // Seven events go in. The move and both button events are removed, the other four keep their
  // order, and PointerGone is added at the end, which makes five. Scrolling is not counted as
  // pointer input.
  remove_pointer(input);
  ASSERT_EQ(input.events.size(), 5U);
  EXPECT_TRUE(std::holds_alternative<ui::Key>(input.events[0]));
  EXPECT_TRUE(std::holds_alternative<ui::Text>(input.events[1]));
  EXPECT_TRUE(std::holds_alternative<ui::Scroll>(input.events[2]));
  EXPECT_TRUE(std::holds_alternative<ui::Focus>(input.events[3]));
  EXPECT_TRUE(std::holds_alternative<ui::PointerGone>(input.events[4]));
}

}  // namespace
}  // namespace taliq_desktop
