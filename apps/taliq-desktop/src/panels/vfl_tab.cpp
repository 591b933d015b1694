/*
 * Draws the controls of the visual fault locator and turns clicks into worker commands. vfl_tab
 * works out what to show, lets vfl_panel and vfl_mode_row write into a local choice and request,
 * and only then stores the choice and sends the command. The app's reported mode is never set
 * here, so while the laser is on the highlighted button follows the report and not the click.
 */
#include "panels/vfl_tab.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "app.hpp"
#include "panels/instrument_widgets.hpp"

namespace taliq_desktop {
namespace {

using namespace std::chrono_literals;
using otdr_core::vfl::VflMode;

// Used to centre the row, so it must agree with the button width and gap written in vfl_mode_row.
constexpr float kModeSpacing = 118.0f;  // a 110-point button and 8 of spacing

// A missing rate reads as 0, the rate a switch-off request carries, so that choices can be
// compared whole.
VflChoice reported(const App& app) { return {app.vfl_mode, app.vfl_rate_hz.value_or(0)}; }
VflChoice remembered(const App& app) { return {app.vfl_choice.mode, app.vfl_choice.rate_hz.value_or(0)}; }

// Draws the panel; writes only the remembered choice and `request`.
void vfl_panel(App& app, const ui::Context& context, bool on, const ui::Palette& palette, std::string_view shown_label,
               std::span<const VflModeEntry> modes, bool measuring, VflChoice shown, VflChoice& choice,
               std::optional<VflChoice>& request) {
  // A tenth of the free height but at least 16: 60 of 600, 16 of 100.
  vertical_space(std::max(0.1f * ImGui::GetContentRegionAvail().y, 16.0f));
  if (on) {
    laser_warning(context, app.images, palette, fmt::format("Red laser on · {}", shown_label),
                  "Do not look into the VFL connector");
    vertical_space(20.0f);
  }
  centred_label(context, "Visual fault locator", {26.0f, std::nullopt});
  vertical_space(16.0f);
  centred_label(context, "Mode", weak(context));
  vfl_mode_row(context, static_cast<float>(modes.size()) * kModeSpacing, measuring, modes, shown, choice, on, request);
  vertical_space(8.0f);
  centred_label(context,
                "Steady light shows a break or a bad connector near the start; blinking is easier to spot along "
                "the fiber.",
                weak(context));
  vertical_space(20.0f);
  centred_label(context, on ? on_for_text(app.vfl_on_since, SteadyClock::now()) : "Off", weak(context));
  const bool clicked = on ? switch_button(context, !measuring, "Switch off", palette.danger, palette.on_danger)
                          : switch_button(context, !measuring, "Switch on", palette.accent, palette.on_accent);
  if (clicked) {
    // Switching off leaves the remembered choice alone. While the laser is off `shown` is that
    // choice, so switching on again asks for the same mode and rate.
    request = on ? VflChoice{VflMode::Off, 0} : shown;
  }
  if (measuring) {
    vertical_space(12.0f);
    centred_label(context, "Not available during an OTDR measurement", weak(context));
  }
}

}  // namespace

void vfl_tab(App& app, ui::Context& context) {
  const bool measuring = app.measure_started.has_value();
  const ui::Palette palette = context.palette();
  const std::vector<VflModeEntry> modes = vfl_mode_labels();
  const bool on = app.vfl_mode != VflMode::Off;
  const VflChoice shown = on ? reported(app) : remembered(app);
  VflChoice choice = remembered(app);
  std::optional<VflChoice> request;

  vfl_panel(app, context, on, palette, vfl_label(modes, shown), modes, measuring, shown, choice, request);

  // Only a blinking choice keeps its rate; for other modes it is stored as empty, which
  // remembered() reads back as 0.
  if (!(choice == remembered(app))) {
    app.vfl_choice = {choice.mode, choice.mode == VflMode::Blink ? std::optional(choice.rate_hz) : std::nullopt};
  }
  // Clicking the mode already reported sends nothing.
  if (request && !(*request == reported(app))) {
    (void)app.worker.commands.send(worker::WorkerCommand{worker::WorkerCommand::Vfl{request->mode, request->rate_hz}});
  }
  // The "on for" text is worked out only when drawn, so without these redraws it would stand still
  // while there is no input.
  if (on) {
    context.request_repaint_after(1s);
  }
}

void vfl_mode_row(const ui::Context& context, float row_width, bool measuring, std::span<const VflModeEntry> modes,
                  VflChoice shown, VflChoice& choice, bool on, std::optional<VflChoice>& request) {
  centre_row(row_width);
  ImGui::PushID("vfl_modes");
  // Disabled buttons take no clicks, so neither `choice` nor `request` changes during a
  // measurement.
  ImGui::BeginDisabled(measuring);
  for (std::size_t i = 0; i < modes.size(); ++i) {
    if (i > 0) {
      ImGui::SameLine(0.0f, 8.0f);
    }
    // The highlight compares with `shown`, fixed before the row is drawn, so with the laser off a
    // newly chosen mode lights up on the next frame.
    if (selectable_button(context, modes[i].label, modes[i].mode == shown, 18.0f, {110.0f, 40.0f})) {
      choice = modes[i].mode;
      if (on) {
        request = modes[i].mode;
      }
    }
  }
  ImGui::EndDisabled();
  ImGui::PopID();
}

}  // namespace taliq_desktop
