#pragma once
// The plot widget of the trace view and the power-meter history, drawn on Dear ImGui's draw
// lists: lines and vertical lines over axes with ticks, the user's view (pan, scroll zoom,
// box zoom, double-click back to the automatic bounds) kept per id across frames.
//
// A line is given every point; what falls into one pixel column is drawn as that column's
// minimum/maximum envelope, so the picture is the one of the full polyline and a million
// points draw in a few milliseconds. Everything here runs on the UI thread, inside a frame.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <imgui.h>

namespace taliq_desktop::ui {

// A point in plot coordinates.
struct PlotPoint {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const PlotPoint&, const PlotPoint&) = default;
};

// An inclusive range of plot coordinates.
struct PlotRange {
  double min = 0.0;
  double max = 1.0;
  [[nodiscard]] double span() const { return max - min; }
  friend bool operator==(const PlotRange&, const PlotRange&) = default;
};

// The mapping between plot coordinates and the screen rectangle of the data area.
struct PlotTransform {
  ImVec2 frame_min;  // left, top of the data area in screen pixels
  ImVec2 frame_max;  // right, bottom
  PlotRange x;       // the bounds shown
  PlotRange y;

  [[nodiscard]] float screen_x(double plot_x) const;
  [[nodiscard]] float screen_y(double plot_y) const;
  [[nodiscard]] ImVec2 to_screen(PlotPoint point) const;
  [[nodiscard]] PlotPoint to_plot(ImVec2 screen) const;
  [[nodiscard]] bool contains(ImVec2 screen) const;
};

// How a vertical line is stroked: solid, or dashes of `dash_length` pixels with gaps as long.
struct LineStyle {
  float dash_length = 0.0f;
  [[nodiscard]] static LineStyle solid() { return {}; }
  [[nodiscard]] static LineStyle dashed(float length) { return {length}; }
};

// One tick of an axis: its value and its label.
struct AxisTick {
  double value = 0.0;
  std::string label;
};

// Ticks at a 1, 2 or 5 × 10^k step chosen so that neighbours lie at least `min_spacing_px`
// apart over an axis `length_px` long; labels carry as many decimals as the step needs.
// Empty for an empty, inverted or non-finite range.
[[nodiscard]] std::vector<AxisTick> axis_ticks(PlotRange range, float length_px, float min_spacing_px);

// The state of every plot, by ImGui id: the user's view and the drag in progress. The owner
// (the application) keeps one for the lifetime of its ImGui context.
class PlotMemory {
 public:
  enum class Drag { none, pan, box };
  struct State {
    std::optional<PlotRange> view_x;  // the user's view per axis; absent: automatic bounds
    std::optional<PlotRange> view_y;
    std::optional<PlotTransform> last;  // what the last frame showed
    Drag drag = Drag::none;
    PlotRange pan_origin_x;  // the bounds when the pan began
    PlotRange pan_origin_y;
  };

 private:
  friend class Plot;
  std::unordered_map<ImGuiID, State> states_;
  std::vector<ImVec2> scratch_;  // envelope vertices, reused from frame to frame
};

// A line's points with what drawing them takes, worked out once rather than every frame:
// their extents, whether x never decreases, and for such lines the lowest and highest point
// of every aligned block of 16, 32, 64 … points, so that a frame draws a long line in time
// that follows its pixel columns rather than its points.
class PlotSeries {
 public:
  explicit PlotSeries(std::vector<PlotPoint> points);

  [[nodiscard]] std::span<const PlotPoint> points() const { return points_; }

  struct Extremes {
    std::size_t low;  // index of the lowest point (the earliest of equal ones)
    std::size_t high;
  };
  // The lowest and highest of the points [first, last), first < last; needs sorted points.
  [[nodiscard]] Extremes extremes(std::size_t first, std::size_t last) const;

 private:
  friend class PlotUi;
  struct Summary {
    bool sorted;  // finite and non-decreasing in x: drawn as an envelope, searched by bisection
    std::optional<PlotRange> x_extent;
    std::optional<PlotRange> y_extent;
  };
  // The extremes of some points with their levels beside them, so that a query reads the
  // blocks in order rather than points all over the trace.
  struct Block {
    double low_y;
    double high_y;
    Extremes at;
  };
  static Summary summarize(std::span<const PlotPoint> points);
  [[nodiscard]] Block single(std::size_t i) const;
  static void widen(Block& into, const Block& later);

  static constexpr std::size_t kBlock = 16;
  std::vector<PlotPoint> points_;
  Summary summary_;
  std::vector<std::vector<Block>> blocks_;  // blocks_[k][j]: the points from j × (16 << k) on
};

// What the content callback adds to the plot of the current frame.
class PlotUi {
 public:
  // Shows exactly this x (y) range this frame and keeps it as the user's view afterwards.
  void set_x_bounds(PlotRange range) { x_bounds_ = range; }
  void set_y_bounds(PlotRange range) { y_bounds_ = range; }

  // A polyline through the finite points, in order. The points (the series) must stay alive
  // until `Plot::show` returns; they are not copied. A series draws long lines faster.
  void line(std::string name, std::span<const PlotPoint> points, ImU32 colour, float width);
  void line(std::string name, const PlotSeries& series, ImU32 colour, float width);

  // A vertical line over the whole height of the data area. Dashed lines come first, solid
  // ones over them; dashed lines of one look within a few pixels of each other share their
  // dashes, and dashes thin out where thousands of lines would cost too much.
  void vline(std::string name, double x, float width, ImU32 colour, LineStyle style = LineStyle::solid());

  // The pointer in plot coordinates; absent when it is not over the data area.
  [[nodiscard]] std::optional<PlotPoint> pointer() const { return pointer_; }

 private:
  friend class Plot;
  struct Line {
    std::string name;
    std::span<const PlotPoint> points;
    ImU32 colour;
    float width;
    PlotSeries::Summary summary;
    const PlotSeries* series;  // null for bare points
  };
  struct VLine {
    std::string name;
    double x;
    float width;
    ImU32 colour;
    LineStyle style;
  };
  std::vector<Line> lines_;
  std::vector<VLine> vlines_;
  std::optional<PlotRange> x_bounds_;
  std::optional<PlotRange> y_bounds_;
  std::optional<PlotPoint> pointer_;
};

// What the plot reports about the frame.
struct PlotResponse {
  bool hovered = false;  // the pointer is over the data area
  bool clicked = false;  // primary press and release over the data area without dragging
};

template <class Inner>
struct PlotOutput {
  Inner inner;  // the content callback's result (std::monostate for void)
  PlotResponse response;
  PlotTransform transform;
};

// A plot for one frame: configure, then `show` with the content callback.
//   auto out = ui::Plot(memory, "trace").x_label("distance (m)").show([&](ui::PlotUi& p) { ... });
class Plot {
 public:
  Plot(PlotMemory& memory, std::string_view id);

  Plot& size(ImVec2 size);  // default: the rest of the content region
  Plot& x_label(std::string text);
  Plot& y_label(std::string text);
  // The text shown beside the hovered point (the nearest point of a line within a few
  // pixels, else the pointer position); no label without a formatter.
  Plot& hover_label(std::function<std::string(PlotPoint)> formatter);
  Plot& allow_drag(bool on);
  Plot& allow_zoom(bool on);  // the scroll wheel
  Plot& allow_box_zoom(bool on);
  Plot& allow_double_click_reset(bool on);
  Plot& show_axes(bool on);  // tick labels and axis labels
  Plot& show_grid(bool on);
  // The automatic bounds always include these values.
  Plot& include_x(double x);
  Plot& include_y(double y);
  // Drops the user's view: this frame and the following ones show the automatic bounds.
  Plot& reset(bool on = true);

  template <class Content>
  auto show(Content&& content) {
    PlotUi items = begin();
    using Result = std::invoke_result_t<Content&, PlotUi&>;
    if constexpr (std::is_void_v<Result>) {
      content(items);
      auto [response, transform] = finish(items);
      return PlotOutput<std::monostate>{{}, response, transform};
    } else {
      Result inner = content(items);
      auto [response, transform] = finish(items);
      return PlotOutput<Result>{std::move(inner), response, transform};
    }
  }

 private:
  [[nodiscard]] PlotUi begin();
  [[nodiscard]] std::pair<PlotResponse, PlotTransform> finish(PlotUi& items);
  void handle_input(PlotMemory::State& state, const PlotTransform& view);
  void draw(const PlotUi& items, const PlotTransform& transform, PlotMemory::State& state);
  void draw_axes(const PlotTransform& transform);
  void draw_line(const PlotUi::Line& line, const PlotTransform& transform);
  void draw_vlines(const PlotUi& items, const PlotTransform& transform);
  // Dashed lines of one look at the given left pixel columns (sorted here).
  void draw_dashes(std::vector<int>& columns, float width, float dash, ImU32 colour);
  void draw_hover(const PlotUi& items, const PlotTransform& transform);
  [[nodiscard]] PlotRange auto_x(const PlotUi& items) const;
  [[nodiscard]] PlotRange auto_y(const PlotUi& items) const;

  PlotMemory& memory_;
  ImGuiID id_;
  std::optional<ImVec2> size_;
  std::string x_label_;
  std::string y_label_;
  std::function<std::string(PlotPoint)> hover_label_;
  bool drag_ = true;
  bool zoom_ = true;
  bool box_zoom_ = false;
  bool double_click_reset_ = true;
  bool axes_ = true;
  bool grid_ = true;
  bool reset_ = false;
  std::vector<double> include_x_;
  std::vector<double> include_y_;
  // Set by begin() for finish().
  ImVec2 frame_min_{};
  ImVec2 frame_max_{};
  ImVec2 data_min_{};
  ImVec2 data_max_{};
  PlotResponse response_{};
};

}  // namespace taliq_desktop::ui
