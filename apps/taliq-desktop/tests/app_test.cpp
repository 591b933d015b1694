// The application state without a window: what the meter's readings and the worker's events
// do to it, the tab list, the theme text, the loaded trace, event selection, opening SOR files
// and starting a measurement. The worker is a pair of channels the test holds the other ends
// of; a meter is a real meter thread over an emulated module.

#include "app.hpp"
#include "scoped_env.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "channel_worker.hpp"
#include "emulated_meter.hpp"
#include "taliq_fixtures/calibration_db.hpp"

namespace taliq_desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using otdr_core::fpga::LightSource;
using otdr_core::measure::Trace;
using otdr_core::mcu::PmReading;
using otdr_core::vfl::VflMode;
using worker::WorkerCommand;
using worker::WorkerEvent;
using Clock = App::Clock;

// An App whose worker is two channels held by the test.
struct Harness {
  // The nullopt at the end means no screenshot run, so the state changes only through what a test
  // does to it.
  Harness() {
    auto ends = channel_worker();
    commands.emplace(std::move(ends.commands));
    events.emplace(std::move(ends.events));
    app.emplace(std::move(ends.worker), ThemePref{"auto"}, "/tmp/usbOTDR.db", std::nullopt);
  }
  // Delivers the event and drains it at once, so expectations can follow directly. Tests that
  // depend on exact times call apply() with a time of their own instead.
  void send(WorkerEvent event) {
    ASSERT_TRUE(events->send(std::move(event)));
    app->drain_worker(Clock::now());
  }
  // Optional so that a test can close a channel by resetting its end. The App is declared last and
  // therefore destroyed first, while the test's ends still exist.
  std::optional<Receiver<WorkerCommand>> commands;
  std::optional<Sender<WorkerEvent>> events;
  std::optional<App> app;
};

Trace make_trace(std::uint32_t rounds, bool probe = false, std::vector<std::uint16_t> samples = {12345, 0, 500}) {
  return Trace{.samples = std::move(samples), .group_index = 1.468, .backscatter_db = -79.0, .spacing_m = 0.5,
               .wavelength_nm = 1310, .range_m = 2500, .pulse_ns = 100, .rounds = rounds, .probe = probe};
}

// The default of 1310 nm is the wavelength a fresh App measures at, so such a reading passes the
// wavelength check.
PmReading reading(double power_dbm, std::uint32_t wavelength_nm = 1310) {
  return PmReading{wavelength_nm, power_dbm, "", 0.0, "", 0.0};
}

// The default hardware number has three hex digits on purpose: the status line has to pad it to
// 01a2.
WorkerEvent connected(std::optional<meter::Meter> meter = std::nullopt, std::string key = "2001",
                      std::uint16_t hw = 0x1a2) {
  return WorkerEvent{WorkerEvent::Connected{worker::ConnectedInfo{std::move(meter), std::move(key), hw}}};
}

TEST(MeterReadings, OnlyLitReadingsAtTheMeterWavelengthEnterTheHistory) {
  struct Case {
    double power_dbm;
    std::uint32_t wavelength_nm;
    bool in_history;
  };
  // The limit is strict: -50.0 is dark and -49.99 is lit. NaN enters the history, although each
  // ordered comparison with NaN is false, so a check written as "accept if above -50" would change
  // that case.
  for (const Case c : {Case{-50.0, 1310, false}, Case{-49.99, 1310, true}, Case{-80.0, 1310, false},
                       Case{-10.0, 1550, false}, Case{std::nan(""), 1310, true}}) {
    SCOPED_TRACE(testing::Message() << c.power_dbm << " dBm at " << c.wavelength_nm);
    Harness h;
    h.app->meter_error = "old";
    h.app->apply(meter::Reading{reading(c.power_dbm, c.wavelength_nm)}, Clock::now());
    EXPECT_EQ(h.app->meter_history.size(), c.in_history ? 1U : 0U);
    ASSERT_TRUE(h.app->last_reading.has_value());
    EXPECT_EQ(h.app->last_reading->wavelength_nm, c.wavelength_nm);
    // Any successful reading clears the old error, even one that is too dark or at the wrong
    // wavelength for the history.
    EXPECT_FALSE(h.app->meter_error.has_value());
  }
}

TEST(MeterReadings, AnErrorKeepsTheLastReadingAndTheHistoryKeepsSixtySeconds) {
  Harness h;
  // All later times are offsets from this one and are passed in by hand, so a minute of history
  // needs no waiting.
  const auto t0 = Clock::now();
  h.app->apply(meter::Reading{reading(-10.0)}, t0);
  h.app->apply(meter::Reading{std::string("no reply to PM? 1310")}, t0 + 1s);
  EXPECT_EQ(h.app->meter_error, "no reply to PM? 1310");
  ASSERT_TRUE(h.app->last_reading.has_value());

  h.app->apply(meter::Reading{reading(-11.0)}, t0 + 60s);  // the first entry is exactly 60 s old
  EXPECT_EQ(h.app->meter_history.size(), 2U);
  // One nanosecond later the entry from t0 is too old. One entry leaves and one arrives, so the
  // size stays 2 and only the values at both ends show what happened.
  h.app->apply(meter::Reading{reading(-12.0)}, t0 + 60s + 1ns);
  ASSERT_EQ(h.app->meter_history.size(), 2U);
  EXPECT_EQ(h.app->meter_history.front().second, -11.0);
  EXPECT_EQ(h.app->meter_history.back().second, -12.0);
}

TEST(WorkerEvents, ConnectedShowsTheModuleAndKeepsAnEarlierMeterWhenItBringsNone) {
  // 1550 comes first in the list, so keeping 1310 shows that a wavelength the new meter offers is
  // not replaced by the first entry.
  EmulatedMeter emulated({"OPM", "LS", "VFL"}, {1550, 1310});
  Harness h;
  h.send(connected(std::move(emulated.meter)));
  EXPECT_EQ(h.app->status, "Connected: module 2001, FPGA hw 01a2");
  EXPECT_EQ(h.app->module_key, "2001");
  EXPECT_EQ(h.app->fpga_hw, 0x1a2);
  ASSERT_TRUE(h.app->meter.has_value());
  EXPECT_EQ(h.app->meter_wavelength_nm, 1310U);  // in the list: kept
  // Set after the meter arrived: a second connection without a meter must leave both the meter and
  // its error as they are.
  h.app->meter_error = "old";

  h.send(connected(std::nullopt, "1002", 0x0003));
  EXPECT_EQ(h.app->status, "Connected: module 1002, FPGA hw 0003");
  EXPECT_TRUE(h.app->meter.has_value());
  EXPECT_EQ(h.app->meter_error, "old");
}

TEST(WorkerEvents, ANewMeterPicksAWavelengthFromItsList) {
  struct Case {
    std::vector<std::uint32_t> list;
    std::uint32_t expected;
  };
  // The current 1310 stays when the list is empty or contains it, at whatever position. Only a
  // list without it, such as 1550 and 1625, moves the choice to its first entry.
  for (const Case& c : {Case{{}, 1310}, Case{{1550, 1625}, 1550}, Case{{1625, 1310}, 1310}}) {
    SCOPED_TRACE(testing::Message() << c.list.size() << " wavelengths");
    EmulatedMeter emulated({"OPM"}, c.list);
    Harness h;
    h.app->meter_wavelength_nm = 1310;
    h.app->meter_error = "old";
    h.send(connected(std::move(emulated.meter)));
    EXPECT_EQ(h.app->meter_wavelength_nm, c.expected);
    EXPECT_FALSE(h.app->meter_error.has_value());
  }
}

TEST(WorkerEvents, ProgressResetsTheZoomForAFreshViewOrFewRounds) {
  struct Case {
    const char* name;
    int shown;  // 0 none, 1 measured, 2 from a file
    std::uint32_t rounds;
    bool reset;
    bool replaced_first_round = false;  // the trace stands for a first round the window never took
  };
  // The zoom is reset when no measured trace was on screen, when the new one has fewer than two
  // rounds, or when it replaces a first round that was not shown. Otherwise the user's zoom
  // survives the update.
  for (const Case& c : {Case{"nothing shown", 0, 5, true}, Case{"measured shown", 1, 5, false},
                        Case{"file shown", 2, 5, true}, Case{"one round", 1, 1, true}, Case{"no rounds", 1, 0, true},
                        Case{"two rounds", 1, 2, false}, Case{"a first round replaced", 1, 5, true, true}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.shown == 1) h.app->trace = App::show_trace(make_trace(3));
    // An empty SOR file is enough: what matters is that the trace on screen was not measured.
    if (c.shown == 2) h.app->trace = LoadedTrace{.title = "f", .source = "f.sor", .sor = otdr_core::sor::SorFile{}};
    // The selection and marker are set beforehand to show that progress leaves them alone, even
    // when it resets the zoom.
    h.app->selected_event = 1;
    h.app->marker_a = 300.0;
    h.send(WorkerEvent{WorkerEvent::Progress{make_trace(c.rounds), c.replaced_first_round}});
    EXPECT_EQ(h.app->zoom_reset, c.reset);
    ASSERT_TRUE(h.app->trace.has_value());
    EXPECT_TRUE(h.app->trace->measured.has_value());
    // Partial traces are not analysed; that happens when the measurement finishes.
    EXPECT_FALSE(h.app->trace->analysis.has_value());
    EXPECT_EQ(h.app->selected_event, 1U);
    EXPECT_EQ(h.app->marker_a, 300.0);
  }
}

TEST(WorkerEvents, TheFirstMainTraceStartsTheClockButAProbeDoesNot) {
  Harness h;
  h.send(WorkerEvent{WorkerEvent::Progress{make_trace(2, true)}});
  EXPECT_FALSE(h.app->first_trace_at.has_value());
  h.send(WorkerEvent{WorkerEvent::Progress{make_trace(2)}});
  ASSERT_TRUE(h.app->first_trace_at.has_value());
  // Copies the time, so the comparison after the next trace shows that later traces do not restart
  // the clock.
  const auto first = *h.app->first_trace_at;
  h.send(WorkerEvent{WorkerEvent::Progress{make_trace(3)}});
  EXPECT_EQ(h.app->first_trace_at, first);
}

TEST(WorkerEvents, FinishedAnalysesTheTraceClearsTheSelectionAndKeepsMarkersAndZoom) {
  Harness h;
  h.app->measure_started = Clock::now();
  h.app->selected_event = 0;
  h.app->marker_b = 1800.0;
  std::vector<std::uint16_t> samples(4000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // A straight fall from 30000 to 30000 - 3999 * 5 = 10005, which stays within 16 bits without
    // wrapping. It gives the analysis a plausible fibre, where the three default samples would be
    // too few to mean much.
    samples[i] = static_cast<std::uint16_t>(30000 - i * 5);
  }
  h.send(WorkerEvent{WorkerEvent::Finished{make_trace(7, false, samples)}});
  EXPECT_FALSE(h.app->measure_started.has_value());
  EXPECT_EQ(h.app->status, "Measurement done: 2.5 km · 100 ns · 7 rounds");
  ASSERT_TRUE(h.app->trace.has_value());
  ASSERT_TRUE(h.app->trace->analysis.has_value());
  EXPECT_EQ(h.app->trace->analysis->events.front().kind, otdr_core::analysis::EventKind::Launch);
  EXPECT_FALSE(h.app->selected_event.has_value());
  EXPECT_EQ(h.app->marker_b, 1800.0);
  // Nothing was on screen before, a case in which a progress trace would reset the zoom; the final
  // trace does not.
  EXPECT_FALSE(h.app->zoom_reset);
}

TEST(WorkerEvents, LasersRecordWhenTheyWereSwitchedOn) {
  Harness h;
  const auto start = h.app->vfl_on_since;
  EXPECT_EQ(h.app->ls_on_since, start);
  // Five seconds ahead of now, so it cannot equal the time the App was created with.
  const auto t1 = Clock::now() + 5s;
  h.app->apply(WorkerEvent{WorkerEvent::Vfl{VflMode::Blink, 2}}, t1);
  EXPECT_EQ(h.app->vfl_on_since, t1);
  EXPECT_EQ(h.app->vfl_mode, VflMode::Blink);
  EXPECT_EQ(h.app->vfl_rate_hz, 2);
  h.app->apply(WorkerEvent{WorkerEvent::Vfl{VflMode::Steady, 0}}, t1 + 1s);  // already on
  EXPECT_EQ(h.app->vfl_on_since, t1);

  const LightSource on{LightSource::On{1550, 270}};
  h.app->apply(WorkerEvent{WorkerEvent::LightSource{on}}, t1 + 2s);
  EXPECT_EQ(h.app->ls_on_since, t1 + 2s);
  EXPECT_EQ(h.app->ls_setting, on);
  // Changing the wavelength or modulation of a source that is already on is not a new switch-on,
  // so the recorded time stays at t1 + 2 s.
  h.app->apply(WorkerEvent{WorkerEvent::LightSource{LightSource{LightSource::On{1310, 0}}}}, t1 + 3s);
  EXPECT_EQ(h.app->ls_on_since, t1 + 2s);
}

TEST(WorkerEvents, AnErrorEndsTheMeasurementOnTheStatusLine) {
  Harness h;
  h.app->measure_started = Clock::now();
  h.send(WorkerEvent{WorkerEvent::Error{"connect: no device found"}});
  EXPECT_EQ(h.app->status, "Error: connect: no device found");
  // The start time has to go as well, or the App would still count as measuring after the failure.
  EXPECT_FALSE(h.app->measure_started.has_value());
}

TEST(WorkerEvents, AClosedEventChannelEndsTheDrainQuietly) {
  Harness h;
  // Destroys the only sender, which closes the channel. The drain must then return without an
  // endless loop and without touching the status.
  h.events.reset();
  h.app->drain_worker(Clock::now());
  EXPECT_EQ(h.app->status, "Not connected");
}

TEST(Tabs, TheModuleAndItsFunctionListDecideTheTabs) {
  using otdr_core::mcu::DeviceInfo;
  // Fills in only the function list, the one part of the device information that these cases vary.
  const auto with = [](std::vector<std::string> controls) {
    DeviceInfo info;
    info.controls = std::move(controls);
    return info;
  };
  const DeviceInfo all = with({"OPM", "LS", "VFL"});
  const DeviceInfo no_opm = with({"LS", "VFL"});
  const DeviceInfo only_opm = with({"OPM"});
  const DeviceInfo lower = with({"opm", "ls", "vfl"});
  // A null info stands for a module that brought no meter, and so no function list.
  struct Case {
    const char* name;
    const DeviceInfo* info;
    bool module;
    std::vector<Tab> tabs;
  };
  // Without a function list, a connected module gets the light source and VFL tabs but no power
  // meter. With a list, exactly the functions named there appear, so a list of OPM alone takes
  // those two tabs away again. OTDR is offered in each case.
  for (const Case& c : {
           Case{"start", nullptr, false, {Tab::Otdr}},
           Case{"module without meter", nullptr, true, {Tab::Otdr, Tab::LightSource, Tab::Vfl}},
           Case{"all functions", &all, true, {Tab::Otdr, Tab::PowerMeter, Tab::LightSource, Tab::Vfl}},
           Case{"no OPM", &no_opm, true, {Tab::Otdr, Tab::LightSource, Tab::Vfl}},
           Case{"only OPM", &only_opm, true, {Tab::Otdr, Tab::PowerMeter}},
           Case{"case matters", &lower, true, {Tab::Otdr}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(available_tabs(c.info, c.module), c.tabs);
  }
  EXPECT_EQ(tab_label(Tab::Otdr), "OTDR");
  EXPECT_EQ(tab_label(Tab::PowerMeter), "Power meter");
  EXPECT_EQ(tab_label(Tab::LightSource), "Light source");
  EXPECT_EQ(tab_label(Tab::Vfl), "VFL");
  // The numbers do not follow the order on screen, where the light source comes before VFL.
  // Sorting the enum to match the tab strip would break these two lines.
  EXPECT_EQ(static_cast<int>(Tab::Vfl), 2);
  EXPECT_EQ(static_cast<int>(Tab::LightSource), 3);
}

TEST(Theme, TheTextIsKeptAndOnlyExactNamesPickATheme) {
  using ui::ThemePreference;
  // No trimming and no case folding: anything but the two exact words means the system theme.
  for (const auto& [text, preference] : std::vector<std::pair<std::string, ThemePreference>>{
           {"dark", ThemePreference::Dark}, {"light", ThemePreference::Light}, {"Dark", ThemePreference::System},
           {"auto", ThemePreference::System}, {"", ThemePreference::System}, {" dark", ThemePreference::System}}) {
    EXPECT_EQ(ThemePref{text}.preference(), preference) << text;
  }

  taliq_fixtures::TempDir config;
  // Points the settings lookup at an empty directory, so the user's own settings cannot affect the
  // result. The directory object is declared first and so outlives the variable that names it.
  ScopedEnv xdg("XDG_CONFIG_HOME", config.path().c_str());
  struct Case {
    const char* name;
    const char* file;      // the settings file, or none
    const char* variable;  // OTDR_AUTOTEST_THEME, or unset
    const char* expected;
  };
  // The text is kept as written, so "Dark" comes back unchanged although it does not pick the dark
  // theme. A variable that is set but empty still beats the file, while one that is not valid
  // UTF-8 is ignored and the file counts.
  for (const Case& c : {Case{"no file", nullptr, nullptr, "auto"}, Case{"from the file", "theme = Dark\n", nullptr, "Dark"},
                        Case{"variable wins", "theme = light\n", "dark", "dark"},
                        Case{"empty variable wins", "theme = light\n", "", ""},
                        Case{"invalid UTF-8 variable", "theme = light\n", "\xff", "light"},
                        Case{"file without the key", "other = 1\n", nullptr, "auto"}}) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case wrote, so a case without a file really has none.
    std::filesystem::remove_all(config.path() / "taliq");
    if (c.file) {
      std::filesystem::create_directories(config.path() / "taliq");
      std::ofstream(config.path() / "taliq" / "settings") << c.file;
    }
    ScopedEnv variable("OTDR_AUTOTEST_THEME", c.variable);
    EXPECT_EQ(ThemePref::at_startup().text, c.expected);
  }
}

TEST(LoadedTrace, AMeasuredTraceGetsItsTitleLevelsAndCopy) {
  const Trace probe = make_trace(3, true);
  const LoadedTrace shown = App::show_trace(probe);
  EXPECT_EQ(shown.title, "Probe shot: 1310 nm · 2500 m · 100 ns · 3 rounds");
  EXPECT_EQ(shown.source, "Measurement");
  // Each level is the sample divided by 1000, in the same order.
  EXPECT_EQ(shown.levels, (std::vector<double>{12.345, 0.0, 0.5}));
  EXPECT_EQ(shown.measured, probe);
  EXPECT_FALSE(shown.sor.has_value());
  EXPECT_FALSE(shown.analysis.has_value());
  EXPECT_EQ(shown.spacing_m, 0.5);

  // The same trace without the probe flag loses only the prefix of its title.
  EXPECT_EQ(App::show_trace(make_trace(3)).title, "1310 nm · 2500 m · 100 ns · 3 rounds");
  // A trace without samples is allowed and simply has no levels.
  EXPECT_TRUE(App::show_trace(make_trace(0, false, {})).levels.empty());
}

TEST(SelectEvent, ZoomsOntoTheEventAndASecondPressReturnsToTheWholeTrace) {
  Harness h;
  LoadedTrace shown = App::show_trace(make_trace(2, false, std::vector<std::uint16_t>(2000, 10000)));
  // Sample 1000 lies at 500 m, where the second event sits. The single higher level gives the
  // vertical zoom something to span: 10 to 12 instead of a flat line.
  shown.levels[1000] = 12.0;  // spacing 0.5 m: 1000 m of fibre
  shown.analysis = otdr_core::analysis::Analysis{
      .events = {{0, 0.0, NAN, NAN, NAN, NAN, otdr_core::analysis::EventKind::Launch},
                 {1000, 500.0, 0.1, NAN, 0.3, 0.2, otdr_core::analysis::EventKind::SpliceBend}},
      .fiber_length_m = 1000.0,
      .total_loss_db = 1.0};
  h.app->trace = shown;

  // There are two events, so 2 is the first index past the end.
  h.app->select_event(2);  // outside: nothing
  EXPECT_FALSE(h.app->selected_event.has_value());
  h.app->select_event(1);
  EXPECT_EQ(h.app->selected_event, 1U);
  ASSERT_TRUE(h.app->zoom_to.has_value());
  // The window is 100 m wide and centred on the event: 500 m minus and plus 50 m.
  EXPECT_EQ(h.app->zoom_to->first, (ui::PlotRange{450.0, 550.0}));  // w = max(1000 / 10, 100)
  EXPECT_EQ(h.app->zoom_to->second, (ui::PlotRange{9.5, 12.5}));   // levels 10..12, pad max(0.2, 0.5)

  // Centred on 0 m the window would begin at -50 m. It is moved, not cut, so it keeps its full
  // width of 100 m.
  h.app->select_event(0);  // at the start the window begins at 0
  EXPECT_EQ(h.app->zoom_to->first, (ui::PlotRange{0.0, 100.0}));

  // Cleared by hand, so that finding it set afterwards is the work of the second press.
  h.app->zoom_reset = false;
  h.app->select_event(0);
  EXPECT_FALSE(h.app->selected_event.has_value());
  EXPECT_TRUE(h.app->zoom_reset);
}

TEST(StartMeasurement, SendsTheSettingsAndShowsMeasuring) {
  for (const std::uint32_t range : {0U, 5000U}) {
    SCOPED_TRACE(range);
    Harness h;
    // Plays a stop request left over from an earlier measurement. Starting must clear it, or the
    // new measurement would begin with a stop already requested.
    h.app->worker.stop->store(true);
    h.app->settings.range_m = range;
    h.app->start_measurement();
    EXPECT_FALSE(h.app->worker.stop->load());
    EXPECT_EQ(h.app->status, "Measuring…");
    ASSERT_TRUE(h.app->measure_started.has_value());
    // With a fixed range the clock starts at once. With range 0 it stays unset, since a probe
    // comes first and the first main trace starts it.
    EXPECT_EQ(h.app->first_trace_at.has_value(), range != 0);
    auto command = h.commands->try_recv();
    ASSERT_TRUE(command.has_value());
    const auto* measure = std::get_if<WorkerCommand::Measure>(&command->kind);
    ASSERT_NE(measure, nullptr);
    EXPECT_EQ(measure->db_path, "/tmp/usbOTDR.db");
    // The command carries the complete settings as they stand in the App, including a range of 0.
    EXPECT_EQ(measure->settings, h.app->settings);
  }
}

TEST(Reconnect, ClosesTheMeterAndAsksTheWorker) {
  EmulatedMeter emulated({"OPM"}, {1310});
  Harness h;
  h.send(connected(std::move(emulated.meter)));
  h.app->reconnect();
  // The App lets go of its meter at once, before the worker has answered or even taken the
  // command.
  EXPECT_FALSE(h.app->meter.has_value());
  EXPECT_EQ(h.app->status, "Connecting…");
  auto command = h.commands->try_recv();
  ASSERT_TRUE(command.has_value());
  EXPECT_TRUE(std::holds_alternative<WorkerCommand::Connect>(command->kind));
}

TEST(OpenSor, AFailureShowsOnTheStatusLineAndKeepsTheTrace) {
  Harness h;
  h.app->trace = App::show_trace(make_trace(2));
  h.app->open_sor("/nonexistent/trace.sor");
  EXPECT_EQ(h.app->status, "Open failed: No such file or directory");
  taliq_fixtures::TempDir dir;
  // This file exists but cannot be parsed, so it fails later than the missing one. Its message
  // depends on the parser, which is why only the prefix is checked.
  std::ofstream(dir / "bad.sor") << "not a SOR file";
  h.app->open_sor(dir / "bad.sor");
  EXPECT_THAT(h.app->status, StartsWith("Open failed: "));
  EXPECT_TRUE(h.app->trace->measured.has_value());
}

TEST(OpenSor, ARealFileIsShownWithItsEvents) {
  const std::filesystem::path file =
      std::filesystem::path(TALIQ_SHARED_FIXTURES) / "sor/JamesHarrison__otdrs/example1-noyes-ofl280.sor";
  // The fixtures are optional: without them the test is skipped and does not fail.
  if (!std::filesystem::exists(file)) GTEST_SKIP() << "no shared fixtures";
  Harness h;
  h.app->selected_event = 3;
  h.app->open_sor(file);
  ASSERT_TRUE(h.app->trace.has_value()) << h.app->status;
  EXPECT_EQ(h.app->trace->title, "example1-noyes-ofl280.sor · 155 nm · 30 ns");
  EXPECT_EQ(h.app->trace->source, "example1-noyes-ofl280.sor");
  EXPECT_EQ(h.app->trace->levels.size(), 30000U);
  EXPECT_TRUE(h.app->trace->sor.has_value());
  EXPECT_FALSE(h.app->trace->measured.has_value());
  ASSERT_TRUE(h.app->trace->analysis.has_value());
  // Checks for more than one event but leaves the exact number open.
  EXPECT_GT(h.app->trace->analysis->events.size(), 1U);
  EXPECT_TRUE(h.app->zoom_reset);
  EXPECT_FALSE(h.app->selected_event.has_value());
  // A successful opening does not write to the status line; the initial text is still there.
  EXPECT_EQ(h.app->status, "Not connected");
}

}  // namespace
}  // namespace taliq_desktop
