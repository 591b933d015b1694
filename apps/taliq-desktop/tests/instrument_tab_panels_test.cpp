// The Power meter, Light source and VFL tabs and the Settings window drawn frame by frame into
// ImGui's draw lists, without a window, and clicked with a synthetic pointer: the commands the
// clicks send to the worker and to the meter, the buttons a measurement disables, and what the
// Settings window stores. The module's meter thread runs on the emulated module; the test then
// takes over the ends of its command channel and of the worker's.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "app.hpp"
#include "emulated_meter.hpp"
#include "prefs.hpp"
#include "scoped_env.hpp"
#include "taliq_fixtures/calibration_db.hpp"
#include "headless_app.hpp"
#include "ui/shell.hpp"

namespace taliq_desktop {
namespace {

using namespace std::chrono_literals;
using meter::MeterCommand;
using otdr_core::fpga::LightSource;
using otdr_core::vfl::VflMode;
using worker::WorkerCommand;
using worker::WorkerEvent;

class InstrumentPanels : public HeadlessApp {
 protected:
  void TearDown() override {
    app_.reset();
    emulated_.reset();
    HeadlessApp::TearDown();
  }

  // Connects a module whose meter offers all three instruments at 1310 and 1550 nm, then takes the
  // meter's command channel over (its thread ends) and shows `tab`.
  void connect(Tab tab) {
    emulated_.emplace(std::vector<std::string>{"OPM", "LS", "VFL"}, std::vector<std::uint32_t>{1310, 1550});
    ASSERT_TRUE(emulated_->meter.has_value());
    ASSERT_TRUE(events_->send(
        WorkerEvent{WorkerEvent::Connected{worker::ConnectedInfo{std::move(emulated_->meter), "2001", 0x0103}}}));
    frame();
    ASSERT_TRUE(app_->meter.has_value());
    auto [meter_tx, meter_rx] = channel<MeterCommand>();
    app_->meter->commands.reset();
    app_->meter->close();
    app_->meter->commands.emplace(std::move(meter_tx));
    meter_commands_.emplace(std::move(meter_rx));
    app_->switch_tab(tab);
    while (meter_commands_->try_recv()) {
    }
    frame();
    while (commands_->try_recv()) {
    }
  }

  std::vector<WorkerCommand> worker_commands() {
    std::vector<WorkerCommand> sent;
    while (auto command = commands_->try_recv()) {
      sent.push_back(std::move(*command));
    }
    return sent;
  }
  std::vector<MeterCommand> meter_commands() {
    std::vector<MeterCommand> sent;
    while (auto command = meter_commands_->try_recv()) {
      sent.push_back(std::move(*command));
    }
    return sent;
  }

  std::optional<Receiver<MeterCommand>> meter_commands_;
  std::optional<EmulatedMeter> emulated_;
};

TEST_F(InstrumentPanels, PowerMeterWavelengthAndReferenceButtonsCommandTheMeter) {
  connect(Tab::PowerMeter);
  const auto now = App::Clock::now();
  app_->meter_history = {{now - 2s, -20.0}, {now - 1s, -20.1}};
  app_->last_reading = otdr_core::mcu::PmReading{};
  app_->meter_wavelength_nm = 1310;

  click_item({"meter_wavelengths", 1, "1550"});
  EXPECT_EQ(meter_commands(), std::vector{MeterCommand{MeterCommand::SetWavelength{1550}}});
  EXPECT_EQ(app_->meter_wavelength_nm, 1550U);
  EXPECT_FALSE(app_->last_reading.has_value());
  EXPECT_TRUE(app_->meter_history.empty());  // two wavelengths never share the plot

  // The chosen one again sends nothing.
  click_item({"meter_wavelengths", 1, "1550"});
  EXPECT_TRUE(meter_commands().empty());

  click_item({"Set reference"});
  EXPECT_EQ(meter_commands(), std::vector{MeterCommand{MeterCommand::SetReference{}}});
  EXPECT_TRUE(worker_commands().empty());
}

// The VFL tab's clicks in each state: while the laser is off a mode button only changes the
// remembered choice, which "Switch on" sends; while it is on a mode button is sent at once.
TEST_F(InstrumentPanels, VflClicksSendTheModeOnlyWhenItShouldChange) {
  using Sent = WorkerCommand::Vfl;
  struct Case {
    const char* name;
    VflMode reported;
    std::optional<std::uint8_t> reported_rate;
    VflSetting remembered;
    std::vector<IdPart> button;
    std::optional<Sent> expected;
    VflSetting expected_choice;
  };
  const std::vector<Case> cases = {
      {"off, switch on with the remembered steady",
       VflMode::Off, {}, {VflMode::Steady, {}}, {"Switch on"}, Sent{VflMode::Steady, 0}, {VflMode::Steady, {}}},
      {"off, switch on with the remembered 4 Hz",
       VflMode::Off, {}, {VflMode::Blink, 4}, {"Switch on"}, Sent{VflMode::Blink, 4}, {VflMode::Blink, 4}},
      {"off, a mode is only remembered",
       VflMode::Off, {}, {VflMode::Steady, {}}, {"vfl_modes", "2 Hz"}, std::nullopt, {VflMode::Blink, 2}},
      {"on, a mode is sent",
       VflMode::Steady, {}, {VflMode::Steady, {}}, {"vfl_modes", "8 Hz"}, Sent{VflMode::Blink, 8}, {VflMode::Blink, 8}},
      {"on, the shown mode again sends nothing",
       VflMode::Blink, 1, {VflMode::Blink, 1}, {"vfl_modes", "1 Hz"}, std::nullopt, {VflMode::Blink, 1}},
      {"on, switch off",
       VflMode::Blink, 2, {VflMode::Blink, 2}, {"Switch off"}, Sent{VflMode::Off, 0}, {VflMode::Blink, 2}},
  };
  connect(Tab::Vfl);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_->vfl_mode = c.reported;
    app_->vfl_rate_hz = c.reported_rate;
    app_->vfl_choice = c.remembered;
    frame();
    const auto item = find_path(c.button);
    ASSERT_TRUE(item.has_value());
    EXPECT_FALSE(item->disabled);
    click(item->centre());
    const auto sent = worker_commands();
    if (c.expected) {
      ASSERT_EQ(sent.size(), 1U);
      const auto* vfl = std::get_if<WorkerCommand::Vfl>(&sent.front().kind);
      ASSERT_NE(vfl, nullptr);
      EXPECT_EQ(*vfl, *c.expected);
    } else {
      EXPECT_TRUE(sent.empty());
    }
    EXPECT_EQ(app_->vfl_choice.mode, c.expected_choice.mode);
    EXPECT_EQ(app_->vfl_choice.rate_hz, c.expected_choice.rate_hz);
  }
}

TEST_F(InstrumentPanels, LightSourceClicksSendTheSettingTheWorkerShouldSet) {
  using Off = LightSource::Off;
  using On = LightSource::On;
  struct Case {
    const char* name;
    LightSource reported;
    std::vector<IdPart> button;
    std::optional<LightSource> expected;
  };
  const std::vector<Case> cases = {
      {"off, switch on", LightSource{Off{}}, {"Switch on"}, LightSource{On{1310, 0}}},
      {"off, a modulation is only chosen", LightSource{Off{}}, {"ls_modulations", 3, "1 kHz"}, std::nullopt},
      {"off, switch on with that modulation", LightSource{Off{}}, {"Switch on"}, LightSource{On{1310, 1000}}},
      {"on, another wavelength",
       LightSource{On{1310, 1000}}, {"ls_wavelengths", 1, "1550 nm"}, LightSource{On{1550, 1000}}},
      {"on, the same wavelength again", LightSource{On{1550, 1000}}, {"ls_wavelengths", 1, "1550 nm"}, std::nullopt},
      {"on, switch off", LightSource{On{1550, 1000}}, {"Switch off"}, LightSource{Off{}}},
  };
  connect(Tab::LightSource);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_->ls_setting = c.reported;
    frame();
    click_item(c.button);
    const auto sent = worker_commands();
    if (c.expected) {
      ASSERT_EQ(sent.size(), 1U);
      const auto* light = std::get_if<WorkerCommand::LightSource>(&sent.front().kind);
      ASSERT_NE(light, nullptr);
      EXPECT_EQ(light->setting, *c.expected);
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
}

// During an OTDR measurement every control of both laser tabs is disabled and a click sends
// nothing.
TEST_F(InstrumentPanels, AMeasurementDisablesTheLaserControls) {
  struct Case {
    Tab tab;
    std::vector<IdPart> button;
  };
  const std::vector<Case> cases = {
      {Tab::LightSource, {"Switch on"}},
      {Tab::LightSource, {"ls_wavelengths", 1, "1550 nm"}},
      {Tab::LightSource, {"ls_modulations", 4, "2 kHz"}},
      {Tab::Vfl, {"Switch on"}},
      {Tab::Vfl, {"vfl_modes", "4 Hz"}},
  };
  connect(Tab::Vfl);
  app_->measure_started = App::Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::get<const char*>(c.button.back()));
    app_->switch_tab(c.tab);
    frame();
    const VflSetting choice = app_->vfl_choice;
    const std::uint32_t modulation = app_->ls_modulation_hz;
    const std::uint32_t wavelength = app_->ls_wavelength_nm;
    click_item(c.button, true);
    EXPECT_TRUE(worker_commands().empty());
    EXPECT_EQ(app_->vfl_choice.mode, choice.mode);
    EXPECT_EQ(app_->vfl_choice.rate_hz, choice.rate_hz);
    EXPECT_EQ(app_->ls_modulation_hz, modulation);
    EXPECT_EQ(app_->ls_wavelength_nm, wavelength);
  }
}

// The meter reads only while its tab is shown: a click on the tab turns polling on, a click
// on another tab turns it off.
TEST_F(InstrumentPanels, ThePowerMeterTabPollsOnlyWhileItIsShown) {
  connect(Tab::Otdr);
  click_item({"Power meter"});
  EXPECT_EQ(app_->tab, Tab::PowerMeter);
  EXPECT_EQ(meter_commands(), std::vector{MeterCommand{MeterCommand::SetPolling{true}}});
  click_item({"OTDR"});
  EXPECT_EQ(app_->tab, Tab::Otdr);
  EXPECT_EQ(meter_commands(), std::vector{MeterCommand{MeterCommand::SetPolling{false}}});
}

// A meter reporting 1550 before 1310 still gets its buttons in ascending order.
TEST_F(InstrumentPanels, PowerMeterWavelengthButtonsAreSorted) {
  connect(Tab::PowerMeter);
  app_->meter->wavelengths = {1550, 1310};
  frame();
  const auto first = find_path({"meter_wavelengths", 0, "1310"});
  const auto second = find_path({"meter_wavelengths", 1, "1550"});
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_LT(first->max.x, second->min.x);
}

// A module whose calibration rows name no light-source wavelength gets a disabled switch
// and the reason under it.
TEST_F(InstrumentPanels, WithoutWavelengthsTheLightSourceSwitchIsDisabledAndSaysWhy) {
  connect(Tab::LightSource);
  app_->module_key = "FFFF";  // no rows in the database
  frame();
  EXPECT_TRUE(on_screen("No wavelengths for this module in the calibration database"))
      << drawn_glyphs();
  click_item({"Switch on"}, true);
  EXPECT_TRUE(worker_commands().empty());
}

// A power reading that is not a number shows "NaN" in every line that carries a number.
TEST_F(InstrumentPanels, ANotANumberReadingShowsNaN) {
  connect(Tab::PowerMeter);
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  app_->last_reading = otdr_core::mcu::PmReading{1310, nan, "", nan, "", nan};
  frame();
  // The large value with its unit, the empty µW and info line, the relative reading and its reference.
  EXPECT_TRUE(on_screen("NaN dBm · NaN dB relative to NaN dBm (1310 nm)")) << drawn_glyphs();
}

class SettingsWindow : public InstrumentPanels {
 protected:
  void SetUp() override {
    InstrumentPanels::SetUp();
    app_->show_settings = true;
    frame();
    frame();
  }
  ScopedEnv config_home_{"XDG_CONFIG_HOME", (dir_ / "config").c_str()};
  ScopedEnv no_db_override_{"OTDR_DB", nullptr};
};

TEST_F(SettingsWindow, TheThemeChoiceIsAppliedAndStored) {
  click_item({"Dark"});
  EXPECT_EQ(app_->theme_pref.text, "dark");
  EXPECT_TRUE(context_->dark_mode());
  EXPECT_EQ(prefs::load().at("theme"), "dark");

  click_item({"Light"});
  EXPECT_EQ(app_->theme_pref.text, "light");
  EXPECT_FALSE(context_->dark_mode());
  EXPECT_EQ(prefs::load().at("theme"), "light");
}

TEST_F(SettingsWindow, TheDatabasePathIsTypedOrResetToTheDefault) {
  const std::string fixture = app_->db_path;
  click_item({"##db_path"});
  for (const char ch : std::string_view("x")) {
    ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(ch));
  }
  frame();
  frame();
  EXPECT_EQ(app_->db_path, fixture + "x");
  EXPECT_TRUE(app_->db_error.has_value());  // no such file: the window shows why
  EXPECT_FALSE(std::filesystem::exists(fixture + "x"));

  click_item({"Default"});
  EXPECT_EQ(app_->db_path, prefs::database_path().string());
}

// An import copies the chosen file into the configuration directory, points the path there
// and names the chosen file on the status line. The dialog is the fake zenity (no portal).
TEST_F(SettingsWindow, AnImportedDatabaseBecomesThePathAndTheStatusNamesTheFile) {
  const std::filesystem::path chosen = dir_ / "vendor copy.db";
  std::filesystem::copy_file(app_->db_path, chosen);
  std::ofstream(dir_ / "answer") << chosen.string() << "\n";
  const ScopedEnv path("PATH", (std::string(TALIQ_FAKE_ZENITY_DIR) + ":" + std::getenv("PATH")).c_str());
  const ScopedEnv answer("FAKE_ZENITY_ANSWER", (dir_ / "answer").c_str());
  const ScopedEnv log("FAKE_ZENITY_LOG", (dir_ / "zenity.log").c_str());
  const ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/taliq-test-bus");
  click_item({"Import from vendor APK…"});
  const std::filesystem::path copy = dir_ / "config" / "taliq" / "usbOTDR.db";
  EXPECT_EQ(app_->db_path, copy.string());
  EXPECT_TRUE(std::filesystem::exists(copy));
  EXPECT_EQ(app_->status, "Imported the calibration database from " + chosen.string());
  EXPECT_FALSE(app_->db_error.has_value());
}

}  // namespace
}  // namespace taliq_desktop
