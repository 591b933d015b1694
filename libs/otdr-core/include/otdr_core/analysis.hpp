#pragma once
// Finds the events of a trace (launch, reflections, splices or bends, fibre end) and the
// fibre length and total loss, from the levels in dB and the trace's physical parameters.
// Pure computation on borrowed data: callable from any thread, never fails.

#include <cstddef>
#include <cstdint>
#include <optional>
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

// The events of the trace. The launch is always the first event and the fibre end the last;
// short traces and traces without a fibre give the launch alone with length and loss 0.
[[nodiscard]] Analysis analyze(const AnalysisInput& input, const AnalysisParams& params);

// The pulse length in samples that sets the analysis windows (at least 2).
[[nodiscard]] std::size_t pulse_samples(const AnalysisInput& input);

// The step detector of the candidate scan at index i, for window width w and pulse length
// pw: the larger of the line step at i in units of the splice threshold and twice the peak
// above the line before i. Nothing when the windows leave the trace or a fit is degenerate.
[[nodiscard]] std::optional<double> step_score(std::span<const double> levels, std::size_t w, std::size_t pw,
                                               const AnalysisParams& params, std::size_t i);

// step_score for every index in [first, last] at once, with the same values; the candidate
// scan uses it, as it shares the window sums between neighbouring indices.
[[nodiscard]] std::vector<std::optional<double>> step_scores(std::span<const double> levels, std::size_t w,
                                                             std::size_t pw, const AnalysisParams& params,
                                                             std::size_t first, std::size_t last);

}  // namespace otdr_core::analysis
