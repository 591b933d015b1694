// The screenshot mode's stage machine: one step per frame. A stage whose condition does not
// hold does nothing and is tried again in the next frame.

#include <chrono>
#include <cmath>

#include "app.hpp"
#include "autotest.hpp"

namespace taliq_desktop {

namespace {

constexpr double kMarkerA_m = 300.0;
constexpr double kMarkerB_m = 1800.0;

}  // namespace

// A measurement runs through stages 0, 1, 2 to 6, then 8 and 9, with 7 in between if the light
// source is on. An instrument tab goes 0, 10, 11, for a power reference 12, and joins at 2.
void App::autotest_step(ui::Context& context) {
  using namespace std::chrono_literals;
  const auto target = autotest_env::tab();
  switch (autotest_stage) {
    case 0:
      // The order sets the priority: a window beats a SOR file, a file beats an instrument tab,
      // and with none of them a measurement starts.
      if (target && target->target == AutotestTarget::About) {
        show_about = true;
        autotest_stage = 2;
      } else if (target && target->target == AutotestTarget::Settings) {
        show_settings = true;
        autotest_stage = 2;
      } else if (const auto sor = autotest_env::sor()) {
        autotest_stage = 2;
        open_sor(*sor);
        marker_a = kMarkerA_m;
        marker_b = kMarkerB_m;
        // Comes after open_sor, which clears the selection. The variable counts from 1, so 3
        // selects index 2; 0 and 1 both select the first event.
        if (const auto n = autotest_env::event()) {
          select_event(*n == 0 ? 0 : *n - 1);
        }
      } else if (target) {
        worker.connect();
        autotest_stage = 10;
      } else {
        settings.range_m = 0;
        settings.duration = 10s;
        autotest_stage = 1;
        start_measurement();
      }
      break;
    case 1: {
      const auto during = autotest_env::during();
      const bool want_probe = during == "probe";
      // With "probe" this waits for a probe trace, with any other text for a main one, and takes
      // the picture while the measurement still runs. If it ends before a match, the branch below
      // goes on.
      if (during && trace && trace->measured && trace->measured->probe == want_probe &&
          trace->measured->rounds >= 2) {
        autotest_stage = 2;
      } else if (!measure_started) {
        marker_a = kMarkerA_m;
        marker_b = kMarkerB_m;
        autotest_stage = 2;
      }
      break;
    }
    case 2:
    case 3:
    case 4:
      ++autotest_stage;  // three frames for the window to settle
      break;
    case 5:
      context.request_screenshot(
          [path = std::filesystem::path(autotest_path.value_or(""))](const ui::Image& image) {
            screenshot_callback(path, image);
          });
      autotest_stage = 6;
      break;
    case 6:
      if (screenshot_written()) {
        // Ends a measurement that was pictured midway; stage 8 waits for its last event.
        worker.stop->store(true);
        if (is_on(ls_setting)) {
          worker.set_light_source(otdr_core::fpga::LightSource{otdr_core::fpga::LightSource::Off{}});
          autotest_stage = 7;
        } else {
          autotest_stage = 8;
        }
      }
      break;
    case 7:
      if (!is_on(ls_setting)) {
        autotest_stage = 8;
      }
      break;
    case 8:
      if (!measure_started) {
        // The window's own close: the worker and the meter end before the program returns 0.
        context.request_close();
        autotest_stage = 9;
      }
      break;
    case 10:
      if (module_key && target) {
        autotest_stage = 11;
        if (const auto ls = autotest_env::light_source()) {
          ls_wavelength_nm = ls->wavelength_nm;
          ls_modulation_hz = ls->modulation_hz;
          worker.set_light_source(otdr_core::fpga::LightSource{
              otdr_core::fpga::LightSource::On{ls->wavelength_nm, ls->modulation_hz}});
          // The meter must follow the source, because apply keeps readings out of the history when
          // their wavelength differs from this one, and stage 12 needs that history.
          meter_wavelength_nm = ls->wavelength_nm;
          send_to_meter(meter::MeterCommand{meter::MeterCommand::SetWavelength{ls->wavelength_nm}});
        }
        if (target->tab != tab) {
          switch_tab(target->tab);
        }
      }
      break;
    case 11: {
      const auto ls = autotest_env::light_source();
      // Waits for the worker's report that the light is on, not just for the command to be sent.
      if (ls && !is_on(ls_setting)) {
        break;
      }
      if (tab != Tab::PowerMeter) {
        autotest_stage = 2;
      } else if (last_reading && !ls) {
        autotest_stage = 2;
      } else if (last_reading && last_reading->power_dbm > -50.0) {
        send_to_meter(meter::MeterCommand{meter::MeterCommand::SetReference{}});
        // Makes stage 12 judge a reading that arrives after the reference command.
        last_reading.reset();
        autotest_stage = 12;
      }
      break;
    }
    case 12:
      // Waits until readings sit near the new reference and the plot is nearly full. The 50 s must
      // stay below the 60 s after which apply trims the oldest points.
      if (last_reading && std::abs(last_reading->relative_db) < 0.5 && !meter_history.empty() &&
          Clock::now() - meter_history.front().first > 50s) {
        autotest_stage = 2;
      }
      break;
    default:
      break;  // stage 9 and those above 12 do nothing
  }
}

}  // namespace taliq_desktop
