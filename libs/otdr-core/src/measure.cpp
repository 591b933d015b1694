/*
 * Turns accumulated acquisition data into a smoothed Trace and supplies the helpers for automatic
 * probing: the settings of a probe, the fiber length it shows and whether another range should be
 * tried. A trace stores its levels as 16-bit integers, and levels_db converts them to dB before
 * probe_length_m passes them to the event analysis. Time limits are computed here as saturating
 * deadlines on the steady clock.
 */
#include "otdr_core/measure.hpp"

#include "otdr_core/analysis.hpp"
#include "otdr_core/filter.hpp"
#include "support/log.hpp"

namespace otdr_core::measure {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = support::log::get("otdr_core::measure");
  return instance;
}

// The thresholds every caller of the event analysis uses.
constexpr analysis::AnalysisParams kProbeAnalysis{.splice_loss_db = 0.2, .reflectance_db = -65.0, .noise_margin_db = 3.0};

}  // namespace

std::vector<double> Trace::levels_db() const {
  std::vector<double> levels;
  levels.reserve(samples.size());
  // Levels are stored in thousandths of a dB, so 12345 becomes 12.345.
  for (std::uint16_t level : samples) levels.push_back(level / 1000.0);
  return levels;
}

// Both settings and params must belong to the same measurement: the group index is taken from the
// settings, while the spacing in params was already computed from an index of refraction.
Trace make_trace(const params::MeasureParams& params, const MeasureSettings& settings,
                 const process::Accumulator& accumulator) {
  std::vector<std::uint16_t> levels = process::to_levels(params.proc, accumulator);
  // Smoothing changes the levels in place before they move into the trace, so the unsmoothed
  // values are not kept.
  filter::smooth(levels, settings.pulse_ns);
  return Trace{.samples = std::move(levels),
               .group_index = settings.ior,
               .backscatter_db = params.cal.fiber_back_scatter,
               .spacing_m = params.proc.spacing_m,
               .wavelength_nm = settings.wavelength_nm,
               .range_m = settings.range_m,
               .pulse_ns = settings.pulse_ns,
               .rounds = accumulator.rounds,
               .probe = false};
}

namespace detail {

void log_light_check_no_data() { logger()->warn("FPGA returned no data in the light check; waiting for it"); }

void log_light_level(std::uint32_t level) { logger()->debug("light check level {}", level); }

void log_probe(std::uint32_t range_m, std::uint32_t pulse_ns, double length_m) {
  logger()->debug("auto probe {} m / {} ns: length {:.1f} m", range_m, pulse_ns, length_m);
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds duration) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  // A zero or negative duration gives a deadline that has already been reached.
  if (duration <= Clock::duration::zero()) return now;
  // Compares with the time left on the clock instead of adding first, because now + duration could
  // overflow the signed tick count. A longer duration ends at the largest time point.
  if (duration >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + duration;
}

// Only the refractive index and wavelength come from the user's settings; the requested duration
// is ignored. A range exactly at LONG_PROBE_RANGE_M already gets the long probe time.
MeasureSettings probe_settings(const MeasureSettings& settings, const params::RangePulse& probe) {
  return MeasureSettings{
      .duration = probe.range_m < LONG_PROBE_RANGE_M ? std::chrono::nanoseconds(SHORT_PROBE_TIME)
                                                     : std::chrono::nanoseconds(LONG_PROBE_TIME),
      .ior = settings.ior,
      .wavelength_nm = settings.wavelength_nm,
      .range_m = probe.range_m,
      .pulse_ns = probe.pulse_ns};
}

double probe_length_m(const Trace& trace) {
  const std::vector<double> levels = trace.levels_db();
  const analysis::AnalysisInput input{.levels = levels,
                                      .spacing_m = trace.spacing_m,
                                      .group_index = trace.group_index,
                                      .backscatter_db = trace.backscatter_db,
                                      .pulse_ns = trace.pulse_ns};
  return analysis::analyze(input, kProbeAnalysis).fiber_length_m;
}

// The longer the fiber found, the larger the next range must be to go on. A length of 0 makes the
// threshold 0, so the next probe then runs whatever its range.
bool next_probe_runs(std::uint32_t next_range_m, double length_m) {
  // A not-a-number length fails the comparison and ends the loop.
  return static_cast<double>(next_range_m) >= PROBE_CONTINUATION * length_m;
}

}  // namespace detail
}  // namespace otdr_core::measure
