#include "otdr_core/process.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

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

// Converts interpolated values into levels for one baseline and number of rounds.
class LevelConverter {
 public:
  LevelConverter(std::uint32_t baseline_raw, std::uint32_t rounds, std::uint16_t level_offset)
      : table_(log_table()),
        baseline_(baseline_raw),
        floor_(std::uint64_t{baseline_raw} + rounds),
        offset_(std::uint32_t{level_offset} - log_level(table_, rounds)) {}  // mod 2^32

  // Without a branch: in the noise the test goes either way at random.
  [[nodiscard]] std::uint16_t operator()(std::uint32_t value) const {
    const bool signal = value > floor_;  // else x = value - baseline <= rounds, negative x included
    const std::uint32_t x = signal ? value - baseline_ : 0;
    const auto level = static_cast<std::uint16_t>(log_level(table_, x) + offset_);
    return signal ? level : std::uint16_t{0};
  }

 private:
  const std::array<std::uint16_t, 2048>& table_;
  std::uint32_t baseline_;
  std::uint64_t floor_;
  std::uint32_t offset_;
};

// Division of 32-bit numerators by a fixed divisor 1 <= k < 2^32 through a multiplication
// with ceil(2^64 / k): the error of that reciprocal stays below 1 / k for numerators below
// 2^32, so the quotient is exact, at the price of one wide multiplication.
class Divider {
 public:
  explicit Divider(std::uint64_t k) : k_(k), reciprocal_(k == 1 ? 0 : ~std::uint64_t{0} / k + 1) {}

  [[nodiscard]] std::uint64_t quotient(std::uint32_t n) const {
    __extension__ using u128 = unsigned __int128;
    return k_ == 1 ? n : static_cast<std::uint64_t>((u128{n} * reciprocal_) >> 64);
  }

 private:
  std::uint64_t k_;
  std::uint64_t reciprocal_;
};

// The interpolated values of d at indices first ... first + out.size() - 1 of the whole list
// (k values per entry; see interpolate), for k >= 1 and indices inside the list.
// ((k - i) a + i b) / k = a + floor(i (b - a) / k), which needs no division per value.
void interpolate_into(std::span<const std::uint32_t> d, std::uint64_t k, std::uint64_t first,
                      std::span<std::uint32_t> out) {
  if (k > 0xFFFF) {
    // No module interpolates this finely: the definition, value by value (its 64-bit
    // products wrap from k = 2^32 on).
    for (std::size_t t = 0; t < out.size(); ++t) {
      const std::uint64_t j = (first + t) / k;
      const std::uint64_t i = (first + t) % k;
      out[t] = j + 1 < d.size() ? static_cast<std::uint32_t>(((k - i) * d[j] + i * d[j + 1]) / k) : 0;
    }
    return;
  }
  const Divider divide(k);
  const auto sk = static_cast<std::int64_t>(k);
  const std::optional<int> shift =
      std::has_single_bit(k) ? std::optional<int>(std::countr_zero(k)) : std::nullopt;
  std::uint64_t j = first / k;
  std::uint64_t i = first % k;
  std::size_t filled = 0;
  while (filled < out.size()) {
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(k - i, out.size() - filled));
    std::uint32_t* row = out.data() + filled;
    filled += length;
    if (j + 1 >= d.size()) {
      std::fill_n(row, length, 0U);  // after the last raw value
    } else if (shift) {
      // A power of two: the definition itself, its division a shift.
      const std::uint64_t a = d[j];
      const std::uint64_t b = d[j + 1];
      for (std::size_t t = 0; t < length; ++t) {
        const std::uint64_t it = i + t;
        row[t] = static_cast<std::uint32_t>(((k - it) * a + it * b) >> *shift);
      }
    } else {
      // floor((b - a) / k) as step and remainder in [0, k), so falling entries need no
      // branch of their own: value(i) = a + i * step + floor(i * rem / k), where
      // i * rem < k^2 < 2^32.
      const std::int64_t a = d[j];
      const std::int64_t b = d[j + 1];
      const auto magnitude = static_cast<std::uint32_t>(b >= a ? b - a : a - b);
      const auto whole = static_cast<std::int64_t>(divide.quotient(magnitude));
      const auto part = static_cast<std::int64_t>(magnitude) - whole * sk;
      const bool falls = b < a;
      const std::int64_t step = falls ? -whole - (part != 0 ? 1 : 0) : whole;
      const auto rem = static_cast<std::uint64_t>(falls && part != 0 ? sk - part : part);
      for (std::size_t t = 0; t < length; ++t) {
        const std::uint64_t it = i + t;
        const auto below = static_cast<std::uint32_t>(it * rem);
        row[t] = static_cast<std::uint32_t>(a + static_cast<std::int64_t>(it) * step +
                                            static_cast<std::int64_t>(divide.quotient(below)));
      }
    }
    ++j;
    i = 0;
  }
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
  std::vector<std::uint32_t> out(d.size() * k);
  if (k != 0) {
    interpolate_into(d, k, 0, out);
  }
  return out;
}

std::vector<std::uint16_t> convert_samples(std::span<const std::uint32_t> v, std::uint64_t start,
                                           std::uint64_t count, std::uint32_t baseline_raw,
                                           std::uint32_t rounds, std::uint16_t level_offset) {
  const LevelConverter convert(baseline_raw, rounds, level_offset);
  std::vector<std::uint16_t> levels(count, 0);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t index = start + i;  // wraps modulo 2^64 by design
    if (index < v.size()) {
      levels[i] = convert(v[index]);
    }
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
  const auto start =
      support::saturating_cast<std::uint64_t>((dpi_offset_m(params.hardware_dpi) + params.offset_m) / params.spacing_m);
  const std::uint32_t product = static_cast<std::uint32_t>(params.insert_cnt) *
                                static_cast<std::uint32_t>(params.compound_cnt) * params.points;
  const auto count = support::saturating_cast<std::uint64_t>(1.02 * static_cast<double>(product));

  const std::uint64_t k = params.insert_cnt;
  if (k == 0) {
    return convert_samples({}, start, count, b, rounds, params.level_offset);
  }
  // The same as convert_samples(interpolate(d, k), ...), but the interpolated values are
  // produced a cache-sized block at a time instead of as one list of the record's size.
  const LevelConverter convert(b, rounds, params.level_offset);
  const std::uint64_t total = d.size() * k;
  std::vector<std::uint16_t> levels(count, 0);  // reads outside the interpolated list give 0
  std::array<std::uint32_t, 4096> block{};
  const auto fill = [&](std::uint64_t out_first, std::uint64_t in_first, std::uint64_t n) {
    for (std::uint64_t done = 0; done < n; done += block.size()) {
      const std::span<std::uint32_t> values(block.data(), std::min<std::uint64_t>(block.size(), n - done));
      interpolate_into(d, k, in_first + done, values);
      for (std::size_t t = 0; t < values.size(); ++t) {
        levels[out_first + done + t] = convert(values[t]);
      }
    }
  };
  // Output i reads entry start + i modulo 2^64: first from start on, then, if the index
  // wraps within count, from entry 0 on.
  if (start < total) {
    fill(0, start, std::min(count, total - start));
  }
  const std::uint64_t wrap = 0 - start;
  if (start > 0 && wrap < count) {
    fill(wrap, 0, std::min(count - wrap, total));
  }
  return levels;
}

}  // namespace otdr_core::process
