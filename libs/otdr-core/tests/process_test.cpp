/*
 * Checks the path from raw shots to logarithmic trace levels, first step by step and then as a
 * whole. Shots are summed per phase into an interleaved accumulator, whose round count the caller
 * sets separately. `to_levels` then estimates a baseline from the raw sums, interpolates the
 * record and converts the values above the baseline through the log table, starting at an offset
 * in metres. Most expected numbers are worked out by hand, and one test rebuilds the result from
 * the separate steps.
 */
#include "otdr_core/process.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "support/numeric.hpp"

namespace otdr_core::process {
namespace {

using Record = std::vector<std::uint32_t>;

// Entry x is 5000 times log10(x), cut to an integer: x = 2 gives 1505.15 and so 1505. Entry 0 is
// set to 0, because the logarithm is undefined there.
TEST(LogTable, HoldsTruncatedDecibelsOfItsIndex) {
  struct Case {
    std::size_t x;
    std::uint16_t level;
  };
  for (const Case c : {Case{0, 0}, {1, 0}, {2, 1505}, {10, 5000}, {100, 10000}, {1000, 15000}, {1024, 15051},
                       {2047, 16555}}) {
    EXPECT_EQ(LOG_TABLE[c.x], c.level) << "x = " << c.x;
  }
  // The last valid index is 2047, so larger values have to be scaled down before a lookup.
  EXPECT_EQ(LOG_TABLE.size(), 2048U);
}

TEST(Accumulator, AddsEachPhaseInterleavedAndWraps) {
  // Three phases of four points. Sample i of phase p is stored at i * 3 + p, so sample 1 of phase
  // 2 lands in entry 5.
  Accumulator acc(3, 4);
  ASSERT_EQ(acc.data.size(), 12U);
  EXPECT_EQ(acc.rounds, 0U);

  acc.add(0, Record{1, 2, 3, 4, 99});  // the fifth sample lies beyond `points`
  acc.add(2, Record{10, 20});          // a short shot fills only its first positions
  acc.add(1, Record{0xFFFFFFFF, 5, 5, 5});
  acc.add(1, Record{2, 0, 0, 0});  // wraps modulo 2^32
  acc.add(3, Record{7, 7, 7, 7});  // no such phase: ignored
  // Read in groups of three, one group per point. Phase 1 starts with 0xFFFFFFFF + 2, which wraps
  // to 1, and the short phase 2 leaves zeros in the last two groups.
  EXPECT_EQ(acc.data, (Record{1, 1, 10, 2, 5, 20, 3, 5, 0, 4, 5, 0}));
}

TEST(DpiOffset, KnownColumnValuesOnly) {
  EXPECT_EQ(dpi_offset_m(8.0F), 36.0);
  EXPECT_EQ(dpi_offset_m(16.0F), 114.0);
  EXPECT_EQ(dpi_offset_m(32.0F), 258.59);
  // The match is exact, so even the float just below 16 gets no offset, and NaN falls through to 0
  // as well.
  for (const float other : {0.0F, 8.5F, 15.999999F, 64.0F, std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_EQ(dpi_offset_m(other), 0.0) << other;
  }
}

TEST(Interpolate, LinearBetweenEntriesWithZeroTail) {
  // Each entry expands into k values leading to its successor. The last entry has none, so its k
  // values are 0, even with k = 1, where 40 is lost. The output keeps the length n * k.
  EXPECT_EQ(interpolate(Record{10, 20, 40}, 2), (Record{10, 15, 20, 30, 0, 0}));
  EXPECT_EQ(interpolate(Record{0, 10}, 3), (Record{0, 3, 6, 0, 0, 0}));  // truncated
  EXPECT_EQ(interpolate(Record{10, 0}, 3), (Record{10, 6, 3, 0, 0, 0}));  // falling, truncated
  EXPECT_EQ(interpolate(Record{10, 20, 40}, 1), (Record{10, 20, 0}));
  EXPECT_EQ(interpolate(Record{7}, 2), (Record{0, 0}));
  EXPECT_TRUE(interpolate(Record{10, 20}, 0).empty());
  EXPECT_TRUE(interpolate(Record{}, 4).empty());
  // Against the definition, term by term, on rising and falling full-range values.
  std::mt19937 rng(3);
  // The generator has a fixed seed, so a failure can be repeated with the same values.
  Record d(200);
  for (auto& value : d) {
    value = static_cast<std::uint32_t>(rng());
  }
  // The three-entry record keeps the output at 210000 values for k = 70000, while 4000000000 *
  // 70000 still needs 64-bit arithmetic.
  const Record few{4000000000U, 7, 123};
  for (const std::uint64_t k : {1U, 2U, 3U, 5U, 7U, 16U, 1000U, 70000U}) {
    const Record& in = k > 1000 ? few : d;
    const Record out = interpolate(in, k);
    // Stops before the last entry, whose block is the zero tail rather than an interpolation.
    for (std::size_t j = 0; j + 1 < in.size(); ++j) {
      for (std::uint64_t i = 0; i < k; ++i) {
        // The weighted sum is divided once at the end, so truncation happens a single time.
        // Rounding each term separately would give a different result.
        ASSERT_EQ(out[j * k + i], ((k - i) * std::uint64_t{in[j]} + i * std::uint64_t{in[j + 1]}) / k)
            << "k " << k << " at " << j << ", " << i;
      }
    }
  }
  // The 64-bit products do not overflow for full 32-bit sums.
  EXPECT_EQ(interpolate(Record{0xFFFFFFFF, 0xFFFFFFFF}, 4)[3], 0xFFFFFFFFU);
}

// A record of `size` entries: the front window (entries 5 ... 19 at dx = 1) holds `front`,
// the rest `rest`, and the last `tail_count` entries `tail`.
Record record(std::size_t size, std::uint32_t front, std::uint32_t rest, std::uint32_t tail,
              std::size_t tail_count) {
  Record d(size, rest);
  for (std::size_t i = 5; i < 20 && i < size; ++i) {
    d[i] = front;
  }
  // Written last, so the tail wins where it overlaps the front window in a short record.
  for (std::size_t i = size - tail_count; i < size; ++i) {
    d[i] = tail;
  }
  return d;
}

TEST(Baseline, FrontWindowAndTailRules) {
  // The front window lies between 5 m and 20 m. One of its 15 entries is invalid, so the
  // short-range mean is 14000 / 14 = 1000 and the long-range one is 14000 / 15 = 933. The
  // surrounding 50000 would show up at once if the window were too wide.
  Record with_invalid = record(100, 1000, 50000, 50000, 0);
  with_invalid[7] = INVALID_SAMPLE;  // ignored by the window, and not counted

  const Record all_invalid = record(100, INVALID_SAMPLE, 5, 5, 0);
  struct Case {
    const char* name;
    std::uint32_t range_m;
    Record d;
    double dx;
    std::uint32_t expected;
  };
  // Up to 5000 m the front mean is the result. Beyond that the smallest of three tail block means
  // replaces it, unless the tail is more than 800 above the front. In that case the front mean
  // stays in use up to 80000 m, and the tail is used from 80001 m on. In a record of 100 entries
  // the last three are enough to set all three tail blocks. For dx = 2 the window starts at entry
  // 2 (5 / 2, truncated) and ends before entry 10, giving 36 / 8 = 4.
  const std::vector<Case> cases = {
      {"short range: mean of the valid window values", 5000, with_invalid, 1.0, 1000},
      {"from 5001 m invalid values count as 0 in the window", 5001, with_invalid, 1.0, 1000 * 14 / 15},
      {"short range, all invalid", 5000, all_invalid, 1.0, INVALID_SAMPLE},
      {"long range, all invalid: front mean 0, tail 5 is not above it + 800", 5001, all_invalid, 1.0, 5},
      {"tail 801 above the front mean below 80001 m", 80000, record(100, 1000, 1000, 1801, 3), 1.0, 1000},
      {"tail 801 above the front mean from 80001 m", 80001, record(100, 1000, 1000, 1801, 3), 1.0, 1801},
      {"tail 800 above the front mean", 80000, record(100, 1000, 1000, 1800, 3), 1.0, 1800},
      {"tail below the front mean", 5001, record(100, 1000, 1000, 900, 3), 1.0, 900},
      {"the smallest of the three tail blocks", 5001, record(100, 1000, 1000, 950, 2), 1.0, 950},
      {"tail capped at INVALID_SAMPLE", 80001, record(100, 1000, 1000, 0xFFFFFFFF, 3), 1.0, INVALID_SAMPLE},
      {"fewer than 60 entries: the front mean", 80001, record(59, 1000, 1000, 9000, 3), 1.0, 1000},
      {"dx 0: empty window", 1000, record(100, 1000, 1000, 1000, 0), 0.0, INVALID_SAMPLE},
      {"dx 0 at long range: front mean 0, tail far above", 5001, record(100, 1000, 1000, 1000, 0), 0.0, 0},
      {"window of dx 2 is entries 2 ... 9", 1000, Record{0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 1000, 1000}, 2.0, 4},
      {"window past the record's end: the entries present", 1000, Record{9, 9, 9, 9, 9, 2, 4}, 1.0, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(baseline(c.range_m, c.d, c.dx), c.expected) << c.name;
  }
}

TEST(ConvertSamples, LevelsAboveTheBaselinePerRound) {
  struct Case {
    const char* name;
    std::uint32_t rounds;
    std::uint32_t x;  // value above the baseline
    std::uint16_t level_offset;
    std::uint16_t expected;
  };
  // Values beyond the table are halved until they fit, and each halving adds 1500. With x = 4096
  // two halvings reach 1024, giving 3000 + 15051. The level of the round count is then subtracted:
  // for 100 rounds and x = 2048 that is 1500 + 15051 - 10000 = 6551. A value not above the number
  // of rounds gives 0, which also prevents a negative level.
  const std::vector<Case> cases = {
      {"no round yet: 0 gives 0", 0, 0, 0, 0},
      {"no round yet: table value", 0, 2, 0, 1505},
      {"no round yet: halved value", 0, 4096, 0, 3000 + 15051},
      {"no round yet: level offset added", 0, 10, 7, 5007},
      {"one round: x = 1 is no signal", 1, 1, 0, 0},
      {"one round: x = 2", 1, 2, 0, 1505},
      {"100 rounds, x = 2048", 100, 2048, 0, 6551},
      {"1000 rounds, per-round mean 10: 10000 / 8 = 1250", 1000, 10000, 0, 4500 + 15484 - 15000},
      {"x equal to the rounds is no signal", 1000, 1000, 0, 0},
      {"level offset wraps modulo 65536", 0, 2, 65535, 1504},
  };
  // A baseline other than 0 makes a missing subtraction visible.
  constexpr std::uint32_t b = 500;
  for (const Case& c : cases) {
    const Record v{b + c.x};
    EXPECT_EQ(convert_samples(v, 0, 1, b, c.rounds, c.level_offset), std::vector<std::uint16_t>{c.expected})
        << c.name;
  }
  // Values below the baseline and reads past the end give 0.
  EXPECT_EQ(convert_samples(Record{100, 600}, 0, 3, b, 1, 0), (std::vector<std::uint16_t>{0, 10000, 0}));
  // The read index wraps modulo 2^64.
  EXPECT_EQ(convert_samples(Record{510}, std::numeric_limits<std::uint64_t>::max(), 2, b, 1, 0),
            (std::vector<std::uint16_t>{0, 5000}));
}

// One phase, no interpolation and 1 m spacing make entry numbers equal to metres. The 16.0 setting
// contributes an offset of 114 m, so the output starts at entry 114.
ProcessParams params_for(std::uint32_t points) {
  return {.compound_cnt = 1,
          .insert_cnt = 1,
          .spacing_m = 1.0,
          .offset_m = 0.0,
          .points = points,
          .range_m = 1000,
          .hardware_dpi = 16.0F,
          .level_offset = 0};
}

TEST(ToLevels, StartsAtTheFrontOffsetAndPadsWithZeros) {
  Accumulator acc(1, 200);
  Record shot(200, 100);  // the baseline window holds 100
  for (std::size_t i = 20; i < shot.size(); ++i) {
    shot[i] = static_cast<std::uint32_t>(100 + i);
  }
  acc.add(0, shot);
  // `add` is not relied on to count rounds. With one round the subtracted level is LOG_TABLE[1] =
  // 0, so the results can be compared with table entries directly.
  acc.rounds = 1;

  // Entry 114 holds 214, which is 114 above the baseline of 100. Level 84 reads entry 198, the
  // last one that has a successor to interpolate towards.
  const auto levels = to_levels(params_for(200), acc);
  ASSERT_EQ(levels.size(), 204U);          // 1.02 x 200 output levels
  EXPECT_EQ(levels[0], LOG_TABLE[114]);    // entry 114 lies 114 above the baseline
  EXPECT_EQ(levels[84], LOG_TABLE[198]);
  // The interpolation leaves the entry after the last raw value 0, and reads past the
  // record give 0 as well.
  for (std::size_t i = 85; i < levels.size(); ++i) {
    EXPECT_EQ(levels[i], 0) << i;
  }
  EXPECT_EQ(acc.data[150], 250U);          // the accumulator is left as it was
}

TEST(ToLevels, EmptyWithoutInterpolationOrPhases) {
  Accumulator acc(1, 100);
  acc.add(0, Record(100, 5000));
  acc.rounds = 1;
  ProcessParams no_insert = params_for(100);
  // The output length is proportional to this factor, so 0 gives no levels.
  no_insert.insert_cnt = 0;
  EXPECT_TRUE(to_levels(no_insert, acc).empty());

  ProcessParams no_phases = params_for(100);
  no_phases.compound_cnt = 0;
  // With no phases the output length is 0 as well, and the infinite spacing must not disturb that.
  no_phases.spacing_m = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(to_levels(no_phases, Accumulator(0, 100)).empty());
}

TEST(ToLevels, InterleavesPhasesAndInterpolates) {
  // Two phases, interpolation 2: the output runs over the interleaved record at half steps.
  Accumulator acc(2, 40);
  Record even(40, 1000);
  Record odd(40, 1000);
  // Sample 30 of the two phases becomes the neighbouring entries 60 and 61. The baseline window
  // covers entries 5 to 19, so these peaks do not affect it.
  even[30] = 1000 + 400;
  odd[30] = 1000 + 800;
  acc.add(0, even);
  acc.add(1, odd);
  acc.rounds = 1;
  // A setting of 0.0 adds no front offset, so level i is interpolated entry i. The step after
  // interpolation is 2 * 0.5 m = 1 m.
  const ProcessParams params{.compound_cnt = 2,
                             .insert_cnt = 2,
                             .spacing_m = 0.5,
                             .offset_m = 0.0,
                             .points = 40,
                             .range_m = 1000,
                             .hardware_dpi = 0.0F,
                             .level_offset = 0};
  const auto levels = to_levels(params, acc);
  ASSERT_EQ(levels.size(), 163U);  // 1.02 x 160, truncated
  // Record entry 60 (phase 0, sample 30) is interpolated entry 120, entry 61 is 122.
  EXPECT_EQ(levels[119], LOG_TABLE[200]);  // halfway from 0 to 400 above the baseline
  EXPECT_EQ(levels[120], LOG_TABLE[400]);
  EXPECT_EQ(levels[121], LOG_TABLE[600]);
  EXPECT_EQ(levels[122], LOG_TABLE[800]);
  EXPECT_EQ(levels[123], LOG_TABLE[400]);
  EXPECT_EQ(levels[124], 0);
}

TEST(ToLevels, EqualsItsStepsComposed) {
  std::mt19937 rng(5);
  Accumulator acc(4, 3000);
  for (std::uint64_t phase = 0; phase < 4; ++phase) {
    Record shot(3000);
    for (std::size_t i = 0; i < shot.size(); ++i) {
      // Imitates the sum of 200 rounds over a baseline of 2000 each. The first 100 samples of a
      // phase stay close to that sum, which keeps the front window low.
      shot[i] = 200 * 2000 + static_cast<std::uint32_t>(rng() % (i < 100 ? 2000 : 400000));
    }
    acc.add(phase, shot);
  }
  acc.rounds = 200;
  struct Case {
    std::uint64_t insert_cnt;
    double offset_m;
    std::uint32_t points;
  };
  // Starts inside the record, past it, and saturated at 2^64 - 1, so that the read index
  // wraps to the record's start; counts within the record and beyond it.
  for (const Case c : {Case{1, 0.0, 3000}, {3, 50.0, 3000}, {4, 7.3, 2900}, {7, 1e9, 3000}, {2, 0.0, 100000},
                       {2, 1e30, 3000}}) {
    const ProcessParams params{.compound_cnt = 4,
                               .insert_cnt = c.insert_cnt,
                               .spacing_m = 0.75,
                               .offset_m = c.offset_m,
                               .points = c.points,
                               .range_m = 30000,
                               .hardware_dpi = 32.0F,
                               .level_offset = 0};
    // The baseline gets the raw sums together with the spacing after interpolation, and this
    // rebuild has to pair them in the same way.
    const double dx = static_cast<double>(c.insert_cnt) * params.spacing_m;
    // 258.59 is the offset that belongs to the 32.0 setting. The conversion must saturate, because
    // casting 1e30 / 0.75 directly to an integer is undefined behaviour.
    const auto start = support::saturating_cast<std::uint64_t>((258.59 + c.offset_m) / params.spacing_m);
    // The product is formed in 64 bits through `insert_cnt`, and the fraction is dropped only
    // after the factor 1.02.
    const auto count = static_cast<std::uint64_t>(1.02 * static_cast<double>(c.insert_cnt * 4 * c.points));
    const auto composed = convert_samples(interpolate(acc.data, c.insert_cnt), start, count,
                                          baseline(params.range_m, acc.data, dx), acc.rounds, 0);
    ASSERT_EQ(to_levels(params, acc), composed) << "insert " << c.insert_cnt << ", offset " << c.offset_m;
  }
}

// A fibre-like per-round signal: a baseline of 2000 counts, then backscatter decaying from
// 400000 counts, sampled on one phase.
Record per_round_signal(std::size_t points) {
  Record s(points, 2000);
  for (std::size_t i = 40; i < points; ++i) {
    // Falls by a factor of ten every 400 samples, so the signal is down to about 4 counts above
    // the baseline at sample 1999.
    s[i] = 2000 + static_cast<std::uint32_t>(400000.0 * std::pow(10.0, -static_cast<double>(i) / 400.0));
  }
  return s;
}

TEST(ToLevels, MoreThan1000RoundsKeepTheScale) {
  constexpr std::uint32_t points = 2000;
  const Record signal = per_round_signal(points);
  const auto levels_after = [&](std::uint32_t rounds) {
    Accumulator acc(1, points);
    // The largest sample is about 320000, so 5000 rounds add up to some 1.6e9 and stay below the
    // 32-bit limit. A much larger round count would wrap the sums.
    for (std::uint32_t r = 0; r < rounds; ++r) {
      acc.add(0, signal);
    }
    acc.rounds = rounds;
    ProcessParams params = params_for(points);
    params.range_m = 10000;  // the tail baseline rule
    return to_levels(params, acc);
  };
  const auto reference = levels_after(1000);
  // Guards against a comparison of two traces that are both 0, which would pass without showing
  // anything.
  ASSERT_GT(reference[100], 20000);  // a real signal, well above the baseline
  // 1001 lies just past the reference, and 5000 is beyond the last index of the log table, so its
  // level cannot be looked up directly.
  for (const std::uint32_t rounds : {1001U, 5000U}) {
    const auto levels = levels_after(rounds);
    ASSERT_EQ(levels.size(), reference.size());
    for (std::size_t i = 0; i < levels.size(); ++i) {
      // One unit of difference is allowed, because the sums are cut at different points when they
      // are scaled down.
      ASSERT_LE(std::abs(int{levels[i]} - int{reference[i]}), 1) << rounds << " rounds, level " << i;
    }
  }
}

}  // namespace
}  // namespace otdr_core::process
