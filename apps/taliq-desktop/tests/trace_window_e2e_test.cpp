// The OTDR tab in a real window on the test run's X server (a 3840 × 2160 screen): SOR files
// with many events, long traces and distances that run backwards keep the window drawing at
// the default size and at 3840 × 2160, and the trace shows on the window's picture.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app.hpp"
#include "channel.hpp"
#include "channel_worker.hpp"
#include "file_io.hpp"
#include "panels/trace_view.hpp"
#include "taliq_fixtures/busy_sor.hpp"
#include "taliq_fixtures/calibration_db.hpp"
#include "ui/shell.hpp"

namespace taliq_desktop {
namespace {

namespace fs = std::filesystem;

// The App with a worker made of channels, showing one file: it selects the second event on
// the third frame when asked to, captures the window on the sixth and closes it.
class ShowFile final : public ui::Application {
 public:
  ShowFile(ui::Context& context, const fs::path& db, const fs::path& file, bool select, std::optional<ui::Image>& shot)
      : shot_(shot), select_(select) {
    auto ends = channel_worker();
    commands_.emplace(std::move(ends.commands));
    events_.emplace(std::move(ends.events));
    app_.emplace(std::move(ends.worker), ThemePref{"light"}, db.string(), std::nullopt);
    context.set_theme_preference(ui::ThemePreference::Light);
    app_->open_sor(file);
  }

  void update(ui::Context& context) override {
    app_->update(context);
    context.request_repaint();
    ++frames_;
    if (frames_ == 3 && select_) {
      app_->select_event(1);
    }
    if (frames_ == 6) {
      context.request_screenshot([this, &context](const ui::Image& image) {
        shot_ = image;
        context.request_close();
      });
    }
  }

  [[nodiscard]] const App& app() const { return *app_; }

 private:
  std::optional<ui::Image>& shot_;
  bool select_;
  std::optional<Receiver<worker::WorkerCommand>> commands_;
  std::optional<Sender<worker::WorkerEvent>> events_;
  std::optional<App> app_;
  int frames_ = 0;
};

// Pixels near `colour` (anti-aliased strokes blend only at their edges) in the rectangle.
std::size_t count_near(const ui::Image& image, ui::Rgb colour, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                       std::uint32_t y1) {
  std::size_t n = 0;
  for (std::uint32_t y = y0; y < y1; ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) {
      const std::uint8_t* p = &image.rgba[(std::size_t{y} * image.width + x) * 4];
      n += std::abs(p[0] - colour.r) + std::abs(p[1] - colour.g) + std::abs(p[2] - colour.b) < 40;
    }
  }
  return n;
}

struct Shown {
  std::optional<ui::Image> shot;
  std::size_t events = 0;
};

class TraceWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(taliq_fixtures::write_calibration_db(dir_ / "usbOTDR.db").has_value());
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);  // no settings file of the user's
  }

  fs::path write_busy(const std::string& name, const taliq_fixtures::BusySor& shape) {
    const fs::path path = dir_ / name;
    EXPECT_TRUE(write_file_atomically(path, otdr_core::sor::write(taliq_fixtures::busy_sor(shape))).has_value());
    return path;
  }

  // Opens `file` in a window of the given inner size and checks its picture: the whole
  // window, with the trace line and the event lines in the plot.
  Shown show(const fs::path& file, int width, int height, bool select = true) {
    Shown shown;
    const auto result = ui::run_native({.width = width, .height = height}, [&](ui::Context& context) {
      auto app = std::make_unique<ShowFile>(context, dir_ / "usbOTDR.db", file, select, shown.shot);
      const auto& trace = app->app().trace;
      shown.events = trace && trace->analysis ? trace->analysis->events.size() : 0;
      return app;
    });
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_TRUE(shown.shot.has_value()) << "the window drew no picture";
    if (shown.shot) {
      const ui::Image& image = *shown.shot;
      EXPECT_EQ(image.width, static_cast<std::uint32_t>(width));
      EXPECT_EQ(image.height, static_cast<std::uint32_t>(height));
      // The plot lies right of the controls and above the events table.
      const auto x0 = 400U, y0 = 80U, x1 = image.width - 20U, y1 = image.height - 260U;
      EXPECT_GT(count_near(image, trace_colour(false), x0, y0, x1, y1), (x1 - x0) / 4) << "no trace line";
      const std::size_t event_lines =
          count_near(image, {128, 128, 128}, x0, y0, x1, y1) + count_near(image, ui::palette(false).accent, x0, y0, x1, y1);
      EXPECT_GT(event_lines, (y1 - y0) / 4) << "no event lines";
    }
    return shown;
  }

  taliq_fixtures::TempDir dir_;
};

// The smallest files that used to end the program (ImGui's "Too many vertices in ImDrawList
// using 16-bit indices"): at the default window size, a trace of 20 000 points whose
// distances run backwards (shown whole: an event's zoom window lies at positive distances),
// and a trace with about 300 events.
TEST_F(TraceWindow, BackwardDistancesAndHundredsOfEventsKeepTheDefaultWindowDrawing) {
  show(write_busy("backwards.sor", {.levels = 20'000, .spike_every = 2'000, .spacing_m = -1.0}), 1200, 720, false);
  const Shown busy = show(write_busy("busy.sor", {.levels = 160'000, .spike_every = 500, .spacing_m = 0.5}), 1200, 720);
  EXPECT_GT(busy.events, 250U);
}

// No real file at hand has over 100 events (the most, 8, are in 2.sor); it shows at
// 3840 × 2160 beside a generated file of 1M points with 2002 events.
TEST_F(TraceWindow, ARealFileAndTwoThousandEventsOnAMillionPointsDrawAt3840x2160) {
  const fs::path real = fs::path(TALIQ_SHARED_FIXTURES) / "sor/naseriax__gotdr/2.sor";
  if (fs::exists(real)) {
    EXPECT_GE(show(real, 3840, 2160).events, 8U);
  }
  const Shown busy =
      show(write_busy("million.sor", {.levels = 1'000'000, .spike_every = 500, .spacing_m = 0.1}), 3840, 2160);
  EXPECT_EQ(busy.events, 2002U);
}

}  // namespace
}  // namespace taliq_desktop
