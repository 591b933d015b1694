#pragma once
// The application shell: opens the window (SDL2, OpenGL ES 3 through EGL, Dear ImGui),
// runs the event loop and calls the application once per frame. The loop sleeps until an
// input event, a repaint request from any thread or the earliest requested repaint time,
// so an idle window uses no CPU. It also takes screenshots on request and keeps the theme.
//
// Everything here runs on the UI thread except `RepaintHandle::request_repaint`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/fonts.hpp"
#include "ui/input.hpp"
#include "ui/theme.hpp"

namespace taliq_desktop::ui {

// The program's application identifier (X11 WM_CLASS, Wayland app_id, desktop file name).
inline constexpr const char* kApplicationId = "org.taliq.Taliq";

struct WindowOptions {
  std::string title = "Taliq";
  std::string app_id = kApplicationId;
  int width = 1200;  // inner size in logical pixels
  int height = 720;
  // The narrowest window whose trace header holds the file buttons and, beside the control
  // column at its first width, a file title's wavelength and pulse; and a height that keeps
  // the Measure button in view.
  int min_width = 840;
  int min_height = 480;
};

// A picture of the window: width × height pixels of 4 bytes (red, green, blue, alpha),
// rows from top to bottom.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

using ScreenshotCallback = std::function<void(const Image&)>;

// Wakes the event loop for one more frame. Small and copyable; safe from any thread, also
// after the window has closed (then it does nothing). Requests that arrive before the next
// frame are merged into one.
class RepaintHandle {
 public:
  struct State;
  RepaintHandle() = default;  // does nothing
  explicit RepaintHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void request_repaint() const;

 private:
  std::shared_ptr<State> state_;
};

// What the application sees of the shell: repaint requests, screenshots, theme and fonts.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // A context without a window, for drawing panels into ImGui's draw lists in tests and
  // benchmarks. Needs a current ImGui context (the fonts go into its atlas); repaint requests
  // go nowhere and screenshots are never taken.
  [[nodiscard]] static std::unique_ptr<Context> headless(float pixel_scale = 1.0f);

  [[nodiscard]] RepaintHandle repaint_handle() const { return RepaintHandle(waker_); }
  // Another frame right after this one.
  void request_repaint() { repaint_now_ = true; }
  // A frame after `delay` at the latest; the earliest of a frame's requests counts.
  void request_repaint_after(Clock::duration delay);
  // Closes the window as its close button does: the application is asked through
  // `Application::may_close` from the next pass of the loop on.
  void request_close() { close_requested_ = true; }
  // Captures the window once the current frame is drawn and hands the picture to `callback`
  // (on the UI thread, before the next frame).
  void request_screenshot(ScreenshotCallback callback);

  // Switches the theme now. `System` asks the desktop portal and from then on follows the
  // desktop's changes of its preference.
  void set_theme_preference(ThemePreference preference);
  [[nodiscard]] ThemePreference theme_preference() const { return preference_; }
  [[nodiscard]] bool dark_mode() const { return dark_; }
  [[nodiscard]] const Visuals& visuals() const { return visuals_; }
  [[nodiscard]] Palette palette() const { return ui::palette(dark_); }
  [[nodiscard]] const Fonts& fonts() const { return *fonts_; }
  // The window as the desktop portal names a dialog's parent: "x11:<hex window id>" on X11,
  // empty on Wayland and without a window.
  [[nodiscard]] const std::string& parent_window() const { return parent_window_; }

 private:
  friend class Shell;
  Context(std::shared_ptr<RepaintHandle::State> waker, float pixel_scale);
  // Applies a change of the desktop's preference while following it; once per frame.
  void follow_desktop_theme();
  // Rasterises the fonts afresh when the window moved to a display of another pixel density.
  void match_pixel_scale(float pixel_scale);

  std::shared_ptr<RepaintHandle::State> waker_;
  bool repaint_now_ = false;
  bool close_requested_ = false;
  std::optional<Clock::time_point> repaint_at_;
  std::vector<ScreenshotCallback> screenshots_;
  ThemePreference preference_ = ThemePreference::System;
  bool dark_ = false;
  Visuals visuals_ = ui::visuals(false);
  float pixel_scale_;
  std::unique_ptr<Fonts> fonts_;
  std::string parent_window_;
  std::unique_ptr<DesktopThemeWatcher> desktop_theme_;
};

// The program's side of the shell.
class Application {
 public:
  virtual ~Application() = default;
  // Draws one frame with ImGui; called once per frame.
  virtual void update(Context& context) = 0;
  // Sees and may change the frame's input before ImGui does; called before `update`.
  virtual void raw_input_hook(Context& context, RawInput& input) {
    (void)context;
    (void)input;
  }
  // The window is to close (its close button, SIGINT, SIGTERM or `Context::request_close`):
  // asked on every pass of the loop from then on, until it answers true. Frames go on being
  // drawn when due meanwhile, so the application can show that it is finishing something.
  virtual bool may_close(Context& context) {
    (void)context;
    return true;
  }
};

// Builds the application once the window and the GUI context exist.
using ApplicationCreator = std::function<std::unique_ptr<Application>(Context&)>;

struct ShellError {
  std::string description;
  [[nodiscard]] const std::string& to_string() const { return description; }
};

// Opens the window, runs the event loop until the window is to close (or the process gets
// SIGINT/SIGTERM) and the application agrees, and destroys the application before the window. An error when there is
// no display or the window or its OpenGL ES context cannot be created.
[[nodiscard]] std::expected<void, ShellError> run_native(const WindowOptions& options,
                                                         const ApplicationCreator& create);

}  // namespace taliq_desktop::ui
