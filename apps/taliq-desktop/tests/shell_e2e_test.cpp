// The application shell with a real window on the test run's X server: frames on demand,
// wake-ups from other threads, timed repaints, screenshots, themes, fonts and the raw input
// hook. Each test ends its window by queueing SDL's quit event.

#include <atomic>
#include <chrono>
#include <cfloat>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <SDL.h>
#include <gtest/gtest.h>

#include "ui/shell.hpp"

namespace taliq_desktop::ui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// SDL copies the event into its queue, so the local variable may go out of scope at once. The
// frame that calls this still runs to its end, and the loop stops when it reads the event.
// SDL_PushEvent may be called from other threads, which the idle-loop test relies on.
void quit() {
  SDL_Event event{};
  event.type = SDL_QUIT;
  SDL_PushEvent(&event);
}

// An application made of a per-frame function (frame number from 0) and an optional hook.
class Scripted final : public Application {
 public:
  using Update = std::function<void(Context&, int)>;
  using Hook = std::function<void(Context&, RawInput&)>;
  Scripted(Update update, Hook hook) : update_(std::move(update)), hook_(std::move(hook)) {}
  // The old value of the counter is passed on, so the first frame is 0. The counter lives in the
  // object, so each window counts afresh.
  void update(Context& context) override { update_(context, frame_++); }
  void raw_input_hook(Context& context, RawInput& input) override {
    // Calling an empty std::function throws, and most tests give no hook.
    if (hook_) hook_(context, input);
  }

 private:
  Update update_;
  Hook hook_;
  int frame_ = 0;
};

// Blocks until the window has closed, so the lambdas may hold references to the test's locals, and
// the results can be read on return. A failed ASSERT here leaves only this helper; the calling
// test goes on to its own checks.
void run(Scripted::Update update, Scripted::Hook hook = {}) {
  const auto result = run_native(WindowOptions{}, [&](Context&) {
    return std::make_unique<Scripted>(std::move(update), std::move(hook));
  });
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
}

std::array<std::uint8_t, 3> pixel(const Image& image, std::uint32_t x, std::uint32_t y) {
  // Rows are packed at four bytes a pixel: at width 1200, pixel (10, 710) starts at (710 * 1200 +
  // 10) * 4 = 3408040. Nothing checks the range, so x and y must lie inside the image.
  const std::size_t at = (std::size_t{y} * image.width + x) * 4;
  return {image.rgba[at], image.rgba[at + 1], image.rgba[at + 2]};
}

TEST(Shell, ScreenshotHasTheWindowSizeWithRowsFromTopToBottom) {
  std::optional<Image> shot;
  run([&](Context& context, int frame) {
    auto* draw = ImGui::GetForegroundDrawList();
    // The foreground list is painted over every ImGui window, so no panel can hide the two
    // rectangles.
    draw->AddRectFilled({0, 0}, {100, 50}, IM_COL32(255, 0, 0, 255));      // top left: red
    draw->AddRectFilled({0, 670}, {100, 720}, IM_COL32(0, 0, 255, 255));   // bottom left: blue
    // Without a request in each frame the loop could go to sleep before frame 3.
    context.request_repaint();
    if (frame == 3) {
      context.request_screenshot([&](const Image& image) {
        // The image is copied to outlive the callback. Quitting from in here keeps the window open
        // until the picture has arrived.
        shot = image;
        quit();
      });
    }
  });
  ASSERT_TRUE(shot.has_value());
  EXPECT_EQ(shot->width, 1200U);
  EXPECT_EQ(shot->height, 720U);
  EXPECT_EQ(shot->rgba.size(), 1200U * 720U * 4U);
  // Row 10 lies in the red band and row 710 in the blue one, so an image stored bottom-up would
  // swap the two colours.
  EXPECT_EQ(pixel(*shot, 10, 10), (std::array<std::uint8_t, 3>{255, 0, 0}));
  EXPECT_EQ(pixel(*shot, 10, 710), (std::array<std::uint8_t, 3>{0, 0, 255}));
  EXPECT_EQ(shot->rgba[3], 255);
}

TEST(Shell, EachThemePaintsItsOwnBackground) {
  for (const bool dark : {true, false}) {
    std::optional<Image> shot;
    run([&](Context& context, int frame) {
      if (frame == 0) {
        context.set_theme_preference(dark ? ThemePreference::Dark : ThemePreference::Light);
        // The new preference must already count within the frame that sets it, for the mode as
        // well as the palette.
        EXPECT_EQ(context.dark_mode(), dark);
        EXPECT_EQ(context.palette().accent, dark ? (Rgb{168, 199, 250}) : (Rgb{31, 95, 191}));
      }
      context.request_repaint();
      if (frame == 3) {
        context.request_screenshot([&](const Image& image) {
          shot = image;
          quit();
        });
      }
    });
    ASSERT_TRUE(shot.has_value());
    const Rgb bg = visuals(dark).panel_bg;
    // The middle of the 1200 by 720 window, where this test draws nothing of its own.
    EXPECT_EQ(pixel(*shot, 600, 360), (std::array<std::uint8_t, 3>{bg.r, bg.g, bg.b})) << dark;
  }
}

TEST(Shell, TheDialogParentIsTheX11Window) {
  std::string parent;
  run([&](Context& context, int) {
    parent = context.parent_window();
    quit();
  });
  ASSERT_TRUE(parent.starts_with("x11:")) << parent;
  // What follows the four characters of the prefix is read as a hexadecimal window id, and zero
  // would mean no window.
  EXPECT_GT(std::stoul(parent.substr(4), nullptr, 16), 0UL);
}

TEST(Shell, FollowingTheSystemWithoutAPortalGivesLight) {
  run([&](Context& context, int) {
    // Nothing has set a preference here, so this also fixes System as the starting value.
    EXPECT_EQ(context.theme_preference(), ThemePreference::System);
    EXPECT_FALSE(context.dark_mode());
    quit();
  });
}

TEST(Shell, IdleLoopSleepsUntilAnotherThreadAsksAndMergesRequests) {
  std::atomic<int> frames{0};
  std::jthread poker;
  std::atomic<int> after_burst{-1};
  run([&](Context& context, int frame) {
    frames = frame + 1;
    if (frame == 0) {
      poker = std::jthread([handle = context.repaint_handle(), &frames, &after_burst] {
        std::this_thread::sleep_for(500ms);
        // The first 500 ms let the start-up frames pass; from this count on, 300 ms must go by
        // without a new one.
        const int settled = frames;
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(frames, settled) << "frames while nothing was asked for";
        for (int i = 0; i < 200; ++i) {
          handle.request_repaint();
        }
        std::this_thread::sleep_for(300ms);
        after_burst = frames - settled;
        quit();
      });
    }
  });
  // after_burst is declared after the thread and would be destroyed before it, so the thread has
  // to end here while its references still hold.
  poker.join();
  EXPECT_GE(after_burst, 1);
  // One frame per request would give about 200. The bound leaves room for a few frames drawn
  // during the burst, and the starting value of -1 fails the check above if the thread never got
  // that far.
  EXPECT_LT(after_burst, 50);
}

TEST(Shell, TimedRepaintComesAfterTheDelayAndNotBefore) {
  std::optional<Clock::time_point> asked;
  int frames_between = 0;
  Clock::duration gap{};
  run([&](Context& context, int frame) {
    const auto now = Clock::now();
    // Frames 0 to 2 run back to back to get start-up over with; the clock starts at frame 3.
    if (frame < 3) {
      context.request_repaint();
    } else if (!asked) {
      asked = now;
    } else if (now - *asked < 240ms) {
      ++frames_between;  // only a window event may bring one
    } else {
      gap = now - *asked;
      quit();
      return;
    }
    // The wait is always counted from the first request: a stray frame after 100 ms asks for the
    // remaining 150 ms, so it can't push the deadline back.
    context.request_repaint_after(250ms - (now - asked.value_or(now)));
    context.request_repaint_after(400ms);  // the earlier request counts
  });
  EXPECT_GE(gap, 240ms);
  // The limit stays under 400 ms, so the test fails if the later request wins.
  EXPECT_LT(gap, 390ms);
  EXPECT_LE(frames_between, 2);
}

TEST(Shell, RepaintHandleIsHarmlessWithoutAWindow) {
  RepaintHandle unset;
  unset.request_repaint();
  RepaintHandle kept;
  run([&](Context& context, int) {
    kept = context.repaint_handle();
    quit();
  });
  kept.request_repaint();  // after the window has closed: nothing happens
}

TEST(Shell, RawInputHookSeesTheEventsBeforeImGuiAndMayDropThem) {
  for (const bool drop_pointer : {false, true}) {
    bool hook_saw_it = false;
    ImVec2 seen_pos{};
    run(
        [&](Context& context, int frame) {
          context.request_repaint();
          if (frame == 3) {
            // Pushed in frame 3 and looked at in frame 5, which gives the event time to pass
            // through the queue and the hook to ImGui.
            SDL_Event motion{};
            motion.type = SDL_MOUSEMOTION;
            motion.motion.x = 321;
            motion.motion.y = 123;
            SDL_PushEvent(&motion);
          }
          if (frame == 5) {
            seen_pos = ImGui::GetIO().MousePos;
            quit();
          }
        },
        [&](Context&, RawInput& input) {
          for (const auto& event : input.events) {
            const auto* moved = std::get_if<PointerMoved>(&event);
            // Once true it stays true, since later frames bring lists without this event. The
            // search runs before the erasing below, so a dropped event is still recorded.
            hook_saw_it = hook_saw_it || (moved && moved->pos.x == 321.0f && moved->pos.y == 123.0f);
          }
          if (drop_pointer) {
            std::erase_if(input.events, [](const InputEvent& e) { return std::holds_alternative<PointerMoved>(e); });
          }
        });
    EXPECT_TRUE(hook_saw_it) << drop_pointer;
    EXPECT_EQ(seen_pos.x == 321.0f && seen_pos.y == 123.0f, !drop_pointer) << drop_pointer;
  }
}

TEST(Shell, FontsComeFromFontconfigAtTheRequestedSizes) {
  EXPECT_FALSE(find_font_file("sans-serif").empty());
  run([&](Context& context, int) {
    for (const float size : {11.0f, 16.0f, 17.0f, 25.5f, 140.0f}) {
      const ImFont* font = context.fonts().proportional(size);
      // A font may be drawn from a face of another size, so only FontSize times Scale gives the
      // size on screen.
      EXPECT_FLOAT_EQ(font->FontSize * font->Scale, size);
    }
    EXPECT_NE(context.fonts().proportional(17.0f, true), context.fonts().proportional(17.0f));
    EXPECT_FLOAT_EQ(context.fonts().proportional(16.4f)->FontSize, 16.0f);  // nearest
    EXPECT_EQ(ImGui::GetFont(), context.fonts().body());
    // The glyphs the panels use exist in the text faces.
    for (const ImWchar c : {ImWchar{0x00B7}, ImWchar{0x25CF}, ImWchar{0x2192}, ImWchar{0x00B5}, ImWchar{0xFFFD}}) {
      // FindGlyph would return the fallback glyph for a missing character and hide the gap; this
      // variant returns null.
      EXPECT_NE(context.fonts().body()->FindGlyphNoFallback(c), nullptr) << c;
    }
    quit();
  });
}

}  // namespace
}  // namespace taliq_desktop::ui
