#include "otdr_core/process.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "support/numeric.hpp"

namespace otdr_core::process {
namespace {

// Records of more rounds are scaled to this many before conversion (see to_levels).
constexpr std::uint32_t SCALE_ROUNDS = 1000;

// Each halving of a value adds 1500 thousandths of a dB (not 5000 * log10 2).
constexpr std::uint32_t HALVING_LEVEL = 1500;

// 5000 * log10(x) in thousandths of a dB through the table: values of 2048 and more are
// halved (integer division) until they fit. A shift by the excess bit length gives exactly
// the value of the repeated halving.
std::uint32_t log_level(const std::array<std::uint16_t, 2048>& table, std::uint64_t x) {
  const auto bits = static_cast<std::uint32_t>(std::bit_width(x));
  const std::uint32_t excess = bits > 11 ? bits - 11 : 0;
  return excess * HALVING_LEVEL + table[x >> excess];
}

// Integer mean of d[first, first + count); count > 0.
std::uint64_t mean(std::span<const std::uint32_t> d, std::size_t first, std::size_t count) {
  std::uint64_t sum = 0;
  for (std::size_t i = first; i < first + count; ++i) {
    sum += d[i];
  }
  return sum / count;
}

// The sum and the number of entries below INVALID_SAMPLE of the window [lo, hi), clipped
// to the record: entries past its end are treated as missing.
struct WindowSum {
  std::uint64_t sum = 0;
  std::uint64_t valid = 0;
};
WindowSum valid_sum(std::span<const std::uint32_t> d, std::int64_t lo, std::int64_t hi) {
  WindowSum result;
  const auto first = static_cast<std::size_t>(std::max<std::int64_t>(lo, 0));
  const auto last = std::min(static_cast<std::size_t>(std::max<std::int64_t>(hi, 0)), d.size());
  for (std::size_t i = first; i < last; ++i) {
    if (d[i] < INVALID_SAMPLE) {
      result.sum += d[i];
      ++result.valid;
    }
  }
  return result;
}

// Minimum of the means of the last three blocks of f entries of the record (f > 0), capped
// at INVALID_SAMPLE.
std::uint64_t tail_minimum(std::span<const std::uint32_t> d, std::size_t f) {
  const std::size_t n = d.size();
  const std::uint64_t t = std::min({mean(d, n - f, f), mean(d, n - 2 * f, f), mean(d, n - 3 * f, f)});
  return std::min<std::uint64_t>(t, INVALID_SAMPLE);
}

// The record scaled to SCALE_ROUNDS rounds (rounded to nearest), so that a sum of N rounds
// reads as the sum of 1000 rounds of the same per-round mean.
std::vector<std::uint32_t> scaled_record(std::span<const std::uint32_t> data, std::uint32_t rounds) {
  std::vector<std::uint32_t> d(data.size());
  const std::uint64_t half = rounds / 2;
  std::ranges::transform(data, d.begin(), [&](std::uint32_t value) {
    return static_cast<std::uint32_t>((std::uint64_t{value} * SCALE_ROUNDS + half) / rounds);
  });
  return d;
}

}  // namespace

Accumulator::Accumulator(std::uint64_t phases_, std::uint64_t points_)
    : data(phases_ * points_, 0), phases(phases_), points(points_) {}

void Accumulator::add(std::uint64_t phase, std::span<const std::uint32_t> samples) {
  // A phase outside the record would write past its end.
  if (phase >= phases) {
    return;
  }
  const std::uint64_t count = std::min<std::uint64_t>(points, samples.size());
  std::uint32_t* out = data.data() + phase;
  for (std::uint64_t i = 0; i < count; ++i) {
    out[i * phases] += samples[i];  // wraps modulo 2^32 by design
  }
}

const std::array<std::uint16_t, 2048>& log_table() {
  static const std::array<std::uint16_t, 2048> table = [] {
    std::array<std::uint16_t, 2048> t{};
    for (std::size_t x = 2; x < t.size(); ++x) {
      t[x] = support::saturating_cast<std::uint16_t>(5000.0 * std::log10(static_cast<double>(x)));
    }
    return t;
  }();
  return table;
}

double dpi_offset_m(float hardware_dpi) {
  if (hardware_dpi == 8.0F) {
    return 36.0;
  }
  if (hardware_dpi == 16.0F) {
    return 114.0;
  }
  if (hardware_dpi == 32.0F) {
    return 258.59;
  }
  return 0.0;
}

std::uint32_t baseline(std::uint32_t range_m, std::span<const std::uint32_t> d, double dx) {
  // The raw samples between 5 m and 20 m from the start of the record.
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  if (dx != 0.0) {
    lo = support::saturating_cast<std::int64_t>(5.0 / dx);
    hi = support::saturating_cast<std::int64_t>(20.0 / dx);
  }
  const std::int64_t width = hi - lo;  // lo and hi share their sign: no overflow
  const WindowSum window = valid_sum(d, lo, hi);

  if (range_m < 5001) {
    if (width <= 0 || window.valid == 0) {
      return INVALID_SAMPLE;
    }
    return static_cast<std::uint32_t>(window.sum / window.valid);
  }

  // Invalid entries count as 0 here: the sum is divided by the whole window length.
  const std::uint64_t front = width <= 0 ? 0 : window.sum / static_cast<std::uint64_t>(width);
  const auto q = support::saturating_cast<std::uint64_t>(static_cast<double>(d.size()) * 0.05);
  if (q < 3) {
    return static_cast<std::uint32_t>(front);
  }
  const std::uint64_t tail = tail_minimum(d, static_cast<std::size_t>(q / 3));
  if (range_m < 80001 && tail > front + 800) {
    return static_cast<std::uint32_t>(front);
  }
  return static_cast<std::uint32_t>(tail);
}

std::vector<std::uint32_t> interpolate(std::span<const std::uint32_t> d, std::uint64_t k) {
  if (k == 0) {
    return {};
  }
  std::vector<std::uint32_t> out(d.size() * k, 0);
  for (std::size_t j = 0; j + 1 < d.size(); ++j) {
    const std::uint64_t a = d[j];
    const std::uint64_t b = d[j + 1];
    std::uint32_t* row = out.data() + j * k;
    for (std::uint64_t i = 0; i < k; ++i) {
      row[i] = static_cast<std::uint32_t>(((k - i) * a + i * b) / k);
    }
  }
  return out;
}

std::vector<std::uint16_t> convert_samples(std::span<const std::uint32_t> v, std::uint64_t start,
                                           std::uint64_t count, std::uint32_t baseline_raw,
                                           std::uint32_t rounds, std::uint16_t level_offset) {
  const auto& table = log_table();
  const std::uint32_t gain = log_level(table, rounds);
  const std::int64_t floor = std::int64_t{baseline_raw} + std::int64_t{rounds};
  const std::uint32_t offset = std::uint32_t{level_offset} - gain;  // mod 2^32, cut to 16 bits below

  std::vector<std::uint16_t> levels(count, 0);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t index = start + i;  // wraps modulo 2^64 by design
    const std::int64_t value = index < v.size() ? std::int64_t{v[index]} : 0;
    if (value <= floor) {
      continue;  // x = value - baseline <= rounds: no signal
    }
    const auto x = static_cast<std::uint64_t>(value - baseline_raw);
    levels[i] = static_cast<std::uint16_t>(log_level(table, x) + offset);
  }
  return levels;
}

std::vector<std::uint16_t> to_levels(const ProcessParams& params, const Accumulator& acc) {
  // More than 1000 rounds: scale the sums to 1000 rounds, so the levels stay 5000 * log10 of
  // the per-round mean above the baseline and the baseline rules see the familiar scale.
  std::uint32_t rounds = acc.rounds;
  std::vector<std::uint32_t> scaled;
  std::span<const std::uint32_t> d = acc.data;
  if (rounds > SCALE_ROUNDS) {
    scaled = scaled_record(acc.data, rounds);
    d = scaled;
    rounds = SCALE_ROUNDS;
  }

  const double dx = static_cast<double>(params.insert_cnt) * params.spacing_m;
  const std::uint32_t b = baseline(params.range_m, d, dx);
  const std::vector<std::uint32_t> v = interpolate(d, params.insert_cnt);
  const auto start =
      support::saturating_cast<std::uint64_t>((dpi_offset_m(params.hardware_dpi) + params.offset_m) / params.spacing_m);

  const std::uint32_t product = static_cast<std::uint32_t>(params.insert_cnt) *
                                static_cast<std::uint32_t>(params.compound_cnt) * params.points;
  const auto count = support::saturating_cast<std::uint64_t>(1.02 * static_cast<double>(product));
  return convert_samples(v, start, count, b, rounds, params.level_offset);
}

}  // namespace otdr_core::process
