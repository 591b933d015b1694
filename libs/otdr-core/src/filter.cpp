#include "otdr_core/filter.hpp"

#include <algorithm>
#include <vector>

#include "support/numeric.hpp"

namespace otdr_core::filter {
namespace {

// Entries past the levels supply the zeros the kernels read beyond the end.
constexpr std::size_t PADDING = 256;

// The working list: the levels followed by zeros. Left of the position being smoothed it
// holds already placed values, at and right of it still the input levels. Every value it
// ever holds fits 16 bits (levels, and results kept to their low 16 bits), so it is stored
// as such; the kernels sum in 32 bits.
class Work {
 public:
  explicit Work(std::span<const std::uint16_t> levels) : a_(levels.size() + PADDING, 0), n_(levels.size()) {
    std::ranges::copy(levels, a_.begin());
  }

  [[nodiscard]] std::uint32_t at(std::int64_t j) const {
    return j < 0 || j >= static_cast<std::int64_t>(a_.size()) ? 0 : a_[static_cast<std::size_t>(j)];
  }
  [[nodiscard]] std::uint32_t operator[](std::size_t j) const { return a_[j]; }
  void set(std::size_t j, std::uint16_t value) { a_[j] = value; }
  [[nodiscard]] std::size_t size() const { return n_; }

  // The short 7-tap kernel.
  [[nodiscard]] std::uint32_t w4(std::size_t k) const {
    if (k >= 4) {
      return pairs4(k) / 8;
    }
    const auto sk = static_cast<std::int64_t>(k);
    std::uint32_t sum = 2 * at(sk);
    for (std::int64_t m = 1; m <= 3; ++m) {
      sum += m >= sk ? 2 * at(sk + m) : at(sk - m) + at(sk + m);
    }
    return sum / 8;
  }

  // The medium (mirror = false) or long (mirror = true) kernel of half-width h at a position
  // where some taps fall off either end.
  [[nodiscard]] std::uint32_t edge(std::size_t k, std::int64_t h, bool mirror) const {
    const auto sk = static_cast<std::int64_t>(k);
    const auto n = static_cast<std::int64_t>(n_);
    std::uint32_t sum = 0;
    for (std::int64_t m = 0; m < h; ++m) {
      if (m >= sk) {
        sum += at(sk + m) + (mirror ? at(sk + m) : at(sk + m + h));
      } else if (sk + m < n) {
        sum += at(sk - m) + at(sk + m);
      } else {
        sum += at(sk + m - 2 * h) + at(sk + m - h);
      }
    }
    return sum / static_cast<std::uint32_t>(2 * h);
  }

  // The medium kernel of half-width 4.
  [[nodiscard]] std::uint32_t medium4(std::size_t k) const {
    return k >= 4 && k + 3 < n_ ? pairs4(k) / 8 : edge(k, 4, false);
  }

 private:
  // The centre twice and three neighbour pairs; k >= 4.
  [[nodiscard]] std::uint32_t pairs4(std::size_t k) const {
    const std::uint16_t* p = a_.data() + k;
    return 2U * p[0] + p[-1] + p[1] + p[-2] + p[2] + p[-3] + p[3];
  }

  std::vector<std::uint16_t> a_;
  std::size_t n_;
};

// The noise level g from the tail of the trace.
std::uint32_t noise_level(std::span<const std::uint16_t> s) {
  const std::size_t n = s.size();
  std::uint32_t c = 0;
  if (n >= 100) {
    c = *std::ranges::max_element(s.last(n / 100));
  }
  const auto l = support::saturating_cast<std::uint32_t>(0.15 * static_cast<double>(n));
  std::uint32_t e = 0;
  if (l >= 3) {
    const std::size_t f = l / 3;
    // Spikes above c + 3000 count as c, so a reflection in the tail does not raise the noise.
    const auto block = [&](std::size_t first) {
      std::uint32_t sum = 0;
      for (const std::uint32_t level : s.subspan(first, f)) {
        sum += level > c + 3000 ? c : level;
      }
      return 3 * (sum / l);
    };
    e = std::min({block(n - f), block(n - 2 * f), block(n - 3 * f)});
  }
  return std::min(e, c / 2);
}

}  // namespace

void smooth(std::span<std::uint16_t> levels, std::uint32_t pulse_ns) {
  const std::size_t n = levels.size();
  if (n == 0) {
    return;
  }
  const std::uint32_t g = noise_level(levels);
  const double above_medium = 2.5 * static_cast<double>(g);
  const double above_short = 3.5 * static_cast<double>(g);
  const float above_noise = static_cast<float>(g) * 1.5F;
  const double start_region = 0.003 * static_cast<double>(n);

  const bool long_pulse = pulse_ns >= 10000;
  const std::int64_t wide_h = long_pulse ? 54 : 8;  // the long kernel, and the medium one of long pulses
  const auto wide_div = static_cast<std::uint32_t>(2 * wide_h);

  Work a(levels);
  // The results of positions k - 2 and k - 1, kept to their low 16 bits: the value placed
  // at k is the one computed at k - 2.
  std::uint16_t two_back = 0;
  std::uint16_t one_back = 0;

  // Sum of a[k - h + 1 ... k + h - 1] for the wide kernel, slid along with k: the sums wrap
  // modulo 2^32, so sliding gives exactly the kernel's own sums.
  std::uint32_t window = 0;
  for (std::int64_t j = 1 - wide_h; j < wide_h; ++j) {
    window += a.at(j);
  }

  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t x = a[k];
    const auto sk = static_cast<std::int64_t>(k);
    const bool wide_inside = sk >= wide_h && sk + wide_h - 1 < static_cast<std::int64_t>(n);
    const auto wide = [&](bool mirror) { return wide_inside ? (window + x) / wide_div : a.edge(k, wide_h, mirror); };
    const auto medium = [&] { return long_pulse ? wide(false) : a.medium4(k); };

    std::uint32_t v = 0;
    if (static_cast<double>(k) < start_region) {
      v = static_cast<double>(x) < above_medium ? x : a.w4(k);
    } else if (static_cast<double>(x) > above_short) {
      v = a.w4(k);
    } else if (static_cast<double>(x) > above_medium) {
      v = medium();
    } else if (x > g) {
      v = wide(true);
    } else {
      const std::uint32_t w = wide(true);
      v = static_cast<float>(w) > above_noise ? w : x;
    }
    if (k >= 3) {
      a.set(k, two_back);
    }
    two_back = one_back;
    one_back = static_cast<std::uint16_t>(v);
    window += a[k] - x + a.at(sk + wide_h) - a.at(sk - wide_h + 1);
  }

  for (std::size_t i = 0; i < n; ++i) {
    levels[i] = static_cast<std::uint16_t>(a[i]);
  }
}

}  // namespace otdr_core::filter
