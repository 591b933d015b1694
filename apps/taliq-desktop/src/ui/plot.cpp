#include "ui/plot.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "support/numeric.hpp"

namespace taliq_desktop::ui {
namespace {

constexpr float pad = 4.0f;
constexpr double auto_margin = 0.05;     // of the span, on each side of the automatic bounds
constexpr float hover_radius_px = 12.0f;  // how near a point must be to be the hovered one
constexpr float min_box_px = 4.0f;        // a smaller box zoom is taken for a slip
constexpr double wheel_zoom = 0.8;        // span factor per wheel notch
constexpr int polyline_chunk = 4096;      // keeps every draw call far below 16-bit indices
// Dashed lines of one look take at most this many dash rectangles per frame.
constexpr std::size_t dash_budget = 32768;
// Dashed lines of one look this close (in pixel columns) share their dashes: the gap between
// them is too narrow to see, and thousands of lines cost no more than the width they cover.
constexpr int dash_merge_px = 3;
// Screen coordinates stay within this distance of the frame, so no float overflows.
constexpr float screen_limit_px = 1.0e5f;

bool finite(double v) { return std::isfinite(v); }

void widen(std::optional<PlotRange>& range, double v) {
  if (!finite(v)) {
    return;
  }
  if (!range) {
    range = PlotRange{v, v};
  } else {
    range->min = std::min(range->min, v);
    range->max = std::max(range->max, v);
  }
}

// A usable range: ordered, finite and not empty.
PlotRange sane(PlotRange r) {
  if (!finite(r.min) || !finite(r.max)) {
    return {0.0, 1.0};
  }
  if (r.min > r.max) {
    std::swap(r.min, r.max);
  }
  if (!(r.max - r.min > 0.0)) {
    return {r.min - 0.5, r.max + 0.5};
  }
  return r;
}

PlotRange with_margin(std::optional<PlotRange> extent) {
  if (!extent) {
    return {0.0, 1.0};
  }
  const double span = extent->span();
  if (!(span > 0.0)) {
    return sane(*extent);
  }
  return sane({extent->min - span * auto_margin, extent->max + span * auto_margin});
}

float clamp_screen(float v, float lo, float hi) {
  return std::clamp(v, lo - screen_limit_px, hi + screen_limit_px);
}

ImU32 with_alpha(ImGuiCol colour, float alpha) {
  ImVec4 c = ImGui::GetStyleColorVec4(colour);
  c.w *= alpha;
  return ImGui::GetColorU32(c);
}

// Draws a polyline in pieces that overlap by one point, so no single call can exceed the
// 16-bit vertex limit of a draw command.
void polyline(ImDrawList& dl, std::span<const ImVec2> points, ImU32 colour, float width) {
  for (std::size_t start = 0; start + 1 < points.size(); start += polyline_chunk - 1) {
    const std::size_t count = std::min<std::size_t>(polyline_chunk, points.size() - start);
    dl.AddPolyline(points.data() + start, static_cast<int>(count), colour, ImDrawFlags_None, width);
  }
}

// Text whose vertices are turned a quarter counter-clockwise about `centre`.
void vertical_text(ImDrawList& dl, ImVec2 centre, ImU32 colour, std::string_view text) {
  const ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  // Glyphs are clipped where they are laid out, before they are turned: a label longer than
  // the margin is wide would lose its start, so it is laid out without a clip rectangle.
  dl.PushClipRect(ImVec2(-1e6f, -1e6f), ImVec2(1e6f, 1e6f), false);
  const int first = dl.VtxBuffer.Size;
  dl.AddText(ImVec2(centre.x - size.x * 0.5f, centre.y - size.y * 0.5f), colour, text.data(),
             text.data() + text.size());
  dl.PopClipRect();
  for (int i = first; i < dl.VtxBuffer.Size; ++i) {
    ImVec2& p = dl.VtxBuffer[i].pos;
    p = ImVec2(centre.x + (p.y - centre.y), centre.y - (p.x - centre.x));
  }
}

bool by_x(const PlotPoint& p, double x) { return p.x < x; }

// The first of the points [from, last) (sorted in x) at or beyond x: a search that widens
// its steps from `from`, so that it stays in the few cache lines of a nearby answer.
std::size_t gallop(std::span<const PlotPoint> points, std::size_t from, std::size_t last, double x) {
  std::size_t lo = from;
  std::size_t step = 1;
  while (lo + step < last && points[lo + step].x < x) {
    lo += step;
    step *= 2;
  }
  const auto begin = points.begin();
  return static_cast<std::size_t>(std::lower_bound(begin + static_cast<std::ptrdiff_t>(lo),
                                                   begin + static_cast<std::ptrdiff_t>(std::min(lo + step, last)), x,
                                                   by_x) -
                                  begin);
}

// The envelope of a line sorted in x: per pixel column its first point, its lowest and
// highest points in the order they come, and its last point. It is fed only points inside
// the visible x range (segments leaving it are cut at its edges), and compares in plot
// coordinates, converting just the few points it emits.
class Envelope {
 public:
  Envelope(const PlotTransform& t, std::vector<ImVec2>& out)
      : t_(t), out_(out), scale_(static_cast<double>(t.frame_max.x - t.frame_min.x) / t.x.span()) {}

  // p.x lies in the visible range, so the column lies in [0, width] and truncates exactly.
  [[nodiscard]] long column_of(PlotPoint p) const { return static_cast<long>((p.x - t_.x.min) * scale_); }

  void add(PlotPoint p, std::size_t index) {
    const long column = column_of(p);
    if (!open_ || column != column_) {
      flush();
      open_ = true;
      column_ = column;
      first_ = last_ = low_ = high_ = {p, index};
      return;
    }
    last_ = {p, index};
    if (p.y < low_.point.y) {
      low_ = last_;
    }
    if (p.y > high_.point.y) {
      high_ = last_;
    }
  }

  // The same as adding the points [first, last) one by one, in time that follows the pixel
  // columns: of each column only its first, lowest, highest and last point can show.
  void add_columns(const PlotSeries& series, std::size_t first, std::size_t last) {
    const auto points = series.points();
    for (std::size_t a = first; a < last;) {
      const long column = column_of(points[a]);
      const double next_x = t_.x.min + static_cast<double>(column + 1) / scale_;
      std::size_t b = gallop(points, a + 1, last, next_x);
      // The bisection works on x, the columns on truncated products: mend the border.
      while (b < last && column_of(points[b]) == column) {
        ++b;
      }
      while (b > a + 1 && column_of(points[b - 1]) != column) {
        --b;
      }
      const PlotSeries::Extremes e = series.extremes(a, b);
      const std::size_t inner[] = {std::min(e.low, e.high), std::max(e.low, e.high)};
      add(points[a], a);
      for (const std::size_t i : inner) {
        add(points[i], i);
      }
      add(points[b - 1], b - 1);
      a = b;
    }
  }

  void flush() {
    if (!open_) {
      return;
    }
    emit(first_);
    const bool low_first = low_.index < high_.index;
    emit(low_first ? low_ : high_);
    emit(low_first ? high_ : low_);
    emit(last_);
    open_ = false;
  }

 private:
  struct Vertex {
    PlotPoint point;
    std::size_t index;
  };
  void emit(const Vertex& v) {
    if (emitted_ && v.index == last_emitted_) {
      return;
    }
    out_.emplace_back(t_.screen_x(v.point.x), clamp_screen(t_.screen_y(v.point.y), t_.frame_min.y, t_.frame_max.y));
    emitted_ = true;
    last_emitted_ = v.index;
  }

  const PlotTransform& t_;
  std::vector<ImVec2>& out_;
  double scale_;
  bool open_ = false;
  long column_ = 0;
  Vertex first_{}, last_{}, low_{}, high_{};
  bool emitted_ = false;
  std::size_t last_emitted_ = 0;
};

PlotPoint interpolate_at(PlotPoint a, PlotPoint b, double x) {
  if (!(b.x > a.x)) {
    return {x, b.y};
  }
  return {x, a.y + (b.y - a.y) * ((x - a.x) / (b.x - a.x))};
}

// Pixel columns [first, last] covered by neighbouring lines of one look.
struct Run {
  int first;
  int last;
};

// The columns of the lines, sorted, joined into runs where they lie within dash_merge_px.
std::vector<Run> column_runs(std::vector<int>& columns, int width_px) {
  std::sort(columns.begin(), columns.end());
  std::vector<Run> runs;
  for (const int c : columns) {
    if (!runs.empty() && c <= runs.back().last + dash_merge_px) {
      runs.back().last = std::max(runs.back().last, c + width_px - 1);
    } else {
      runs.push_back({c, c + width_px - 1});
    }
  }
  return runs;
}

}  // namespace

// --- transform ---------------------------------------------------------------------------

float PlotTransform::screen_x(double plot_x) const {
  const double f = (plot_x - x.min) / x.span();
  return frame_min.x + static_cast<float>(f * static_cast<double>(frame_max.x - frame_min.x));
}

float PlotTransform::screen_y(double plot_y) const {
  const double f = (plot_y - y.min) / y.span();
  return frame_max.y - static_cast<float>(f * static_cast<double>(frame_max.y - frame_min.y));
}

ImVec2 PlotTransform::to_screen(PlotPoint point) const { return {screen_x(point.x), screen_y(point.y)}; }

PlotPoint PlotTransform::to_plot(ImVec2 screen) const {
  const double fx = static_cast<double>(screen.x - frame_min.x) / static_cast<double>(frame_max.x - frame_min.x);
  const double fy = static_cast<double>(frame_max.y - screen.y) / static_cast<double>(frame_max.y - frame_min.y);
  return {x.min + fx * x.span(), y.min + fy * y.span()};
}

bool PlotTransform::contains(ImVec2 s) const {
  return s.x >= frame_min.x && s.x <= frame_max.x && s.y >= frame_min.y && s.y <= frame_max.y;
}

// --- ticks -------------------------------------------------------------------------------

std::vector<AxisTick> axis_ticks(PlotRange range, float length_px, float min_spacing_px) {
  std::vector<AxisTick> ticks;
  const double span = range.span();
  if (!finite(range.min) || !finite(range.max) || !(span > 0.0) || !(length_px > 0.0f) ||
      !(min_spacing_px > 0.0f)) {
    return ticks;
  }
  const double raw = span * static_cast<double>(min_spacing_px) / static_cast<double>(length_px);
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  const double norm = raw / magnitude;
  const double step = (norm <= 1.0 ? 1.0 : norm <= 2.0 ? 2.0 : norm <= 5.0 ? 5.0 : 10.0) * magnitude;
  if (!(step > 0.0) || !finite(step)) {
    return ticks;
  }
  const double first = std::ceil(range.min / step);
  const double last = std::floor(range.max / step);
  if (!(last - first < 1000.0)) {
    return ticks;
  }
  const int decimals = std::max(0, -support::saturating_cast<int>(std::floor(std::log10(step) + 1e-9)));
  for (double k = first; k <= last; k += 1.0) {
    const double value = k * step;
    std::string label = fmt::format("{:.{}f}", value, decimals);
    if (label.starts_with('-') && label.find_first_not_of("-0.") == std::string::npos) {
      label.erase(0, 1);  // no "-0"
    }
    ticks.push_back({value, std::move(label)});
  }
  return ticks;
}

// --- content -----------------------------------------------------------------------------

PlotSeries::Summary PlotSeries::summarize(std::span<const PlotPoint> points) {
  // One pass for the extents and the order; plain locals keep it at memory speed.
  bool sorted = true;
  bool any = false;
  double previous = -std::numeric_limits<double>::infinity();
  double x_min = 0.0, x_max = 0.0, y_min = 0.0, y_max = 0.0;
  for (const PlotPoint& p : points) {
    if (!finite(p.x) || !finite(p.y)) {
      sorted = false;  // bisection needs every x comparable
      continue;
    }
    sorted = sorted && p.x >= previous;
    previous = p.x;
    if (!any) {
      any = true;
      x_min = x_max = p.x;
      y_min = y_max = p.y;
    }
    x_min = std::min(x_min, p.x);
    x_max = std::max(x_max, p.x);
    y_min = std::min(y_min, p.y);
    y_max = std::max(y_max, p.y);
  }
  Summary summary{sorted, std::nullopt, std::nullopt};
  if (any) {
    summary.x_extent = PlotRange{x_min, x_max};
    summary.y_extent = PlotRange{y_min, y_max};
  }
  return summary;
}

PlotSeries::PlotSeries(std::vector<PlotPoint> points) : points_(std::move(points)), summary_(summarize(points_)) {
  if (!summary_.sorted) {
    return;  // drawn point by point
  }
  std::vector<Block> level;
  for (std::size_t j = 0; (j + 1) * kBlock <= points_.size(); ++j) {
    Block b = single(j * kBlock);
    for (std::size_t i = j * kBlock + 1; i < (j + 1) * kBlock; ++i) {
      widen(b, single(i));
    }
    level.push_back(b);
  }
  while (level.size() >= 2) {
    std::vector<Block> next(level.size() / 2);
    for (std::size_t j = 0; j < next.size(); ++j) {
      next[j] = level[2 * j];
      widen(next[j], level[2 * j + 1]);
    }
    blocks_.push_back(std::move(level));
    level = std::move(next);
  }
  blocks_.push_back(std::move(level));
}

PlotSeries::Block PlotSeries::single(std::size_t i) const { return {points_[i].y, points_[i].y, {i, i}}; }

void PlotSeries::widen(Block& into, const Block& later) {
  // Of equal levels the earlier stays, as when the points are taken one by one.
  if (later.low_y < into.low_y) {
    into.low_y = later.low_y;
    into.at.low = later.at.low;
  }
  if (later.high_y > into.high_y) {
    into.high_y = later.high_y;
    into.at.high = later.at.high;
  }
}

PlotSeries::Extremes PlotSeries::extremes(std::size_t first, std::size_t last) const {
  Block e = single(first);
  for (std::size_t i = first + 1; i < last;) {
    // The largest stored block that starts at i and ends by `last`, else the single point.
    std::size_t level = 0;
    std::size_t size = kBlock;
    if (i % size != 0 || i + size > last || blocks_.empty()) {
      widen(e, single(i));
      ++i;
      continue;
    }
    while (level + 1 < blocks_.size() && i % (2 * size) == 0 && i + 2 * size <= last) {
      ++level;
      size *= 2;
    }
    widen(e, blocks_[level][i / size]);
    i += size;
  }
  return e.at;
}

void PlotUi::line(std::string name, std::span<const PlotPoint> points, ImU32 colour, float width) {
  lines_.push_back({std::move(name), points, colour, width, PlotSeries::summarize(points), nullptr});
}

void PlotUi::line(std::string name, const PlotSeries& series, ImU32 colour, float width) {
  lines_.push_back({std::move(name), series.points(), colour, width, series.summary_, &series});
}

void PlotUi::vline(std::string name, double x, float width, ImU32 colour, LineStyle style) {
  vlines_.push_back({std::move(name), x, width, colour, style});
}

// --- the widget --------------------------------------------------------------------------

Plot::Plot(PlotMemory& memory, std::string_view id)
    : memory_(memory), id_(ImGui::GetID(id.data(), id.data() + id.size())) {}

Plot& Plot::size(ImVec2 size) {
  size_ = size;
  return *this;
}
Plot& Plot::x_label(std::string text) {
  x_label_ = std::move(text);
  return *this;
}
Plot& Plot::y_label(std::string text) {
  y_label_ = std::move(text);
  return *this;
}
Plot& Plot::hover_label(std::function<std::string(PlotPoint)> formatter) {
  hover_label_ = std::move(formatter);
  return *this;
}
Plot& Plot::allow_drag(bool on) {
  drag_ = on;
  return *this;
}
Plot& Plot::allow_zoom(bool on) {
  zoom_ = on;
  return *this;
}
Plot& Plot::allow_box_zoom(bool on) {
  box_zoom_ = on;
  return *this;
}
Plot& Plot::allow_double_click_reset(bool on) {
  double_click_reset_ = on;
  return *this;
}
Plot& Plot::show_axes(bool on) {
  axes_ = on;
  return *this;
}
Plot& Plot::show_grid(bool on) {
  grid_ = on;
  return *this;
}
Plot& Plot::include_x(double x) {
  include_x_.push_back(x);
  return *this;
}
Plot& Plot::include_y(double y) {
  include_y_.push_back(y);
  return *this;
}
Plot& Plot::reset(bool on) {
  reset_ = on;
  return *this;
}

PlotUi Plot::begin() {
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  ImVec2 size = size_.value_or(avail);
  size = ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f));
  frame_min_ = ImGui::GetCursorScreenPos();
  frame_max_ = ImVec2(frame_min_.x + size.x, frame_min_.y + size.y);
  const ImRect frame(frame_min_, frame_max_);
  ImGui::ItemSize(frame);
  ImGui::ItemAdd(frame, id_);

  // Fixed margins (from the font, not from this frame's labels) keep the data area, and with
  // it the pointer's plot position, the same before and after the content is known.
  float left = pad, right = pad, bottom = pad;
  if (axes_) {
    const float line = ImGui::GetTextLineHeight();
    const float tick_width = ImGui::CalcTextSize("-0000.00").x;
    left = tick_width + 2 * pad + (y_label_.empty() ? 0.0f : line + pad);
    right = ImGui::CalcTextSize("00000").x * 0.5f + pad;
    bottom = line + 2 * pad + (x_label_.empty() ? 0.0f : line + pad);
  }
  // Whole pixels, so grid and frame lines stay crisp.
  data_min_ = ImFloor(ImVec2(frame_min_.x + left, frame_min_.y + pad));
  data_max_ = ImFloor(ImVec2(std::max(frame_max_.x - right, data_min_.x + 1.0f), std::max(frame_max_.y - bottom, data_min_.y + 1.0f)));

  PlotMemory::State& state = memory_.states_[id_];
  if (reset_) {
    state.view_x.reset();
    state.view_y.reset();
    state.drag = PlotMemory::Drag::none;
  }

  PlotUi items;
  // Input works on what the user saw: the stored view, else the last frame's bounds.
  const std::optional<PlotRange> x = state.view_x ? state.view_x : state.last ? std::optional(state.last->x) : std::nullopt;
  const std::optional<PlotRange> y = state.view_y ? state.view_y : state.last ? std::optional(state.last->y) : std::nullopt;
  response_ = {};
  if (x && y) {
    handle_input(state, PlotTransform{data_min_, data_max_, *x, *y});
    if (response_.hovered) {
      const PlotTransform now{data_min_, data_max_, state.view_x.value_or(*x), state.view_y.value_or(*y)};
      items.pointer_ = now.to_plot(ImGui::GetIO().MousePos);
    }
  }
  return items;
}

void Plot::handle_input(PlotMemory::State& state, const PlotTransform& view) {
  ImGuiContext& g = *GImGui;
  const ImGuiIO& io = g.IO;
  bool hovered = false;
  bool held = false;
  ImGui::ButtonBehavior(ImRect(data_min_, data_max_), id_, &hovered, &held,
                        ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
  response_.hovered = hovered && view.contains(io.MousePos);

  if (g.ActiveId == id_ && g.ActiveIdIsJustActivated) {
    state.drag = g.ActiveIdMouseButton == ImGuiMouseButton_Right ? PlotMemory::Drag::box : PlotMemory::Drag::pan;
    state.pan_origin_x = view.x;
    state.pan_origin_y = view.y;
  }

  const float threshold = io.MouseDragThreshold;
  switch (state.drag) {
    case PlotMemory::Drag::pan:
      if (io.MouseDown[ImGuiMouseButton_Left]) {
        // The pan follows the whole way from the press once it is a drag, so a click that
        // wobbles by a pixel does not move the view.
        if (drag_ && io.MouseDragMaxDistanceSqr[ImGuiMouseButton_Left] > threshold * threshold) {
          const ImVec2 moved(io.MousePos.x - io.MouseClickedPos[ImGuiMouseButton_Left].x,
                             io.MousePos.y - io.MouseClickedPos[ImGuiMouseButton_Left].y);
          const double dx = -static_cast<double>(moved.x) * state.pan_origin_x.span() / static_cast<double>(data_max_.x - data_min_.x);
          const double dy = static_cast<double>(moved.y) * state.pan_origin_y.span() / static_cast<double>(data_max_.y - data_min_.y);
          state.view_x = PlotRange{state.pan_origin_x.min + dx, state.pan_origin_x.max + dx};
          state.view_y = PlotRange{state.pan_origin_y.min + dy, state.pan_origin_y.max + dy};
        }
      } else {
        response_.clicked = view.contains(io.MousePos) &&
                            io.MouseDragMaxDistanceSqr[ImGuiMouseButton_Left] <= threshold * threshold;
        state.drag = PlotMemory::Drag::none;
      }
      break;
    case PlotMemory::Drag::box:
      if (!io.MouseDown[ImGuiMouseButton_Right]) {
        const ImVec2 a = io.MouseClickedPos[ImGuiMouseButton_Right];
        const ImVec2 b = io.MousePos;
        if (box_zoom_ && std::abs(b.x - a.x) >= min_box_px && std::abs(b.y - a.y) >= min_box_px) {
          const PlotPoint p = view.to_plot(a);
          const PlotPoint q = view.to_plot(b);
          state.view_x = PlotRange{std::min(p.x, q.x), std::max(p.x, q.x)};
          state.view_y = PlotRange{std::min(p.y, q.y), std::max(p.y, q.y)};
        }
        state.drag = PlotMemory::Drag::none;
      }
      break;
    case PlotMemory::Drag::none:
      break;
  }

  if (response_.hovered && double_click_reset_ && io.MouseDoubleClicked[ImGuiMouseButton_Left]) {
    state.view_x.reset();
    state.view_y.reset();
    state.drag = PlotMemory::Drag::none;  // the second click of a double-click is no click
  }

  if (response_.hovered && zoom_) {
    ImGui::SetItemUsingMouseWheel();
    if (io.MouseWheel != 0.0f && state.drag == PlotMemory::Drag::none) {
      const double factor = std::pow(wheel_zoom, static_cast<double>(io.MouseWheel));
      const PlotRange x = state.view_x.value_or(view.x);
      const PlotRange y = state.view_y.value_or(view.y);
      const PlotPoint at = PlotTransform{data_min_, data_max_, x, y}.to_plot(io.MousePos);
      state.view_x = PlotRange{at.x + (x.min - at.x) * factor, at.x + (x.max - at.x) * factor};
      state.view_y = PlotRange{at.y + (y.min - at.y) * factor, at.y + (y.max - at.y) * factor};
    }
  }
}

PlotRange Plot::auto_x(const PlotUi& items) const {
  std::optional<PlotRange> extent;
  for (const auto& line : items.lines_) {
    if (line.summary.x_extent) {
      widen(extent, line.summary.x_extent->min);
      widen(extent, line.summary.x_extent->max);
    }
  }
  for (const auto& v : items.vlines_) {
    widen(extent, v.x);
  }
  for (const double x : include_x_) {
    widen(extent, x);
  }
  return with_margin(extent);
}

PlotRange Plot::auto_y(const PlotUi& items) const {
  std::optional<PlotRange> extent;
  for (const auto& line : items.lines_) {
    if (line.summary.y_extent) {
      widen(extent, line.summary.y_extent->min);
      widen(extent, line.summary.y_extent->max);
    }
  }
  for (const double y : include_y_) {
    widen(extent, y);
  }
  return with_margin(extent);
}

std::pair<PlotResponse, PlotTransform> Plot::finish(PlotUi& items) {
  PlotMemory::State& state = memory_.states_[id_];
  if (items.x_bounds_) {
    state.view_x = sane(*items.x_bounds_);
  }
  if (items.y_bounds_) {
    state.view_y = sane(*items.y_bounds_);
  }
  if (state.view_x) {
    state.view_x = sane(*state.view_x);
  }
  if (state.view_y) {
    state.view_y = sane(*state.view_y);
  }
  const PlotTransform transform{data_min_, data_max_, state.view_x.value_or(auto_x(items)),
                                state.view_y.value_or(auto_y(items))};
  if (!ImGui::GetCurrentWindow()->SkipItems) {
    draw(items, transform, state);
  }
  state.last = transform;
  return {response_, transform};
}

void Plot::draw(const PlotUi& items, const PlotTransform& transform, PlotMemory::State& state) {
  ImDrawList& dl = *ImGui::GetWindowDrawList();
  dl.AddRectFilled(data_min_, data_max_, ImGui::GetColorU32(ImGuiCol_FrameBg));
  draw_axes(transform);

  dl.PushClipRect(data_min_, data_max_, true);
  for (const auto& line : items.lines_) {
    draw_line(line, transform);
  }
  draw_vlines(items, transform);
  if (state.drag == PlotMemory::Drag::box && box_zoom_) {
    const ImVec2 a = ImGui::GetIO().MouseClickedPos[ImGuiMouseButton_Right];
    const ImVec2 b = ImGui::GetIO().MousePos;
    const ImVec2 lo(std::min(a.x, b.x), std::min(a.y, b.y));
    const ImVec2 hi(std::max(a.x, b.x), std::max(a.y, b.y));
    dl.AddRectFilled(lo, hi, with_alpha(ImGuiCol_Text, 0.1f));
    dl.AddRect(lo, hi, with_alpha(ImGuiCol_Text, 0.6f));
  }
  dl.PopClipRect();
  dl.AddRect(data_min_, data_max_, ImGui::GetColorU32(ImGuiCol_Border));

  if (response_.hovered && hover_label_ && state.drag == PlotMemory::Drag::none) {
    draw_hover(items, transform);
  }
}

void Plot::draw_axes(const PlotTransform& t) {
  if (!grid_ && !axes_) {
    return;
  }
  ImDrawList& dl = *ImGui::GetWindowDrawList();
  const float width = data_max_.x - data_min_.x;
  const float height = data_max_.y - data_min_.y;
  const float line = ImGui::GetTextLineHeight();
  const auto x_ticks = axis_ticks(t.x, width, ImGui::CalcTextSize("000000.0").x + 2 * pad);
  const auto y_ticks = axis_ticks(t.y, height, line * 2.0f);
  const ImU32 grid = with_alpha(ImGuiCol_Border, 0.6f);
  const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);

  for (const auto& tick : x_ticks) {
    const float sx = std::round(t.screen_x(tick.value));
    if (grid_) {
      dl.AddLine(ImVec2(sx, data_min_.y), ImVec2(sx, data_max_.y), grid);
    }
    if (axes_) {
      const float w = ImGui::CalcTextSize(tick.label.c_str()).x;
      dl.AddText(ImVec2(sx - w * 0.5f, data_max_.y + pad), text, tick.label.c_str());
    }
  }
  for (const auto& tick : y_ticks) {
    const float sy = std::round(t.screen_y(tick.value));
    if (grid_) {
      dl.AddLine(ImVec2(data_min_.x, sy), ImVec2(data_max_.x, sy), grid);
    }
    if (axes_) {
      const float w = ImGui::CalcTextSize(tick.label.c_str()).x;
      dl.AddText(ImVec2(data_min_.x - pad - w, sy - line * 0.5f), text, tick.label.c_str());
    }
  }
  if (axes_ && !x_label_.empty()) {
    const float w = ImGui::CalcTextSize(x_label_.c_str()).x;
    dl.AddText(ImVec2((data_min_.x + data_max_.x - w) * 0.5f, data_max_.y + line + 2 * pad), text, x_label_.c_str());
  }
  if (axes_ && !y_label_.empty()) {
    vertical_text(dl, ImVec2(frame_min_.x + line * 0.5f, (data_min_.y + data_max_.y) * 0.5f), text, y_label_);
  }
}

void Plot::draw_vlines(const PlotUi& items, const PlotTransform& t) {
  ImDrawList& dl = *ImGui::GetWindowDrawList();
  const auto visible = [&](const PlotUi::VLine& v) {
    const float sx = t.screen_x(v.x);
    return finite(v.x) && sx >= data_min_.x - v.width - 1.0f && sx <= data_max_.x + v.width + 1.0f;
  };
  // Dashed lines by look (in the order each look first comes), then the solid ones on top.
  struct Look {
    ImU32 colour;
    float width;
    float dash;
    std::vector<int> columns;  // the left pixel column of each line
  };
  std::vector<Look> looks;
  for (const auto& v : items.vlines_) {
    if (!(v.style.dash_length > 0.0f) || !visible(v)) {
      continue;
    }
    auto look = std::find_if(looks.begin(), looks.end(), [&](const Look& l) {
      return l.colour == v.colour && l.width == v.width && l.dash == v.style.dash_length;
    });
    if (look == looks.end()) {
      look = looks.insert(looks.end(), Look{v.colour, v.width, v.style.dash_length, {}});
    }
    look->columns.push_back(static_cast<int>(std::floor(t.screen_x(v.x) - v.width * 0.5f + 0.5f)));
  }
  for (Look& look : looks) {
    draw_dashes(look.columns, look.width, look.dash, look.colour);
  }
  for (const auto& v : items.vlines_) {
    if (!(v.style.dash_length > 0.0f) && visible(v)) {
      const float sx = t.screen_x(v.x);
      dl.AddLine(ImVec2(sx, data_min_.y), ImVec2(sx, data_max_.y), v.colour, v.width);
    }
  }
}

void Plot::draw_dashes(std::vector<int>& columns, float width, float dash, ImU32 colour) {
  const int width_px = std::max(1, static_cast<int>(std::lround(width)));
  const std::vector<Run> runs = column_runs(columns, width_px);
  if (runs.empty()) {
    return;
  }
  // Dashes start at the top of the data area, so those of neighbouring lines line up into
  // one rectangle per run. Past the budget the gaps between dashes grow instead.
  const float height = data_max_.y - data_min_.y;
  const std::size_t rows = std::max<std::size_t>(dash_budget / runs.size(), 1);
  const float period = std::max(2.0f * dash, height / static_cast<float>(rows));
  ImDrawList& dl = *ImGui::GetWindowDrawList();
  for (const Run& run : runs) {
    for (float y = data_min_.y; y < data_max_.y; y += period) {
      dl.AddRectFilled(ImVec2(static_cast<float>(run.first), y),
                       ImVec2(static_cast<float>(run.last + 1), std::min(y + dash, data_max_.y)), colour);
    }
  }
}

void Plot::draw_line(const PlotUi::Line& line, const PlotTransform& t) {
  std::vector<ImVec2>& out = memory_.scratch_;
  out.clear();
  const auto points = line.points;
  if (!line.summary.sorted) {
    // Point by point. Consecutive points in one pixel column are drawn as their first, lowest,
    // highest and last point, which cover the same pixels, so that a long line in any order
    // costs about what its columns cost.
    ImVec2 first, low, high, last;
    bool open = false;
    bool low_before_high = true;
    const auto flush = [&] {
      for (const ImVec2 v : {first, low_before_high ? low : high, low_before_high ? high : low, last}) {
        if (out.empty() || v.x != out.back().x || v.y != out.back().y) {
          out.push_back(v);
        }
      }
    };
    for (const PlotPoint& p : points) {
      if (!finite(p.x) || !finite(p.y)) {
        continue;
      }
      const ImVec2 s(clamp_screen(t.screen_x(p.x), data_min_.x, data_max_.x),
                     clamp_screen(t.screen_y(p.y), data_min_.y, data_max_.y));
      if (open && std::floor(s.x) == std::floor(first.x)) {
        last = s;
        if (s.y < low.y) {
          low = s;
          low_before_high = false;
        }
        if (s.y > high.y) {
          high = s;
          low_before_high = true;
        }
        continue;
      }
      if (open) {
        flush();
      }
      first = low = high = last = s;
      open = true;
    }
    if (open) {
      flush();
    }
  } else {
    const auto lo = static_cast<std::size_t>(std::lower_bound(points.begin(), points.end(), t.x.min, by_x) - points.begin());
    const auto hi = static_cast<std::size_t>(
        std::upper_bound(points.begin(), points.end(), t.x.max, [](double x, const PlotPoint& p) { return x < p.x; }) -
        points.begin());
    Envelope envelope(t, out);
    if (lo > 0 && lo < points.size()) {
      envelope.add(interpolate_at(points[lo - 1], points[lo], t.x.min), lo - 1);
    }
    if (line.series != nullptr) {
      envelope.add_columns(*line.series, lo, hi);
    } else {
      for (std::size_t i = lo; i < hi; ++i) {
        envelope.add(points[i], i);
      }
    }
    if (hi > 0 && hi < points.size()) {
      envelope.add(interpolate_at(points[hi - 1], points[hi], t.x.max), hi);
    }
    envelope.flush();
  }
  polyline(*ImGui::GetWindowDrawList(), out, line.colour, line.width);
}

void Plot::draw_hover(const PlotUi& items, const PlotTransform& t) {
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  std::optional<PlotPoint> nearest;
  float best = hover_radius_px * hover_radius_px;
  const auto consider = [&](const PlotPoint& p) {
    if (!finite(p.x) || !finite(p.y)) {
      return;
    }
    const ImVec2 s = t.to_screen(p);
    const float d = (s.x - mouse.x) * (s.x - mouse.x) + (s.y - mouse.y) * (s.y - mouse.y);
    if (d <= best) {
      best = d;
      nearest = p;
    }
  };
  for (const auto& line : items.lines_) {
    if (line.summary.sorted) {
      const PlotPoint a = t.to_plot(ImVec2(mouse.x - hover_radius_px, mouse.y));
      const PlotPoint b = t.to_plot(ImVec2(mouse.x + hover_radius_px, mouse.y));
      auto it = std::lower_bound(line.points.begin(), line.points.end(), a.x, by_x);
      for (; it != line.points.end() && it->x <= b.x; ++it) {
        consider(*it);
      }
    } else {
      std::for_each(line.points.begin(), line.points.end(), consider);
    }
  }

  ImDrawList& dl = *ImGui::GetWindowDrawList();
  const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
  if (nearest) {
    dl.AddCircle(t.to_screen(*nearest), 4.0f, text);
  }
  const std::string label = hover_label_(nearest.value_or(t.to_plot(mouse)));
  const ImVec2 size = ImGui::CalcTextSize(label.c_str());
  // Above and right of the pointer, flipped where it would leave the data area.
  ImVec2 at(mouse.x + 12.0f, mouse.y - 12.0f - size.y - 2 * pad);
  if (at.x + size.x + 2 * pad > data_max_.x) {
    at.x = mouse.x - 12.0f - size.x - 2 * pad;
  }
  if (at.y < data_min_.y) {
    at.y = mouse.y + 12.0f;
  }
  const ImVec2 end(at.x + size.x + 2 * pad, at.y + size.y + 2 * pad);
  dl.AddRectFilled(at, end, ImGui::GetColorU32(ImGuiCol_PopupBg), 3.0f);
  dl.AddRect(at, end, ImGui::GetColorU32(ImGuiCol_Border), 3.0f);
  dl.AddText(ImVec2(at.x + pad, at.y + pad), text, label.c_str());
}

}  // namespace taliq_desktop::ui
