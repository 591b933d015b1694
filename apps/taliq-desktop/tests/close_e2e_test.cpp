// Closing the program while the module's lasers are on, as a person would: the test build
// against the emulated module, clicked in its window, then closed by the window manager's
// close request, SIGTERM or SIGINT. Each run must end by itself with status 0 within the
// close bound and leave the emulated module's OTDR laser (REG_LASER's enable bit) and its
// fault locator (GPIO3) off, with every log record on (TALIQ_LOG=trace), which used to crash.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "eventually.hpp"
#include "taliq_fixtures/calibration_db.hpp"
#include "ui/theme.hpp"
#include "x_program.hpp"

namespace taliq_desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Child;
namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Where the window's controls are, in window coordinates at its 1200 × 720 size.
struct Point {
  int x;
  int y;
};
constexpr Point kMeasure{160, 257};
constexpr Point kConnect{1034, 20};
constexpr Point kLightSourceTab{247, 20};
constexpr Point kVflTab{310, 20};
constexpr Point kVflOneHz{477, 211};
constexpr Point kLightSourceSwitch{600, 373};
constexpr Point kVflSwitch{600, 336};
constexpr Point kSettings{1104, 20};
constexpr Point kImport{470, 412};  // in the Settings window
// Within this after the close request the program has ended: the window's bound (4 s) and
// the start of the last frames.
constexpr auto kCloseLimit = 6s;

enum class CloseBy { WindowManager, Sigterm, Sigint };

// The laser-warning sign's yellow, shown while a laser is on.
constexpr unsigned long kSignYellow = 0xFFD500;
// The light theme's accent, the fill of the Measure and "Switch on" buttons.
const unsigned long kAccent = [] {
  const ui::Rgb accent = ui::palette(false).accent;
  using Colour = unsigned long;
  return (Colour{accent.r} << 16) | (Colour{accent.g} << 8) | Colour{accent.b};
}();
// A point of a wide button's fill, left of the label centred at `centre`.
constexpr Point fill_of(Point centre) { return {centre.x - 110, centre.y}; }
// A place in the top bar that nothing is drawn on.
constexpr Point kEmptyBar{700, 20};

class Closing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under testing/with-xvfb";
    ASSERT_TRUE(taliq_fixtures::write_calibration_db(dir_ / "usbOTDR.db").has_value());
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    // A window that went with its program is reported by the checks below, not by Xlib's
    // default handler, which would end the test process.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
  }

  // Starts the emulated program and waits for its window to be drawn.
  void start() {
    std::filesystem::remove(dir_ / "lasers.txt");
    const std::vector<std::string> unset{"WAYLAND_DISPLAY", "WAYLAND_SOCKET", "OTDR_AUTOTEST"};
    std::map<std::string, std::string> env = extra_env_;
    env.insert({{"OTDR_DB", (dir_ / "usbOTDR.db").string()},
                {"OTDR_AUTOTEST_THEME", "light"},
                {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                {"TALIQ_LOG", "trace"},
                {"TALIQ_EMULATED_REPORT", (dir_ / "lasers.txt").string()}});
    child_.emplace(TALIQ_EMULATED_PROGRAM, unset, env, dir_ / "stderr.txt");
    window_ = testing::wait_for_window(display_, "Taliq", 20s);
    ASSERT_TRUE(window_.has_value()) << "no window titled Taliq";
    ASSERT_TRUE(eventually([&] { return pixel(fill_of(kMeasure)) == kAccent; })) << "the window was not drawn";
  }

  // Waits up to 20 s for the condition (slow builds take their time to draw).
  static bool eventually(const std::function<bool()>& condition) { return testing::eventually(condition, 20s, 50ms); }

  // The colour (0xRRGGBB) of one pixel of the window.
  [[nodiscard]] unsigned long pixel(Point at) const {
    XImage* image = XGetImage(display_, *window_, at.x, at.y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0;
    const unsigned long colour = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return colour;
  }

  // A click of the primary button at `at`, as the X server delivers one: the pointer moves
  // there, the button goes down and, a frame later, up.
  void click(Point at) {
    expect_running();
    // The fields a motion and a button event share.
    auto aim = [&](auto& event) {
      event.window = *window_;
      event.root = DefaultRootWindow(display_);
      event.x = event.x_root = at.x;
      event.y = event.y_root = at.y;
      event.same_screen = True;
    };
    XEvent motion{};
    motion.xmotion.type = MotionNotify;
    aim(motion.xmotion);
    XSendEvent(display_, *window_, True, PointerMotionMask, &motion);
    XFlush(display_);
    std::this_thread::sleep_for(100ms);
    for (const int type : {ButtonPress, ButtonRelease}) {
      XEvent button{};
      button.xbutton.type = type;
      aim(button.xbutton);
      button.xbutton.state = type == ButtonPress ? 0 : Button1Mask;
      button.xbutton.button = Button1;
      XSendEvent(display_, *window_, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &button);
      XFlush(display_);
      std::this_thread::sleep_for(150ms);
    }
  }

  // The program has not ended before the test closes it.
  void expect_running() {
    if (const auto status = child_->wait_exit(0ms)) {
      ADD_FAILURE() << "the program ended early with status " << *status << ":\n" << log_tail();
    }
  }
  [[nodiscard]] std::string log_tail() const {
    const std::string log = child_->stderr_text();
    return log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }

  // Whether anything but `background` is drawn within 10 pixels of `at` (a label's text).
  [[nodiscard]] bool drawn_near(Point at, unsigned long background) const {
    XImage* image = XGetImage(display_, *window_, at.x - 10, at.y - 10, 20, 20, AllPlanes, ZPixmap);
    if (!image) return false;
    bool drawn = false;
    for (int y = 0; y < 20 && !drawn; ++y)
      for (int x = 0; x < 20 && !drawn; ++x) drawn = (XGetPixel(image, x, y) & 0xFFFFFF) != background;
    XDestroyImage(image);
    return drawn;
  }

  // How many pixels of the window show `colour` (0xRRGGBB).
  [[nodiscard]] std::size_t pixels_of(unsigned long colour) const {
    XImage* image = XGetImage(display_, *window_, 0, 0, 1200, 720, AllPlanes, ZPixmap);
    if (!image) return 0;
    std::size_t n = 0;
    for (int y = 0; y < 720; ++y)
      for (int x = 0; x < 1200; ++x) n += (XGetPixel(image, x, y) & 0xFFFFFF) == colour;
    XDestroyImage(image);
    return n;
  }

  // Waits for the laser-warning sign.
  [[nodiscard]] bool warning_shown() const {
    return eventually([&] { return pixels_of(kSignYellow) > 1000; });
  }

  // Connects the module and opens one of its instrument tabs, whose "Switch on" is at `on_switch`.
  void open_tab(Point tab, Point on_switch) {
    click(kConnect);
    const unsigned long bar = pixel(kEmptyBar);
    ASSERT_TRUE(eventually([&] { return drawn_near(tab, bar); })) << "no instrument tabs";
    ASSERT_TRUE(click_until(tab, [&] { return pixel(fill_of(on_switch)) == kAccent; })) << "the tab did not open";
  }

  // Clicks at `at` until the condition holds, for a click that may be repeated: on a loaded
  // machine the press can reach the program before a frame has seen the pointer arrive, and
  // is then lost.
  [[nodiscard]] bool click_until(Point at, const std::function<bool()>& condition) {
    return eventually([&] {
      click(at);
      return testing::eventually(condition, 3s, 50ms);
    });
  }

  // Closes the window as asked; the program must end by itself with status 0, in time, and
  // without a warning.
  void close_and_expect_clean_end(CloseBy how) {
    close(how);
    const auto status = child_->wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(kCloseLimit));
    const std::string log = child_->stderr_text();
    ASSERT_TRUE(status.has_value()) << "still running " << kCloseLimit.count() << " s after the close";
    EXPECT_EQ(*status, 0) << log_tail();
    EXPECT_LT(Clock::now() - closed_at_, kCloseLimit);
    EXPECT_EQ(log.find("could not switch off"), std::string::npos);
    EXPECT_EQ(log.find("did not answer"), std::string::npos);
  }

  void close(CloseBy how) {
    expect_running();
    closed_at_ = Clock::now();
    switch (how) {
      case CloseBy::WindowManager: {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = *window_;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, *window_, False, NoEventMask, &event);
        XFlush(display_);
        break;
      }
      case CloseBy::Sigterm: ::kill(child_->pid(), SIGTERM); break;
      case CloseBy::Sigint: ::kill(child_->pid(), SIGINT); break;
    }
  }

  // The emulated module's lasers as the process left them: both off.
  void expect_lasers_off() const {
    std::ifstream in(dir_ / "lasers.txt");
    std::string vfl_key, laser_key, laser_text;
    int vfl_lit = -1;
    ASSERT_TRUE(in >> vfl_key >> vfl_lit >> laser_key >> laser_text) << "no laser report";
    EXPECT_EQ(vfl_lit, 0) << "GPIO3 still drives the fault locator";
    EXPECT_EQ(std::stoul(laser_text, nullptr, 16) & 0x100, 0U) << "REG_LASER still enabled: " << laser_text;
  }

  // The rightmost x of the status line's text (the line's frame ends at 1180).
  [[nodiscard]] int status_text_end() const {
    XImage* image = XGetImage(display_, *window_, 0, 700, 1180, 16, AllPlanes, ZPixmap);
    if (!image) return 0;
    const unsigned long background = XGetPixel(image, 1170, 8) & 0xFFFFFF;
    int end = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 1180; ++x)
        if ((XGetPixel(image, x, y) & 0xFFFFFF) != background) end = std::max(end, x);
    XDestroyImage(image);
    return end;
  }

  std::map<std::string, std::string> extra_env_;  // for start(), beside its own variables
  taliq_fixtures::TempDir dir_;
  Display* display_ = nullptr;
  std::optional<Child> child_;
  std::optional<Window> window_;
  Clock::time_point closed_at_;
};

// Measure (10 s of averaging on the 2 km fibre), then close one to three seconds later, with
// each way of closing.
TEST_F(Closing, DuringAMeasurementTheAcquisitionStopsAndItsLaserGoesOff) {
  const CloseBy ways[] = {CloseBy::WindowManager, CloseBy::Sigterm, CloseBy::Sigint, CloseBy::WindowManager};
  int run = 0;
  for (const CloseBy how : ways) {
    SCOPED_TRACE("run " + std::to_string(++run));
    start();
    click(kMeasure);
    std::this_thread::sleep_for(1s + 500ms * run);
    close_and_expect_clean_end(how);
    expect_lasers_off();
    // The acquisition had enabled the laser (REG_LASER written with bit 8 set, at debug level).
    EXPECT_THAT(child_->stderr_text(), ::testing::ContainsRegex("fpga write a4[0-9a-f][13579bdf][0-9a-f][0-9a-f]"));
    child_.reset();
  }
}

TEST_F(Closing, WithTheLightSourceOnItIsSwitchedOffFirst) {
  for (const CloseBy how : {CloseBy::WindowManager, CloseBy::Sigterm}) {
    start();
    open_tab(kLightSourceTab, kLightSourceSwitch);
    click(kLightSourceSwitch);
    ASSERT_TRUE(warning_shown()) << "the light source did not come on";
    close_and_expect_clean_end(how);
    expect_lasers_off();
    child_.reset();
  }
}

TEST_F(Closing, WithTheFaultLocatorBlinkingItIsSwitchedOffFirst) {
  for (const CloseBy how : {CloseBy::WindowManager, CloseBy::Sigterm}) {
    start();
    open_tab(kVflTab, kVflSwitch);
    click(kVflOneHz);
    click(kVflSwitch);
    ASSERT_TRUE(warning_shown()) << "the fault locator did not come on";
    std::this_thread::sleep_for(700ms);  // a blink edge or two
    close_and_expect_clean_end(how);
    expect_lasers_off();
    child_.reset();
  }
}

// A module that stops answering in the middle of a measurement (the test build hangs every
// USB transfer on SIGUSR1): the window waits out its bound, then the program ends anyway with a
// warning that names the laser it could not switch off.
TEST_F(Closing, AModuleThatStopsAnsweringIsLeftAfterTheBoundWithAWarning) {
  start();
  click(kMeasure);
  std::this_thread::sleep_for(1500ms);
  ::kill(child_->pid(), SIGUSR1);
  close(CloseBy::WindowManager);
  const auto status = child_->wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(kCloseLimit));
  ASSERT_TRUE(status.has_value()) << "still running " << kCloseLimit.count() << " s after the close";
  EXPECT_EQ(*status, 0);
  EXPECT_GE(Clock::now() - closed_at_, 4s);
  EXPECT_THAT(child_->stderr_text(),
              ::testing::HasSubstr("the module did not answer within 4 s of closing; could not switch off the OTDR "
                                   "laser (measurement running)"));
}

// Importing in the Settings window through the dialog's zenity stand-in (no session bus): a FIFO
// chosen there blocked the window for good, and a damaged copy of the database replaced the
// good one. Either now fails on the status line, leaves the user copy as it was and the window
// as ready to close as before.
TEST_F(Closing, AFailedImportLeavesTheUserCopyAndTheWindowResponsive) {
  const fs::path user_copy = dir_ / "config/taliq/usbOTDR.db";
  fs::create_directories(user_copy.parent_path());
  fs::copy_file(dir_ / "usbOTDR.db", user_copy);
  const std::string good = read_bytes(user_copy);
  const fs::path fifo = dir_ / "x.db";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path damaged = dir_ / "damaged.db";
  std::ofstream(damaged, std::ios::binary) << good.substr(0, 5000);
  extra_env_ = {{"PATH", std::string(TALIQ_FAKE_ZENITY_DIR) + ":" + std::getenv("PATH")},
                {"FAKE_ZENITY_ANSWER", (dir_ / "answer").string()},
                {"FAKE_ZENITY_LOG", (dir_ / "zenity.log").string()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/taliq-test-bus"}};
  for (const fs::path& chosen : {fifo, damaged}) {
    SCOPED_TRACE(chosen.filename().string());
    std::ofstream(dir_ / "answer") << chosen.string() << "\n";
    start();
    const unsigned long before = pixel(kImport);
    click(kSettings);
    ASSERT_TRUE(eventually([&] { return pixel(kImport) != before; })) << "the Settings window did not open";
    const int status_end = status_text_end();
    click(kImport);
    // "Import failed: …" reaches far past "Not connected".
    EXPECT_TRUE(eventually([&] { return status_text_end() > status_end + 200; })) << "no import outcome";
    EXPECT_TRUE(read_bytes(user_copy) == good) << "the user copy was replaced";
    EXPECT_EQ(std::distance(fs::directory_iterator(user_copy.parent_path()), fs::directory_iterator()), 1);
    close_and_expect_clean_end(CloseBy::WindowManager);
    child_.reset();
  }
}

}  // namespace
}  // namespace taliq_desktop
