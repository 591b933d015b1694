// The settings of one acquisition, combined from three calibration rows, and the choice of
// range and pulse of the final automatic acquisition.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "otdr_core/params.hpp"
#include "support/numeric.hpp"

namespace otdr_core::params {
namespace {

using measure::MeasureError;

constexpr double kSamplerHz = 25000000.0;
constexpr double kLightSpeedMps = 299792458.0;

std::unexpected<MeasureError> params_failure(ParamsError error) {
  return std::unexpected(MeasureError{MeasureError::Params{std::move(error)}});
}

std::unexpected<MeasureError> other_failure(std::string text) {
  return std::unexpected(MeasureError{MeasureError::Other{std::move(text)}});
}

// Shot length: the rule changes at 3000, not where both formulas agree.
std::size_t shot_samples(std::uint32_t hcp) {
  if (hcp < 3000) {
    return std::size_t{hcp} + 100;
  }
  return support::saturating_cast<std::size_t>(static_cast<double>(hcp) * 1.04 + 1.0);
}

// Metres between two output levels, multiplied in this order so the result is bit-exact.
double spacing_m(double ior, std::uint64_t compound_cnt, std::uint64_t insert_cnt) {
  const double product = (ior + ior) * kSamplerHz * static_cast<double>(compound_cnt) *
                         static_cast<double>(std::max<std::uint64_t>(insert_cnt, 1));
  return kLightSpeedMps / product;
}

std::uint64_t phase_step(std::uint64_t compound_cnt) {
  const std::uint64_t phases = std::max<std::uint64_t>(compound_cnt, 1);
  return phases <= 16 ? 16 / phases : 1;
}

// a * b, or the largest value when that does not fit.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

// Why the row cannot drive a measurement, if it cannot: a round without shots, or a shot, a
// record or a trace larger than any module delivers, which would only exhaust the memory.
std::optional<std::string> refused_geometry(const FpgaMeasureParam& row, std::uint32_t range_m) {
  const std::string entry = fmt::format("FPGA_MEASURE_PARAM entry for {} m has", range_m);
  // The spacing divides by compound_cnt, and a round fires that many shots.
  if (row.compound_cnt == 0) {
    return fmt::format("{} compound_cnt 0", entry);
  }
  const std::uint64_t samples = shot_samples(row.hardware_collet_point);
  if (samples > MAX_RECORD_SAMPLES) {
    return fmt::format("{} hardware_collet_point {}: more than {} samples per shot", entry,
                       row.hardware_collet_point, MAX_RECORD_SAMPLES);
  }
  if (saturating_product(row.compound_cnt, samples) > MAX_RECORD_SAMPLES) {
    return fmt::format("{} compound_cnt {}: more than {} samples per round with hardware_collet_point {}",
                       entry, row.compound_cnt, MAX_RECORD_SAMPLES, row.hardware_collet_point);
  }
  const std::uint64_t points =
      saturating_product(saturating_product(row.insert_cnt, row.compound_cnt), row.hardware_collet_point);
  if (points > MAX_TRACE_POINTS) {
    return fmt::format("{} insert_cnt {}: more than {} trace points with compound_cnt {} and hardware_collet_point {}",
                       entry, row.insert_cnt, MAX_TRACE_POINTS, row.compound_cnt, row.hardware_collet_point);
  }
  return std::nullopt;
}

std::chrono::nanoseconds shot_timeout(std::uint32_t ave_collect_time_us) {
  return 2 * std::chrono::microseconds(ave_collect_time_us) + std::chrono::milliseconds(500);
}

}  // namespace

std::expected<MeasureParams, MeasureError> measure_params(
    const CalibrationDb& db, std::string_view module_key,
    const measure::MeasureSettings& settings) {
  auto fpga = fpga_measure_param(db, settings.range_m);
  if (!fpga) {
    return params_failure(std::move(fpga.error()));
  }
  if (auto refused = refused_geometry(*fpga, settings.range_m)) {
    return other_failure(std::move(*refused));
  }
  auto rows = splice_params(db, module_key, settings.wavelength_nm, settings.pulse_ns);
  if (!rows) {
    return params_failure(std::move(rows.error()));
  }
  const auto gain = std::ranges::find(*rows, std::uint8_t{1}, &MeasureSpliceParam::section);
  if (gain == rows->end()) {
    return other_failure("no gain section 1");
  }
  auto cal = otdr_measure_param(db, module_key, settings.wavelength_nm);
  if (!cal) {
    return params_failure(std::move(cal.error()));
  }

  const std::uint32_t hcp = fpga->hardware_collet_point;
  return MeasureParams{
      .acq =
          {
              .wavelength_nm = settings.wavelength_nm,
              .range_m = settings.range_m,
              .pulse_ns = settings.pulse_ns,
              .add_cnt = fpga->fpga_add_cnt,
              .laser_power = gain->laser_power,
              .laser_power_mode = 0,
              .tia = gain->tia_position,
              .pos_nm = gain->after_amplifier,
              .apd = gain->apd_position,
              .samples = shot_samples(hcp),
          },
      .proc =
          {
              .compound_cnt = fpga->compound_cnt,
              .insert_cnt = fpga->insert_cnt,
              .spacing_m = spacing_m(settings.ior, fpga->compound_cnt, fpga->insert_cnt),
              .offset_m = (cal->user_calibrate + cal->device_calibrate) + cal->false_fiber_calibrate,
              .points = hcp,
              .range_m = settings.range_m,
              .hardware_dpi = fpga->hardware_dpi,
              .level_offset = 0,
          },
      .cal = *cal,
      .phase_step = phase_step(fpga->compound_cnt),
      .shot_timeout = shot_timeout(fpga->ave_collect_time),
  };
}

RangePulse pick_range_pulse(std::span<const RangePulse> ranges, double fiber_length_m) {
  // A length that is not a number fails this test and goes on to the search.
  if (ranges.empty() || fiber_length_m <= 50.0) {
    return {500, 10};
  }
  const auto wanted = support::saturating_cast<std::int64_t>(fiber_length_m * 1.3);
  const auto reaches = [wanted](const RangePulse& entry) {
    return std::int64_t{entry.range_m} >= wanted;
  };
  const auto found = std::ranges::find_if(ranges, reaches);
  return found != ranges.end() ? *found : ranges.back();
}

}  // namespace otdr_core::params
