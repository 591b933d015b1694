// The scripted screenshot mode driving the real program: the
// product against the real libusb (no module here) and the test build against the module
// emulator, each test with an X server of its own. Each run must end by itself with status 0 within a bounded time and leave a PPM
// picture of the window whose pixels show the state it was asked for.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "taliq_fixtures/calibration_db.hpp"
#include "ui/theme.hpp"
#include "x_program.hpp"

extern char** environ;

namespace taliq_desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

struct Outcome {
  std::optional<int> status;  // none: still running when the time was up (then killed)
  std::string stderr_text;
};

// Starts `program` with the test's environment changed by `env` and waits up to `limit`.
Outcome run(const std::string& program, const Env& env, const fs::path& stderr_file, std::chrono::seconds limit,
            const std::vector<std::string>& unset = {}) {
  std::vector<std::string> removed{"OTDR_AUTOTEST_THEME", "OTDR_AUTOTEST_TAB",   "OTDR_AUTOTEST_SOR",
                                   "OTDR_AUTOTEST_EVENT", "OTDR_AUTOTEST_DURING", "OTDR_AUTOTEST_LS",
                                   "WAYLAND_DISPLAY",     "WAYLAND_SOCKET"};
  removed.insert(removed.end(), unset.begin(), unset.end());
  testing::Child child(program, removed, env, stderr_file);
  Outcome result;
  result.status = child.wait_exit(limit);
  result.stderr_text = child.stderr_text();
  return result;
}

struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;

  [[nodiscard]] ui::Rgb at(std::uint32_t x, std::uint32_t y) const {
    const std::size_t i = (std::size_t{y} * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
  // Pixels inside [x0, x1) × [y0, y1) painted with `colour` over `background` at a coverage of
  // at least 30 %: lines are drawn anti-aliased, so a thin line covers few pixels fully.
  [[nodiscard]] std::size_t count(ui::Rgb colour, ui::Rgb background, std::uint32_t x0, std::uint32_t y0,
                                  std::uint32_t x1, std::uint32_t y1) const {
    const std::array<int, 3> c{colour.r, colour.g, colour.b};
    const std::array<int, 3> bg{background.r, background.g, background.b};
    std::size_t widest = 0;
    for (std::size_t k = 1; k < 3; ++k) {
      if (std::abs(c[k] - bg[k]) > std::abs(c[widest] - bg[widest])) widest = k;
    }
    std::size_t n = 0;
    for (std::uint32_t y = y0; y < y1; ++y) {
      for (std::uint32_t x = x0; x < x1; ++x) {
        const ui::Rgb px = at(x, y);
        const std::array<int, 3> p{px.r, px.g, px.b};
        const double alpha = double(p[widest] - bg[widest]) / double(c[widest] - bg[widest]);
        bool blend = alpha >= 0.3 && alpha <= 1.05;
        for (std::size_t k = 0; k < 3 && blend; ++k) {
          blend = std::abs(bg[k] + alpha * (c[k] - bg[k]) - p[k]) <= 12.0;
        }
        n += blend;
      }
    }
    return n;
  }
  [[nodiscard]] std::size_t count_exact(ui::Rgb colour, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                                        std::uint32_t y1) const {
    std::size_t n = 0;
    for (std::uint32_t y = y0; y < y1; ++y)
      for (std::uint32_t x = x0; x < x1; ++x) n += at(x, y) == colour;
    return n;
  }
  // The largest x in the rows [y0, y1) whose pixel is not `background`.
  [[nodiscard]] std::uint32_t rightmost_not(ui::Rgb background, std::uint32_t y0, std::uint32_t y1) const {
    std::uint32_t right = 0;
    for (std::uint32_t y = y0; y < y1; ++y)
      for (std::uint32_t x = 0; x < width; ++x)
        if (!(at(x, y) == background)) right = std::max(right, x);
    return right;
  }
};

std::optional<Picture> read_ppm(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  Picture p;
  int max = 0;
  if (!(in >> magic >> p.width >> p.height >> max) || magic != "P6" || max != 255) return std::nullopt;
  in.get();  // the single blank after the header
  p.rgb.assign(std::istreambuf_iterator<char>(in), {});
  if (p.rgb.size() != std::size_t{p.width} * p.height * 3) return std::nullopt;
  return p;
}

// An X server of the test's own, on a display number it picks itself (-displayfd), so that
// parallel tests need no lock and listing the tests needs no server.
class XServer {
 public:
  XServer() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~XServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  [[nodiscard]] const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A nested weston on the test's X server, with a runtime directory of its own (mode 0700, as
// Wayland clients require); its headless back end is not usable by SDL.
class Weston {
 public:
  Weston(const std::string& display, const fs::path& runtime_dir) : runtime_dir_(runtime_dir) {
    if (::mkdir(runtime_dir.c_str(), 0700) != 0) return;
    std::vector<std::string> text{"DISPLAY=" + display, "XDG_RUNTIME_DIR=" + runtime_dir.string()};
    for (char** e = environ; *e; ++e) {
      const std::string_view entry = *e;
      if (!entry.starts_with("DISPLAY=") && !entry.starts_with("XDG_RUNTIME_DIR=") &&
          !entry.starts_with("WAYLAND_")) {
        text.emplace_back(entry);
      }
    }
    std::vector<char*> envp;
    for (auto& entry : text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{"weston", "--backend=x11-backend.so", "--socket=" + std::string(kSocket),
                                  "--width=1280", "--height=800", "--idle-time=0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto log = (runtime_dir / "weston.log").string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (::posix_spawnp(&pid_, "weston", &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Weston() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Weston(const Weston&) = delete;
  Weston& operator=(const Weston&) = delete;

  // Waits up to `limit` for the compositor's socket; false when it exited or never listened.
  [[nodiscard]] bool wait_ready(std::chrono::seconds limit) const {
    if (pid_ <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::is_socket(runtime_dir_ / kSocket)) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static constexpr std::string_view kSocket = "taliq-test";

 private:
  fs::path runtime_dir_;
  mutable pid_t pid_ = -1;
};

class Screenshot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(x_.display().empty()) << "Xvfb did not start";
    ASSERT_TRUE(taliq_fixtures::write_calibration_db(dir_ / "usbOTDR.db").has_value());
  }

  // Runs the program in the screenshot mode and returns its picture.
  std::optional<Picture> shoot(const std::string& program, Env env, std::chrono::seconds limit = 120s) {
    env.emplace("OTDR_AUTOTEST", (dir_ / "shot.ppm").string());
    env.emplace("OTDR_DB", (dir_ / "usbOTDR.db").string());
    env.emplace("XDG_CONFIG_HOME", (dir_ / "config").string());  // no settings file of the user's
    env.emplace("DISPLAY", x_.display());
    const Outcome result = run(program, env, dir_ / "stderr.txt", limit);
    EXPECT_EQ(result.status, 0) << result.stderr_text;
    auto picture = read_ppm(dir_ / "shot.ppm");
    EXPECT_TRUE(picture.has_value()) << "no PPM written";
    if (picture) {
      EXPECT_EQ(picture->width, 1200U);
      EXPECT_EQ(picture->height, 720U);
    }
    return picture;
  }

  XServer x_;
  taliq_fixtures::TempDir dir_;
};

const fs::path kSorFile = fs::path(TALIQ_SHARED_FIXTURES) / "sor/JamesHarrison__otdrs/example1-noyes-ofl280.sor";

// The regions of the 1200 × 720 window: the controls on the left, the plot in the middle.
constexpr std::uint32_t kPlotX0 = 400, kPlotX1 = 1180, kPlotY0 = 80, kPlotY1 = 460;
// The trace line's colours of the light and the dark theme.
constexpr ui::Rgb kTraceLight{21, 101, 192};
constexpr ui::Rgb kTraceDark{59, 142, 234};
ui::Rgb trace_colour(bool dark) { return dark ? kTraceDark : kTraceLight; }

TEST_F(Screenshot, WithoutAModuleAMeasurementEndsWithTheConnectErrorOnTheStatusLine) {
  const auto picture = shoot(TALIQ_PROGRAM, {{"OTDR_AUTOTEST_THEME", "light"}});
  ASSERT_TRUE(picture.has_value());
  const ui::Visuals light = ui::visuals(false);
  EXPECT_EQ(picture->at(150, 650), light.panel_bg);
  // "Error: connect: …" reaches well past where "Not connected" ends.
  EXPECT_GT(picture->rightmost_not(light.panel_bg, 700, 716), 250U);
  EXPECT_EQ(picture->count_exact(kTraceLight, kPlotX0, kPlotY0, kPlotX1, kPlotY1), 0U);  // no trace
}

TEST_F(Screenshot, AnOpenedSorFileShowsItsTraceAndTheSelectedEventInBothThemes) {
  if (!fs::exists(kSorFile)) GTEST_SKIP() << "no shared fixtures";
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const auto picture = shoot(TALIQ_PROGRAM, {{"OTDR_AUTOTEST_THEME", dark ? "dark" : "light"},
                                               {"OTDR_AUTOTEST_SOR", kSorFile.string()},
                                               {"OTDR_AUTOTEST_EVENT", "2"}});
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->at(150, 650), ui::visuals(dark).panel_bg);
    const ui::Palette palette = ui::palette(dark);
    const ui::Rgb plot_bg = ui::visuals(dark).extreme_bg;
    EXPECT_GT(picture->count(trace_colour(dark), plot_bg, kPlotX0, kPlotY0, kPlotX1, kPlotY1), 500U);
    // The event zoom shows the first 612 m: marker A at 300 m is in view, B at 1800 m is not.
    EXPECT_GT(picture->count(palette.marker_a, plot_bg, kPlotX0, kPlotY0, kPlotX1, kPlotY1), 100U);
    EXPECT_EQ(picture->count(palette.marker_b, plot_bg, kPlotX0, kPlotY0, kPlotX1, kPlotY1), 0U);
  }
}

TEST_F(Screenshot, AFileThatCannotBeOpenedStillEndsWithAPicture) {
  const auto picture = shoot(TALIQ_PROGRAM, {{"OTDR_AUTOTEST_SOR", (dir_ / "missing.sor").string()}});
  ASSERT_TRUE(picture.has_value());
  EXPECT_GT(picture->rightmost_not(ui::visuals(false).panel_bg, 700, 716), 250U);  // "Open failed: …"
}

TEST_F(Screenshot, AnEmptyPathStillEndsTheRunWithStatusZero) {
  const Outcome result = run(TALIQ_PROGRAM, {{"OTDR_AUTOTEST", ""}, {"OTDR_AUTOTEST_TAB", "about"},
                                             {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                             {"DISPLAY", x_.display()}},
                         dir_ / "stderr.txt", 60s);
  EXPECT_EQ(result.status, 0) << result.stderr_text;
}

TEST_F(Screenshot, TheAboutAndSettingsWindowsOpenOverTheWindow) {
  const ui::Visuals light = ui::visuals(false);
  const auto plain = shoot(TALIQ_PROGRAM, {{"OTDR_AUTOTEST_SOR", (dir_ / "missing.sor").string()}});
  ASSERT_TRUE(plain.has_value());
  for (const char* tab : {"about", "settings"}) {
    SCOPED_TRACE(tab);
    const auto picture = shoot(TALIQ_PROGRAM, {{"OTDR_AUTOTEST_TAB", tab}});
    ASSERT_TRUE(picture.has_value());
    // Nothing but the window draws in the middle of the empty trace view, above its text:
    // the window's own text (both windows share the panels' background) changes it.
    EXPECT_EQ(plain->count_exact(light.panel_bg, 450, 325, 750, 370), 300U * 45U);
    EXPECT_LT(picture->count_exact(light.panel_bg, 450, 325, 750, 370), 300U * 45U - 100U);
  }
}

TEST_F(Screenshot, AMeasurementOnTheEmulatedFibreShowsTheFinishedTraceWithItsMarkers) {
  const auto picture = shoot(TALIQ_EMULATED_PROGRAM, {{"OTDR_AUTOTEST_THEME", "light"}});
  ASSERT_TRUE(picture.has_value());
  const ui::Palette palette = ui::palette(false);
  const ui::Rgb plot_bg = ui::visuals(false).extreme_bg;
  EXPECT_GT(picture->count(kTraceLight, plot_bg, kPlotX0, kPlotY0, kPlotX1, kPlotY1), 500U);
  EXPECT_GT(picture->count(palette.marker_a, plot_bg, kPlotX0, kPlotY0, kPlotX1, kPlotY1), 100U);
  EXPECT_GT(picture->count(palette.marker_b, plot_bg, kPlotX0, kPlotY0, kPlotX1, kPlotY1), 100U);
}

TEST_F(Screenshot, DuringAMeasurementThePictureShowsARunningTraceWithoutMarkers) {
  const auto picture = shoot(TALIQ_EMULATED_PROGRAM, {{"OTDR_AUTOTEST_THEME", "dark"}, {"OTDR_AUTOTEST_DURING", "1"}});
  ASSERT_TRUE(picture.has_value());
  const ui::Palette palette = ui::palette(true);
  const ui::Rgb plot_bg = ui::visuals(true).extreme_bg;
  EXPECT_EQ(picture->at(150, 650), ui::visuals(true).panel_bg);
  EXPECT_GT(picture->count(kTraceDark, plot_bg, kPlotX0, kPlotY0, kPlotX1, kPlotY1), 500U);
  EXPECT_EQ(picture->count(palette.marker_a, plot_bg, kPlotX0, kPlotY0, kPlotX1, kPlotY1), 0U);
}

TEST_F(Screenshot, TheInstrumentTabsAppearOnceTheEmulatedModuleAnswers) {
  const ui::Visuals light = ui::visuals(false);
  const auto otdr_only = shoot(TALIQ_PROGRAM, {{"OTDR_AUTOTEST_SOR", (dir_ / "missing.sor").string()}});
  ASSERT_TRUE(otdr_only.has_value());
  const std::uint32_t strip_end = otdr_only->rightmost_not(light.panel_bg, 8, 32);
  for (const Env& env : {Env{{"OTDR_AUTOTEST_TAB", "power"}}, Env{{"OTDR_AUTOTEST_TAB", "vfl"}},
                         Env{{"OTDR_AUTOTEST_TAB", "ls"}, {"OTDR_AUTOTEST_LS", "1550:0"}}}) {
    SCOPED_TRACE(env.begin()->second);
    const auto picture = shoot(TALIQ_EMULATED_PROGRAM, env);
    ASSERT_TRUE(picture.has_value());
    // The strip holds more labels and the chip names the module (a green dot).
    EXPECT_GT(picture->count_exact(ui::palette(false).good, 600, 5, 1000, 35), 10U);
    EXPECT_GE(picture->rightmost_not(light.panel_bg, 8, 32), strip_end);
  }
}

// The OTDR tab's own looks. The badges sit in a strip at the top of the data area; the
// control column holds the result cards and the marker readout.
constexpr std::uint32_t kBadgeY0 = 92, kBadgeY1 = 116;
constexpr std::uint32_t kControlsX1 = 318;

// Pixels whose every channel is below 128 (text, badge numbers) inside [x0, x1) × [y0, y1).
std::size_t count_dark(const Picture& p, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) {
  std::size_t n = 0;
  for (std::uint32_t y = y0; y < y1; ++y)
    for (std::uint32_t x = x0; x < x1; ++x) {
      const ui::Rgb c = p.at(x, y);
      n += std::max({c.r, c.g, c.b}) < 128;
    }
  return n;
}

TEST_F(Screenshot, AnOpenedRealFileShowsItsEventsTableBadgesAndMarkerReadout) {
  if (!fs::exists(kSorFile)) GTEST_SKIP() << "no shared fixtures";
  const auto picture = shoot(TALIQ_PROGRAM, {{"OTDR_AUTOTEST_THEME", "light"}, {"OTDR_AUTOTEST_SOR", kSorFile.string()}});
  ASSERT_TRUE(picture.has_value());
  const ui::Visuals light = ui::visuals(false);
  const ui::Palette palette = ui::palette(false);
  EXPECT_GT(picture->count_exact(kTraceLight, kPlotX0, kPlotY0, kPlotX1, kPlotY1), 500U);
  // Numbered badges in the strip, none of them selected.
  EXPECT_GT(count_dark(*picture, kPlotX0, kBadgeY0, kPlotX1, kBadgeY1), 40U);
  EXPECT_EQ(picture->count_exact(palette.accent, kPlotX0, kBadgeY0, kPlotX1, kBadgeY1), 0U);
  // The events table's rows of text below the plot.
  EXPECT_GT(count_dark(*picture, 330, 550, 1180, 690), 2000U);
  // The result cards and the marker badges A and B of the readout in the control column.
  EXPECT_GT(picture->count_exact(light.faint_bg, 0, 280, kControlsX1, 370), 4000U);
  EXPECT_GT(picture->count_exact(palette.marker_a, 0, 370, kControlsX1, 450), 200U);
  EXPECT_GT(picture->count_exact(palette.marker_b, 0, 370, kControlsX1, 450), 200U);
}

TEST_F(Screenshot, TheSelectedEventIsZoomedAndItsBadgeTakesTheAccentColour) {
  if (!fs::exists(kSorFile)) GTEST_SKIP() << "no shared fixtures";
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const auto picture = shoot(TALIQ_PROGRAM, {{"OTDR_AUTOTEST_THEME", dark ? "dark" : "light"},
                                               {"OTDR_AUTOTEST_SOR", kSorFile.string()},
                                               {"OTDR_AUTOTEST_EVENT", "3"}});
    ASSERT_TRUE(picture.has_value());
    // A filled circle of radius 9 in the accent over the zoomed trace.
    EXPECT_GT(picture->count_exact(ui::palette(dark).accent, kPlotX0, kBadgeY0, kPlotX1, kBadgeY1), 150U);
    EXPECT_GT(picture->count_exact(trace_colour(dark), kPlotX0, kPlotY0, kPlotX1, kPlotY1), 300U);
  }
}

TEST_F(Screenshot, WithoutATraceTheViewShowsTheEmptyStateText) {
  const auto picture = shoot(TALIQ_PROGRAM, {{"OTDR_AUTOTEST_THEME", "light"},
                                             {"OTDR_AUTOTEST_SOR", (dir_ / "missing.sor").string()}});
  ASSERT_TRUE(picture.has_value());
  // The accent-coloured text in the middle of the central area, and no plot.
  EXPECT_GT(picture->count_exact(ui::palette(false).accent, 330, 300, 1190, 430), 200U);
  EXPECT_EQ(picture->count_exact(kTraceLight, kPlotX0, kPlotY0, kPlotX1, kPlotY1), 0U);
}

// The engine's own open of a FIFO as the database waited for a writer for good, in the first
// frame: no window was drawn and the run never ended. Now the controls show why at once.
TEST_F(Screenshot, ADatabaseThatIsAFifoShowsItsErrorInsteadOfBlockingTheWindow) {
  const fs::path fifo = dir_ / "fifo.db";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto picture = shoot(TALIQ_PROGRAM, {{"OTDR_DB", fifo.string()}, {"OTDR_AUTOTEST_THEME", "light"},
                                             {"OTDR_AUTOTEST_SOR", (dir_ / "missing.sor").string()}}, 60s);
  ASSERT_TRUE(picture.has_value());
  const ui::Visuals light = ui::visuals(false);
  // "Calibration database: database: not a regular file" in the error colour atop the controls.
  EXPECT_GT(picture->count(light.error, light.panel_bg, 0, 40, kControlsX1, 120), 100U);
}

// ---- The instrument tabs against the emulated module, in both themes ----

// The window regions of the instrument tabs (centred in the 1200-point width): the warning
// sign at the top left of its box, the on/off button, the power history plot.
constexpr std::uint32_t kSignX0 = 300, kSignX1 = 530, kSignY0 = 90, kSignY1 = 310;

// The laser-warning sign's yellow (#ffd500).
constexpr ui::Rgb kSignYellow{255, 213, 0};

class InstrumentScreenshot : public Screenshot, public ::testing::WithParamInterface<bool> {
 protected:
  [[nodiscard]] bool dark() const { return GetParam(); }

  std::optional<Picture> shoot_tab(const char* tab, std::optional<std::string> light_source) {
    Env env{{"OTDR_AUTOTEST_TAB", tab},
            {"OTDR_AUTOTEST_THEME", dark() ? "dark" : "light"},
            {"TALIQ_EMULATED_REPORT", (dir_ / "lasers.txt").string()}};
    if (light_source) env.emplace("OTDR_AUTOTEST_LS", *light_source);
    return shoot(TALIQ_EMULATED_PROGRAM, env, 180s);
  }

  // The emulated module's fault locator and REG_LASER as the run left them: both off.
  void expect_lasers_off() {
    std::ifstream in(dir_ / "lasers.txt");
    std::string vfl_key, laser_key, laser_text;
    int vfl_lit = -1;
    ASSERT_TRUE(in >> vfl_key >> vfl_lit >> laser_key >> laser_text) << "no laser report";
    EXPECT_EQ(vfl_lit, 0) << "GPIO3 still drives the fault locator";
    const unsigned long laser = std::stoul(laser_text, nullptr, 16);
    EXPECT_EQ(laser & 0x100, 0U) << "REG_LASER still enabled: " << laser_text;
  }
};

TEST_P(InstrumentScreenshot, TheLightSourceTabShowsTheWarningSignWhileOnAndLeavesTheLaserOff) {
  const auto picture = shoot_tab("ls", "1550:2000");
  ASSERT_TRUE(picture.has_value());
  const ui::Palette palette = ui::palette(dark());
  EXPECT_GT(picture->count(kSignYellow, palette.danger_soft, kSignX0, kSignY0, kSignX1, kSignY1), 4000U);
  EXPECT_GT(picture->count_exact(palette.danger_soft, 300, 90, 900, 310), 20000U);  // the warning box
  EXPECT_GT(picture->count_exact(palette.danger, 400, 540, 800, 700), 3000U);  // "Switch off"
  expect_lasers_off();
}

TEST_P(InstrumentScreenshot, TheVflTabShowsTheModesAndTheSwitchWithoutAWarningWhileOff) {
  const auto picture = shoot_tab("vfl", std::nullopt);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->count_exact(kSignYellow, 0, 40, 1200, 690), 0U);
  EXPECT_GT(picture->count_exact(ui::palette(dark()).accent, 400, 250, 800, 450), 3000U);  // "Switch on"
  expect_lasers_off();
}

// With a light source looped back to the meter the run waits until the relative reading is
// near 0 dB and the history spans more than 50 s: the plot then holds its line.
TEST_P(InstrumentScreenshot, ThePowerMeterTabShowsTheReadingAndAFullHistory) {
  const auto picture = shoot_tab("power", "1550:0");
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->count_exact(kSignYellow, 0, 40, 1200, 690), 0U);  // no warning row on this tab
  const ui::Visuals visuals = ui::visuals(dark());
  EXPECT_GT(picture->count(ui::palette(dark()).accent, visuals.extreme_bg, 320, 520, 880, 680), 300U);  // the history
  EXPECT_GT(picture->rightmost_not(visuals.panel_bg, 180, 290), 700U);  // the large reading
  expect_lasers_off();
}

// The windows over the OTDR tab, without a module: Settings with its 420-point path field,
// About with its link in the accent colour.
TEST_P(InstrumentScreenshot, TheSettingsAndAboutWindowsInTheTheme) {
  const ui::Visuals visuals = ui::visuals(dark());
  const Env theme{{"OTDR_AUTOTEST_THEME", dark() ? "dark" : "light"}};
  Env settings = theme;
  settings.emplace("OTDR_AUTOTEST_TAB", "settings");
  const auto with_settings = shoot(TALIQ_PROGRAM, settings);
  ASSERT_TRUE(with_settings.has_value());
  EXPECT_GT(with_settings->count_exact(visuals.extreme_bg, 300, 200, 900, 520), 400U * 18U);

  Env about = theme;
  about.emplace("OTDR_AUTOTEST_TAB", "about");
  const auto with_about = shoot(TALIQ_PROGRAM, about);
  ASSERT_TRUE(with_about.has_value());
  EXPECT_GT(with_about->count(ui::palette(dark()).accent, visuals.panel_bg, 300, 200, 900, 520), 50U);
  EXPECT_EQ(with_about->count_exact(kSignYellow, 0, 0, 1200, 720), 0U);
}

INSTANTIATE_TEST_SUITE_P(Themes, InstrumentScreenshot, ::testing::Values(false, true),
                         [](const auto& theme) { return theme.param ? "dark" : "light"; });

// The same program under Wayland: SDL must pick its Wayland driver (no X display is left to
// fall back on) and the window must draw through EGL on the nested compositor.
TEST_F(Screenshot, UnderWaylandTheProgramDrawsItsWindowThroughTheWaylandDriver) {
  if (!fs::exists(kSorFile)) GTEST_SKIP() << "no shared fixtures";
  const fs::path runtime = dir_ / "runtime";
  {
    const Weston weston(x_.display(), runtime);
    ASSERT_TRUE(weston.wait_ready(20s)) << "weston did not start";
    const Env env{{"OTDR_AUTOTEST", (dir_ / "shot.ppm").string()},
                  {"OTDR_AUTOTEST_THEME", "light"},
                  {"OTDR_AUTOTEST_SOR", kSorFile.string()},
                  {"OTDR_DB", (dir_ / "usbOTDR.db").string()},
                  {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                  {"XDG_RUNTIME_DIR", runtime.string()},
                  {"WAYLAND_DISPLAY", std::string(Weston::kSocket)},
                  {"TALIQ_LOG", "taliq_desktop::ui=debug"}};
    const Outcome result = run(TALIQ_PROGRAM, env, dir_ / "stderr.txt", 60s, {"DISPLAY", "SDL_VIDEODRIVER"});
    ASSERT_EQ(result.status, 0) << result.stderr_text;
    EXPECT_NE(result.stderr_text.find("SDL video driver: wayland"), std::string::npos) << result.stderr_text;
  }
  fs::remove_all(runtime);
  const auto picture = read_ppm(dir_ / "shot.ppm");
  ASSERT_TRUE(picture.has_value()) << "no PPM written";
  EXPECT_EQ(picture->width, 1200U);
  EXPECT_EQ(picture->height, 720U);
  EXPECT_EQ(picture->at(150, 650), ui::visuals(false).panel_bg);
  EXPECT_GT(picture->count(kTraceLight, ui::visuals(false).extreme_bg, kPlotX0, kPlotY0, kPlotX1, kPlotY1), 500U);
}

}  // namespace
}  // namespace taliq_desktop
