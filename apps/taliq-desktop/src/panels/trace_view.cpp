/*
 * Draws the trace area immediate-mode from App's state and writes marker clicks back to it.
 * trace_view lays out the header, then shows either a hint or the plot, whose items are added by
 * trace_plot_items inside the plot's show call. The numbered badges are painted afterwards on the
 * window's draw list, because they need the screen transform that show returns. The plot points
 * are built once and kept in the LoadedTrace, while zoom requests in App are taken out as they are
 * used. marker_readout stands apart from this path and adds rows to a table its caller has already
 * begun.
 */
#include "panels/trace_view.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "app.hpp"
#include "panels/file_menu.hpp"
#include "trace_readout.hpp"
#include "ui/widgets.hpp"

namespace taliq_desktop {

namespace {

constexpr ui::Rgb kEventGrey{128, 128, 128};
constexpr float kBadgeRadius = 9.0f;
// One more than the badge radius, so a badge pushed to the edge still has room for its outline
// inside the clip.
constexpr float kBadgeInset = 10.0f;  // from the left and right edges of the data area
constexpr float kBadgeTop = 12.0f;
constexpr float kBadgeFontSize = 11.0f;
constexpr float kMarkerBadgeSize = 18.0f;
constexpr const char* kEmptyText = "Connect the OTDR and press Measure, or open a SOR file.";

// The font is passed explicitly, so the size measured is the size drawn whatever font is pushed. A
// text 12 wide around x = 100 starts at 94.
void centred_text(ImDrawList* draw, ImFont* font, ImVec2 centre, ImU32 colour, const std::string& text) {
  const ImVec2 size = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, text.c_str());
  draw->AddText(font, font->FontSize, {centre.x - size.x * 0.5f, centre.y - size.y * 0.5f}, colour, text.c_str());
}

// `index` counts from 0 and the label from 1, matching the "event N" names of the dashed lines.
void badge(ImDrawList* draw, ImFont* font, ImVec2 centre, ImU32 fill, ImU32 outline, ImU32 text, std::size_t index) {
  draw->AddCircleFilled(centre, kBadgeRadius, fill);
  draw->AddCircle(centre, kBadgeRadius, outline, 0, 1.0f);
  centred_text(draw, font, centre, text, std::to_string(index + 1));
}

// One numbered circle per event at the top of the data area, kept inside its edges. Badges
// that would cover one another are thinned: of those, the nearest to the start is drawn, and
// the selected one always, over the others.
void event_badges(ui::Context& context, const otdr_core::analysis::Analysis& analysis,
                  std::optional<std::size_t> selected, const ui::PlotTransform& transform) {
  const float left = transform.frame_min.x;
  const float right = transform.frame_max.x;
  // std::clamp below requires its low bound not to exceed its high one. A data area 19 wide would
  // give left + 10 and left + 9; at 20 there is exactly one position left.
  if (left + kBadgeInset > right - kBadgeInset) {
    return;  // too narrow to hold a badge
  }
  struct Placed {
    float x;
    std::size_t index;
  };
  std::vector<Placed> placed;
  for (std::size_t i = 0; i < analysis.events.size(); ++i) {
    const float x = transform.screen_x(analysis.events[i].distance_m);
    // The one-pixel tolerance keeps the badge of an event lying right on an edge; events zoomed
    // out of view get none. Clamping can give several events the same x: with left = 100, events
    // at 100 and 104 both land on 110.
    if (x >= left - 1.0f && x <= right + 1.0f) {
      placed.push_back({std::clamp(x, left + kBadgeInset, right - kBadgeInset), i});
    }
  }
  // Stable, so that events clamped to the same x stay in the analysis's order and the lower number
  // wins the thinning.
  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.x < b.x; });

  const ui::Palette palette = context.palette();
  const ui::Visuals& visuals = context.visuals();
  ImFont* font = context.fonts().proportional(kBadgeFontSize);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const float top = transform.frame_min.y + kBadgeTop;
  draw->PushClipRect(transform.frame_min, transform.frame_max, true);
  std::optional<float> last_x;
  std::optional<float> selected_x;
  for (const Placed& p : placed) {
    // The selected badge is held back and leaves last_x alone, so selecting an event does not
    // change which of the others are thinned.
    if (selected == p.index) {
      selected_x = p.x;
    } else if (!last_x || p.x - *last_x >= 2.0f * kBadgeRadius) {
      badge(draw, font, {p.x, top}, ui::to_imu32(visuals.extreme_bg), ui::to_imu32(visuals.weak_text),
            ui::to_imu32(visuals.text), p.index);
      last_x = p.x;
    }
  }
  // Set only when the selected event was found in view, which also guarantees that `selected`
  // holds a value here.
  if (selected_x) {
    const ImU32 accent = ui::to_imu32(palette.accent);
    badge(draw, font, {*selected_x, top}, accent, accent, ui::to_imu32(palette.on_accent), *selected);
  }
  draw->PopClipRect();
}

void empty_state(ui::Context& context) {
  ImFont* font = context.fonts().proportional(22.0f);
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // ImGui takes a wrap width of 0 as no wrapping, hence the minimum of 1.
  const float wrap = std::max(avail.x, 1.0f);
  const ImVec2 size = font->CalcTextSizeA(font->FontSize, FLT_MAX, wrap, kEmptyText);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ImVec2 at{origin.x + std::max(0.0f, (avail.x - size.x) * 0.5f),
                  origin.y + std::max(0.0f, (avail.y - size.y) * 0.5f)};
  ImGui::GetWindowDrawList()->AddText(font, font->FontSize, at, ui::to_imu32(context.palette().accent), kEmptyText,
                                      nullptr, wrap);
  // Text put on the draw list takes no layout space, so the area is claimed here.
  ImGui::Dummy(avail);
}

void marker_row(ui::Context& context, const char* letter, double position_m, ui::Rgb colour,
                const LoadedTrace& trace) {
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  // Taken before Dummy, which reserves the cell's space and moves the cursor on; the badge is then
  // painted over that space.
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy({kMarkerBadgeSize, kMarkerBadgeSize});
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(min, {min.x + kMarkerBadgeSize, min.y + kMarkerBadgeSize}, ui::to_imu32(colour), 4.0f);
  centred_text(draw, context.fonts().proportional(kBadgeFontSize),
               {min.x + kMarkerBadgeSize * 0.5f, min.y + kMarkerBadgeSize * 0.5f}, IM_COL32(255, 255, 255, 255),
               letter);
  ImGui::TableSetColumnIndex(1);
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(metres_text(position_m).c_str());
  ImGui::TableSetColumnIndex(2);
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(level_text(marker_level(trace.levels, trace.spacing_m, position_m)).c_str());
}

}  // namespace

ui::Rgb trace_colour(bool dark) { return dark ? ui::Rgb{59, 142, 234} : ui::Rgb{21, 101, 192}; }

std::optional<ui::PlotPoint> trace_plot_items(ui::PlotUi& plot, const TracePlotContent& content) {
  if (content.zoom) {
    plot.set_x_bounds(content.zoom->first);
    plot.set_y_bounds(content.zoom->second);
  }
  plot.line("trace", *content.points, content.trace_colour, 1.5f);
  if (content.analysis != nullptr) {
    // The selected event's line comes last, so that no grey line covers it.
    const auto& events = content.analysis->events;
    const auto event_line = [&](std::size_t i, ImU32 colour) {
      plot.vline(fmt::format("event {}", i + 1), events[i].distance_m, 1.0f, colour, ui::LineStyle::dashed(5.0f));
    };
    for (std::size_t i = 0; i < events.size(); ++i) {
      // An empty selection differs from every index, so without one all the lines are grey.
      if (content.selected_event != i) {
        event_line(i, ui::to_imu32(kEventGrey));
      }
    }
    // The selection is kept apart from the analysis, so its index is checked before it is used on
    // the events.
    if (content.selected_event && *content.selected_event < events.size()) {
      event_line(*content.selected_event, content.accent);
    }
  }
  if (content.marker_a) {
    plot.vline("A", *content.marker_a, 1.0f, content.marker_a_colour);
  }
  if (content.marker_b) {
    plot.vline("B", *content.marker_b, 1.0f, content.marker_b_colour);
  }
  return plot.pointer();
}

void marker_readout(ui::Context& context, std::optional<double> marker_a, std::optional<double> marker_b,
                    ui::Rgb colour_a, ui::Rgb colour_b, const LoadedTrace& trace) {
  if (marker_a) {
    marker_row(context, "A", *marker_a, colour_a, trace);
  }
  if (marker_b) {
    marker_row(context, "B", *marker_b, colour_b, trace);
  }
  if (!marker_a || !marker_b) {
    return;
  }
  const auto span = marker_span(trace.levels, trace.spacing_m, *marker_a, *marker_b);
  if (!span) {
    return;
  }
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  ImGui::TextDisabled("A→B");
  ImGui::TableSetColumnIndex(1);
  ImGui::TextUnformatted(metres_text(span->distance_m).c_str());
  ImGui::TableSetColumnIndex(2);
  ImGui::TextUnformatted(level_text(span->drop_db).c_str());
}

// The title in the room left of the file buttons: a file's name loses characters from its
// middle first, so that wavelength and pulse after it stay in view; what still does not fit
// is cut off before the buttons. The clip keeps the font's whole line, which reaches below
// the line height: underscores and descenders lie there.
void header_title(const LoadedTrace& trace, ui::Context& context, float row_top) {
  // Measured before the title's font is pushed, since the buttons' width depends on the current
  // font. It can be negative in a narrow window, which the clip below allows for.
  const float room = ImGui::GetContentRegionAvail().x - file_menu_width();
  ImGui::PushFont(context.fonts().proportional(14.0f));
  const std::string_view title = trace.title;
  // The prefix test also makes the substr below valid. For source "a.sor" and title "a.sor 1550
  // nm", the tail " 1550 nm" is handed over separately.
  const bool named = trace.sor && title.starts_with(trace.source);
  const std::string shown = named ? ui::fit_middle(trace.source, title.substr(trace.source.size()), room)
                                  : ui::fit_middle(title, {}, room);
  ImGui::SetCursorPosY(row_top + (ImGui::GetFrameHeight() - ImGui::GetTextLineHeight()) * 0.5f);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::PushClipRect(at, {at.x + std::max(room, 0.0f), at.y + ui::full_line_height()}, true);
  ImGui::TextUnformatted(shown.c_str());
  ImGui::PopClipRect();
  ImGui::PopFont();
  ImGui::SameLine();
}

void trace_header(App& app, ui::Context& context) {
  const float row_top = ImGui::GetCursorPosY();
  if (app.trace) {
    header_title(*app.trace, context, row_top);
  }
  // The title was moved down to centre it in the row; the buttons start from the row's top again.
  ImGui::SetCursorPosY(row_top);
  file_menu(app, context);
}

void trace_view(App& app, ui::Context& context) {
  trace_header(app, context);
  ImGui::Dummy({0.0f, 4.0f});
  const ui::Palette palette = context.palette();
  if (!app.trace) {
    empty_state(context);
    return;
  }
  LoadedTrace& shown = *app.trace;
  // Built on the first frame that shows this trace and reused after that. Code that changes
  // `levels` or `spacing_m` must clear plot_points, or the old line stays on screen.
  if (!shown.plot_points) {
    shown.plot_points.emplace(trace_points(shown.levels, shown.spacing_m));
  }
  const otdr_core::analysis::Analysis* analysis = shown.analysis ? &*shown.analysis : nullptr;
  ui::Plot plot(app.plots, "trace");
  plot.x_label("distance (m)").y_label("level (dB)").allow_box_zoom(true).hover_label([](ui::PlotPoint p) {
    return fmt::format("{} m\n{} dB", fixed(p.x, 2), fixed(p.y, 3));
  });
  // Exchanged so that the reset acts for one frame only. Without a trace the early return comes
  // first, and both this request and zoom_to stay pending.
  if (std::exchange(app.zoom_reset, false)) {
    plot.reset();
  }
  const TracePlotContent content{
      .points = &*shown.plot_points,
      .zoom = std::exchange(app.zoom_to, std::nullopt),
      .analysis = analysis,
      .selected_event = app.selected_event,
      .marker_a = app.marker_a,
      .marker_b = app.marker_b,
      .trace_colour = ui::to_imu32(trace_colour(context.dark_mode())),
      .accent = ui::to_imu32(palette.accent),
      .marker_a_colour = ui::to_imu32(palette.marker_a),
      .marker_b_colour = ui::to_imu32(palette.marker_b),
  };
  const auto out = plot.show([&](ui::PlotUi& items) { return trace_plot_items(items, content); });
  if (analysis != nullptr) {
    event_badges(context, *analysis, app.selected_event, out.transform);
  }
  // The click stores the pointer's distance as it is, not snapped to a sample. Shift places B,
  // otherwise A. The plot is already drawn by now, so the marker line appears with the next frame.
  if (out.response.clicked && out.inner) {
    (ImGui::GetIO().KeyShift ? app.marker_b : app.marker_a) = out.inner->x;
  }
}

}  // namespace taliq_desktop
