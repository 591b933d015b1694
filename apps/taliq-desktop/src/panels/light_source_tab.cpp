/*
 * Offers the light source's wavelengths and modulations and turns clicks into requests to the
 * worker. Each frame the tab reads the wavelengths from the database, corrects a choice that is no
 * longer offered, and lets the panel edit local copies of the choice and the wanted state. Only
 * after drawing are the choices written back to App and, if something was clicked, compared with
 * the reported setting to see whether a request is due. The reported setting itself is not written
 * here, so the warning and the button follow the worker's report and not the click.
 */
#include "panels/light_source_tab.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "app.hpp"
#include "otdr_core/params.hpp"
#include "panels/instrument_rules.hpp"
#include "panels/instrument_widgets.hpp"

namespace taliq_desktop {
namespace {

using namespace std::chrono_literals;
using otdr_core::fpga::LightSource;

constexpr float kChoiceSpacing = 118.0f;  // a 110-point button and 8 of spacing
const ImVec2 kChoiceSize{110.0f, 40.0f};

// The module's wavelengths the light source can emit; empty when the database cannot be
// opened or queried. The database is closed again before drawing.
std::vector<std::uint32_t> offered_wavelengths(App& app) {
  // A failed open, a failed query and a module without usable rows all end in the same empty list,
  // which disables the switch and shows the hint at the foot of the panel.
  const auto db = app.open_database();
  if (!db) {
    return {};
  }
  const auto listed = otdr_core::params::wavelengths(*db, app.module_key.value_or(""));
  return listed ? light_source_wavelengths(*listed) : std::vector<std::uint32_t>{};
}

// The working copy the two button rows write to during a frame; light_source_tab copies it back
// into App afterwards.
struct Choice {
  std::uint32_t wavelength_nm;
  std::uint32_t modulation_hz;
};

// Draws the panel; writes only `choice`, `changed` and `wanted_on`.
void light_source_panel(App& app, const ui::Context& context, const ui::Palette& palette,
                        std::span<const std::uint32_t> wavelengths, bool measuring, Choice& choice, bool& changed,
                        bool& wanted_on) {
  // 8 % of the free height, but at least 16 points: 600 points give 48, while 150 would give 12
  // and so get 16.
  vertical_space(std::max(0.08f * ImGui::GetContentRegionAvail().y, 16.0f));
  // Reads the reported setting, not the choice, so the warning names the wavelength and modulation
  // last reported as on even when other buttons have just been clicked.
  if (const auto* on = std::get_if<LightSource::On>(&app.ls_setting.kind)) {
    laser_warning(
        context, app.images, palette,
        fmt::format("Laser on · {} nm · {}", on->wavelength_nm, otdr_core::fpga::modulation_label(on->modulation_hz)),
        "Do not look into the OTDR port");
    vertical_space(20.0f);
  }
  centred_label(context, "Stable light source", {26.0f, std::nullopt});
  vertical_space(16.0f);
  centred_label(context, "Wavelength", weak(context));
  // Each button counts with its spacing, so three wavelengths ask for 3 × 118 = 354 points.
  ls_wavelength_row(context, static_cast<float>(wavelengths.size()) * kChoiceSpacing, wavelengths, measuring,
                    choice.wavelength_nm, changed);
  vertical_space(12.0f);
  centred_label(context, "Modulation", weak(context));
  modulation_row(context, static_cast<float>(kModulationsHz.size()) * kChoiceSpacing, measuring, choice.modulation_hz,
                 changed);
  // Zero means continuous light, which has no tone for the far end to look for, so the hint is
  // left out.
  if (choice.modulation_hz != 0) {
    vertical_space(8.0f);
    centred_label(context,
                  fmt::format("Set the power meter at the far end to {} to identify this fiber.",
                              otdr_core::fpga::modulation_label(choice.modulation_hz)),
                  weak(context));
  }
  vertical_space(20.0f);
  centred_label(context, wanted_on ? on_for_text(app.ls_on_since, SteadyClock::now()) : "Off", weak(context));

  const bool enabled = !measuring && !wavelengths.empty();
  const bool clicked = wanted_on ? switch_button(context, enabled, "Switch off", palette.danger, palette.on_danger)
                                 : switch_button(context, enabled, "Switch on", palette.accent, palette.on_accent);
  // Only flips the wish for this frame; sending is left to light_source_tab. The label above was
  // already drawn with the old state.
  if (clicked) {
    wanted_on = !wanted_on;
    changed = true;
  }
  // A running measurement is named first, even if the wavelength list is empty as well.
  if (measuring) {
    vertical_space(12.0f);
    centred_label(context, "Not available during an OTDR measurement", weak(context));
  } else if (wavelengths.empty()) {
    vertical_space(12.0f);
    centred_label(context, "No wavelengths for this module in the calibration database", weak(context));
  }
}

// One row of choice buttons over `values`, labelled by `label`.
template <class Label>
void choice_row(const ui::Context& context, const char* id, float row_width, std::span<const std::uint32_t> values,
                bool measuring, std::uint32_t& chosen, bool& changed, Label label) {
  centre_row(row_width);
  // The row's ID together with the index below keeps the buttons distinct even when two values
  // produce the same label.
  ImGui::PushID(id);
  ImGui::BeginDisabled(measuring);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      // 118 − 110 leaves the 8 points between neighbouring buttons.
      ImGui::SameLine(0.0f, kChoiceSpacing - kChoiceSize.x);
    }
    ImGui::PushID(static_cast<int>(i));
    if (selectable_button(context, label(values[i]), values[i] == chosen, 18.0f, kChoiceSize)) {
      chosen = values[i];
      changed = true;
    }
    ImGui::PopID();
  }
  ImGui::EndDisabled();
  ImGui::PopID();
  // centre_row has moved the cursor but no button followed; the new line brings it back to the
  // left edge for the next widget.
  if (values.empty()) {
    ImGui::NewLine();
  }
}

}  // namespace

void light_source_tab(App& app, ui::Context& context) {
  const bool measuring = app.measure_started.has_value();
  const ui::Palette palette = context.palette();
  const std::vector<std::uint32_t> wavelengths = offered_wavelengths(app);
  // Must come before the copy into `choice`, so that the panel starts from a wavelength on the
  // list whenever the list has one.
  app.ls_wavelength_nm = keep_wavelength_choice(wavelengths, app.ls_wavelength_nm);

  Choice choice{app.ls_wavelength_nm, app.ls_modulation_hz};
  // Starts from the reported state, so clicking a wavelength or modulation while the laser is on
  // keeps it wanted on and can send the new setting at once. While it is off, the same click only
  // changes the stored choice.
  bool wanted_on = std::holds_alternative<LightSource::On>(app.ls_setting.kind);
  bool changed = false;
  light_source_panel(app, context, palette, wavelengths, measuring, choice, changed, wanted_on);
  app.ls_wavelength_nm = choice.wavelength_nm;
  app.ls_modulation_hz = choice.modulation_hz;

  if (changed) {
    // A click alone is not enough: choosing the button that matches the running setting again
    // yields no request.
    if (const auto request =
            light_source_request(app.ls_setting, wanted_on, choice.wavelength_nm, choice.modulation_hz)) {
      app.worker.set_light_source(*request);
    }
  }
  // Without input ImGui would not redraw by itself here, and the "On for" counter would stand
  // still between events.
  if (std::holds_alternative<LightSource::On>(app.ls_setting.kind)) {
    context.request_repaint_after(1s);
  }
}

void ls_wavelength_row(const ui::Context& context, float row_width, std::span<const std::uint32_t> wavelengths,
                       bool measuring, std::uint32_t& chosen_nm, bool& changed) {
  choice_row(context, "ls_wavelengths", row_width, wavelengths, measuring, chosen_nm, changed,
             [](std::uint32_t nm) { return fmt::format("{} nm", nm); });
}

void modulation_row(const ui::Context& context, float row_width, bool measuring, std::uint32_t& chosen_hz,
                    bool& changed) {
  // The array's first entry, 0, gets its label from modulation_label like the others.
  choice_row(context, "ls_modulations", row_width, kModulationsHz, measuring, chosen_hz, changed,
             otdr_core::fpga::modulation_label);
}

}  // namespace taliq_desktop
