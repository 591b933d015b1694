#pragma once
// A measurement on a connected module: `acquire` runs one acquisition with fixed parameters
// (light check, a discarded warm-up shot, averaging rounds with a progress trace after each,
// the laser switched off at the end), `measure_auto` finds the fibre length with probe
// acquisitions and then measures with a range and pulse width chosen for it. Both block the
// calling thread (the worker's) until the measurement ends; the only way to stop early is the
// progress callback's answer.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "otdr_core/fpga.hpp"
#include "otdr_core/measure_error.hpp"
#include "otdr_core/measure_settings.hpp"
#include "otdr_core/params.hpp"
#include "otdr_core/process.hpp"

namespace otdr_core::measure {

// One measured trace.
struct Trace {
  std::vector<std::uint16_t> samples;  // levels in thousandths of a dB; 0 = no signal
  double group_index;                  // the settings' ior
  double backscatter_db;               // the calibration row's backscatter coefficient
  double spacing_m;                    // metres between two levels
  std::uint32_t wavelength_nm;
  std::uint32_t range_m;
  std::uint32_t pulse_ns;
  std::uint32_t rounds;  // averaging rounds accumulated
  bool probe;            // a probe trace of the automatic measurement

  // Level i in dB: samples[i] / 1000.
  [[nodiscard]] std::vector<double> levels_db() const;

  bool operator==(const Trace&) const = default;
};

// The result of the automatic measurement.
struct AutoResult {
  Trace trace;
  MeasureSettings settings;  // the caller's duration, ior and wavelength with the chosen range and pulse
  double fiber_length_m;     // what the probes found; 0 when none was found or they were stopped

  bool operator==(const AutoResult&) const = default;
};

// The progress callback: gets each round's trace (borrowed for the call) and answers true to
// go on, false to stop after that round.
template <class F>
concept ProgressFn = std::predicate<F&, const Trace&>;

// A light-check level or shot mean above this (raw units) is light on the fibre or a
// saturated receiver.
inline constexpr std::uint32_t LIGHT_LIMIT = 917504;  // 0xE0000
// Every round starts at this FPGA phase.
inline constexpr std::uint8_t FIRST_PHASE = 32;
// How long the FPGA gets to recover when the light check read no data.
inline constexpr std::chrono::milliseconds LIGHT_CHECK_RETRY_WAIT{3000};
// A probe's averaging time: 1 s below 80000 m, 3 s from there on.
inline constexpr std::uint32_t LONG_PROBE_RANGE_M = 80000;
inline constexpr std::chrono::seconds SHORT_PROBE_TIME{1};
inline constexpr std::chrono::seconds LONG_PROBE_TIME{3};
// The next probe runs only if its range reaches this multiple of the length found.
inline constexpr double PROBE_CONTINUATION = 1.3;

// The trace of the rounds accumulated so far: levels converted and smoothed, physical values
// from the parameters and settings, `probe` false.
[[nodiscard]] Trace make_trace(const params::MeasureParams& params, const MeasureSettings& settings,
                               const process::Accumulator& accumulator);

namespace detail {

void log_light_check_no_data();
void log_light_level(std::uint32_t level);
void log_probe(std::uint32_t range_m, std::uint32_t pulse_ns, double length_m);

// now + duration, saturated at the clock's end; a negative duration counts as 0.
[[nodiscard]] std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds duration);

// The settings of one probe: its range and pulse with the caller's ior and wavelength.
[[nodiscard]] MeasureSettings probe_settings(const MeasureSettings& settings, const params::RangePulse& probe);

// The fibre length the event analysis finds on a probe's trace.
[[nodiscard]] double probe_length_m(const Trace& trace);

// Whether the probe loop goes on from a probe that found `length_m` to one of `next_range_m`
// (false for a not-a-number length; a length of 0 lets every probe run).
[[nodiscard]] bool next_probe_runs(std::uint32_t next_range_m, double length_m);

[[nodiscard]] inline std::unexpected<MeasureError> fpga_failure(fpga::FpgaError error) {
  return std::unexpected(MeasureError{MeasureError::Fpga{std::move(error)}});
}

// The busy wait of one shot, never shorter than the parameters ask.
[[nodiscard]] inline std::chrono::milliseconds shot_wait(const params::MeasureParams& params) {
  return std::chrono::ceil<std::chrono::milliseconds>(params.shot_timeout);
}

// The light check, retried once after a wait for the FPGA when it read no data. Fails with
// Fpga, or LightDetected for a level above the limit.
template <fpga::FpgaBus B>
[[nodiscard]] std::expected<void, MeasureError> check_light(B& bus) {
  auto level = fpga::light_check(bus);
  if (!level && std::holds_alternative<fpga::FpgaError::NoData>(level.error().kind)) {
    log_light_check_no_data();
    if (auto ready = fpga::wait_ready(bus, LIGHT_CHECK_RETRY_WAIT); !ready) return fpga_failure(std::move(ready.error()));
    level = fpga::light_check(bus);
  }
  if (!level) return fpga_failure(std::move(level.error()));
  log_light_level(*level);
  if (*level > LIGHT_LIMIT) return std::unexpected(MeasureError{MeasureError::LightDetected{*level}});
  return {};
}

// Arms and fires one shot at the phase and reads its samples.
template <fpga::FpgaBus B>
[[nodiscard]] std::expected<std::vector<std::uint32_t>, fpga::FpgaError> shot(B& bus, const params::MeasureParams& params,
                                                                            std::uint8_t phase) {
  if (auto armed = fpga::configure(bus, params.acq, phase); !armed) return std::unexpected(std::move(armed.error()));
  if (auto idle = fpga::wait_idle(bus, shot_wait(params)); !idle) return std::unexpected(std::move(idle.error()));
  return fpga::read_samples(bus, params.acq.samples);
}

// One averaging round: a shot per phase, 32, 32 - s, … (s = 2 × phase_step, all modulo 256),
// each added to the accumulator; a shot whose mean exceeds the limit ends it with Saturated.
template <fpga::FpgaBus B>
[[nodiscard]] std::expected<void, MeasureError> run_round(B& bus, const params::MeasureParams& params,
                                                          process::Accumulator& accumulator) {
  const auto step = static_cast<std::uint8_t>(params.phase_step * 2);
  std::uint8_t phase = FIRST_PHASE;
  for (std::uint64_t j = 0; j < params.proc.compound_cnt; ++j) {
    auto samples = shot(bus, params, phase);
    if (!samples) return fpga_failure(std::move(samples.error()));
    if (const std::uint32_t level = fpga::mean(*samples); level > LIGHT_LIMIT) {
      return std::unexpected(MeasureError{MeasureError::Saturated{level}});
    }
    accumulator.add(j, *samples);
    phase = static_cast<std::uint8_t>(phase - step);
  }
  ++accumulator.rounds;
  return {};
}

// Light check, warm-up shot and the rounds; the trace of the last round.
template <fpga::FpgaBus B, ProgressFn F>
[[nodiscard]] std::expected<Trace, MeasureError> run_acquisition(B& bus, const params::MeasureParams& params,
                                                                 const MeasureSettings& settings, F& on_progress) {
  process::Accumulator accumulator(params.proc.compound_cnt, params.acq.samples);
  if (auto dark = check_light(bus); !dark) return std::unexpected(std::move(dark.error()));
  // The warm-up shot only gets the laser and receiver going: its samples are dropped unchecked.
  if (auto warm_up = shot(bus, params, FIRST_PHASE); !warm_up) return fpga_failure(std::move(warm_up.error()));

  const auto deadline = deadline_after(settings.duration);
  while (true) {
    if (auto round = run_round(bus, params, accumulator); !round) return std::unexpected(std::move(round.error()));
    Trace trace = make_trace(params, settings, accumulator);
    if (!on_progress(std::as_const(trace)) || std::chrono::steady_clock::now() >= deadline) return trace;
  }
}

// REG_CTRL 2, REG_CTRL 0 and the laser word with the enable bit clear (when the pulse and
// wavelength have one); the first failing write ends the sequence.
template <fpga::FpgaBus B>
[[nodiscard]] std::expected<void, fpga::FpgaError> laser_off(B& bus, const fpga::AcqConfig& acq) {
  if (auto written = fpga::write_reg(bus, fpga::REG_CTRL, 2); !written) return written;
  if (auto written = fpga::write_reg(bus, fpga::REG_CTRL, 0); !written) return written;
  if (const auto word = fpga::laser_word(acq, false)) return fpga::write_reg(bus, fpga::REG_LASER, *word);
  return {};
}

// What the probes found: the fibre length of the last probe that ran (0 when the stop
// request cut the probes short) and whether the progress callback asked to stop.
struct ProbeResult {
  double length_m = 0.0;
  bool stopped = false;
};

// The probe loop over the probe list, largest range first: `run_probe` acquires one probe and
// reports its length and whether it was stopped. The loop goes on while the next probe's range
// reaches 1.3 times the length found; after a stop no further probe runs, and the length
// becomes 0 if one would have. The first failure ends the loop.
template <class Run>
  requires std::invocable<Run&, const params::RangePulse&>
[[nodiscard]] std::expected<ProbeResult, MeasureError> run_probes(std::span<const params::RangePulse> probes,
                                                                  Run&& run_probe) {
  ProbeResult found;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    auto probe = run_probe(probes[i]);
    if (!probe) return std::unexpected(std::move(probe.error()));
    found = *probe;
    if (i + 1 == probes.size() || !next_probe_runs(probes[i + 1].range_m, found.length_m)) break;
    if (found.stopped) {
      // The stop came before the probes reached the fibre's length.
      found.length_m = 0.0;
      break;
    }
  }
  return found;
}

}  // namespace detail

// One acquisition with fixed parameters. Checks for light on the fibre (LightDetected), fires
// a warm-up shot, then repeats rounds of params.proc.compound_cnt interleaved shots, at least
// one, until settings.duration is over or on_progress answers false; on_progress receives the
// trace after every round. Switches the laser off at the end whatever happened; a failing
// write there replaces the result. Fails with Fpga for a bus failure and Saturated for a shot
// mean above LIGHT_LIMIT. A stop is no failure: the result holds the rounds done.
template <fpga::FpgaBus B, ProgressFn F>
[[nodiscard]] std::expected<Trace, MeasureError> acquire(B& bus, const params::MeasureParams& params,
                                                         const MeasureSettings& settings, F&& on_progress) {
  auto result = detail::run_acquisition(bus, params, settings, on_progress);
  if (auto off = detail::laser_off(bus, params.acq); !off) return detail::fpga_failure(std::move(off.error()));
  return result;
}

// The automatic measurement; settings.range_m and pulse_ns are not used. Probe acquisitions
// from the database's probe list (largest range first) measure the fibre length until the
// next probe's range falls below 1.3 times it; their progress traces reach on_progress with
// `probe` true. Then the range and pulse for that length are picked from the module's final
// ranges and the real acquisition runs with the caller's duration. When on_progress stopped a
// probe, no further probe runs and the final acquisition is a single round without progress
// traces. Fails with Params for a failing list query and with any failure of the probes, the
// parameter lookups and the final acquisition.
template <fpga::FpgaBus B, ProgressFn F>
[[nodiscard]] std::expected<AutoResult, MeasureError> measure_auto(B& bus, const params::CalibrationDb& db,
                                                                   std::string_view module_key,
                                                                   const MeasureSettings& settings, F&& on_progress) {
  auto probes = params::auto_probe_list(db, settings.wavelength_nm);
  if (!probes) return std::unexpected(MeasureError{MeasureError::Params{std::move(probes.error())}});
  auto finals = params::auto_range_list(db, module_key, settings.wavelength_nm);
  if (!finals) return std::unexpected(MeasureError{MeasureError::Params{std::move(finals.error())}});

  auto run_probe = [&](const params::RangePulse& probe) -> std::expected<detail::ProbeResult, MeasureError> {
    const MeasureSettings probe_setup = detail::probe_settings(settings, probe);
    auto probe_params = params::measure_params(db, module_key, probe_setup);
    if (!probe_params) return std::unexpected(std::move(probe_params.error()));
    bool stopped = false;
    auto forward = [&](const Trace& trace) {
      Trace copy = trace;
      copy.probe = true;
      stopped = !on_progress(std::as_const(copy));
      return !stopped;
    };
    auto trace = acquire(bus, *probe_params, probe_setup, forward);
    if (!trace) return std::unexpected(std::move(trace.error()));
    const double length_m = detail::probe_length_m(*trace);
    detail::log_probe(probe.range_m, probe.pulse_ns, length_m);
    return detail::ProbeResult{length_m, stopped};
  };
  auto found = detail::run_probes(*probes, run_probe);
  if (!found) return std::unexpected(std::move(found.error()));

  const params::RangePulse chosen = params::pick_range_pulse(*finals, found->length_m);
  MeasureSettings final_settings = settings;
  final_settings.range_m = chosen.range_m;
  final_settings.pulse_ns = chosen.pulse_ns;
  auto final_params = params::measure_params(db, module_key, final_settings);
  if (!final_params) return std::unexpected(std::move(final_params.error()));

  // After a stop, a single round without progress traces: averaging time 0.
  MeasureSettings single_round = final_settings;
  single_round.duration = std::chrono::nanoseconds::zero();
  auto trace = found->stopped ? acquire(bus, *final_params, single_round, [](const Trace&) { return true; })
                              : acquire(bus, *final_params, final_settings, on_progress);
  if (!trace) return std::unexpected(std::move(trace.error()));
  return AutoResult{std::move(*trace), final_settings, found->length_m};
}

}  // namespace otdr_core::measure
