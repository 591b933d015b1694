// The OTDR tab's readouts as tables of cases: labels, plotted points, the zoom of a selected
// event, the marker readout and the attenuation texts, the events table's cells.

#include "trace_readout.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace taliq_desktop {
namespace {

using otdr_core::analysis::Event;
using otdr_core::analysis::EventKind;
// NaN compares unequal even to itself, so the tests feed it in as input and check what comes out
// as text, a range or an empty optional.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Both labels change unit at 1000, so one value can test them together: 999 keeps the base unit
// and 1000 becomes 1. Only zero is treated differently, as "Auto" for the range but "0 ns" for the
// pulse. Trailing zeros go (2500 gives 2.5), while the largest 32-bit value keeps all its digits.
TEST(Labels, RangeAndPulse) {
  struct Case {
    std::uint32_t value;
    const char* range;
    const char* pulse;
  };
  for (const Case& c : {Case{0, "Auto", "0 ns"}, Case{300, "300 m", "300 ns"}, Case{500, "500 m", "500 ns"},
                        Case{999, "999 m", "999 ns"}, Case{1000, "1 km", "1 µs"}, Case{1250, "1.25 km", "1.25 µs"},
                        Case{2500, "2.5 km", "2.5 µs"}, Case{5000, "5 km", "5 µs"},
                        Case{4294967295u, "4294967.295 km", "4294967.295 µs"}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(range_label(c.value), c.range);
    EXPECT_EQ(pulse_label(c.value), c.pulse);
  }
}

TEST(TracePoints, LeavesOutLevelsWithoutSignalAndKeepsDistances) {
  // A level is plotted only if it is above zero, so 0.0, NaN and -1.0 drop out. The points that
  // stay keep the distance of their own index: 7.0 at index 3 with 2 m spacing lands at 6 m, not
  // at the second free place.
  const std::vector<double> levels{0.0, 5.0, kNaN, 7.0, -1.0, 0.001};
  EXPECT_THAT(trace_points(levels, 2.0),
              ::testing::ElementsAre(ui::PlotPoint{2.0, 5.0}, ui::PlotPoint{6.0, 7.0}, ui::PlotPoint{10.0, 0.001}));
  // A negative spacing (a damaged file) still gives increasing distances.
  EXPECT_THAT(trace_points(levels, -2.0),
              ::testing::ElementsAre(ui::PlotPoint{-10.0, 0.001}, ui::PlotPoint{-6.0, 7.0}, ui::PlotPoint{-2.0, 5.0}));
  EXPECT_TRUE(trace_points({}, 1.0).empty());
}

// Falls by 0.001 dB per sample from 30 dB, so the highest and lowest level of a window are its
// first and last sample and can be computed from the window's ends.
std::vector<double> ramp(std::size_t count) {
  std::vector<double> levels(count);
  for (std::size_t i = 0; i < count; ++i) {
    levels[i] = 30.0 - static_cast<double>(i) * 0.001;
  }
  return levels;
}

TEST(EventZoom, WindowIsCentredAndPushedInsideTheTrace) {
  const auto levels = ramp(5000);  // 5000 m at 1 m, so the window is 500 m wide
  struct Case {
    double distance_m;
    double start_m;
    double end_m;
  };
  // Half the width goes to each side: 2600 gives 2350 to 2850. Near an end the window moves and
  // keeps its width: 120 would start at -130 and becomes 0 to 500, 4900 would end at 5150 and
  // becomes 4500 to 5000. Distances off the trace end up at the nearer end in the same way.
  for (const Case& c : {Case{120.0, 0.0, 500.0}, Case{2600.0, 2350.0, 2850.0}, Case{4900.0, 4500.0, 5000.0},
                        Case{-50.0, 0.0, 500.0}, Case{9000.0, 4500.0, 5000.0}}) {
    SCOPED_TRACE(c.distance_m);
    const EventZoom zoom = event_zoom(levels, 1.0, c.distance_m);
    EXPECT_EQ(zoom.distance_m, (ui::PlotRange{c.start_m, c.end_m}));
    // The level range comes from the window's own samples (i1 = 5000 at the end is accepted).
    const double hi = 30.0 - c.start_m * 0.001;
    // The window's end is exclusive, so its last sample lies 1 m before it. For 2350 to 2850 the
    // levels run from 27.65 down to 27.151 dB; a tenth of that span is below the smallest pad,
    // hence the 0.5 dB on both sides.
    const double lo = 30.0 - (c.end_m - 1.0) * 0.001;
    EXPECT_NEAR(zoom.level_db.min, lo - 0.5, 1e-9);
    EXPECT_NEAR(zoom.level_db.max, hi + 0.5, 1e-9);
  }
}

TEST(EventZoom, ShortOrBrokenTracesGetTheMinimumWindow) {
  // 80 m of trace: the 100 m window reaches past the last sample, so the levels are 0..1 dB.
  EXPECT_EQ(event_zoom(ramp(80), 1.0, 40.0), (EventZoom{{0.0, 100.0}, {0.0, 1.0}}));
  EXPECT_EQ(event_zoom({}, 1.0, 0.0), (EventZoom{{0.0, 100.0}, {0.0, 1.0}}));
  // A NaN spacing must not reach the plot's axes, so both ranges fall back to the fixed ones an
  // empty trace gets.
  const EventZoom nan_spacing = event_zoom(ramp(100), kNaN, 10.0);
  EXPECT_EQ(nan_spacing.distance_m, (ui::PlotRange{0.0, 100.0}));
  EXPECT_EQ(nan_spacing.level_db, (ui::PlotRange{0.0, 1.0}));
}

TEST(LevelRange, PadsTheSpanOfPositiveLevels) {
  struct Case {
    std::vector<double> levels;
    std::size_t i0, i1;
    ui::PlotRange expected;
  };
  // The pad is a tenth of the span but at least 0.5 dB: 10 to 20 is widened by 1 on each side.
  // Zero, negative and NaN levels do not count towards the span. A window that is empty, reversed
  // or reaches past the last sample gives 0 to 1 instead of being cut to fit.
  const std::vector<Case> cases{
      {{10.0, 12.5, 11.0}, 0, 3, {9.5, 13.0}},  // pad 0.25 raised to 0.5
      {{10.0, 20.0}, 0, 2, {9.0, 21.0}},
      {{10.0}, 0, 1, {9.5, 10.5}},
      {{0.0, -3.0, kNaN}, 0, 3, {0.0, 1.0}},
      {{0.0, 10.0, 0.0, 12.0}, 0, 4, {9.5, 12.5}},
      {{10.0, 50.0, 12.0}, 0, 1, {9.5, 10.5}},  // i1 itself is outside the window
      {{10.0, 12.0}, 1, 1, {0.0, 1.0}},
      {{10.0, 12.0}, 2, 1, {0.0, 1.0}},
      {{10.0, 12.0}, 0, 3, {0.0, 1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.levels) + " " + std::to_string(c.i0) + ".." + std::to_string(c.i1));
    const ui::PlotRange r = level_range(c.levels, c.i0, c.i1);
    EXPECT_NEAR(r.min, c.expected.min, 1e-12);
    EXPECT_NEAR(r.max, c.expected.max, 1e-12);
  }
}

TEST(MarkerReadout, ReadsTheNearestSampleHalvesAwayFromZero) {
  std::vector<double> levels(200);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    // Each level equals its own index, so the level text tells which sample was read.
    levels[i] = static_cast<double>(i);
  }
  struct Case {
    double position_m;
    const char* position;
    const char* level;
  };
  // The position is rounded to an index before the bounds check: -0.4 becomes 0 and is read, -0.5
  // becomes -1 and is outside, and 199.5 becomes 200, one past the last sample.
  for (const Case& c : {Case{100.5, "100.50 m", "101.000 dB"}, Case{100.4, "100.40 m", "100.000 dB"},
                        Case{-0.4, "-0.40 m", "0.000 dB"}, Case{-0.5, "-0.50 m", "NaN dB"},
                        Case{-0.6, "-0.60 m", "NaN dB"}, Case{199.4, "199.40 m", "199.000 dB"},
                        Case{199.5, "199.50 m", "NaN dB"}, Case{1e6, "1000000.00 m", "NaN dB"}}) {
    SCOPED_TRACE(c.position_m);
    EXPECT_EQ(metres_text(c.position_m), c.position);
    EXPECT_EQ(level_text(marker_level(levels, 1.0, c.position_m)), c.level);
  }
  EXPECT_EQ(level_text(marker_level(levels, kNaN, 3.0)), "NaN dB");
  EXPECT_EQ(level_text(marker_level({}, 1.0, 0.0)), "NaN dB");
}

TEST(MarkerSpan, IsTheDropFromTheNearerToTheFartherMarker) {
  std::vector<double> levels(1000);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    levels[i] = 30.0 - static_cast<double>(i) * 0.01;  // 10 dB/km
  }
  struct Case {
    double a_m, b_m;
    std::optional<double> distance_m, drop_db;
    std::optional<std::string> attenuation;
  };
  // From 200 m to 500 m the level falls from 28 to 25 dB, 3 dB over 0.3 km. The distance uses the
  // exact positions but the drop uses whole samples: 100.5 m reads sample 101, so the drop is 0.01
  // dB over 0.5 m.
  const std::vector<Case> cases{
      {200.0, 500.0, 300.0, 3.0, "10.000 dB/km between A and B"},
      {500.0, 200.0, 300.0, 3.0, "10.000 dB/km between A and B"},  // B before A: still a positive loss
      {100.0, 100.5, 0.5, 0.01, std::nullopt},                      // not more than 1 m apart
      {100.0, 101.0, 1.0, 0.01, std::nullopt},
      {1500.0, 100.0, std::nullopt, std::nullopt, std::nullopt},  // A beyond the end
      {100.0, -0.6, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "A " << c.a_m << " B " << c.b_m);
    const auto span = marker_span(levels, 1.0, c.a_m, c.b_m);
    // This has to stop the case on a mismatch, because the expected values are dereferenced below
    // whenever a span exists.
    ASSERT_EQ(span.has_value(), c.distance_m.has_value());
    if (span) {
      EXPECT_NEAR(span->distance_m, *c.distance_m, 1e-12);
      EXPECT_NEAR(span->drop_db, *c.drop_db, 1e-9);
    }
    EXPECT_EQ(attenuation_between_markers(levels, 1.0, c.a_m, c.b_m), c.attenuation);
  }
}

// The fields are filled by position, so this depends on the order of Event's members. The two NaN
// values mark fields these tests leave unset.
Event event_at(double distance_m, double attenuation_db_km, EventKind kind = EventKind::SpliceBend) {
  return {0, distance_m, kNaN, kNaN, attenuation_db_km, 0.0, kind};
}

TEST(MeanSectionAttenuation, WeighsSectionsByLength) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::optional<double> expected;
  };
  // An event's attenuation belongs to the section that ends at it, so the first event only sets
  // the start. Two sections give (300 + 1200) / 4000 = 0.375 dB/km. Events at the same distance
  // enclose a section of length zero, so the 9.0 carries no weight.
  const std::vector<Case> cases{
      {"launch only", {event_at(0.0, kNaN, EventKind::Launch)}, std::nullopt},
      {"none", {}, std::nullopt},
      {"two sections",
       {event_at(0.0, kNaN, EventKind::Launch), event_at(1000.0, 0.3), event_at(4000.0, 0.4, EventKind::End)},
       (1000.0 * 0.3 + 3000.0 * 0.4) / 4000.0},
      // A non-finite section does not count, but its event still moves the start of the next.
      {"skipped section",
       {event_at(0.0, kNaN, EventKind::Launch), event_at(1000.0, kInf), event_at(2000.0, 0.5, EventKind::End)},
       0.5},
      {"same distance", {event_at(0.0, kNaN), event_at(500.0, 0.2), event_at(500.0, 9.0)}, 0.2},
      {"no finite section", {event_at(0.0, kNaN), event_at(500.0, kNaN)}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mean = mean_section_attenuation(c.events);
    ASSERT_EQ(mean.has_value(), c.expected.has_value());
    if (mean) {
      EXPECT_NEAR(*mean, *c.expected, 1e-12);
    }
  }
}

// A value that is not finite becomes a bare dash without its unit, unlike the marker's "NaN dB",
// while a real zero is still printed with three decimals.
TEST(EventsTable, KindNamesAndValueCells) {
  EXPECT_EQ(event_kind_name(EventKind::Launch), "Launch");
  EXPECT_EQ(event_kind_name(EventKind::Reflective), "Reflective");
  EXPECT_EQ(event_kind_name(EventKind::SpliceBend), "Splice / bend");
  EXPECT_EQ(event_kind_name(EventKind::End), "Fiber end");
  EXPECT_EQ(event_value_text(-45.5, "dB"), "-45.500 dB");
  EXPECT_EQ(event_value_text(0.35, "dB/km"), "0.350 dB/km");
  EXPECT_EQ(event_value_text(0.0, "dB"), "0.000 dB");
  EXPECT_EQ(event_value_text(kNaN, "dB"), "–");
  EXPECT_EQ(event_value_text(kInf, "dB"), "–");
  EXPECT_EQ(event_value_text(-kInf, "dB/km"), "–");
}

}  // namespace
}  // namespace taliq_desktop
