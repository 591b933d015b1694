#pragma once
// Finds the events of a trace (launch, reflections, splices or bends, fibre end) and the
// fibre length and total loss, from the levels in dB and the trace's physical parameters.
// Pure computation on borrowed data: callable from any thread, never fails.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace otdr_core::analysis {

// What the analysis reads; borrowed for one call.
struct AnalysisInput {
  std::span<const double> levels;  // dB, level i at i * spacing_m
  double spacing_m;
  double group_index;
  double backscatter_db;
  std::uint32_t pulse_ns;
};

// Thresholds; every caller passes 0.2, -65.0 and 3.0.
struct AnalysisParams {
  double splice_loss_db;
  double reflectance_db;
  double noise_margin_db;
};

// The numbers are fixed: SOR files, the report and the events table map them.
enum class EventKind : std::uint8_t { Launch = 0, Reflective = 1, SpliceBend = 2, End = 3 };

// One event; values that do not apply are not-a-number.
struct Event {
  std::size_t index;
  double distance_m;
  double loss_db;
  double reflectance_db;
  double attenuation_db_km;  // of the fibre section before the event
  double cumulative_db;      // loss from the start up to the event, without its own loss
  EventKind kind;
};

struct Analysis {
  std::vector<Event> events;  // the launch first, the end last
  double fiber_length_m;
  double total_loss_db;
};

}  // namespace otdr_core::analysis
