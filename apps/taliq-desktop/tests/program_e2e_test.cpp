// The real program, started as a separate process: without a display it must fail with
// "Error: ..." and status 1; under the X server of the test run (testing/with-xvfb) it must open its
// window, draw it, idle without using the CPU and end cleanly on SIGTERM.

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "taliq_fixtures/calibration_db.hpp"
#include "x_program.hpp"

namespace taliq_desktop {
namespace {

using namespace std::chrono_literals;
using testing::Child;

TEST(Program, WithoutADisplayWritesTheErrorAndEndsWithStatusOne) {
  const taliq_fixtures::TempDir dir;
  Child child(TALIQ_PROGRAM, {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET"}, {}, dir / "stderr.txt");
  ASSERT_EQ(child.wait_exit(30s), 1);
  const std::string err = child.stderr_text();
  const std::string last_line = err.substr(err.rfind('\n', err.size() - 2) + 1);
  EXPECT_THAT(last_line, ::testing::MatchesRegex("Error: .+\n")) << err;
}

TEST(Program, OpensTheWindowDrawsItIdlesAndEndsOnSigterm) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under testing/with-xvfb";
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const taliq_fixtures::TempDir dir;
  Child child(TALIQ_PROGRAM, {"WAYLAND_DISPLAY", "WAYLAND_SOCKET", "OTDR_AUTOTEST"}, {}, dir / "stderr.txt");

  const std::optional<Window> window = testing::wait_for_window(display, "Taliq", 20s);
  ASSERT_TRUE(window.has_value()) << "no window titled Taliq";

  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(display, *window, &hint));
  EXPECT_STREQ(hint.res_class, "org.taliq.Taliq");
  XFree(hint.res_name);
  XFree(hint.res_class);

  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(display, *window, &attributes));
  EXPECT_EQ(attributes.width, 1200);
  EXPECT_EQ(attributes.height, 720);

  // Settled and idle: no frames, so (almost) no CPU time.
  std::this_thread::sleep_for(1500ms);
  const long before = child.cpu_ticks();
  std::this_thread::sleep_for(2s);
  const long after = child.cpu_ticks();
  ASSERT_GE(before, 0);
  EXPECT_LE(after - before, 2) << "CPU ticks used while idle";

  // The window shows the light theme's panel colour (no desktop portal: light).
  XImage* image = XGetImage(display, *window, 600, 360, 1, 1, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  const unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  EXPECT_EQ(pixel & 0xFFFFFF, 0xF8F8F8UL);
  XCloseDisplay(display);

  ::kill(child.pid(), SIGTERM);
  EXPECT_EQ(child.wait_exit(20s), 0) << child.stderr_text();
}

}  // namespace
}  // namespace taliq_desktop
