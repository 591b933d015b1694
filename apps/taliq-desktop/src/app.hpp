#pragma once
// The application state on the UI thread and its frame loop: every frame drains the meter's
// readings and the worker's events into `App`, runs one step of the screenshot mode when it
// is on, and draws the top bar, the status bar, the two windows and the current tab's panels.
// Everything here runs on the UI thread only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "loaded_trace.hpp"
#include "meter.hpp"
#include "otdr_core/fpga.hpp"
#include "otdr_core/mcu.hpp"
#include "otdr_core/params.hpp"
#include "otdr_core/measure_settings.hpp"
#include "otdr_core/vfl.hpp"
#include "tab.hpp"
#include "trace_readout.hpp"
#include "theme_pref.hpp"
#include "ui/image_loader.hpp"
#include "ui/panel_layout.hpp"
#include "ui/plot.hpp"
#include "ui/shell.hpp"
#include "worker.hpp"

namespace taliq_desktop {

// A fault-locator setting: the rate counts only for Blink.
struct VflSetting {
  otdr_core::vfl::VflMode mode = otdr_core::vfl::VflMode::Off;
  std::optional<std::uint8_t> rate_hz;
};

class App final : public ui::Application {
 public:
  using Clock = std::chrono::steady_clock;

  // Builds the state before the first frame: theme, worker thread, database path. Opens no
  // module; the first Connect or Measure does that.
  explicit App(ui::Context& context);
  // The same from its parts, without a window (tests): the theme is not applied.
  App(worker::Worker worker, ThemePref theme, std::string db_path, std::optional<std::string> autotest_path);

  void update(ui::Context& context) override;
  void raw_input_hook(ui::Context& context, ui::RawInput& input) override;
  // Closing: asks the worker to end (a running measurement stops after its round and switches
  // its laser off; then the fault locator and the light source go off) and the meter to stop,
  // and agrees once the worker thread has ended. Meanwhile the status line reads "Stopping the
  // measurement…" while a measurement runs, and input is ignored. When the worker has not
  // ended within the bound, a warning names what may still be on and the process ends at once.
  bool may_close(ui::Context& context) override;

  // The record of a measured trace, without analysis.
  [[nodiscard]] static LoadedTrace show_trace(const otdr_core::measure::Trace& trace);

  // Frame steps, public so that tests can drive them without a window.
  void drain_meter(Clock::time_point now);
  void drain_worker(Clock::time_point now);
  void apply(worker::WorkerEvent event, Clock::time_point now);
  void apply(meter::Reading reading, Clock::time_point now);

  // Operations of the panels that the screenshot mode uses as well.
  void start_measurement();
  // Opens the calibration database at `db_path` for this frame's drawing; on failure (also for
  // a file the queries cannot read: not a database, locked, without the tables) records the
  // error's text in `db_error` (cleared on success) and gives nothing.
  [[nodiscard]] std::optional<otdr_core::params::CalibrationDb> open_database();
  void open_sor(const std::filesystem::path& path);
  void select_event(std::size_t index);
  void autotest_step(ui::Context& context);

  // The tabs the module offers now.
  [[nodiscard]] std::vector<Tab> tab_list() const;
  // Makes `next` the current tab: the meter polls exactly while the Power meter tab is shown.
  void switch_tab(Tab next);
  // Closes the meter (its thread is joined), then asks the worker to reconnect.
  void reconnect();

  // The state, grouped as the panels use it; read and written on the UI thread only.
  worker::Worker worker;
  std::optional<meter::Meter> meter;
  std::optional<std::string> module_key;
  std::optional<std::uint16_t> fpga_hw;  // set on the first connect, together with `connected`
  std::string status = "Not connected";
  std::string db_path;
  std::optional<std::string> db_error;
  otdr_core::measure::MeasureSettings settings;

  std::optional<Clock::time_point> measure_started;  // none = no measurement running
  std::optional<Clock::time_point> first_trace_at;
  std::optional<LoadedTrace> trace;
  bool zoom_reset = false;
  std::optional<std::pair<ui::PlotRange, ui::PlotRange>> zoom_to;  // distance, level
  std::optional<std::size_t> selected_event;
  std::optional<double> marker_a;  // metres
  std::optional<double> marker_b;

  std::optional<otdr_core::mcu::PmReading> last_reading;
  std::optional<std::string> meter_error;
  std::deque<std::pair<Clock::time_point, double>> meter_history;  // the last 60 s, oldest first
  std::uint32_t meter_wavelength_nm = 1310;

  std::uint32_t ls_wavelength_nm = 1310;
  std::uint32_t ls_modulation_hz = 0;
  otdr_core::fpga::LightSource ls_setting{otdr_core::fpga::LightSource::Off{}};
  Clock::time_point ls_on_since;
  otdr_core::vfl::VflMode vfl_mode = otdr_core::vfl::VflMode::Off;  // as last reported by the worker
  std::optional<std::uint8_t> vfl_rate_hz;
  VflSetting vfl_choice{otdr_core::vfl::VflMode::Steady, std::nullopt};
  Clock::time_point vfl_on_since;

  Tab tab = Tab::Otdr;
  bool show_about = false;
  bool show_settings = false;
  ThemePref theme_pref;
  std::optional<std::string> autotest_path;
  std::uint32_t autotest_stage = 0;

  ui::PlotMemory plots;    // the views of the window's plots
  ui::ImageLoaders images;  // the embedded pictures, rasterised at the size they are drawn

  [[nodiscard]] bool connected() const { return fpga_hw.has_value(); }

 private:
  void draw(ui::Context& context);
  void tab_strip(ui::Context& context);
  void top_bar(ui::Context& context, const std::vector<Tab>& tabs);
  void top_bar_buttons(ui::Context& context);
  void connection_chip(ui::Context& context);
  [[nodiscard]] std::string chip_text() const;
  void send_to_meter(meter::MeterCommand command);
  void instrument_tab(ui::Context& context);

  ui::PanelLayout layout_;
  std::optional<Clock::time_point> closing_since_;  // set once the window is to close
};

// Whether the setting has the light source on.
[[nodiscard]] bool is_on(const otdr_core::fpga::LightSource& setting);

}  // namespace taliq_desktop
