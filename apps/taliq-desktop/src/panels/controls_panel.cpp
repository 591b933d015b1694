/*
 * Draws the measurement panel in immediate mode: each frame shows the values held in `App` and
 * writes the user's choices straight back, so no widget state is kept here. A frame opens the
 * calibration database first, and that result decides whether the settings grid appears and
 * whether a measurement can be started. Progress, result and markers follow from
 * `measure_started`, `first_trace_at` and `trace`, which this code only reads. Starting goes
 * through `start_measurement`, stopping through a flag of the worker.
 */
#include "panels/controls_panel.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "app.hpp"
#include "otdr_core/params.hpp"
#include "panels/trace_view.hpp"
#include "trace_readout.hpp"
#include "ui/widgets.hpp"

namespace taliq_desktop {

namespace {

namespace params = otdr_core::params;
using namespace std::chrono_literals;

// Stands in for the module key in the database queries while `module_key` is empty, so the grid
// can be filled without a module.
constexpr const char* kNoModuleKey = "2001";
// Seconds; these bound both the slider and the duration stored in the settings.
constexpr int kMinAveragingS = 1;
constexpr int kMaxAveragingS = 180;
// Kept as doubles because `DragScalar` reads them through untyped pointers as
// `ImGuiDataType_Double`.
constexpr double kMinIor = 1.3;
constexpr double kMaxIor = 1.7;

// The calibration lists the grid offers; a failing query counts as an empty list.
template <class T, class E>
std::vector<T> or_empty(std::expected<std::vector<T>, E> list) {
  return list ? std::move(*list) : std::vector<T>{};
}

// A failed query counts as uncalibrated, just like a result without a row of section 1;
// `pulse_row` then greys the width out.
bool has_section_one(const params::CalibrationDb& db, const std::string& key, std::uint32_t wavelength_nm,
                     std::uint32_t pulse_ns) {
  const auto rows = params::splice_params(db, key, wavelength_nm, pulse_ns);
  return rows && std::any_of(rows->begin(), rows->end(), [](const auto& row) { return row.section == 1; });
}

// Leaves the cursor in column 1, so the caller's next widget becomes the row's control. Call it
// only inside an open table with two columns.
void label_cell(const char* text) {
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(text);
  ImGui::TableSetColumnIndex(1);
}

void wavelength_row(App& app, const std::vector<std::uint32_t>& wavelengths) {
  label_cell("Wavelength");
  for (std::size_t i = 0; i < wavelengths.size(); ++i) {
    if (i > 0) {
      ImGui::SameLine();
    }
    const std::string label = fmt::format("{} nm", wavelengths[i]);
    // The explicit size keeps each entry as wide as its text; a `Selectable` would otherwise take
    // the rest of the row and leave no room for the next one.
    if (ImGui::Selectable(label.c_str(), app.settings.wavelength_nm == wavelengths[i], 0,
                          ImGui::CalcTextSize(label.c_str()))) {
      app.settings.wavelength_nm = wavelengths[i];
    }
  }
}

// A stored range of 0 means Auto; `pulse_row` tests for the same value.
void range_row(App& app, const std::vector<params::FpgaMeasureParam>& rows) {
  label_cell("Range");
  ImGui::SetNextItemWidth(-1.0f);
  if (!ImGui::BeginCombo("##range", range_label(app.settings.range_m).c_str())) {
    return;
  }
  if (ImGui::Selectable("Auto", app.settings.range_m == 0)) {
    app.settings.range_m = 0;
  }
  if (ImGui::IsItemHovered()) {
    ImGui::SetTooltip("Short probe shots find the fiber length, then range and pulse are chosen for it");
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The index after "##" is not displayed but keeps the ids apart when two rows give the same
    // label.
    const std::string label = fmt::format("{}##range{}", range_label(rows[i].range), i);
    if (ImGui::Selectable(label.c_str(), app.settings.range_m == rows[i].range)) {
      app.settings.range_m = rows[i].range;
    }
  }
  ImGui::EndCombo();
}

// With the range on Auto there is nothing to pick, so plain text replaces the combo and the stored
// pulse width stays as it is.
void pulse_row(App& app, const params::CalibrationDb& db, const std::string& key,
               const std::vector<std::uint32_t>& pulses) {
  label_cell("Pulse");
  if (app.settings.range_m == 0) {
    ImGui::TextDisabled("auto");
    return;
  }
  ImGui::SetNextItemWidth(-1.0f);
  if (!ImGui::BeginCombo("##pulse", pulse_label(app.settings.pulse_ns).c_str())) {
    return;
  }
  for (const std::uint32_t pulse_ns : pulses) {
    // Asked once per width in every frame, but only while the popup is open.
    const bool calibrated = has_section_one(db, key, app.settings.wavelength_nm, pulse_ns);
    ImGui::BeginDisabled(!calibrated);
    const std::string label = fmt::format("{}##pulse{}", pulse_label(pulse_ns), pulse_ns);
    if (ImGui::Selectable(label.c_str(), app.settings.pulse_ns == pulse_ns) && calibrated) {
      app.settings.pulse_ns = pulse_ns;
    }
    ImGui::EndDisabled();
    // A disabled item reports no hovering without this flag, so the tooltip giving the reason
    // would never show.
    if (!calibrated && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
      ImGui::SetTooltip("no calibration for this pulse width");
    }
  }
  ImGui::EndCombo();
}

void averaging_row(App& app) {
  label_cell("Averaging");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(app.settings.duration).count();
  // Clamped in 64 bits before the narrowing to int. A stored 500 ms counts as 0 s and is shown as
  // 1 s.
  int value = static_cast<int>(std::clamp<std::int64_t>(seconds, kMinAveragingS, kMaxAveragingS));
  ImGui::SetNextItemWidth(-1.0f);
  ImGui::SliderInt("##averaging", &value, kMinAveragingS, kMaxAveragingS, "%d s", ImGuiSliderFlags_AlwaysClamp);
  // Written back in each frame, touched or not, so a stored 200 s becomes 180 s as soon as the row
  // is drawn.
  app.settings.duration = std::chrono::seconds(std::clamp(value, kMinAveragingS, kMaxAveragingS));
}

// One button with two roles, chosen by `measure_started`. Stop stays usable without a database;
// only Measure needs one.
void measure_button(App& app, ui::Context& context, bool db_open) {
  const ui::Palette palette = context.palette();
  const bool measuring = app.measure_started.has_value();
  const ui::Rgb fill = measuring ? palette.danger : palette.accent;
  const ui::Rgb text = measuring ? palette.on_danger : palette.on_accent;
  ImGui::Dummy({0.0f, 6.0f});
  ImGui::PushFont(context.fonts().proportional(17.0f, true));
  ImGui::PushStyleColor(ImGuiCol_Button, ui::to_imvec4(fill));
  // Hovered and pressed states get the same fill, as ImGui's default colours would otherwise show
  // through.
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ui::to_imvec4(fill));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, ui::to_imvec4(fill));
  ImGui::PushStyleColor(ImGuiCol_Text, ui::to_imvec4(text));
  const ImVec2 size{ImGui::GetContentRegionAvail().x, 40.0f};
  if (measuring) {
    if (ImGui::Button("■  Stop", size)) {
      // Only raises the flag; the button remains Stop until `measure_started` is cleared
      // elsewhere.
      app.worker.stop->store(true);
    }
  } else {
    ImGui::BeginDisabled(!db_open);
    if (ImGui::Button("▶  Measure", size)) {
      app.start_measurement();
    }
    ImGui::EndDisabled();
  }
  // The count must match the four colours pushed above.
  ImGui::PopStyleColor(4);
  ImGui::PopFont();
}

void progress(const App& app, ui::Context& context) {
  if (!app.measure_started) {
    return;
  }
  const auto now = App::Clock::now();
  const auto seconds_since = [now](App::Clock::time_point t) {
    return std::chrono::duration<float>(now - t).count();
  };
  const ImVec2 size{ImGui::GetContentRegionAvail().x, 0.0f};
  if (!app.first_trace_at) {
    // The probe shots are still looking for the fibre's end: nothing to count yet.
    ImGui::ProgressBar(0.0f, size,
                       fmt::format("Finding the fiber length… {:.0f} s", seconds_since(*app.measure_started)).c_str());
  } else {
    // Time runs from the first trace, not from the start, so the search for the length is not
    // counted. With 45 s of 180 s the bar stands at 0.25; at 190 s it is capped at 1 while the
    // text still says 190 / 180.
    const float t = seconds_since(*app.first_trace_at);
    const float d = std::chrono::duration<float>(app.settings.duration).count();
    const std::uint32_t rounds = app.trace && app.trace->measured ? app.trace->measured->rounds : 0;
    ImGui::ProgressBar(std::min(t / d, 1.0f), size, fmt::format("round {} · {:.0f} / {:.0f} s", rounds, t, d).c_str());
  }
  // Asks for another frame so that the seconds advance without any user input.
  context.request_repaint_after(200ms);
}

// Without a mean section attenuation the third card shows a dash.
void result_cards(const otdr_core::analysis::Analysis& analysis, ui::Context& context) {
  const auto mean = mean_section_attenuation(analysis.events);
  const std::string values[] = {
      fixed(analysis.fiber_length_m, 1) + " m",
      fixed(analysis.total_loss_db, 2) + " dB",
      mean ? fixed(*mean, 2) + " dB/km" : std::string("–"),
  };
  const char* captions[] = {"Length", "Total loss", "Attenuation"};
  if (!ImGui::BeginTable("result", 3, ImGuiTableFlags_SizingStretchSame)) {
    return;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    ImGui::TableNextColumn();
    ui::card(context, values[i], captions[i]);
  }
  ImGui::EndTable();
}

// Dereferences `app.trace` unchecked, so the caller must make sure that a trace is present.
void markers_section(App& app, ui::Context& context) {
  const ui::Palette palette = context.palette();
  ImGui::Separator();
  ui::heading(context, "Markers");
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, {6.0f, 2.0f});
  if (ImGui::BeginTable("markers", 3, ImGuiTableFlags_SizingFixedFit)) {
    marker_readout(context, app.marker_a, app.marker_b, palette.marker_a, palette.marker_b, *app.trace);
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  if (app.marker_a && app.marker_b) {
    if (const auto text =
            attenuation_between_markers(app.trace->levels, app.trace->spacing_m, *app.marker_a, *app.marker_b)) {
      ImGui::TextUnformatted(text->c_str());
    }
  }
  ImGui::Dummy({0.0f, 4.0f});
  ImGui::PushFont(context.fonts().small());
  ImGui::TextUnformatted("Click: A · Shift+click: B · double-click: reset zoom");
  ImGui::PopFont();
}

// The grid "settings" and the Advanced section, from the open database.
void measurement_grid(App& app, const params::CalibrationDb& db) {
  const std::string key = app.module_key.value_or(kNoModuleKey);
  const auto wavelengths = or_empty(params::wavelengths(db, key));
  const auto ranges = or_empty(params::fpga_measure_params(db));
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, {6.0f, 4.0f});
  if (ImGui::BeginTable("settings", 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("control", ImGuiTableColumnFlags_WidthStretch);
    wavelength_row(app, wavelengths);
    range_row(app, ranges);
    // Queried after `range_row`, so a range picked in this frame already decides the list.
    const auto pulses = or_empty(params::pulse_widths(db, key, app.settings.range_m));
    // A width the list lacks is replaced by its first entry: with 100 and 300 offered, a stored 50
    // becomes 100. An empty list changes nothing.
    if (!pulses.empty() && std::find(pulses.begin(), pulses.end(), app.settings.pulse_ns) == pulses.end()) {
      app.settings.pulse_ns = pulses.front();
    }
    pulse_row(app, db, key, pulses);
    averaging_row(app);
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

// The index of refraction row inside the Advanced section.
void ior_field(App& app) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Index of refraction");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(-1.0f);
  // The speed is per pixel: dragging 100 pixels changes the index by 0.01.
  ImGui::DragScalar("##ior", ImGuiDataType_Double, &app.settings.ior, 0.0001f, &kMinIor, &kMaxIor, "%.4f",
                    ImGuiSliderFlags_AlwaysClamp);
  app.settings.ior = std::clamp(app.settings.ior, kMinIor, kMaxIor);
}

void controls(App& app, ui::Context& context) {
  // Must come before the test of `db_error`, which this call sets or clears.
  const auto db = app.open_database();
  if (app.db_error) {
    ImGui::PushStyleColor(ImGuiCol_Text, ui::to_imvec4(context.visuals().error));
    ImGui::TextWrapped("Calibration database: %s", app.db_error->c_str());
    ImGui::PopStyleColor();
    if (ImGui::Button("Open Settings")) {
      app.show_settings = true;
    }
    ImGui::Separator();
  }
  ui::heading(context, "Measurement");
  if (db) {
    measurement_grid(app, *db);
    // The id is taken from the part after "###" alone, so the section stays open while the index
    // in its title changes.
    const std::string title = fmt::format("Advanced (IOR {})###advanced", fixed(app.settings.ior, 4));
    if (ImGui::CollapsingHeader(title.c_str())) {
      ior_field(app);
    }
  }
  measure_button(app, context, db.has_value());
  progress(app, context);
  if (app.trace) {
    if (app.trace->analysis) {
      ImGui::Separator();
      ui::heading(context, "Result");
      result_cards(*app.trace->analysis, context);
    }
    markers_section(app, context);
  }
}

}  // namespace

// Runs once per frame from `controls`. Success clears the earlier error, so the message disappears
// once the path can be read.
std::optional<params::CalibrationDb> App::open_database() {
  // A text file, an empty file or a locked one opens as well; only reading tells.
  auto db = params::open_readable(db_path);
  if (!db) {
    db_error = db.error().to_string();
    return std::nullopt;
  }
  db_error.reset();
  return std::move(*db);
}

void controls_panel(App& app, ui::Context& context) {
  if (ImGui::BeginChild("controls_scroll", {0.0f, 0.0f}, false)) {
    controls(app, context);
  }
  // Needed even when `BeginChild` returns false, unlike `EndCombo` and `EndTable`, which are
  // called only after a successful begin.
  ImGui::EndChild();
}

}  // namespace taliq_desktop
