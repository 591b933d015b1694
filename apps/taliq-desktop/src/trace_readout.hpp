#pragma once
// The numbers and texts the OTDR tab reads off the trace on screen: range and pulse labels,
// the plotted points, the zoom window of a selected event, the marker readout, the
// attenuation between the markers and over the analysed sections, and the events table's
// cells. Pure functions without a window; callable from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "otdr_core/analysis.hpp"
#include "support/text.hpp"
#include "ui/plot.hpp"

namespace taliq_desktop {

// The panels' numbers with fixed decimals ("NaN" for not-a-number).
using support::fixed;

// "Auto" for 0, "{} m" below 1000 m, else "{} km" with the shortest decimal (1250 → "1.25 km").
[[nodiscard]] std::string range_label(std::uint32_t range_m);
// "{} ns" below 1000 ns, else "{} µs" with the shortest decimal (2500 → "2.5 µs").
[[nodiscard]] std::string pulse_label(std::uint32_t pulse_ns);

// One point (i × spacing_m, level) per level above 0 dB; zero, negative and not-a-number
// levels are left out, and the later points keep their distance. In increasing distance:
// from the last sample when the spacing is negative.
[[nodiscard]] std::vector<ui::PlotPoint> trace_points(std::span<const double> levels, double spacing_m);

// What the plot shows once an event is selected: a distance window around the event and the
// level range of the samples inside it.
struct EventZoom {
  ui::PlotRange distance_m;
  ui::PlotRange level_db;
  friend bool operator==(const EventZoom&, const EventZoom&) = default;
};

// A window a tenth of the trace long (at least 100 m), centred on `distance_m` where it can be
// and pushed back inside the trace at its ends.
[[nodiscard]] EventZoom event_zoom(std::span<const double> levels, double spacing_m, double distance_m);

// The range of the positive levels with index i0 up to i1 − 1, padded by a tenth of its span
// (at least 0.5 dB); 0..1 dB when the window is empty, reaches past the end or holds none.
[[nodiscard]] ui::PlotRange level_range(std::span<const double> levels, std::size_t i0, std::size_t i1);

// The sample a marker at `position_m` reads: the nearest one (halves away from zero), or
// nothing when that lies before the first or past the last sample.
[[nodiscard]] std::optional<std::size_t> marker_index(double position_m, double spacing_m, std::size_t count);
// The level at a marker; not-a-number outside the trace.
[[nodiscard]] double marker_level(std::span<const double> levels, double spacing_m, double position_m);

// The markers' distance apart and the level drop from the nearer (smaller position) to the
// farther one, so that a loss is positive; nothing unless both markers read a sample.
struct MarkerSpan {
  double distance_m;
  double drop_db;
};
[[nodiscard]] std::optional<MarkerSpan> marker_span(std::span<const double> levels, double spacing_m, double a_m,
                                                    double b_m);

// "{:.2} m" and "{:.3} dB" as the marker rows show them; not-a-number reads "NaN dB".
[[nodiscard]] std::string metres_text(double metres);
[[nodiscard]] std::string level_text(double level_db);

// "{:.3} dB/km between A and B", only when both markers read a sample and lie more than 1 m
// apart.
[[nodiscard]] std::optional<std::string> attenuation_between_markers(std::span<const double> levels,
                                                                     double spacing_m, double a_m, double b_m);

// The length-weighted mean of the events' section attenuations, in dB/km; nothing when no
// section with a finite attenuation has a length.
[[nodiscard]] std::optional<double> mean_section_attenuation(std::span<const otdr_core::analysis::Event> events);

// The events table's texts: the kind's name, and "{:.3} {unit}" or "–" for a value that is
// not finite.
[[nodiscard]] std::string_view event_kind_name(otdr_core::analysis::EventKind kind);
[[nodiscard]] std::string event_value_text(double value, std::string_view unit);

}  // namespace taliq_desktop
