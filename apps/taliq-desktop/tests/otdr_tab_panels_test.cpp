// The OTDR tab's panels drawn frame by frame into ImGui's draw lists, without a window: what
// the controls correct in the settings, the database error, Measure and Stop, and markers
// placed by clicks on the plot. The worker is a pair of channels the test holds.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fstream>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app.hpp"
#include "file_actions.hpp"
#include "file_io.hpp"
#include "flat_trace.hpp"
#include "otdr_core/sor.hpp"
#include "scoped_env.hpp"
#include "taliq_fixtures/calibration_db.hpp"
#include "headless_app.hpp"
#include "ui/shell.hpp"

namespace taliq_desktop {
namespace {

using namespace std::chrono_literals;
using worker::WorkerCommand;
using worker::WorkerEvent;

class OtdrTab : public HeadlessApp {
 protected:
  // Opens a short trace saved under `name`, with its analysis.
  void open_named(const std::string& name) {
    write_flat_trace(dir_ / name);
    app_->open_sor(dir_ / name);
    ASSERT_TRUE(app_->trace.has_value()) << app_->status;
  }

  void open_small_trace() {
    otdr_core::sor::SorFile file;
    file.wavelength_nm = 1310.0;
    file.group_index = 1.468;
    file.spacing_m = 1.0;
    file.pulse_ns = 100;
    for (int i = 0; i < 4000; ++i) {
      file.levels.push_back(30.0 - i * 0.0003);
    }
    const auto bytes = otdr_core::sor::write(file);
    ASSERT_TRUE(write_file_atomically(dir_ / "small.sor", bytes).has_value());
    app_->open_sor(dir_ / "small.sor");
    ASSERT_TRUE(app_->trace.has_value()) << app_->status;
  }

  // Whether the Measure button is disabled: the pointer moves down the controls column until
  // it hovers the button. Nothing when the button is not found.
  std::optional<bool> measure_disabled() {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    std::optional<bool> disabled;
    for (float y = 4.0f; y < 720.0f && !disabled; y += 4.0f) {
      frame({160.0f, y});
      if (g.HoveredId != 0 && g.HoveredWindow != nullptr &&
          g.HoveredId == ImHashStr("▶  Measure", 0, g.HoveredWindow->ID)) {
        disabled = g.HoveredIdDisabled;
      }
    }
    frame();
    return disabled;
  }

  // A flat trace of 5000 levels at 1 m with this analysis, shown for three frames.
  void show_analysis(otdr_core::analysis::Analysis analysis) {
    LoadedTrace shown;
    shown.title = "t";
    shown.source = "t.sor";
    shown.spacing_m = 1.0;
    shown.levels.assign(5000, 20.0);
    shown.sor = otdr_core::sor::SorFile{};
    shown.analysis = std::move(analysis);
    app_->trace = std::move(shown);
    for (int i = 0; i < 3; ++i) {
      frame();
    }
  }
};

TEST_F(OtdrTab, ControlsPullTheSettingsIntoWhatTheDatabaseOffers) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds duration;
    double ior;
    std::uint32_t range_m;
    std::uint32_t pulse_ns;
    std::chrono::nanoseconds expected_duration;
    double expected_ior;
    std::uint32_t expected_pulse_ns;
  };
  const Case cases[] = {
      {"in range", 10s, 1.468, 5000, 100, 10s, 1.468, 100},
      {"averaging below 1 s", 0s, 1.468, 5000, 100, 1s, 1.468, 100},
      {"averaging above 180 s", 500s, 1.468, 5000, 100, 180s, 1.468, 100},
      {"fractions of a second", 2500ms, 1.468, 5000, 100, 2s, 1.468, 100},
      // A pulse width the range does not list becomes the range's smallest one.
      {"unlisted pulse", 10s, 1.468, 5000, 7, 10s, 1.468, 0},
      // Automatic range: the pulse list of range 0 is empty, so the pulse width stays.
      {"automatic range", 10s, 1.468, 0, 7, 10s, 1.468, 7},
  };
  const auto db = otdr_core::params::open(dir_ / "usbOTDR.db");
  ASSERT_TRUE(db.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_->settings.duration = c.duration;
    app_->settings.ior = c.ior;
    app_->settings.range_m = c.range_m;
    app_->settings.pulse_ns = c.pulse_ns;
    frame();
    EXPECT_EQ(app_->settings.duration, c.expected_duration);
    EXPECT_DOUBLE_EQ(app_->settings.ior, c.expected_ior);
    const auto pulses = otdr_core::params::pulse_widths(*db, "2001", c.range_m).value();
    EXPECT_EQ(app_->settings.pulse_ns, c.expected_pulse_ns == 0 ? pulses.front() : c.expected_pulse_ns);
    EXPECT_FALSE(app_->db_error.has_value());
  }
}

TEST_F(OtdrTab, AMissingDatabaseIsReportedAndClearedOnceItOpens) {
  const std::string good = app_->db_path;
  app_->db_path = (dir_ / "missing.db").string();
  frame();
  ASSERT_TRUE(app_->db_error.has_value());
  EXPECT_NE(app_->db_error->find("database"), std::string::npos) << *app_->db_error;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.db"));  // opening never creates it
  app_->db_path = good;
  frame();
  EXPECT_FALSE(app_->db_error.has_value());
}

// Files that open without complaint but cannot be read as a calibration database are shown as
// the controls show a database that does not open: the error, no settings, Measure disabled.
TEST_F(OtdrTab, ADatabaseThatCannotBeReadIsReportedAndDisablesMeasure) {
  const std::string good = app_->db_path;
  std::ofstream(dir_ / "text.db") << "theme = dark\n";
  std::ofstream(dir_ / "empty.db").flush();
  ASSERT_TRUE(taliq_fixtures::build_database(dir_ / "other.db", "CREATE TABLE notes (text);").has_value());
  struct Case {
    const char* file;
    const char* error;
  };
  const Case cases[] = {
      {"text.db", "database: file is not a database"},
      {"empty.db", "database: no such table: AUTO_MEASURE_DEV_DEFAULT"},
      {"other.db", "database: no such table: AUTO_MEASURE_DEV_DEFAULT"},
      {"usbOTDR.db", "database: database is locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    app_->db_path = (dir_ / c.file).string();
    std::optional<taliq_fixtures::DatabaseLock> lock;
    if (app_->db_path == good) {
      lock.emplace(good);  // the fixture itself, held by a writer
    }
    frame();
    EXPECT_EQ(app_->db_error, c.error);
    EXPECT_EQ(measure_disabled(), true);
  }
  app_->db_path = good;
  frame();
  EXPECT_FALSE(app_->db_error.has_value());
  EXPECT_EQ(measure_disabled(), false);
}

TEST_F(OtdrTab, StartAndStop) {
  app_->settings.range_m = 0;
  app_->worker.stop->store(true);
  app_->start_measurement();
  EXPECT_FALSE(app_->worker.stop->load());
  EXPECT_EQ(app_->status, "Measuring…");
  EXPECT_TRUE(app_->measure_started.has_value());
  EXPECT_FALSE(app_->first_trace_at.has_value());  // the probe shots run first
  const auto command = commands_->try_recv();
  ASSERT_TRUE(command.has_value());
  const auto* measure = std::get_if<WorkerCommand::Measure>(&command->kind);
  ASSERT_NE(measure, nullptr);
  EXPECT_EQ(measure->settings, app_->settings);
  EXPECT_EQ(measure->db_path, app_->db_path);
  frame();  // draws the Stop button and the searching progress without a trace

  app_->measure_started.reset();
  app_->settings.range_m = 5000;
  app_->start_measurement();
  EXPECT_EQ(app_->first_trace_at, app_->measure_started);
}

TEST_F(OtdrTab, ClicksOnThePlotPlaceTheMarkers) {
  open_small_trace();
  frame();
  frame();
  const ImVec2 inside{760.0f, 300.0f};  // the middle of the central area
  click(inside);
  ASSERT_TRUE(app_->marker_a.has_value());
  EXPECT_FALSE(app_->marker_b.has_value());
  const double a = *app_->marker_a;
  EXPECT_GT(a, 0.0);
  EXPECT_LT(a, 4000.0);

  click({inside.x + 100.0f, inside.y}, true);
  ASSERT_TRUE(app_->marker_b.has_value());
  EXPECT_GT(*app_->marker_b, a);
  EXPECT_EQ(app_->marker_a, a);

  // A drag pans the plot and places nothing.
  const auto b = app_->marker_b;
  frame(inside);
  frame(inside, true);
  for (float dx = 10.0f; dx <= 80.0f; dx += 10.0f) {
    frame({inside.x + dx, inside.y}, true);
  }
  frame({inside.x + 80.0f, inside.y}, false);
  EXPECT_EQ(app_->marker_a, a);
  EXPECT_EQ(app_->marker_b, b);
}

TEST_F(OtdrTab, ClickingAnEventsRowSelectsItAndClickingAgainDeselects) {
  using otdr_core::analysis::EventKind;
  show_analysis({{{0, 0.0, NAN, NAN, NAN, 0.0, EventKind::Launch},
                  {1000, 1000.0, 0.2, NAN, 0.3, 0.3, EventKind::SpliceBend},
                  {2600, 2600.0, 0.5, -45.0, 0.3, 0.8, EventKind::Reflective},
                  {4000, 4000.0, NAN, -14.0, 0.3, 1.3, EventKind::End}},
                 4000.0,
                 1.3});
  // The events panel is the bottom 170 points above the status line; its rows are 22 high
  // under the heading and the 20-point header row, so row 3 is the third below them.
  const ImVec2 row3{400.0f, 621.0f};
  click(row3);
  EXPECT_EQ(app_->selected_event, 2U);
  EXPECT_FALSE(app_->zoom_to.has_value());  // the trace view took the zoom in the next frame
  click(row3);
  EXPECT_FALSE(app_->selected_event.has_value());
}

// The Measure button: a click starts the measurement (Measure goes to the worker), the same
// place reads "■  Stop" while it runs and a click there raises the stop flag; without a
// database it is disabled and sends nothing.
TEST_F(OtdrTab, MeasureAndStopButtons) {
  frame();
  click_item({"▶  Measure"});
  auto command = commands_->try_recv();
  ASSERT_TRUE(command.has_value());
  EXPECT_NE(std::get_if<WorkerCommand::Measure>(&command->kind), nullptr);
  ASSERT_TRUE(app_->measure_started.has_value());
  EXPECT_FALSE(app_->worker.stop->load());

  click_item({"■  Stop"});
  EXPECT_TRUE(app_->worker.stop->load());
  EXPECT_FALSE(commands_->try_recv().has_value());

  app_->measure_started.reset();
  app_->db_path = (dir_ / "missing.db").string();
  frame();
  click_item({"▶  Measure"}, true);
  EXPECT_FALSE(commands_->try_recv().has_value());
  EXPECT_FALSE(app_->measure_started.has_value());
}

// The 80 km range lists 20 µs, for which the database has no gain rows: the item is shown
// disabled, says why when hovered, and a click keeps the pulse width.
TEST_F(OtdrTab, APulseWidthWithoutCalibrationIsListedDisabledWithItsReason) {
  app_->settings.range_m = 80000;
  app_->settings.pulse_ns = 1000;
  frame();
  click_item({"settings", "##pulse"});
  const auto calibrated = find_path({"1 µs##pulse1000"});
  ASSERT_TRUE(calibrated.has_value()) << "the pulse list did not open";
  EXPECT_FALSE(calibrated->disabled);
  const auto uncalibrated = find_path({"20 µs##pulse20000"});
  ASSERT_TRUE(uncalibrated.has_value());
  EXPECT_TRUE(uncalibrated->disabled);
  frame(uncalibrated->centre());
  frame(uncalibrated->centre());
  EXPECT_TRUE(on_screen("no calibration for this pulse width")) << drawn_glyphs();
  click(uncalibrated->centre());
  EXPECT_EQ(app_->settings.pulse_ns, 1000U);
}

// A name in Cyrillic is drawn in its own letters, not as replacement characters.
TEST_F(OtdrTab, TheHeaderShowsANameInAnyScriptTheFontsCover) {
  for (const std::string name : {"RFG1550НМ_1_.sor", "Ελλάδα.sor", "Trạm_Hà_Nội.sor", "Ծանր.sor", "ბოჭკო.sor"}) {
    SCOPED_TRACE(name);
    open_named(name);
    frame();
    frame();
    EXPECT_TRUE(on_screen(name + " · 1310 nm · 100 ns")) << drawn_glyphs();
  }
}

// A name too long for the room left of the file buttons loses characters from its middle;
// wavelength and pulse stay whole, and so do the buttons.
TEST_F(OtdrTab, ALongNameIsShortenedInItsMiddleAndKeepsWavelengthAndPulse) {
  const std::string name =
      "Feeder cable from the central office to the street cabinet at the corner of Mill Lane, fibre 12.sor";
  open_named(name);
  // Down to the window's smallest width.
  for (const float width : {1600.0f, 1200.0f, 1000.0f, static_cast<float>(ui::WindowOptions{}.min_width)}) {
    SCOPED_TRACE(width);
    ImGui::GetIO().DisplaySize = ImVec2(width, 720.0f);
    frame();
    frame();
    // The buttons are drawn right to left after the title, so the title ends in its whole suffix.
    EXPECT_TRUE(on_screen("or · 1310 nm · 100 ns PDF report…")) << drawn_glyphs();
    EXPECT_EQ(on_screen(name), width >= 1600.0f) << drawn_glyphs();
    for (const char* button : {"PDF report…", "Export CSV…", "Save SOR…", "Open…"}) {
      EXPECT_TRUE(on_screen(button)) << button;
    }
  }
}

// A name with a newline and a tab, chosen in the fake zenity (no portal): the file is saved
// and opened under that very name, while the status line and the header draw it on one line
// with the two as escapes.
TEST_F(OtdrTab, ControlCharactersInANameAreDrawnAsEscapes) {
  open_named("flat.sor");
  const std::filesystem::path named = dir_ / "bad\nname\t.sor";
  std::ofstream(dir_ / "answer") << named.native() << "\n";
  const ScopedEnv path("PATH", (std::string(TALIQ_FAKE_ZENITY_DIR) + ":" + std::getenv("PATH")).c_str());
  const ScopedEnv answer("FAKE_ZENITY_ANSWER", (dir_ / "answer").c_str());
  const ScopedEnv log("FAKE_ZENITY_LOG", (dir_ / "zenity.log").c_str());
  const ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/taliq-test-bus");
  const std::string saved = "Saved " + dir_.path().native() + "/bad\\nname\\t.sor";

  click_item({"Save SOR…"});
  frame();
  EXPECT_EQ(app_->status, "Saved " + named.native());
  EXPECT_TRUE(std::filesystem::is_regular_file(named));
  EXPECT_TRUE(on_screen(saved)) << drawn_glyphs();

  click_item({"Open…"});
  frame();
  ASSERT_TRUE(app_->trace.has_value());
  EXPECT_EQ(app_->trace->source, "bad\\nname\\t.sor");
  EXPECT_TRUE(on_screen("bad\\nname\\t.sor · 1310 nm · 100 ns")) << drawn_glyphs();
  EXPECT_TRUE(on_screen(saved)) << drawn_glyphs();  // opening leaves the status line as it was
}

// Without vertex offsets (as this headless frame has none) a window's draw list must stay
// under 65,536 vertices or ImGui ends the process: 2000 events at a metre apart, one
// selected, used to take several hundred thousand.
TEST_F(OtdrTab, ThousandsOfEventsDrawWithinOneDrawListsIndices) {
  using otdr_core::analysis::EventKind;
  otdr_core::analysis::Analysis analysis{{}, 2000.0, 1.3};
  for (std::size_t i = 0; i < 2000; ++i) {
    analysis.events.push_back({i, static_cast<double>(i), 0.2, -50.0, 0.3, 0.3, EventKind::Reflective});
  }
  app_->selected_event = 1000;
  show_analysis(std::move(analysis));
  EXPECT_LT(ImGui::GetDrawData()->TotalVtxCount, 40'000);
}

}  // namespace
}  // namespace taliq_desktop
