/*
 * Keeps the window's state current and draws it. Each frame first empties the meter's channel,
 * then the worker's, without blocking, and the apply overloads fold what arrived into the App's
 * fields. The panels then draw from those fields and get the App itself, so what they change is
 * seen by whatever is drawn after them. Requests travel the other way, as commands to the meter
 * and calls on the worker, and their outcome comes back as a later event.
 */
#include "app.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <imgui.h>

#include "autotest.hpp"
#include "panels/about_window.hpp"
#include "panels/controls_panel.hpp"
#include "panels/events_table.hpp"
#include "panels/light_source_tab.hpp"
#include "panels/power_meter_tab.hpp"
#include "panels/settings_window.hpp"
#include "panels/trace_view.hpp"
#include "panels/vfl_tab.hpp"
#include "pictures.hpp"
#include "prefs.hpp"
#include "trace_readout.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace taliq_desktop {

namespace {

using namespace std::chrono_literals;

constexpr auto kHistorySpan = 60s;
constexpr double kNoSignalDbm = -50.0;


// Without its worker the program cannot do anything; start-up stops.
worker::Worker spawn_worker(ui::Context& context) {
  auto spawned = worker::Worker::spawn(Repainter(context.repaint_handle()));
  if (!spawned) {
    fmt::print(stderr, "Error: {}\n", spawned.error());
    std::exit(1);
  }
  return std::move(*spawned);
}

}  // namespace

App::App(ui::Context& context)
    : App(spawn_worker(context), ThemePref::at_startup(), support::utf8_lossy(prefs::database_path().native()),
          autotest_env::path()) {
  // The delegated constructor has finished by now, so theme_pref already holds the start-up
  // choice.
  context.set_theme_preference(theme_pref.preference());
}

// Members are initialised in the order the class declares them, not in the order listed here.
// ls_on_since is declared before vfl_on_since, so the latter can copy it.
App::App(worker::Worker worker_, ThemePref theme, std::string db_path_, std::optional<std::string> autotest_path_)
    : worker(std::move(worker_)),
      db_path(std::move(db_path_)),
      ls_on_since(Clock::now()),
      vfl_on_since(ls_on_since),
      theme_pref(std::move(theme)),
      autotest_path(std::move(autotest_path_)) {
  add_pictures(images);
}

void App::update(ui::Context& context) {
  // Both drains share one instant, so everything taken in during a frame carries the same time.
  const auto now = Clock::now();
  drain_meter(now);
  drain_worker(now);
  if (autotest_path) {
    // The step runs between draining and drawing: it sees this frame's events, and what it changes
    // is drawn at once.
    autotest_step(context);
    // Without input no further frame might come, so the script asks for its own.
    context.request_repaint_after(100ms);
  }
  draw(context);
}

void App::raw_input_hook(ui::Context&, ui::RawInput& input) {
  if (closing_since_) {
    input.events.clear();  // nothing is started while closing
  }
  // This must follow the clearing above: remove_pointer adds an event for the pointer leaving the
  // window, which clear() would otherwise throw away.
  if (autotest_path || closing_since_) {
    remove_pointer(input);
  }
}

void App::drain_meter(Clock::time_point now) {
  if (!meter) {
    return;
  }
  // The loop ends on an empty and on a closed channel alike, so a meter whose thread has ended
  // stays in `meter` until it is replaced or reset.
  while (auto message = meter->readings.try_recv()) {
    apply(std::move(*message), now);
  }
}

void App::apply(meter::Reading message, Clock::time_point now) {
  // An error leaves last_reading and the history as they are; the next good reading clears it.
  if (auto* error = std::get_if<std::string>(&message)) {
    meter_error = std::move(*error);
    return;
  }
  const auto& reading = std::get<otdr_core::mcu::PmReading>(message);
  // -50 dBm and below is no light at all; other wavelengths would mix two curves.
  if (!(reading.power_dbm <= kNoSignalDbm) && reading.wavelength_nm == meter_wavelength_nm) {
    meter_history.emplace_back(now, reading.power_dbm);
    // Old points are dropped only when a new one is added, so they stay while no light arrives. A
    // point exactly 60 s old is kept, and the one just added has age zero, so the loop stops there
    // at the latest.
    while (!meter_history.empty() && now - meter_history.front().first > kHistorySpan) {
      meter_history.pop_front();
    }
  }
  last_reading = reading;
  meter_error.reset();
}

void App::drain_worker(Clock::time_point now) {
  while (auto event = worker.events.try_recv()) {
    apply(std::move(*event), now);
  }
}

void App::apply(worker::WorkerEvent event, Clock::time_point now) {
  using E = worker::WorkerEvent;
  if (auto* connected = std::get_if<E::Connected>(&event.kind)) {
    worker::ConnectedInfo& info = connected->info;
    status = fmt::format("Connected: module {}, FPGA hw {:04x}", info.module_key, info.hw_version);
    module_key = info.module_key;
    fpga_hw = info.hw_version;
    // A connection that brings no meter leaves the present one in place.
    if (info.meter) {
      const auto& wavelengths = info.meter->wavelengths;
      // The chosen wavelength survives a reconnect if the module offers it. With 1310 chosen and
      // 1490 and 1550 offered, in that order, 1490 is taken; an empty list gives 1310.
      if (std::find(wavelengths.begin(), wavelengths.end(), meter_wavelength_nm) == wavelengths.end()) {
        meter_wavelength_nm = wavelengths.empty() ? 1310 : wavelengths.front();
      }
      // The new meter knows nothing of the window's state, so it is told the wavelength and
      // whether to poll. Both commands go out before the move below, which leaves info.meter
      // moved-from.
      info.meter->send(meter::MeterCommand{meter::MeterCommand::SetWavelength{meter_wavelength_nm}});
      info.meter->send(meter::MeterCommand{meter::MeterCommand::SetPolling{tab == Tab::PowerMeter}});
      meter = std::move(info.meter);  // the old meter's thread is joined here
      meter_error.reset();
    }
  } else if (auto* progress = std::get_if<E::Progress>(&event.kind)) {
    const otdr_core::measure::Trace& t = progress->trace;
    if (!t.probe && !first_trace_at) {
      first_trace_at = now;
    }
    // The view starts afresh when nothing was shown, when the shown trace came from a file, or on
    // a first round. replaced_first_round covers a trace that arrives with two or more rounds in
    // place of the first. Otherwise the user's zoom survives each update.
    if (!trace || !trace->measured || t.rounds < 2 || progress->replaced_first_round) {
      zoom_reset = true;
    }
    // A running trace carries no analysis, which keeps the events panel hidden until the
    // measurement finishes.
    trace = show_trace(t);
  } else if (auto* finished = std::get_if<E::Finished>(&event.kind)) {
    const otdr_core::measure::Trace& t = finished->trace;
    measure_started.reset();
    status = fmt::format("Measurement done: {} · {} · {} rounds", range_label(t.range_m), pulse_label(t.pulse_ns),
                         t.rounds);
    LoadedTrace shown = show_trace(t);
    // The analysis reads the levels held by `shown`, so it has to run before `shown` is moved into
    // `trace`.
    shown.analysis = otdr_core::analysis::analyze(
        {shown.levels, t.spacing_m, t.group_index, t.backscatter_db, t.pulse_ns}, kAnalysisParams);
    trace = std::move(shown);
    // The selection is an index into the previous event list and means nothing in the new one.
    selected_event.reset();
  } else if (auto* vfl_event = std::get_if<E::Vfl>(&event.kind)) {
    // The start time moves only on the step from Off to another mode; going from Steady to Blink
    // keeps it. The comparison needs the old mode, so vfl_mode is overwritten afterwards.
    if (vfl_mode == otdr_core::vfl::VflMode::Off && vfl_event->mode != otdr_core::vfl::VflMode::Off) {
      vfl_on_since = now;
    }
    vfl_mode = vfl_event->mode;
    vfl_rate_hz = vfl_event->rate_hz;
  } else if (auto* light = std::get_if<E::LightSource>(&event.kind)) {
    // As with the fault locator, a changed setting while the light is already on does not restart
    // its clock.
    if (!is_on(ls_setting) && is_on(light->setting)) {
      ls_on_since = now;
    }
    ls_setting = light->setting;
  } else if (auto* error = std::get_if<E::Error>(&event.kind)) {
    // Any worker error ends the running state, while the last trace stays on screen.
    measure_started.reset();
    status = fmt::format("Error: {}", error->text);
  }
}

void App::instrument_tab(ui::Context& context) {
  switch (tab) {
    case Tab::PowerMeter: power_meter_tab(*this, context); break;
    case Tab::Vfl: vfl_tab(*this, context); break;
    case Tab::LightSource: light_source_tab(*this, context); break;
    case Tab::Otdr: break;
  }
}

bool is_on(const otdr_core::fpga::LightSource& setting) {
  return std::holds_alternative<otdr_core::fpga::LightSource::On>(setting.kind);
}

// Without a meter the command is dropped. The polling state is not lost by that, since the
// Connected event sends it anew from `tab`.
void App::send_to_meter(meter::MeterCommand command) {
  if (meter) {
    meter->send(std::move(command));
  }
}

void App::switch_tab(Tab next) {
  tab = next;
  send_to_meter(meter::MeterCommand{meter::MeterCommand::SetPolling{next == Tab::PowerMeter}});
  // The old value would otherwise show as current on return to the tab; the history is kept.
  last_reading.reset();
}

// Only the meter is cleared here. module_key and fpga_hw keep their old values, so connected()
// stays true until a new Connected event overwrites them.
void App::reconnect() {
  meter.reset();
  status = "Connecting…";
  worker.connect();
}

// The panels in the order that decides their nesting: the two bars span the whole width,
// the controls take the left of what remains and the events table the bottom of the rest.
void App::draw(ui::Context& context) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ui::PanelLayout& layout = layout_;
  layout.begin_frame(viewport->WorkPos, viewport->WorkSize);

  if (layout.begin_top("tabs", false)) {
    tab_strip(context);
  }
  // Every begin call is paired with end(), even when it returned false and nothing was drawn.
  layout.end();
  if (layout.begin_bottom("status", false)) {
    // The line names files and paths, whose control characters would break or hide it.
    ImGui::TextUnformatted(support::displayable(status).c_str());
  }
  layout.end();

  if (show_about) {
    about_window(*this, context);
  }
  if (show_settings) {
    settings_window(*this, context);
  }

  switch (tab) {
    case Tab::Otdr:
      if (layout.begin_left("controls", true, 320.0f, 96.0f)) {
        controls_panel(*this, context);
      }
      layout.end();
      // This is checked after the controls are drawn, as they may have changed the trace in this
      // same frame.
      if (trace && trace->analysis) {
        if (layout.begin_bottom("events", true, 170.0f)) {
          events_panel(*this, context, *trace->analysis);
        }
        layout.end();
      }
      if (layout.begin_central()) {
        trace_view(*this, context);
      }
      layout.end();
      break;
    case Tab::PowerMeter:
    case Tab::Vfl:
    case Tab::LightSource:
      if (layout.begin_central()) {
        instrument_tab(context);
      }
      layout.end();
      break;
  }
}

}  // namespace taliq_desktop
