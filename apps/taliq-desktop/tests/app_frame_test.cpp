// Whole frames of the application without a window (a headless shell context): the tab strip
// falling back when the module no longer offers the current tab, and the screenshot mode's
// stage machine driven frame by frame, with the worker's side played by the test.

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "app.hpp"
#include "channel_worker.hpp"
#include "emulated_meter.hpp"
#include "scoped_env.hpp"

namespace taliq_desktop {
namespace {

using otdr_core::fpga::LightSource;
using worker::WorkerCommand;
using worker::WorkerEvent;

// The fonts come from fontconfig, whose process-wide configuration lives until FcFini.
class FontconfigEnvironment : public ::testing::Environment {
 public:
  // Googletest tears environments down once, after the last test of the program, so no fixture
  // still needs fonts when the configuration is freed.
  void TearDown() override { FcFini(); }
};
// Initialising this namespace-scope variable registers the environment before main runs the tests.
// Googletest takes ownership of the object, so nothing here deletes it, and the variable itself is
// not read.
[[maybe_unused]] const auto* const kFontconfig = ::testing::AddGlobalTestEnvironment(new FontconfigEnvironment);

// An App in a headless GUI context; the test holds the worker's ends of the channels.
class Frames : public ::testing::Test {
 protected:
  // Tests call this themselves instead of relying on SetUp, so they can put environment variables
  // in place and choose the path first. An empty path still counts as a screenshot run; only
  // nullopt means none.
  void start(std::optional<std::string> autotest_path) {
    imgui_ = ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;  // no imgui.ini in the working directory
    // No platform backend fills in the display size here, and ImGui's default of -1 would fail an
    // assertion in NewFrame.
    ImGui::GetIO().DisplaySize = {1200.0f, 720.0f};
    context_ = ui::Context::headless();
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    // The pixels are not used. The call is made because it builds the font atlas, which no
    // renderer does in this setup.
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    auto ends = channel_worker();
    commands_.emplace(std::move(ends.commands));
    events_.emplace(std::move(ends.events));
    app_.emplace(std::move(ends.worker), ThemePref{"light"}, "/tmp/usbOTDR.db", std::move(autotest_path));
  }
  // Goes from user to used: the App first, then the GUI context, then the ImGui context beneath
  // both. The check covers a test that ends before start() has created anything.
  void TearDown() override {
    app_.reset();
    context_.reset();
    if (imgui_) ImGui::DestroyContext(imgui_);
  }

  // Runs one whole application frame. ImGui's time advances by a fixed sixtieth of a second
  // however long the test really takes, while the App's own clock stays real.
  void frame() {
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    app_->update(*context_);
    ImGui::Render();
  }
  // Only queues the event; the App sees it during the next frame(). A failed ASSERT leaves this
  // helper but not the calling test.
  void send(WorkerEvent event) { ASSERT_TRUE(events_->send(std::move(event))); }
  // Does not wait: nullopt means that no command is queued at this moment.
  std::optional<WorkerCommand> next_command() {
    auto command = commands_->try_recv();
    return command ? std::optional(std::move(*command)) : std::nullopt;
  }
  // The nullopt is the meter, so this module connects without one. The hardware number is printed
  // as four hex digits, 0103.
  static WorkerEvent connected() {
    return WorkerEvent{WorkerEvent::Connected{worker::ConnectedInfo{std::nullopt, "2001", 0x0103}}};
  }

  ImGuiContext* imgui_ = nullptr;
  std::unique_ptr<ui::Context> context_;
  // Optional because the channels only exist once start() has run. Both ends outlive the App,
  // which TearDown destroys first.
  std::optional<Receiver<WorkerCommand>> commands_;
  std::optional<Sender<WorkerEvent>> events_;
  std::optional<App> app_;
};

TEST_F(Frames, ATabTheModuleDoesNotOfferFallsBackToOtdr) {
  start(std::nullopt);
  app_->tab = Tab::Vfl;
  // Planted so that the fallback can be seen to drop the last meter reading as well as the tab.
  app_->last_reading = otdr_core::mcu::PmReading{1310, -10.0, "", 0.0, "", 0.0};
  frame();  // no module yet: only OTDR
  EXPECT_EQ(app_->tab, Tab::Otdr);
  EXPECT_FALSE(app_->last_reading.has_value());

  send(connected());
  // The tab is set before the frame that delivers the connection. VFL survives only if update()
  // takes the worker's events before it checks the tab; in the other order it would fall back to
  // OTDR again.
  app_->tab = Tab::Vfl;
  frame();  // a module without a meter offers VFL
  EXPECT_EQ(app_->tab, Tab::Vfl);
  EXPECT_EQ(app_->status, "Connected: module 2001, FPGA hw 0103");
}

TEST_F(Frames, TheAboutRunOpensTheWindowAndWaitsForThePicture) {
  ScopedEnv tab("OTDR_AUTOTEST_TAB", "about");
  start("/tmp/unused.ppm");
  frame();
  EXPECT_TRUE(app_->show_about);
  // Showing a window needs no measurement, so the first frame goes straight to stage 2, where the
  // countdown to the picture begins.
  EXPECT_EQ(app_->autotest_stage, 2U);
  // The stage rises by one per frame from 2 to 6 and then stays there. The repeated 6 checks that
  // the run keeps waiting while no picture arrives.
  for (std::uint32_t stage : {3U, 4U, 5U, 6U, 6U}) {
    frame();
    EXPECT_EQ(app_->autotest_stage, stage);  // a headless context takes no screenshot
  }
  // The whole run must leave the worker alone: neither a connection nor a measurement is
  // requested.
  EXPECT_FALSE(next_command().has_value());
}

TEST_F(Frames, ASorRunOpensTheFileAndSetsTheMarkers) {
  ScopedEnv tab("OTDR_AUTOTEST_TAB", "About");  // not a tab name: counts as unset
  ScopedEnv sor("OTDR_AUTOTEST_SOR", "/nonexistent/trace.sor");
  start("");
  frame();
  EXPECT_EQ(app_->autotest_stage, 2U);
  // A file that cannot be opened does not stall the run: the error goes to the status line, while
  // the stage still reaches 2 and the markers are still set.
  EXPECT_EQ(app_->status, "Open failed: No such file or directory");
  EXPECT_EQ(app_->marker_a, 300.0);
  EXPECT_EQ(app_->marker_b, 1800.0);
}

TEST_F(Frames, AMeasurementRunMeasuresWithTheAutomaticRangeAndWaitsForItsEnd) {
  start("/tmp/unused.ppm");
  // Differs from the 10 s expected below, which shows that the run replaces the user's duration
  // with its own.
  app_->settings.duration = std::chrono::seconds(3);
  frame();
  EXPECT_EQ(app_->autotest_stage, 1U);
  auto command = next_command();
  ASSERT_TRUE(command.has_value());
  const auto* measure = std::get_if<WorkerCommand::Measure>(&command->kind);
  ASSERT_NE(measure, nullptr);
  EXPECT_EQ(measure->settings.range_m, 0U);
  EXPECT_EQ(measure->settings.duration, std::chrono::seconds(10));
  EXPECT_EQ(app_->status, "Measuring…");

  frame();
  EXPECT_EQ(app_->autotest_stage, 1U);  // still measuring
  // An error ends the measurement just as a result would, so the run moves on to the picture with
  // its markers set and does not wait for a trace that will not come.
  send(WorkerEvent{WorkerEvent::Error{"connect: no device"}});
  frame();
  EXPECT_EQ(app_->autotest_stage, 2U);
  EXPECT_EQ(app_->marker_a, 300.0);
  EXPECT_EQ(app_->status, "Error: connect: no device");
}

TEST_F(Frames, DuringARunThePictureWaitsForATraceOfTheRequestedKind) {
  ScopedEnv during("OTDR_AUTOTEST_DURING", "probe");
  start("/tmp/unused.ppm");
  frame();
  // Two samples are enough here, because only the kind of trace and its number of rounds decide
  // when the picture is due.
  const auto trace = [](bool probe, std::uint32_t rounds) {
    return otdr_core::measure::Trace{.samples = {1000, 2000}, .group_index = 1.468, .backscatter_db = -79.0,
                                     .spacing_m = 1.0, .wavelength_nm = 1310, .range_m = 2500, .pulse_ns = 100,
                                     .rounds = rounds, .probe = probe};
  };
  // Has plenty of rounds but is a main trace, while the variable asks for a probe, so it must not
  // count.
  send(WorkerEvent{WorkerEvent::Progress{trace(false, 5)}});
  frame();
  // The right kind, but one round is too few; the second round below releases the picture.
  send(WorkerEvent{WorkerEvent::Progress{trace(true, 1)}});
  frame();
  EXPECT_EQ(app_->autotest_stage, 1U);
  send(WorkerEvent{WorkerEvent::Progress{trace(true, 2)}});
  frame();
  EXPECT_EQ(app_->autotest_stage, 2U);
  // The measurement is still running at this point, and unlike a run that waits for the end, this
  // one places no markers.
  EXPECT_FALSE(app_->marker_a.has_value());
}

TEST_F(Frames, ALightSourceRunConnectsSwitchesTheSourceOnAndShowsItsTab) {
  ScopedEnv tab("OTDR_AUTOTEST_TAB", "ls");
  ScopedEnv ls("OTDR_AUTOTEST_LS", "1550:270");
  start("/tmp/unused.ppm");
  frame();
  // Stage 10 waits for the module and stage 11 for the light source; after that the run joins the
  // common path at stage 2.
  EXPECT_EQ(app_->autotest_stage, 10U);
  auto command = next_command();
  ASSERT_TRUE(command.has_value());
  EXPECT_TRUE(std::holds_alternative<WorkerCommand::Connect>(command->kind));
  frame();
  EXPECT_EQ(app_->autotest_stage, 10U);  // the module has not answered

  send(connected());
  frame();
  EXPECT_EQ(app_->autotest_stage, 11U);
  EXPECT_EQ(app_->tab, Tab::LightSource);
  EXPECT_EQ(app_->ls_wavelength_nm, 1550U);
  EXPECT_EQ(app_->ls_modulation_hz, 270U);
  // The meter's wavelength follows the source, so both work at 1550 nm.
  EXPECT_EQ(app_->meter_wavelength_nm, 1550U);
  command = next_command();
  ASSERT_TRUE(command.has_value());
  const auto* light = std::get_if<WorkerCommand::LightSource>(&command->kind);
  ASSERT_NE(light, nullptr);
  EXPECT_EQ(light->setting, (LightSource{LightSource::On{1550, 270}}));

  frame();
  EXPECT_EQ(app_->autotest_stage, 11U);  // waits for the source to be on
  send(WorkerEvent{WorkerEvent::LightSource{LightSource{LightSource::On{1550, 270}}}});
  frame();
  EXPECT_EQ(app_->autotest_stage, 2U);
}

TEST_F(Frames, APowerMeterRunWithTheSourceOnWaitsForASettledRelativeReading) {
  using namespace std::chrono_literals;
  ScopedEnv tab("OTDR_AUTOTEST_TAB", "power");
  ScopedEnv ls("OTDR_AUTOTEST_LS", "1550:0");
  // 1310 is in the list too and would be kept as the default, so the 1550 expected below has to
  // come from the light source variable.
  EmulatedMeter emulated({"OPM", "LS", "VFL"}, {1310, 1550});
  start("/tmp/unused.ppm");
  frame();
  ASSERT_EQ(app_->autotest_stage, 10U);
  send(WorkerEvent{WorkerEvent::Connected{worker::ConnectedInfo{std::move(emulated.meter), "2001", 0x0103}}});
  frame();
  ASSERT_EQ(app_->autotest_stage, 11U);
  EXPECT_EQ(app_->tab, Tab::PowerMeter);
  EXPECT_EQ(app_->meter_wavelength_nm, 1550U);
  send(WorkerEvent{WorkerEvent::LightSource{LightSource{LightSource::On{1550, 0}}}});

  // Frames until `done` holds, while the meter thread's readings come in.
  const auto frames_until = [&](auto done) {
    // Sleeps in real time because the readings come from another thread. After 10 s the loop gives
    // up, and the final done() tells success from a timeout.
    for (auto deadline = App::Clock::now() + 10s; !done() && App::Clock::now() < deadline;) {
      std::this_thread::sleep_for(20ms);
      frame();
    }
    return done();
  };
  ASSERT_TRUE(frames_until([&] { return app_->autotest_stage == 12U; }));
  EXPECT_FALSE(app_->last_reading.has_value());  // cleared with the reference set
  ASSERT_TRUE(frames_until([&] { return app_->last_reading.has_value(); }));
  EXPECT_EQ(app_->autotest_stage, 12U);  // the history is not yet 50 s long
  // The reference was taken from this same steady light, so a relative reading should lie near 0
  // dB.
  EXPECT_LT(std::abs(app_->last_reading->relative_db), 0.5);

  ASSERT_FALSE(app_->meter_history.empty());
  // Makes the history look long enough without a wait of 50 s. An age of 51 s passes that mark and
  // stays below the 60 s after which entries are dropped.
  app_->meter_history.front().first -= 51s;
  // Waits for any change of stage, so that the next line can tell the move to stage 2 from a wrong
  // one.
  ASSERT_TRUE(frames_until([&] { return app_->autotest_stage != 12U; }));
  EXPECT_EQ(app_->autotest_stage, 2U);
}

}  // namespace
}  // namespace taliq_desktop
