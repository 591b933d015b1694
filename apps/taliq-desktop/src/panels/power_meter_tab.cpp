/*
 * Shows the power meter's latest reading and recent history, and turns clicks into commands for
 * the meter. The tab sorts a copy of the meter's wavelengths and notes the current one, then the
 * panel draws and edits the wavelength in App and a local reference flag. After drawing, a changed
 * wavelength is sent and the old reading and history are dropped, and then a reference request is
 * sent. Which form a reading takes, its texts and the plot's points come from the rules in
 * instrument_rules.hpp.
 */
#include "panels/power_meter_tab.hpp"

#include <algorithm>
#include <cstddef>
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <imgui.h>

#include "app.hpp"
#include "panels/instrument_widgets.hpp"

namespace taliq_desktop {
namespace {

using namespace std::chrono_literals;
using otdr_core::mcu::PmReading;

constexpr float kHistoryPlotMaxWidth = 560.0f;

// "{:.2}" at 140 and "dBm" at 48, 12 points apart, bottoms aligned, centred.
void power_label(const ui::Context& context, const std::string& value) {
  // Both parts are measured before anything is drawn, because centring needs the width of number,
  // gap and unit together.
  ImFont* big = context.fonts().proportional(140.0f);
  ImFont* unit = context.fonts().proportional(48.0f);
  const ImVec2 value_size = big->CalcTextSizeA(big->FontSize, FLT_MAX, 0.0f, value.c_str());
  const ImVec2 unit_size = unit->CalcTextSizeA(unit->FontSize, FLT_MAX, 0.0f, "dBm");
  const ImVec2 size(value_size.x + 12.0f + unit_size.x, value_size.y);
  centre_row(size.x);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImU32 colour = ui::to_imu32(context.visuals().strong_text);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddText(big, big->FontSize, at, colour, value.c_str());
  // Bottom alignment: the unit's descent sits on the value's.
  const ImVec2 unit_at(at.x + value_size.x + 12.0f, at.y + big->Ascent - unit->Ascent);
  // Text is placed by its top-left corner, so the difference of the ascents puts both on one
  // baseline: with ascents of 110 and 38 the unit starts 72 points below the number's top.
  draw->AddText(unit, unit->FontSize, unit_at, colour, "dBm");
  // The texts were only painted, so this item reserves their space; its height is the number's
  // alone, as the smaller unit fits within it.
  ImGui::Dummy(size);
}

void reading_block(const ui::Context& context, const std::optional<PmReading>& reading) {
  // The optional is dereferenced only in the last two cases, since an absent reading gives
  // ReadingForm::none. There is no default, so a form added later draws nothing until it gets a
  // case.
  switch (reading_form(reading)) {
    case ReadingForm::none:
      centred_label(context, "–", weak(context, 140.0f));
      return;
    case ReadingForm::no_light:
      // Below the light threshold the power and relative lines are left out; the wavelength stays
      // to show what was measured.
      centred_label(context, "no light", weak(context, 96.0f));
      centred_label(context, fmt::format("{} nm", reading->wavelength_nm), weak(context, 24.0f));
      return;
    case ReadingForm::full: {
      const ReadingTexts texts = reading_texts(*reading);
      power_label(context, texts.power);
      centred_label(context, fmt::format("{}  ·  {}", reading->power_uw, reading->info), weak(context, 22.0f));
      vertical_space(20.0f);
      centred_label(context, texts.relative, strong(context, 36.0f));
      centred_label(context, texts.reference, weak(context));
      return;
    }
  }
}

void history_block(App& app, const ui::Context& context, const ui::Palette& palette) {
  const LevelSpan span = history_span(app.meter_history);
  centred_label(context, fmt::format("Last 60 s · min {:.2f} · max {:.2f} dBm", span.min_dbm, span.max_dbm),
                weak(context));
  const std::vector<ui::PlotPoint> points = opm_history_points(app.meter_history, SteadyClock::now());
  // The plot is centred between the extremes: −20.4 and −20.0 give −20.2, so it covers at least
  // −20.45 to −19.95. That keeps a steady signal's tiny changes from filling the whole height.
  const double middle = (span.min_dbm + span.max_dbm) * 0.5;
  // At most 560 points: in a 900-point panel the plot starts 170 from the left.
  const float width = std::min(ImGui::GetContentRegionAvail().x, kHistoryPlotMaxWidth);
  centre_row(width);
  // The child is 10 points higher than the 110-point plot inside it. EndChild has to be called
  // even when BeginChild returns false.
  if (ImGui::BeginChild("opm_history_area", ImVec2(width, 120.0f), false,
                        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground)) {
    opm_history_plot(app.plots, points, width, middle, palette);
  }
  ImGui::EndChild();
}

// Draws the panel; writes only `app.meter_wavelength_nm` and `set_reference`.
void power_meter_panel(App& app, const ui::Context& context, std::span<const std::uint32_t> wavelengths,
                       bool& set_reference, const ui::Palette& palette) {
  vertical_space(std::max(0.06f * ImGui::GetContentRegionAvail().y, 12.0f));
  // 78 points per button, so four wavelengths ask for a row of 312.
  meter_wavelength_row(context, wavelengths, app.meter_wavelength_nm, static_cast<float>(wavelengths.size()) * 78.0f);
  vertical_space(24.0f);
  reading_block(context, app.last_reading);
  vertical_space(8.0f);

  // The font must be in force before the label is measured, or the button's width would belong to
  // another size.
  ImGui::PushFont(context.fonts().proportional(17.0f));
  const ImVec2 button(std::max(180.0f, ImGui::CalcTextSize("Set reference").x + 12.0f), 34.0f);
  centre_row(button.x);
  if (ImGui::Button("Set reference", button)) {
    set_reference = true;
  }
  ImGui::PopFont();
  // Refers to the last item, which is still the button because popping a font adds none. A widget
  // or space put in between would take over the tooltip.
  if (ImGui::IsItemHovered()) {
    ImGui::SetTooltip("Use the current power as 0 dB for relative readings");
  }
  vertical_space(24.0f);

  // A line needs two points, so a single reading shows neither summary nor plot.
  if (app.meter_history.size() >= 2) {
    history_block(app, context, palette);
  }
  if (app.meter_error) {
    vertical_space(16.0f);
    centred_label(context, *app.meter_error, {ui::kBodySize, context.visuals().error});
  }
}

}  // namespace

void power_meter_tab(App& app, ui::Context& context) {
  // Leaves before the repaint request too, so a missing meter causes no periodic redraws from
  // here.
  if (!app.meter) {
    return;
  }
  // A copy is sorted for display, which leaves the order of the meter's own list alone.
  std::vector<std::uint32_t> wavelengths = app.meter->wavelengths;
  std::ranges::sort(wavelengths);
  const std::uint32_t before = app.meter_wavelength_nm;
  bool set_reference = false;
  const ui::Palette palette = context.palette();

  power_meter_panel(app, context, wavelengths, set_reference, palette);

  // Comparing values, not clicks, means that pressing the selected wavelength again sends nothing
  // and keeps the history.
  if (app.meter_wavelength_nm != before) {
    app.meter->send(meter::MeterCommand{meter::MeterCommand::SetWavelength{app.meter_wavelength_nm}});
    // The old reading belongs to the previous wavelength; the panel shows a dash until another one
    // arrives.
    app.last_reading.reset();
    app.meter_history = {};  // never mix two wavelengths in one plot
  }
  // Sent after any wavelength change from the same frame, so the two commands go out in that
  // order.
  if (set_reference) {
    app.meter->send(meter::MeterCommand{meter::MeterCommand::SetReference{}});
  }
  context.request_repaint_after(300ms);
}

void meter_wavelength_row(const ui::Context& context, std::span<const std::uint32_t> wavelengths,
                          std::uint32_t& selected_nm, float row_width) {
  centre_row(row_width);
  ImGui::PushID("meter_wavelengths");
  for (std::size_t i = 0; i < wavelengths.size(); ++i) {
    if (i > 0) {
      ImGui::SameLine(0.0f, 8.0f);  // 70-point buttons 78 apart
    }
    const std::uint32_t wavelength = wavelengths[i];
    // The index as ID keeps buttons apart even if the meter lists a wavelength twice.
    ImGui::PushID(static_cast<int>(i));
    if (selectable_button(context, fmt::format("{}", wavelength), wavelength == selected_nm, 16.0f, {70.0f, 32.0f})) {
      selected_nm = wavelength;
    }
    ImGui::PopID();
  }
  ImGui::PopID();
  // Ends the line that centre_row began, since no button did.
  if (wavelengths.empty()) {
    ImGui::NewLine();
  }
}

void opm_history_plot(ui::PlotMemory& plots, std::span<const ui::PlotPoint> points, float plot_width, double middle_dbm,
                      const ui::Palette& palette) {
  // The fixed x bounds keep the time scale still: with only ten seconds of readings the line takes
  // the right-hand sixth of the plot.
  const ImU32 colour = ui::to_imu32(palette.accent);
  (void)ui::Plot(plots, "opm_history")
      .size(ImVec2(plot_width, 110.0f))
      .allow_drag(false)
      .allow_zoom(false)
      .allow_box_zoom(false)
      .allow_double_click_reset(false)
      .show_axes(false)
      .show_grid(false)
      .include_x(-60.0)
      .include_x(0.0)
      .include_y(middle_dbm - 0.25)
      .include_y(middle_dbm + 0.25)
      .show([&](ui::PlotUi& plot) { plot.line("dBm", points, colour, 1.5f); });
}

}  // namespace taliq_desktop
