#include "otdr_core/filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace otdr_core::filter {
namespace {

using Levels = std::vector<std::uint16_t>;

Levels smoothed(Levels levels, std::uint32_t pulse_ns) {
  smooth(levels, pulse_ns);
  return levels;
}

TEST(Smooth, ShortTracesPassUnchanged) {
  for (const Levels& levels : {Levels{}, Levels{500}, Levels{500, 9}, Levels{500, 9, 40000}}) {
    EXPECT_EQ(smoothed(levels, 100), levels) << levels.size() << " levels";
  }
}

// Every kernel reads already placed values as its left neighbours: output 3 carries the
// value computed for position 1, and position 4 already reads that value at index 3.
// Eight levels: no tail maximum, noise 0, every position takes the 7-tap kernel.
TEST(Smooth, KernelsReadThePlacedValuesToTheirLeft) {
  // k = 0: (2*8 + 2*16 + 2*24 + 2*32) / 8 = 20       (never reaches the output)
  // k = 1: (2*16 + 2*24 + 2*32 + 2*40) / 8 = 28      -> output 3
  // k = 2: (2*24 + 16+32 + 2*40 + 2*48) / 8 = 34     -> output 4
  // k = 3: (2*32 + 24+40 + 16+48 + 2*56) / 8 = 38    -> output 5
  // k = 4: (2*40 + 28+48 + 24+56 + 16+64) / 8 = 39   -> output 6 (a[3] is now 28)
  // k = 5: (2*48 + 34+56 + 28+64 + 24+0) / 8 = 37    -> output 7 (a[4] = 34, past the end 0)
  EXPECT_EQ(smoothed(Levels{8, 16, 24, 32, 40, 48, 56, 64}, 100), (Levels{8, 16, 24, 28, 34, 38, 39, 37}));
}

TEST(Smooth, ConstantTraces) {
  struct Case {
    const char* name;
    std::uint16_t value;
    std::size_t n;
    std::uint32_t pulse_ns;
    std::uint16_t last;  // the expected last level; all others keep the value
  };
  const std::vector<Case> cases = {
      {"long kernel, short pulse", 1000, 500, 100, 1000},
      {"long kernel, long pulse", 1000, 500, 20000, 1000},
      {"medium kernel", 3, 500, 100, 3},
      {"medium kernel, long pulse", 3, 500, 10000, 3},
      // 3 * (15 / 16) = 0: noise 0, so the 7-tap kernel runs into the zeros past the end.
      {"value 3 with 107 levels", 3, 107, 100, 2},
      // (2*2 + 2 + 2 + 2 + 2 + 2 + 0) / 8 = 1
      {"value 2 with 500 levels", 2, 500, 100, 1},
  };
  for (const Case& c : cases) {
    Levels expected(c.n, c.value);
    expected.back() = c.last;
    EXPECT_EQ(smoothed(Levels(c.n, c.value), c.pulse_ns), expected) << c.name;
  }
}

TEST(Smooth, LevelsAtTheNoiseTakeTheLongAverageAboveIt) {
  // Twelve levels: noise 0, so the 0 at position 9 takes the 16-tap average (above 0).
  // Positions 6 to 8 see the 0 in their 7-tap kernel: (5600) / 8 = 700.
  // Position 9: 2*a[9] + (a[8] + a[10]) + (a[7] + a[11]), then past the end the mirrored
  // pairs a[m - 7] + a[m + 1] for m = 3 ... 7, where a[7] = 800 and a[8] = 700 are already
  // placed values: (0 + 1500 + 1600 + 4 * 800 + 1500) / 16 = 487.
  Levels levels(12, 800);
  levels[9] = 0;
  EXPECT_EQ(smoothed(levels, 100), (Levels{800, 800, 800, 800, 800, 800, 800, 800, 700, 700, 700, 487}));
}

// The smoothing exactly as written, one position and one kernel tap at a time, to check the
// sliding sums and the fast paths of the real one against.
Levels reference_smooth(const Levels& s, std::uint32_t p) {
  const std::int64_t n = static_cast<std::int64_t>(s.size());
  if (n == 0) {
    return s;
  }
  std::uint32_t c = 0;
  if (n >= 100) {
    c = *std::max_element(s.end() - n / 100, s.end());
  }
  const auto l = static_cast<std::uint32_t>(0.15 * static_cast<double>(n));
  std::uint32_t e = 0;
  if (l >= 3) {
    const std::int64_t f = l / 3;
    std::uint32_t sums[3] = {};
    for (int b = 0; b < 3; ++b) {
      for (std::int64_t i = n - (b + 1) * f; i < n - b * f; ++i) {
        const std::uint32_t v = s[static_cast<std::size_t>(i)];
        sums[b] += v > c + 3000 ? c : v;
      }
    }
    e = std::min({3 * (sums[0] / l), 3 * (sums[1] / l), 3 * (sums[2] / l)});
  }
  const std::uint32_t g = std::min(e, c / 2);
  std::vector<std::uint32_t> a(s.begin(), s.end());
  a.resize(s.size() + 256, 0);
  std::vector<std::uint32_t> b(s.begin(), s.end());
  const auto at = [&](std::int64_t j) {
    return j < 0 || j >= static_cast<std::int64_t>(a.size()) ? 0U : a[static_cast<std::size_t>(j)];
  };
  const auto kernel = [&](std::int64_t k, std::int64_t h, bool mirror) {
    std::uint32_t sum = 0;
    for (std::int64_t m = 0; m < h; ++m) {
      if (m >= k) {
        sum += at(k + m) + (mirror ? at(k + m) : at(k + m + h));
      } else if (k + m < n) {
        sum += at(k - m) + at(k + m);
      } else {
        sum += at(k + m - 2 * h) + at(k + m - h);
      }
    }
    return sum / static_cast<std::uint32_t>(2 * h);
  };
  const auto w4 = [&](std::int64_t k) {
    std::uint32_t sum = 2 * at(k);
    for (std::int64_t m = 1; m <= 3; ++m) {
      sum += m >= k ? 2 * at(k + m) : at(k - m) + at(k + m);
    }
    return sum / 8;
  };
  const std::int64_t hm = p >= 10000 ? 54 : 4;
  const std::int64_t hl = p >= 10000 ? 54 : 8;
  for (std::int64_t k = 0; k < n; ++k) {
    const std::uint32_t x = at(k);
    std::uint32_t v = 0;
    if (static_cast<double>(k) < 0.003 * static_cast<double>(n)) {
      v = static_cast<double>(x) < 2.5 * g ? x : w4(k);
    } else if (x > 3.5 * g) {
      v = w4(k);
    } else if (x > 2.5 * g) {
      v = kernel(k, hm, false);
    } else if (x > g) {
      v = kernel(k, hl, true);
    } else {
      const std::uint32_t w = kernel(k, hl, true);
      v = static_cast<float>(w) > static_cast<float>(g) * 1.5F ? w : x;
    }
    b[static_cast<std::size_t>(k)] = v % 65536;
    if (k >= 3) {
      a[static_cast<std::size_t>(k)] = b[static_cast<std::size_t>(k - 2)];
    }
  }
  Levels out(s.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint16_t>(a[i]);
  }
  return out;
}

// A decaying trace with noise, a reflection and a tail of noise with spikes, so that every
// kernel, the start region and the end rules all take part.
Levels noisy_trace(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 300.0);
  Levels levels(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double fibre = i < n * 3 / 4 ? 30000.0 - 8000.0 * static_cast<double>(i) / static_cast<double>(n) : 2000.0;
    levels[i] = static_cast<std::uint16_t>(std::clamp(fibre + noise(rng), 0.0, 65535.0));
  }
  for (std::size_t i = n / 3; i < n / 3 + 8 && i < n; ++i) {
    levels[i] = 60000;
  }
  for (std::size_t i = n - 1; i > n * 7 / 8; i -= 17) {
    levels[i] = 9000;  // spikes in the tail count as the tail maximum
  }
  return levels;
}

TEST(Smooth, MatchesTheTapByTapDefinition) {
  struct Case {
    std::size_t n;
    std::uint32_t pulse_ns;
  };
  for (const Case c : {Case{19, 100}, {99, 100}, {120, 9999}, {120, 10000}, {333, 1000}, {3000, 100},
                       {3000, 20000}, {50000, 5000}, {50000, 10000}}) {
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      const Levels input = noisy_trace(c.n, seed);
      ASSERT_EQ(smoothed(input, c.pulse_ns), reference_smooth(input, c.pulse_ns))
          << c.n << " levels, " << c.pulse_ns << " ns, seed " << seed;
    }
  }
}

// The two rules that only change the noise level or the first positions, each with a trace
// where leaving the rule out changes one level of the output.
TEST(Smooth, TailSpikesAndTheStartRegion) {
  struct Case {
    const char* name;
    Levels levels;
    std::size_t at;
    std::uint16_t expected;
  };
  Levels spiky(100, 1000);
  spiky[99] = 5000;  // the tail maximum c
  spiky[86] = spiky[91] = spiky[96] = 20000;
  Levels start(1000, 1000);
  start[5] = 9000;
  const Case cases[] = {
      // Each noise block holds a spike above c + 3000, counted as c: the blocks give 1800,
      // 1800 and 2598, so the noise is 1800 rather than c / 2 = 2500. Level 85 (1000, at or
      // below the noise) then takes its long average, 3375 > 1.5 × 1800, placed at 87.
      {"tail spikes count as the tail maximum", spiky, 87, 3375},
      // The noise is 500 and position 2 lies in the start region (2 < 0.003 × 1000): its
      // 1000 is below 2.5 × 500 and stays, where the long kernel would give 2000 (it reads
      // the 9000 twice); placed at 4.
      {"the start region keeps levels below 2.5 times the noise", start, 4, 1000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(smoothed(c.levels, 100)[c.at], c.expected) << c.name;
  }
}

}  // namespace
}  // namespace otdr_core::filter
