/*
 * Turns stored trace samples into what the OTDR tab draws and prints. Distances and sample indices
 * are linked by the spacing alone: sample i lies at i times spacing_m. marker_index is the single
 * place where a marker position becomes an index, and the level, span and attenuation readouts
 * build on it, so they agree about which sample is read and when there is none. Levels of zero or
 * below count as missing for the plotted points and the zoom's level range.
 */
#include "trace_readout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "support/numeric.hpp"
#include "support/text.hpp"

namespace taliq_desktop {

namespace {

constexpr double kMinZoomWidthM = 100.0;
constexpr double kMinLevelPadDb = 0.5;
constexpr double kMinMarkerSpanM = 1.0;

}  // namespace

std::string range_label(std::uint32_t range_m) {
  if (range_m == 0) {
    return "Auto";
  }
  if (range_m < 1000) {
    return fmt::format("{} m", range_m);
  }
  return fmt::format("{} km", support::shortest(range_m / 1000.0));
}

std::string pulse_label(std::uint32_t pulse_ns) {
  if (pulse_ns < 1000) {
    return fmt::format("{} ns", pulse_ns);
  }
  return fmt::format("{} µs", support::shortest(pulse_ns / 1000.0));
}

std::vector<ui::PlotPoint> trace_points(std::span<const double> levels, double spacing_m) {
  std::vector<ui::PlotPoint> points;
  points.reserve(levels.size());
  const auto add = [&](std::size_t i) {
    // The comparison is false for not-a-number too, so such levels need no test of their own.
    if (levels[i] > 0.0) {
      points.push_back({static_cast<double>(i) * spacing_m, levels[i]});
    }
  };
  // Points in increasing distance, so that the plot can draw them as an envelope: a negative
  // spacing (a damaged file) lists them from the last sample.
  if (spacing_m < 0.0) {
    // The test comes before the decrement, so the body sees size − 1 down to 0 and an empty trace
    // is skipped.
    for (std::size_t i = levels.size(); i-- > 0;) {
      add(i);
    }
  } else {
    for (std::size_t i = 0; i < levels.size(); ++i) {
      add(i);
    }
  }
  return points;
}

EventZoom event_zoom(std::span<const double> levels, double spacing_m, double distance_m) {
  // With 20000 samples at 0.5 m the trace is 10000 m long and the window 1000 m wide. An event at
  // 9800 m would start it at 9300 m; the limit of 9000 m wins, giving 9000 to 10000 m and indices
  // 18000 to 20000.
  const double length_m = static_cast<double>(levels.size()) * spacing_m;
  // fmax and fmin pass over a not-a-number operand, so a broken spacing still gives a window.
  const double width_m = std::fmax(length_m / 10.0, kMinZoomWidthM);
  const double start_m = std::fmin(std::fmax(length_m - width_m, 0.0), std::fmax(distance_m - width_m / 2.0, 0.0));
  const double end_m = start_m + width_m;
  // A zero or negative spacing gives quotients that no index can hold, for which a plain cast
  // would be undefined.
  const auto i0 = support::saturating_cast<std::size_t>(start_m / spacing_m);
  const auto i1 = support::saturating_cast<std::size_t>(end_m / spacing_m);
  return {{start_m, end_m}, level_range(levels, i0, i1)};
}

ui::PlotRange level_range(std::span<const double> levels, std::size_t i0, std::size_t i1) {
  constexpr ui::PlotRange kEmpty{0.0, 1.0};
  // Must come before subspan, which does not check its bounds; i1 may equal the size, as it is
  // exclusive.
  if (i1 <= i0 || i1 > levels.size()) {
    return kEmpty;
  }
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (const double level : levels.subspan(i0, i1 - i0)) {
    if (level > 0.0) {
      lo = std::min(lo, level);
      hi = std::max(hi, level);
    }
  }
  // The starting infinities are still in place when no level was positive.
  if (lo > hi) {
    return kEmpty;
  }
  // Levels from 10 to 30 dB are padded by 2 dB to 8..32; a flat trace still gets a range 1 dB
  // high.
  const double pad = std::max((hi - lo) * 0.1, kMinLevelPadDb);
  return {lo - pad, hi + pad};
}

std::optional<std::size_t> marker_index(double position_m, double spacing_m, std::size_t count) {
  const double k = std::round(position_m / spacing_m);  // halves away from zero
  // The negated test also catches not-a-number from 0 / 0. The upper bound is checked as a double,
  // before the cast. At 0.5 m spacing, 10.3 m reads sample 21.
  if (!(k >= 0.0) || k >= static_cast<double>(count)) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(k);
}

double marker_level(std::span<const double> levels, double spacing_m, double position_m) {
  const auto k = marker_index(position_m, spacing_m, levels.size());
  return k ? levels[*k] : std::numeric_limits<double>::quiet_NaN();
}

std::optional<MarkerSpan> marker_span(std::span<const double> levels, double spacing_m, double a_m, double b_m) {
  const auto ka = marker_index(a_m, spacing_m, levels.size());
  const auto kb = marker_index(b_m, spacing_m, levels.size());
  if (!ka || !kb) {
    return std::nullopt;
  }
  // Levels of 20 dB at 1000 m and 19.2 dB at 3000 m give a drop of 0.8 dB whichever marker is A,
  // which attenuation_between_markers shows as 0.400 dB/km.
  const double drop_db = a_m < b_m ? levels[*ka] - levels[*kb] : levels[*kb] - levels[*ka];
  return MarkerSpan{std::fabs(b_m - a_m), drop_db};
}

std::string metres_text(double metres) { return fixed(metres, 2) + " m"; }

std::string level_text(double level_db) { return fixed(level_db, 3) + " dB"; }

std::optional<std::string> attenuation_between_markers(std::span<const double> levels, double spacing_m,
                                                       double a_m, double b_m) {
  const auto span = marker_span(levels, spacing_m, a_m, b_m);
  if (!span || !(span->distance_m > kMinMarkerSpanM)) {
    return std::nullopt;
  }
  return fixed(span->drop_db / span->distance_m * 1000.0, 3) + " dB/km between A and B";
}

std::optional<double> mean_section_attenuation(std::span<const otdr_core::analysis::Event> events) {
  double sum = 0.0;
  double length_m = 0.0;
  double previous_m = 0.0;
  for (const auto& event : events) {
    // An event's attenuation belongs to the section that ends at it, the first section starting at
    // 0 m. Events at 1000 m with 0.2 and 3000 m with 0.5 give (200 + 1000) / 3000 = 0.4.
    const double d = event.distance_m;
    if (std::isfinite(event.attenuation_db_km) && d > previous_m) {
      sum += (d - previous_m) * event.attenuation_db_km;
      length_m += d - previous_m;
    }
    // Moves on even past a skipped event, so a section without a finite attenuation counts neither
    // in the sum nor in the length.
    previous_m = d;
  }
  if (!(length_m > 0.0)) {
    return std::nullopt;
  }
  return sum / length_m;
}

std::string_view event_kind_name(otdr_core::analysis::EventKind kind) {
  using otdr_core::analysis::EventKind;
  switch (kind) {
    case EventKind::Launch:
      return "Launch";
    case EventKind::Reflective:
      return "Reflective";
    case EventKind::SpliceBend:
      return "Splice / bend";
    case EventKind::End:
      return "Fiber end";
  }
  return "Splice / bend";
}

std::string event_value_text(double value, std::string_view unit) {
  if (!std::isfinite(value)) {
    return "–";
  }
  return fmt::format("{} {}", fixed(value, 3), unit);
}

}  // namespace taliq_desktop
