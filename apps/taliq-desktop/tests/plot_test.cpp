// The plot widget, driven frame by frame with synthetic input in an ImGui context without a
// window; the view's bounds and the draw list are inspected.
#include "ui/plot.hpp"

#include "imgui_context.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <imgui.h>

namespace taliq_desktop::ui {
namespace {

using ::testing::ElementsAre;

// The mouse as it stands during one frame, so a press, drag or release is spelled out as
// consecutive frames: a button set in one Input and left out of the next counts as released. Wheel
// is the scroll of that single frame.
struct Input {
  ImVec2 mouse{-1000.0f, -1000.0f};  // off screen
  bool left = false;
  bool right = false;
  float wheel = 0.0f;
};

const ImVec2 plot_size{600.0f, 400.0f};
// Doubles as the tag of the items under test: measure and red_vertices pick vertices by this exact
// colour, so nothing else drawn in the same frame may use it.
constexpr ImU32 red = IM_COL32(255, 0, 0, 255);

// Drives the plot through whole ImGui frames. The views in memory_ outlive a frame, so within one
// test each call starts from what the calls before it left under the same id; a different id
// starts afresh.
class PlotTest : public ::testing::Test {
 protected:
  // GetStyle needs a current context. imgui_ is a member and so is constructed before this body
  // runs.
  PlotTest() {
    // Plain (non anti-aliased) strokes make one quad per segment, easy to read back.
    ImGui::GetStyle().AntiAliasedLines = false;
    ImGui::GetStyle().AntiAliasedLinesUseTex = false;
  }

  // One frame: a full-screen window holding whatever `body` draws. Returns body's result.
  template <class Body>
  auto frame(const Input& input, Body&& body) {
    // Every input field is rewritten before NewFrame, which is where ImGui turns them into clicks,
    // drags and hovering; setting them later would delay their effect by a frame.
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = input.mouse;
    io.MouseDown[0] = input.left;
    io.MouseDown[1] = input.right;
    io.MouseWheel = input.wheel;
    ImGui::NewFrame();
    // The window starts at the origin and fills the display, so the plot's corner sits at the
    // window padding, the 8 points that the bounds test counts on.
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(io.DisplaySize);
    // NoMove matters for the drag tests: without it, dragging over an empty part of the window
    // could move the window instead of just the plot's view.
    ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
    // The result is kept until End and Render have run, because ImGui needs both before the next
    // NewFrame. The body must therefore return a value, which is why pause returns a dummy 0.
    auto result = body();
    ImGui::End();
    ImGui::Render();
    return result;
  }

  // An idle second, so the next press is no double-click.
  void pause() {
    // ImGui measures the double-click interval in accumulated DeltaTime, and a full second is well
    // beyond its default of 0.3 s. The step goes back to 1/60 s afterwards so that later frames
    // count as quick successive ones again.
    ImGui::GetIO().DeltaTime = 1.0f;
    frame({}, [] { return 0; });
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
  }

  // A frame of the standard plot: one line through `points`.
  PlotOutput<std::optional<PlotPoint>> show(const Input& input, const std::vector<PlotPoint>& points,
                                            const char* id = "trace", bool reset = false) {
    // The inner closure returns p.pointer(), so `inner` of the output is the pointer in plot
    // coordinates, or nothing when it is not over the data area.
    return frame(input, [&] {
      return Plot(memory_, id).size(plot_size).x_label("x").y_label("y").allow_box_zoom(true).reset(reset).show([&](PlotUi& p) {
        p.line("line", points, red, 1.0f);
        return p.pointer();
      });
    });
  }

  // ImGui takes the pointer at whole pixels, so tests place it there.
  static ImVec2 centre(const PlotTransform& t) {
    return {std::floor((t.frame_min.x + t.frame_max.x) * 0.5f), std::floor((t.frame_min.y + t.frame_max.y) * 0.5f)};
  }

  PlotMemory memory_;
  testing::ImGuiContextForTest imgui_;
  // Content spans 0 to 100 in x and 10 to 20 in y. With the automatic 5 % margin on each side, the
  // x bounds become -5 to 105, a span of 110.
  const std::vector<PlotPoint> ramp_{{0.0, 10.0}, {50.0, 15.0}, {100.0, 20.0}};
};

TEST_F(PlotTest, AutomaticBoundsCoverEveryItemWithAMargin) {
  const auto out = frame({}, [&] {
    return Plot(memory_, "trace").size(plot_size).include_y(0.0).show([&](PlotUi& p) {
      p.line("line", ramp_, red, 1.0f);
      p.vline("v", 150.0, 1.0f, red, LineStyle::dashed(5.0f));
    });
  });
  // The vertical line at 150 widens x beyond the ramp to 0..150, and include_y pulls y down to
  // 0..20. A margin of 5 % of the span goes on each side: 7.5 in x and 1 in y.
  EXPECT_DOUBLE_EQ(out.transform.x.min, -7.5);
  EXPECT_DOUBLE_EQ(out.transform.x.max, 157.5);
  EXPECT_DOUBLE_EQ(out.transform.y.min, -1.0);
  EXPECT_DOUBLE_EQ(out.transform.y.max, 21.0);
  // The data area lies inside the allocated frame and maps the bounds onto its edges.
  EXPECT_GT(out.transform.frame_min.x, 8.0f);
  EXPECT_LT(out.transform.frame_max.y, 8.0f + plot_size.y);
  EXPECT_FLOAT_EQ(out.transform.screen_x(-7.5), out.transform.frame_min.x);
  // Screen y grows downwards, so the largest y value belongs to the top edge, frame_min.y.
  EXPECT_FLOAT_EQ(out.transform.screen_y(21.0), out.transform.frame_min.y);
}

TEST_F(PlotTest, EmptyAndDegenerateContentStillGivesUsableBounds) {
  const std::vector<PlotPoint> single{{5.0, 3.0}};
  const std::vector<PlotPoint> nothing;
  const std::vector<PlotPoint> not_finite{{std::nan(""), 1.0}, {2.0, std::numeric_limits<double>::infinity()}};
  // A single x has no span to take a margin from, so it gets a range of width 1 centred on it: 5
  // gives 4.5 to 5.5.
  EXPECT_EQ(show({}, single).transform.x, (PlotRange{4.5, 5.5}));
  EXPECT_EQ(show({}, nothing, "b").transform.y, (PlotRange{0.0, 1.0}));
  // A point with one coordinate that is not finite is dropped whole. If the finite x of 2 in the
  // second point still counted, the range would be 1.5 to 2.5 instead of the empty plot's 0 to 1.
  EXPECT_EQ(show({}, not_finite, "c").transform.x, (PlotRange{0.0, 1.0}));
}

TEST_F(PlotTest, PrimaryDragPansAndTheViewStaysUnderItsIdOnly) {
  const auto first = show({}, ramp_);
  const ImVec2 c = centre(first.transform);
  show({c, true}, ramp_);
  // The content follows the pointer: 100 pixels to the left raises the x bounds, and 50 pixels
  // down raises the y bounds because screen y is inverted. Both shifts are the pixels times the
  // span per pixel of the first frame.
  show({ImVec2(c.x - 100.0f, c.y + 50.0f), true}, ramp_);
  const auto released = show({ImVec2(c.x - 100.0f, c.y + 50.0f)}, ramp_);
  EXPECT_FALSE(released.response.clicked);

  const PlotTransform& t = first.transform;
  const double dx = 100.0 * t.x.span() / (t.frame_max.x - t.frame_min.x);
  const double dy = 50.0 * t.y.span() / (t.frame_max.y - t.frame_min.y);
  EXPECT_NEAR(released.transform.x.min, t.x.min + dx, 1e-9);
  EXPECT_NEAR(released.transform.y.max, t.y.max + dy, 1e-9);

  // New content does not move the user's view; another id keeps its automatic bounds.
  const std::vector<PlotPoint> longer{{0.0, 0.0}, {1000.0, 40.0}};
  // The drag has turned the view into the user's own, so longer content under the same id leaves
  // it alone. Under "other" nothing was moved, and 0..1000 gets its margin of 50 on each side.
  EXPECT_EQ(show({}, longer).transform.x, released.transform.x);
  EXPECT_EQ(show({}, longer, "other").transform.x, (PlotRange{-50.0, 1050.0}));
}

TEST_F(PlotTest, ResetShowsTheAutomaticBoundsAndForgetsTheView) {
  const auto first = show({}, ramp_);
  const ImVec2 c = centre(first.transform);
  show({c, true}, ramp_);
  show({ImVec2(c.x + 80.0f, c.y), true}, ramp_);
  ASSERT_NE(show({ImVec2(c.x + 80.0f, c.y)}, ramp_).transform.x, first.transform.x);

  // Reset is passed for this one frame. The next call omits it and must still follow the new
  // content, which shows that the stored view was dropped and not merely hidden for a frame.
  EXPECT_EQ(show({}, ramp_, "trace", true).transform.x, first.transform.x);
  const std::vector<PlotPoint> longer{{0.0, 0.0}, {1000.0, 40.0}};
  EXPECT_EQ(show({}, longer).transform.x, (PlotRange{-50.0, 1050.0}));  // follows the content again
}

TEST_F(PlotTest, BoundsFromTheContentAreShownAndKeptUntilTheUserMoves) {
  const auto zoom = [&](PlotUi& p) {
    p.line("line", ramp_, red, 1.0f);
    // These bounds lie inside the ramp's own range, so they can't be mistaken for automatic ones.
    p.set_x_bounds({20.0, 40.0});
    p.set_y_bounds({12.0, 13.0});
  };
  const auto out = frame({}, [&] { return Plot(memory_, "trace").size(plot_size).show(zoom); });
  EXPECT_EQ(out.transform.x, (PlotRange{20.0, 40.0}));
  EXPECT_EQ(out.transform.y, (PlotRange{12.0, 13.0}));
  // This frame sets no bounds, so 20..40 can come only from the view stored by the frame before.
  EXPECT_EQ(show({}, ramp_).transform.x, (PlotRange{20.0, 40.0}));

  const auto zoomed = show({centre(out.transform), false, false, 1.0f}, ramp_);
  EXPECT_LT(zoomed.transform.x.span(), 20.0);
}

TEST_F(PlotTest, ScrollZoomsAboutThePointer) {
  const auto first = show({}, ramp_);
  const ImVec2 at(first.transform.frame_min.x + 100.0f, first.transform.frame_min.y + 50.0f);
  // The plot position under the pointer before zooming; it has to stay under the same pixel
  // afterwards.
  const PlotPoint under = first.transform.to_plot(at);

  const auto in = show({at, false, false, 1.0f}, ramp_);
  EXPECT_NEAR(in.transform.x.span(), first.transform.x.span() * 0.8, 1e-9);
  EXPECT_NEAR(in.transform.y.span(), first.transform.y.span() * 0.8, 1e-9);
  EXPECT_NEAR(in.transform.to_plot(at).x, under.x, 1e-6);
  EXPECT_NEAR(in.transform.to_plot(at).y, under.y, 1e-6);

  // Each notch scales the span by 0.8, and the view is already one notch in. Two notches out give
  // 0.8 / 0.8² = 1.25 times the first span: for the ramp's x, 110 to 88 to 137.5.
  const auto out = show({at, false, false, -2.0f}, ramp_);
  EXPECT_NEAR(out.transform.x.span(), first.transform.x.span() / 0.8, 1e-9);
}

TEST_F(PlotTest, SecondaryDragZoomsOntoTheBox) {
  const auto first = show({}, ramp_);
  const PlotTransform t = first.transform;
  const ImVec2 a(t.frame_min.x + 100.0f, t.frame_min.y + 40.0f);
  const ImVec2 b(t.frame_min.x + 300.0f, t.frame_min.y + 200.0f);
  show({a, false, true}, ramp_);
  show({b, false, true}, ramp_);
  // The box is applied when the button comes up, so the new bounds are read from the release
  // frame. They are compared through `t`, the transform from before the zoom, in which the corners
  // were chosen.
  const auto out = show({b}, ramp_);
  EXPECT_NEAR(out.transform.x.min, t.to_plot(a).x, 1e-9);
  EXPECT_NEAR(out.transform.x.max, t.to_plot(b).x, 1e-9);
  // Corner b is lower on the screen and so holds the smaller y value; the y bounds take their ends
  // from the opposite corners to the x bounds.
  EXPECT_NEAR(out.transform.y.min, t.to_plot(b).y, 1e-9);
  EXPECT_NEAR(out.transform.y.max, t.to_plot(a).y, 1e-9);
  EXPECT_FALSE(out.response.clicked);
}

TEST_F(PlotTest, BoxZoomDoesNothingWhenOffOrTooSmall) {
  // Runs a complete secondary drag under its own id and returns the x range before and after it,
  // so that an equal pair means that no zoom took place.
  const auto drag_box = [&](const char* id, bool box_zoom, ImVec2 to_offset) {
    const auto plot = [&](const Input& input) {
      return frame(input, [&] {
        return Plot(memory_, id).size(plot_size).allow_box_zoom(box_zoom).show([&](PlotUi& p) { p.line("l", ramp_, red, 1.0f); });
      });
    };
    const auto first = plot({});
    const ImVec2 a = centre(first.transform);
    const ImVec2 b(a.x + to_offset.x, a.y + to_offset.y);
    plot({a, false, true});
    plot({b, false, true});
    return std::pair(first.transform.x, plot({b}).transform.x);
  };
  const auto [off_before, off_after] = drag_box("off", false, ImVec2(150.0f, 100.0f));
  EXPECT_EQ(off_before, off_after);
  // The box is 150 pixels wide but only 2 high: being too small in one direction is enough to
  // ignore it.
  const auto [slip_before, slip_after] = drag_box("slip", true, ImVec2(150.0f, 2.0f));
  EXPECT_EQ(slip_before, slip_after);
}

TEST_F(PlotTest, DoubleClickReturnsToTheAutomaticBounds) {
  const auto first = show({}, ramp_);
  const ImVec2 c = centre(first.transform);
  // Three notches shrink the span to 0.8³ = 0.512 of the automatic one, so there is a changed view
  // for the double-click to undo.
  show({c, false, false, 3.0f}, ramp_);
  ASSERT_NE(show({c}, ramp_).transform.x, first.transform.x);
  // Press, release and press follow without pause(), so ImGui sees the second press as a
  // double-click. The view returns on that press already, not on its release.
  show({c, true}, ramp_);
  show({c}, ramp_);
  const auto second_press = show({c, true}, ramp_);
  EXPECT_EQ(second_press.transform.x, first.transform.x);
  const auto release = show({c}, ramp_);
  EXPECT_EQ(release.transform.x, first.transform.x);
  EXPECT_FALSE(release.response.clicked);  // the second click of a double-click
}

TEST_F(PlotTest, ClickIsAPressAndReleaseWithoutDragging) {
  struct Case {
    const char* name;
    ImVec2 press_offset;    // from the centre of the data area
    ImVec2 release_offset;
    bool clicked;
  };
  // The wobble moves about 3.6 pixels, less than ImGui's default drag threshold of 6, and still
  // counts as a click; 30 pixels is well past it.
  const Case cases[] = {
      {"still", {0.0f, 0.0f}, {0.0f, 0.0f}, true},
      {"wobble within the drag threshold", {0.0f, 0.0f}, {3.0f, -2.0f}, true},
      {"drag", {0.0f, 0.0f}, {30.0f, 0.0f}, false},
      {"press in the axis margin", {-400.0f, 0.0f}, {-400.0f, 0.0f}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases press at nearly the same place. Without the idle second, the press of one case
    // could pair with that of the case before into a double-click, whose release is not reported
    // as a click.
    pause();
    const auto first = show({}, ramp_, c.name);
    const ImVec2 mid = centre(first.transform);
    const ImVec2 press(mid.x + c.press_offset.x, mid.y + c.press_offset.y);
    const ImVec2 release(mid.x + c.release_offset.x, mid.y + c.release_offset.y);
    // Neither the press nor a frame with the button held reports a click; it comes with the
    // release.
    EXPECT_FALSE(show({press, true}, ramp_, c.name).response.clicked);
    EXPECT_FALSE(show({release, true}, ramp_, c.name).response.clicked);
    const auto out = show({release}, ramp_, c.name);
    EXPECT_EQ(out.response.clicked, c.clicked);
    EXPECT_FALSE(show({release}, ramp_, c.name).response.clicked);  // once only
    if (c.clicked) {
      ASSERT_TRUE(out.inner.has_value());
      // In the frame that reports the click, the pointer is at the release position, so a caller
      // can take the clicked place from the same frame's pointer.
      EXPECT_NEAR(out.inner->x, first.transform.to_plot(release).x, 1e-9);
      EXPECT_NEAR(out.inner->y, first.transform.to_plot(release).y, 1e-9);
    }
  }
}

TEST_F(PlotTest, PointerIsKnownOnlyOverTheDataArea) {
  const auto first = show({}, ramp_);
  const PlotTransform& t = first.transform;
  const auto inside = show({ImVec2(t.frame_min.x + 10.0f, t.frame_max.y - 10.0f)}, ramp_);
  ASSERT_TRUE(inside.inner.has_value());
  // Only x is compared, so the y given to to_plot is arbitrary.
  EXPECT_NEAR(inside.inner->x, t.to_plot(ImVec2(t.frame_min.x + 10.0f, 0.0f)).x, 1e-9);
  EXPECT_TRUE(inside.response.hovered);
  EXPECT_FALSE(show({ImVec2(t.frame_min.x - 5.0f, t.frame_max.y - 10.0f)}, ramp_).inner.has_value());
  EXPECT_FALSE(show({ImVec2(t.frame_min.x + 10.0f, t.frame_max.y + 5.0f)}, ramp_).inner.has_value());
  EXPECT_FALSE(show({}, ramp_).inner.has_value());
}

// The extent of the red vertices (the items under test) that `draw` adds to the draw list.
struct Drawn {
  int vertices = 0;
  // The limits start inverted so that the first red vertex replaces them. If none is found they
  // stay inverted, with min above max, and only `vertices` is meaningful.
  float min_y = std::numeric_limits<float>::max();
  float max_y = std::numeric_limits<float>::lowest();
  float min_x = std::numeric_limits<float>::max();
  float max_x = std::numeric_limits<float>::lowest();
};

// Must run inside a frame's body, since it reads the current window's draw list. Only vertices
// appended by `draw` are examined, and those in other colours, such as the plot's background, are
// skipped.
template <class Draw>
Drawn measure(Draw&& draw) {
  ImDrawList& dl = *ImGui::GetWindowDrawList();
  // An index and not a pointer, because the vertex buffer may be reallocated as it grows.
  const int start = dl.VtxBuffer.Size;
  draw();
  Drawn d;
  for (int i = start; i < dl.VtxBuffer.Size; ++i) {
    if (dl.VtxBuffer[i].col != red) {
      continue;
    }
    ++d.vertices;
    const ImVec2 p = dl.VtxBuffer[i].pos;
    d.min_x = std::min(d.min_x, p.x);
    d.max_x = std::max(d.max_x, p.x);
    d.min_y = std::min(d.min_y, p.y);
    d.max_y = std::max(d.max_y, p.y);
  }
  return d;
}

TEST_F(PlotTest, AMillionPointsDrawAsAnEnvelopeThatKeepsEverySpike) {
  constexpr std::size_t n = 1'000'000;
  std::vector<PlotPoint> points(n);
  for (std::size_t i = 0; i < n; ++i) {
    points[i] = {static_cast<double>(i), 10.0 + 0.01 * static_cast<double>(i % 7)};
  }
  // Both spikes stand far outside the 10.00 to 10.06 of the other samples, so thinning that takes
  // every n-th point or averages a column would lose them.
  points[123'457].y = 30.0;  // one sample tall, far narrower than a pixel column
  points[876'543].y = -5.0;
  PlotTransform t{};
  const Drawn d = frame({}, [&] {
    return measure([&] {
      t = Plot(memory_, "big").size(plot_size).show_axes(false).show_grid(false).show([&](PlotUi& p) {
            p.line("line", points, red, 1.0f);
          }).transform;
    });
  });
  const float columns = t.frame_max.x - t.frame_min.x;
  // For a data area 592 pixels wide, say, the limit is 592 · 16 + 64 = 9,536 vertices, against
  // about 4 million with one quad per segment.
  EXPECT_LT(static_cast<float>(d.vertices), columns * 4.0f * 4.0f + 64.0f);  // ≤ 4 points per column, one quad each
  // The high spike sets the smallest screen y and the low one the largest. The tolerance of a
  // pixel leaves room for the stroke's thickness.
  EXPECT_NEAR(d.min_y, t.screen_y(30.0), 1.0f);
  EXPECT_NEAR(d.max_y, t.screen_y(-5.0), 1.0f);
}

TEST_F(PlotTest, FewPointsAreDrawnThroughEveryPoint) {
  const std::vector<PlotPoint> zigzag{{0.0, 0.0}, {1.0, 10.0}, {2.0, 0.0}, {3.0, 10.0}};
  PlotTransform t{};
  const Drawn d = frame({}, [&] {
    return measure([&] {
      t = Plot(memory_, "few").size(plot_size).show_axes(false).show_grid(false).show([&](PlotUi& p) {
            p.line("line", zigzag, red, 2.0f);
          }).transform;
    });
  });
  EXPECT_EQ(d.vertices, 3 * 4);  // one quad per segment
  EXPECT_NEAR(d.min_x, t.screen_x(0.0), 1.0f);
  EXPECT_NEAR(d.max_x, t.screen_x(3.0), 1.0f);
  EXPECT_NEAR(d.min_y, t.screen_y(10.0), 1.0f);
  EXPECT_NEAR(d.max_y, t.screen_y(0.0), 1.0f);
}

TEST_F(PlotTest, VerticalLinesAreSolidOrDashedAndSkippedOutsideTheView) {
  const auto vline_vertices = [&](LineStyle style, double x) {
    return frame({}, [&] {
      PlotTransform t{};
      const int vertices = measure([&] {
                             t = Plot(memory_, "v").size(plot_size).show_axes(false).show_grid(false).show([&](PlotUi& p) {
                                   // Fixed bounds are needed here: a vertical line widens the
                                   // automatic ones, so the line at 120 would otherwise bring
                                   // itself into view.
                                   p.set_x_bounds({0.0, 100.0});
                                   p.set_y_bounds({0.0, 1.0});
                                   p.vline("v", x, 1.0f, red, style);
                                 }).transform;
                           }).vertices;
      return std::pair(vertices, t.frame_max.y - t.frame_min.y);
    });
  };
  EXPECT_EQ(vline_vertices(LineStyle::solid(), 50.0).first, 4);
  const auto [dashed, height] = vline_vertices(LineStyle::dashed(5.0f), 50.0);
  // A dash of 5 and a gap of 5 repeat every 10 pixels, and a remainder at the end still starts a
  // dash. A height of 384 gives 39 dashes and 156 vertices.
  EXPECT_EQ(dashed, 4 * static_cast<int>(std::ceil(height / 10.0f)));
  EXPECT_EQ(vline_vertices(LineStyle::solid(), 120.0).first, 0);
}

// The positions of the red vertices `draw` adds, in order.
template <class Draw>
std::vector<ImVec2> red_vertices(Draw&& draw) {
  ImDrawList& dl = *ImGui::GetWindowDrawList();
  const int start = dl.VtxBuffer.Size;
  draw();
  std::vector<ImVec2> out;
  for (int i = start; i < dl.VtxBuffer.Size; ++i) {
    if (dl.VtxBuffer[i].col == red) {
      out.push_back(dl.VtxBuffer[i].pos);
    }
  }
  return out;
}

// Exact comparison without a tolerance; passing both end iterators makes lists of different
// lengths unequal.
bool same(const std::vector<ImVec2>& a, const std::vector<ImVec2>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](ImVec2 p, ImVec2 q) { return p.x == q.x && p.y == q.y; });
}

TEST_F(PlotTest, ASeriesDrawsExactlyTheEnvelopeOfItsPoints) {
  // Noisy levels with narrow spikes, quantised so that equal levels (ties) are common.
  std::vector<PlotPoint> points(300'000);
  // A fixed seed and wrapping 32-bit arithmetic give the same noise on every run.
  std::uint32_t noise = 7;
  for (std::size_t i = 0; i < points.size(); ++i) {
    noise = noise * 1664525u + 1013904223u;
    const double spike = i % 977 < 3 ? 5.0 : 0.0;
    points[i] = {static_cast<double>(i) * 0.25, std::round(40.0 - 0.0001 * static_cast<double>(i) + spike +
                                                           static_cast<double>(noise >> 28) * 0.05)};
  }
  const PlotSeries series(points);
  struct View {
    const char* name;
    PlotRange x;
  };
  // Samples lie 0.25 apart and end at 74,999.75, so the first and last views reach beyond the
  // data. "inside" begins and ends exactly on samples 4,938 and 80,001, and the narrow view holds
  // about 1,200 samples, roughly two per pixel column.
  for (const View& v : {View{"whole", {-100.0, 75'100.0}}, View{"inside", {1234.5, 20'000.25}},
                        View{"a few points per column", {5000.0, 5300.0}}, View{"past the end", {70'000.0, 90'000.0}}}) {
    SCOPED_TRACE(v.name);
    const auto draw = [&](auto&& add_line) {
      return frame({}, [&] {
        return red_vertices([&] {
          Plot(memory_, v.name).size(plot_size).show_axes(false).show_grid(false).show([&](PlotUi& p) {
            p.set_x_bounds(v.x);
            p.set_y_bounds({30.0, 50.0});
            add_line(p);
          });
        });
      });
    };
    const auto from_points = draw([&](PlotUi& p) { p.line("line", points, red, 1.0f); });
    const auto from_series = draw([&](PlotUi& p) { p.line("line", series, red, 1.0f); });
    // Two empty lists would compare as equal, so the comparison below means something only if
    // lines were drawn.
    EXPECT_FALSE(from_points.empty());
    EXPECT_TRUE(same(from_points, from_series));
  }
}

TEST(PlotSeriesTest, ExtremesAreTheEarliestLowestAndHighestOfAnyRange) {
  std::vector<PlotPoint> points(5000);
  std::uint32_t noise = 3;
  for (std::size_t i = 0; i < points.size(); ++i) {
    noise = noise * 1664525u + 1013904223u;
    points[i] = {static_cast<double>(i), static_cast<double>(noise >> 29)};  // 8 levels: many ties
  }
  const PlotSeries series(points);
  for (std::size_t k = 0; k < 2000; ++k) {
    noise = noise * 1664525u + 1013904223u;
    const std::size_t first = noise % points.size();
    noise = noise * 1664525u + 1013904223u;
    // The range is half-open and holds at least one point: with first = 4999 the remainder is
    // taken by 1, so last is 5000, the number of points.
    const std::size_t last = first + 1 + noise % (points.size() - first);
    std::size_t low = first;
    std::size_t high = first;
    for (std::size_t i = first; i < last; ++i) {
      // Strict comparisons keep the earliest of equal levels, the rule that extremes() has to
      // match; with 8 levels in 5000 points, ties decide most ranges.
      low = points[i].y < points[low].y ? i : low;
      high = points[i].y > points[high].y ? i : high;
    }
    const PlotSeries::Extremes e = series.extremes(first, last);
    ASSERT_EQ(e.low, low) << first << ".." << last;
    ASSERT_EQ(e.high, high) << first << ".." << last;
  }
}

TEST_F(PlotTest, DashedLinesShareTheirDashesWhereTheyCrowdAndStayWithinABudget) {
  constexpr ImU32 blue = IM_COL32(0, 0, 255, 255);
  // Red vertices of dashed lines at `xs` (plot x equals the pixel column within the data area)
  // plus one blue dashed and one blue solid line at 50; and where the first blue one begins.
  const auto dashed = [&](const std::vector<double>& xs) {
    // Returns the number of red vertices, the number of dash rows over the height, and whether
    // every red vertex comes before the first blue one. Later vertices are painted over earlier
    // ones, so the last value tells that blue is on top.
    return frame({}, [&] {
      ImDrawList& dl = *ImGui::GetWindowDrawList();
      PlotTransform t{};
      int first_blue = -1;
      const int start = dl.VtxBuffer.Size;
      const auto red_drawn = red_vertices([&] {
        t = Plot(memory_, "dashes").size(plot_size).show_axes(false).show_grid(false).show([&](PlotUi& p) {
              // Added before the red lines, yet expected above them: the order of the calls alone
              // does not decide what ends up on top.
              p.vline("solid", 50.0, 1.0f, blue);
              for (const double x : xs) {
                p.vline("v", x, 1.0f, red, LineStyle::dashed(5.0f));
              }
              p.vline("selected", 50.0, 1.0f, blue, LineStyle::dashed(5.0f));
              p.set_x_bounds({0.0, 592.0});
              p.set_y_bounds({0.0, 1.0});
            }).transform;
      });
      int last_red = -1;
      for (int i = start; i < dl.VtxBuffer.Size; ++i) {
        last_red = dl.VtxBuffer[i].col == red ? i : last_red;
        first_blue = first_blue < 0 && dl.VtxBuffer[i].col == blue ? i : first_blue;
      }
      const int rows = static_cast<int>(std::ceil((t.frame_max.y - t.frame_min.y) / 10.0f));
      return std::tuple(static_cast<int>(red_drawn.size()), rows, first_blue > last_red);
    });
  };
  const auto [one, rows, blue_on_top] = dashed({100.0});
  EXPECT_EQ(one, 4 * rows);  // one rectangle per dash
  EXPECT_TRUE(blue_on_top);
  EXPECT_EQ(std::get<0>(dashed({100.0, 101.0, 102.0, 103.5})), 4 * rows);  // one band
  EXPECT_EQ(std::get<0>(dashed({100.0, 130.0})), 8 * rows);
  std::vector<double> thousands;
  for (int i = 0; i < 5000; ++i) {
    // The uneven step wraps round at 592 and scatters the 5000 lines over the whole width.
    thousands.push_back(std::fmod(i * 37.77, 592.0));
  }
  const int many = std::get<0>(dashed(thousands));
  EXPECT_GT(many, 0);
  // The limit is 133,472 vertices: 32,768 rectangles plus 600 more, about one per pixel column.
  // Drawn separately, 5000 lines of up to 40 dashes would take up to 800,000.
  EXPECT_LE(many, 4 * 32768 + 4 * 600);
}

TEST_F(PlotTest, AnUnsortedLineCostsItsPixelColumnsAndKeepsItsExtent) {
  std::vector<PlotPoint> backwards(200'000);
  for (std::size_t i = 0; i < backwards.size(); ++i) {
    // x falls from 0 to -199,999, so the points are not in ascending order and a search for the
    // visible part by x cannot be relied on.
    backwards[i] = {-static_cast<double>(i), 10.0 + static_cast<double>(i % 5) * 0.001};
  }
  const Drawn d = frame({}, [&] {
    return measure([&] {
      Plot(memory_, "backwards").size(plot_size).show_axes(false).show_grid(false).show([&](PlotUi& p) {
        p.line("line", backwards, red, 1.0f);
      });
    });
  });
  EXPECT_LT(d.vertices, 4 * 4 * 600 + 64);  // ≤ 4 points per column, one quad each
  // Automatic y bounds fit the 0.004 of noise to the plot's height, so a line reduced to one level
  // per column could not span these 100 pixels.
  EXPECT_LT(d.min_y + 100.0f, d.max_y);     // the noise still spans the plot's height
}

TEST_F(PlotTest, HoverLabelGetsTheNearestPointElseThePointer) {
  std::vector<PlotPoint> seen;
  const auto hover = [&](ImVec2 at) {
    return frame({at}, [&] {
      // Records each argument, so the size of `seen` also shows how often the label was asked for:
      // once per hovered frame.
      return Plot(memory_, "hover").size(plot_size).hover_label([&](PlotPoint p) {
        seen.push_back(p);
        return std::string("label");
      }).show([&](PlotUi& p) { p.line("line", ramp_, red, 1.0f); }).transform;
    });
  };
  // The empty ImVec2 is (0, 0), which lies outside the data area, so no label is requested.
  const PlotTransform t = hover({});
  ASSERT_TRUE(seen.empty());
  const ImVec2 near_point(std::floor(t.to_screen(ramp_[1]).x), std::floor(t.to_screen(ramp_[1]).y));
  // About 4 pixels from the middle point is near enough to snap: the callback gets the exact
  // stored point. From `away`, 40 pixels across and 80 up, it gets the pointer's own position.
  hover(ImVec2(near_point.x + 3.0f, near_point.y - 3.0f));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], ramp_[1]);
  const ImVec2 away(near_point.x + 40.0f, near_point.y - 80.0f);
  hover(away);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NEAR(seen[1].x, t.to_plot(away).x, 1e-9);
}

TEST(AxisTicks, UseReadableStepsAndDecimals) {
  const auto labels = [](PlotRange r, float length, float spacing) {
    std::vector<std::string> out;
    for (const auto& t : axis_ticks(r, length, spacing)) {
      out.push_back(t.label);
    }
    return out;
  };
  // The step is the smallest readable one that keeps labels at least `spacing` pixels apart: 1000
  // · 80 / 500 = 160 becomes 200. In the next rows 0.47 becomes 0.5, 0.08 becomes 0.1 and 9.6
  // becomes 10. The step also sets the decimals for the whole axis, hence "10.0" beside "9.5".
  EXPECT_THAT(labels({0.0, 1000.0}, 500.0f, 80.0f), ElementsAre("0", "200", "400", "600", "800", "1000"));
  EXPECT_THAT(labels({9.5, 13.0}, 300.0f, 40.0f), ElementsAre("9.5", "10.0", "10.5", "11.0", "11.5", "12.0", "12.5", "13.0"));
  EXPECT_THAT(labels({-0.15, 0.15}, 300.0f, 80.0f), ElementsAre("-0.1", "0.0", "0.1"));
  EXPECT_THAT(labels({-60.0, 0.0}, 500.0f, 80.0f), ElementsAre("-60", "-50", "-40", "-30", "-20", "-10", "0"));
  // A range without span, a bound that is not a number and an axis without length have no usable
  // step, so they give no ticks.
  EXPECT_TRUE(axis_ticks({1.0, 1.0}, 300.0f, 40.0f).empty());
  EXPECT_TRUE(axis_ticks({0.0, std::nan("")}, 300.0f, 40.0f).empty());
  EXPECT_TRUE(axis_ticks({0.0, 1.0}, 0.0f, 40.0f).empty());
}

}  // namespace
}  // namespace taliq_desktop::ui
