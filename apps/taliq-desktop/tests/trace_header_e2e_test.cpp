// The trace view's header in a real window on the test run's X server, read back from
// screenshots: a file name in Cyrillic drawn in its own letters, a long name that stays clear
// of the file buttons at every width down to the window's smallest, and underscores and
// descenders drawn whole below the baseline. The App runs with the fixture database and a
// worker that is a pair of channels the test holds.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <SDL.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app.hpp"
#include "channel_worker.hpp"
#include "flat_trace.hpp"
#include "panels/file_menu.hpp"
#include "taliq_fixtures/calibration_db.hpp"
#include "ui/shell.hpp"

namespace taliq_desktop {
namespace {

namespace fs = std::filesystem;

// The header row of one picture: where the title starts and where the leftmost file button
// starts, in pixels of the picture.
struct HeaderShot {
  ui::Image image;
  int title_left = 0;
  int buttons_left = 0;
  int top = 0;
  int bottom = 0;
  int gap = 0;  // between the title's room and the buttons
  int baseline = 0;  // the first row of the title's line under its baseline
  int mark_row = 0;  // the lowest row of pixels the glyph of the mark covers
};

// Shows the trace of `file` and takes one picture per width, each once the window has that
// width and the panels have settled on it.
class Shooter final : public ui::Application {
 public:
  Shooter(std::unique_ptr<App> app, std::vector<int> widths, ImWchar mark, std::vector<HeaderShot>& shots)
      : app_(std::move(app)), widths_(std::move(widths)), mark_(mark), shots_(shots) {}

  void update(ui::Context& context) override {
    app_->update(context);
    context.request_repaint();
    if (waiting_ || shots_.size() == widths_.size()) {
      return;
    }
    const int width = widths_[shots_.size()];
    if (requested_ != width) {
      SDL_SetWindowSize(SDL_GL_GetCurrentWindow(), width, 720);
      requested_ = width;
      settled_ = 0;
      return;
    }
    // A panel takes its size from the frame before; a width below the window's smallest
    // never arrives.
    const bool arrived = static_cast<int>(ImGui::GetIO().DisplaySize.x) == width;
    if (++settled_ < (arrived ? 5 : 60)) {
      return;
    }
    const ImGuiWindow* central = ImGui::FindWindowByName("##panel_central");
    HeaderShot shot;
    shot.title_left = static_cast<int>(central->ContentRegionRect.Min.x);
    shot.buttons_left = static_cast<int>(
        central->ContentRegionRect.Max.x - (file_menu_width() - ImGui::GetStyle().ItemSpacing.x));
    shot.top = static_cast<int>(central->ContentRegionRect.Min.y);
    shot.bottom = shot.top + static_cast<int>(ImGui::GetFrameHeight());
    shot.gap = static_cast<int>(ImGui::GetStyle().ItemSpacing.x);
    // The title's line is centred in the row; a glyph's box is given from the line's top.
    ImGui::PushFont(context.fonts().proportional(14.0f));
    const float text_top = central->ContentRegionRect.Min.y + (ImGui::GetFrameHeight() - ImGui::GetFontSize()) * 0.5f;
    const ImFont* font = ImGui::GetFont();
    const float scale = ImGui::GetFontSize() / font->FontSize;
    shot.baseline = static_cast<int>(std::ceil(text_top + font->Ascent * scale));
    shot.mark_row = static_cast<int>(std::ceil(text_top + font->FindGlyph(mark_)->Y1 * scale)) - 1;
    ImGui::PopFont();
    waiting_ = true;
    context.request_screenshot([this, shot, &context](const ui::Image& image) mutable {
      shot.image = image;
      shots_.push_back(std::move(shot));
      waiting_ = false;
      if (shots_.size() == widths_.size()) {
        context.request_close();
      }
    });
  }

 private:
  std::unique_ptr<App> app_;
  std::vector<int> widths_;
  ImWchar mark_;
  std::vector<HeaderShot>& shots_;
  bool waiting_ = false;
  int requested_ = 0;
  int settled_ = 0;
};

class TraceHeader : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(taliq_fixtures::write_calibration_db(dir_ / "usbOTDR.db").has_value()); }
  void TearDown() override { FcFini(); }

  // The pictures of the trace saved under `name`, one per width, with the lowest row of `mark`.
  std::vector<HeaderShot> shoot(const std::string& name, const std::vector<int>& widths, ImWchar mark = U'_') {
    write_flat_trace(dir_ / name);
    std::vector<HeaderShot> shots;
    const auto result = ui::run_native(ui::WindowOptions{}, [&](ui::Context&) {
      auto ends = channel_worker();
      auto app = std::make_unique<App>(std::move(ends.worker), ThemePref{"light"}, (dir_ / "usbOTDR.db").string(),
                                       std::nullopt);
      app->open_sor(dir_ / name);
      return std::make_unique<Shooter>(std::move(app), widths, mark, shots);
    });
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(shots.size(), widths.size());
    return shots;
  }

  taliq_fixtures::TempDir dir_;
};

bool same_pixel(const ui::Image& a, const ui::Image& b, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * a.width + static_cast<std::size_t>(x)) * 4;
  return std::equal(a.rgba.begin() + static_cast<std::ptrdiff_t>(at), a.rgba.begin() + static_cast<std::ptrdiff_t>(at + 3),
                    b.rgba.begin() + static_cast<std::ptrdiff_t>(at));
}

// Columns of [x0, x1) in which the header rows of `a` and `b` differ.
int differing_columns(const HeaderShot& a, const HeaderShot& b, int x0, int x1) {
  int columns = 0;
  for (int x = x0; x < x1; ++x) {
    bool differs = false;
    for (int y = a.top; y < a.bottom && !differs; ++y) {
      differs = !same_pixel(a.image, b.image, x, y);
    }
    columns += differs;
  }
  return columns;
}

// The runs of neighbouring columns of [x0, x1) in which row `y` of `a` and `b` differs.
int differing_runs(const HeaderShot& a, const HeaderShot& b, int y, int x0, int x1) {
  int runs = 0;
  bool in_run = false;
  for (int x = x0; x < x1; ++x) {
    const bool differs = !same_pixel(a.image, b.image, x, y);
    runs += differs && !in_run;
    in_run = differs;
  }
  return runs;
}

// Before the mend Н and М had no glyph and were drawn as U+FFFD: the same picture as a name
// that holds U+FFFD there.
TEST_F(TraceHeader, ACyrillicNameIsDrawnInItsOwnLetters) {
  const auto cyrillic = shoot("RFG1550НМ_1_.sor", {1200});
  const auto replaced = shoot("RFG1550\uFFFD\uFFFD_1_.sor", {1200});
  ASSERT_EQ(cyrillic.size(), 1U);
  ASSERT_EQ(replaced.size(), 1U);
  const HeaderShot& shot = cyrillic.front();
  EXPECT_GT(differing_columns(shot, replaced.front(), shot.title_left, shot.buttons_left), 10);
}

// The long name's header against a short name's at the same width: the buttons look the
// same (nothing of the title runs under them), and the title's last drawn column lies before
// the gap that separates it from them.
TEST_F(TraceHeader, ALongNameLeavesTheButtonsClearAtEveryWidth) {
  const int smallest = ui::WindowOptions{}.min_width;
  const std::vector<int> widths{1200, 1000, 900, smallest, smallest - 200};  // the last is held at the smallest
  const auto long_name = shoot(
      "Feeder cable from the central office to the street cabinet at the corner of Mill Lane, fibre 12.sor", widths);
  const auto short_name = shoot("a.sor", widths);
  ASSERT_EQ(long_name.size(), widths.size());
  ASSERT_EQ(short_name.size(), widths.size());
  for (std::size_t i = 0; i < widths.size(); ++i) {
    SCOPED_TRACE(widths[i]);
    const HeaderShot& shot = long_name[i];
    EXPECT_EQ(shot.image.width, static_cast<std::uint32_t>(std::max(widths[i], smallest)));
    EXPECT_EQ(differing_columns(shot, short_name[i], shot.buttons_left, static_cast<int>(shot.image.width)), 0);
    const int gap = shot.gap;
    EXPECT_EQ(differing_columns(shot, short_name[i], shot.buttons_left - gap, shot.buttons_left), 0);
    // The long title fills its room (its middle went, not its end).
    EXPECT_GT(differing_columns(shot, short_name[i], shot.buttons_left - 4 * gap, shot.buttons_left - gap), 0);
  }
}

// Underscores and the descenders of g, y and Cyrillic у reach below the line height, down to
// the bottom of the font's line; the header used to cut them off there, so that underscores
// vanished. Against the same name without them, each one shows in the lowest row of its
// glyph, once per character, at the default width and at the smallest, where the name loses
// its middle.
TEST_F(TraceHeader, UnderscoresAndDescendersAreDrawnDownToTheirBottom) {
  const std::vector<int> widths{ui::WindowOptions{}.width, ui::WindowOptions{}.min_width};
  struct Case {
    std::string name;
    ImWchar mark;
    std::vector<int> marks;  // per width
  };
  const Case cases[] = {
      {"F1_TT07_FO_004_1310_OE.sor", U'_', {5, 0}},  // "F1…r" at the smallest width
      {"F_1 TT07 FO 004 1310 OE.sor", U'_', {1, 1}},
      {"Fg1 TT07 FO 004 1310 OE.sor", U'g', {1, 1}},
      {"Fy1 TT07 FO 004 1310 OE.sor", U'y', {1, 1}},
      {"Fу1 TT07 FO 004 1310 OE.sor", U'у', {1, 1}},
  };
  const auto without = shoot("F1 TT07 FO 004 1310 OE.sor", widths);
  ASSERT_EQ(without.size(), widths.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto with = shoot(c.name, widths, c.mark);
    ASSERT_EQ(with.size(), widths.size());
    for (std::size_t i = 0; i < widths.size(); ++i) {
      SCOPED_TRACE(widths[i]);
      const HeaderShot& shot = with[i];
      EXPECT_GE(shot.mark_row, shot.baseline);
      EXPECT_EQ(differing_runs(shot, without[i], shot.mark_row, shot.title_left, shot.buttons_left), c.marks[i]);
    }
  }
}

}  // namespace
}  // namespace taliq_desktop
