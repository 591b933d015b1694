/*
 * Measures the model's output and compares it with closed-form fibre optics: levels, losses, peak
 * heights, timing and noise statistics. Most tests build a noise-free scenario with quiet(),
 * describe one shot with settings(), and let Clean run clean_signal() and translate distances
 * along the fibre into sample indices. Tests of clipping, noise and limits go through shot()
 * instead, whose integer counts stay between 0 and FULL_SCALE. The tests share constants and
 * helpers but no state, so each can run alone and in any order.
 */
#include "emulator/fibre/model.hpp"
#include "otdr_core/fpga.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace emulator::fibre {
namespace {

constexpr double IOR = 1.468;
constexpr double METRES_PER_SAMPLE = SPEED_OF_LIGHT_M_S / (2.0 * IOR * SAMPLE_RATE_HZ);  // 4.08 m
constexpr std::size_t FRONT_SAMPLE = 10;  // the front connector is reached 10 sample periods in

// The factor is 5 rather than 10 because the light crosses the fibre twice, so levels drop by the
// one-way loss: a 0.5 dB connector lowers the trace by 0.5 dB.
double db(double ratio) { return 5.0 * std::log10(ratio); }

// With zero noise, samples can be compared exactly or to tight tolerances. Fields not set here
// keep the scenario's defaults, and the tests rely on some of them, such as the baseline of 2000
// counts.
Scenario quiet(double length_m) {
  return Scenario{.length_m = length_m, .group_index = IOR, .noise_counts = 0.0};
}

// Phase 32 adds no shift of its own, so the front connector falls exactly on sample 10, 0.4 us
// into the record.
ShotSettings settings(std::uint32_t wavelength_nm, std::uint32_t pulse_ns, std::size_t samples) {
  return {.wavelength_nm = wavelength_nm,
          .pulse_ns = pulse_ns,
          .phase = 32,
          .front_delay_s = FRONT_SAMPLE / SAMPLE_RATE_HZ,
          .samples = samples};
}

// The noiseless signal above the baseline, read at one-way distances along the fibre.
struct Clean {
  // The 200 samples beyond the fibre's end leave room for reading past it: 2000 m gives 10 + 489 +
  // 200 = 699 samples.
  Clean(const Scenario& s, std::uint32_t wavelength_nm, std::uint32_t pulse_ns)
      : scenario(s),
        signal(clean_signal(s, settings(wavelength_nm, pulse_ns,
                                        FRONT_SAMPLE + static_cast<std::size_t>(s.length_m / METRES_PER_SAMPLE) + 200))) {}

  // Rounds to the nearest sample, so the point read can lie up to half a spacing (about 2 m) from
  // z: 300 m becomes sample 10 + 73 = 83, which sits at 298.2 m.
  [[nodiscard]] std::size_t index(double z) const {
    return FRONT_SAMPLE + static_cast<std::size_t>(std::lround(z / METRES_PER_SAMPLE));
  }
  // The baseline has to come off before any ratio or logarithm is taken, since it is an offset and
  // not light. An index past the record throws instead of reading stray memory.
  [[nodiscard]] double at(double z) const { return signal.at(index(z)) - scenario.baseline_counts; }
  [[nodiscard]] double level_db(double z) const { return db(at(z)); }

  Scenario scenario;
  std::vector<float> signal;
};

TEST(FibreModel, BeforeTheFrontConnectorOnlyTheBaseline) {
  const Clean c(quiet(2000.0), 1310, 100);
  for (std::size_t i = 0; i < FRONT_SAMPLE; ++i) {
    EXPECT_EQ(c.signal[i], 2000.0f) << i;
  }
  EXPECT_GT(c.signal[FRONT_SAMPLE], 2000.0f) << "the front reflection starts at the connector";
}

TEST(FibreModel, BackscatterStartsAtTheStartLevelAndFallsWithTheAttenuation) {
  struct Case {
    std::uint32_t wavelength_nm;
    std::uint32_t pulse_ns;
    double db_km;
  };
  for (const Case k : {Case{1310, 100, 0.33}, Case{1550, 100, 0.19}, Case{1550, 1000, 0.19}, Case{1625, 30, 0.21}}) {
    const Clean c(quiet(6000.0), k.wavelength_nm, k.pulse_ns);
    // The pulse covers the stretch behind z: its middle lies half a pulse length before z.
    const double pulse_m = k.pulse_ns * 1e-9 * SPEED_OF_LIGHT_M_S / (2.0 * IOR);
    // Takes z back from the rounded index, because the 1.8 m between 300 m and the sample would
    // alone change the level by about 3e-4, more than the 1e-4 allowed.
    const double z = static_cast<double>(c.index(300.0) - FRONT_SAMPLE) * METRES_PER_SAMPLE;
    // Dividing by 5000 joins metres to kilometres (1000) with the 5 of the level scale: 0.33 dB/km
    // over 1000 m leaves 10^-0.066 = 0.859 of the start level.
    EXPECT_NEAR(c.at(z) / (4.0e5 * std::pow(10.0, -k.db_km * (z - pulse_m / 2.0) / 5000.0)), 1.0, 1e-4)
        << k.wavelength_nm;
    // A kilometre of fibre: the one-way attenuation, as the trace's 5·log10 levels show it.
    EXPECT_NEAR(c.level_db(1000.0) - c.level_db(2000.0), k.db_km, 1e-3) << k.wavelength_nm;
    // Rounding makes this span 734 samples, 2997.9 m, which costs at most 0.0007 dB and stays
    // inside the tolerance.
    EXPECT_NEAR(c.level_db(2000.0) - c.level_db(5000.0), 3.0 * k.db_km, 1e-3) << k.wavelength_nm;
  }
}

TEST(FibreModel, SplicesConnectorsAndBendsStepTheBackscatterDown) {
  Scenario s = quiet(5000.0);
  s.splices = {{1000.0, 0.3}};
  s.connectors = {{2000.0, 0.5, -50.0}};
  s.bends = {{.position_m = 3000.0, .loss_db = {{1310, 0.1}, {1550, 0.6}}}};
  struct Case {
    std::uint32_t wavelength_nm;
    double db_km;
    double bend_db;
  };
  for (const Case k : {Case{1310, 0.33, 0.1}, Case{1550, 0.19, 0.6}}) {
    const Clean c(s, k.wavelength_nm, 100);
    // Reading 100 m to either side keeps clear of the 10 m pulse and of the connector's peak. The
    // fibre's own fall over those 200 m, 0.066 dB at 1310 nm, is taken off so that the event's
    // loss remains.
    auto step = [&](double z) { return c.level_db(z - 100.0) - c.level_db(z + 100.0) - 0.2 * k.db_km; };
    EXPECT_NEAR(step(1000.0), 0.3, 1e-3) << k.wavelength_nm;
    EXPECT_NEAR(step(2000.0), 0.5, 1e-3) << k.wavelength_nm;
    EXPECT_NEAR(step(3000.0), k.bend_db, 1e-3) << k.wavelength_nm;
  }
}

TEST(FibreModel, FresnelPeaksHaveTheScenarioReflectanceAndThePulseWidth) {
  struct Case {
    std::uint32_t wavelength_nm;
    std::uint32_t pulse_ns;
    double reflectance_db;
  };
  for (const Case k : {Case{1310, 1000, -60.0}, Case{1550, 100, -62.0}, Case{1310, 300, -70.0}}) {
    Scenario s = quiet(4000.0);
    // The connector has no loss, so the backscatter is one unbroken exponential on both sides of
    // the peak, which the interpolation below depends on.
    s.connectors = {{2000.0, 0.0, k.reflectance_db}};
    const Clean c(s, k.wavelength_nm, k.pulse_ns);
    const double pulse_m = k.pulse_ns * 1e-9 * SPEED_OF_LIGHT_M_S / (2.0 * IOR);
    // The backscatter under the peak: the geometric mean of samples equally far before and
    // after it, which the exponential decay makes exact.
    const std::size_t peak_at = c.index(2000.0 + pulse_m / 2.0);
    // Goes 12 samples beyond a pulse length so that both ends of the window read bare backscatter:
    // 100 ns is 2.5 samples, giving a reach of 14.
    const std::size_t reach = static_cast<std::size_t>(pulse_m / METRES_PER_SAMPLE) + 12;
    auto above = [&](std::size_t i) { return c.signal.at(i) - s.baseline_counts; };
    // Interpolates geometrically between the window's ends: f runs from 0 to 1 and is 0.5 at the
    // peak's middle. It needs i inside the window, as a smaller i would wrap the unsigned
    // difference.
    auto backscatter = [&](std::size_t i) {
      const double f = static_cast<double>(i - (peak_at - reach)) / static_cast<double>(2 * reach);
      return above(peak_at - reach) * std::pow(above(peak_at + reach) / above(peak_at - reach), f);
    };
    // What the analysis reads back from the peak height H = 5 log10(peak / backscatter).
    const double height_db = db(above(peak_at) / backscatter(peak_at));
    // Undoes the level scale, takes away the backscatter's share (the 1) and scales the
    // backscatter with the pulse length. A peak 1.505 dB high is a reflection as strong as the
    // backscatter, so the first term is 0; a 1000 ns pulse adds 30 dB.
    const double reflectance = 10.0 * std::log10(std::pow(10.0, height_db / 5.0) - 1.0) +
                               value_at(s.backscatter_db, k.wavelength_nm) + 10.0 * std::log10(k.pulse_ns);
    EXPECT_NEAR(reflectance, k.reflectance_db, 0.01) << k.pulse_ns;
    // The peak lasts one pulse length, give or take a sample.
    const double half_peak = (above(peak_at) - backscatter(peak_at)) / 2.0;
    std::size_t raised = 0;
    for (std::size_t i = peak_at - reach; i <= peak_at + reach; ++i) {
      raised += above(i) - backscatter(i) > half_peak ? 1U : 0U;
    }
    EXPECT_NEAR(static_cast<double>(raised), pulse_m / METRES_PER_SAMPLE, 1.0) << k.pulse_ns;
  }
}

TEST(FibreModel, TheEndReflectsIntoTheBaselineAndTheReceiverClips) {
  Scenario s = quiet(3000.0);
  const auto sample = shot(s, settings(1310, 100, 1000), 0);
  const Clean c(s, 1310, 100);
  EXPECT_EQ(sample.at(c.index(3000.0 + 2.0)), FULL_SCALE) << "a cleaved end overdrives the receiver";
  EXPECT_EQ(*std::ranges::max_element(sample), FULL_SCALE);
  // The end's reflection lasts one pulse length, about 10 m, so from 20 m past the end each sample
  // must be the bare baseline.
  for (std::size_t i = c.index(3000.0 + 20.0); i < sample.size(); ++i) {
    ASSERT_EQ(sample[i], 2000U) << i;
  }
  // The front connector at -45 dB with a 30 ns pulse clips too.
  const auto front = shot(s, settings(1310, 30, 100), 0);
  EXPECT_EQ(front[FRONT_SAMPLE], FULL_SCALE);

  // Noise around a zero baseline clips at 0 rather than wrapping.
  s.baseline_counts = 0.0;
  s.noise_counts = 300.0;
  // About half of these samples fall below zero before clipping. Wrapped to unsigned they would be
  // huge, which the upper bound of 2000, more than six sigma, would catch.
  const auto dark = shot(s, {.samples = 1000, .laser_on = false}, 3);
  EXPECT_EQ(*std::ranges::min_element(dark), 0U);
  EXPECT_LT(*std::ranges::max_element(dark), 2000U);
}

TEST(FibreModel, PhasesInterleaveIntoOneEquivalentTimeRecord) {
  Scenario s = quiet(2000.0);
  s.front_reflectance_db = -200.0;  // leaves the rising edge of the backscatter bare
  ShotSettings base = settings(1310, 1000, 200);
  // Eight phases 32, 28, … 4 sit 0, 1/8, … 7/8 of a sample period after the shot.
  constexpr std::size_t phases = 8;
  std::vector<float> record(phases * base.samples);
  for (std::size_t j = 0; j < phases; ++j) {
    ShotSettings at = base;
    at.phase = static_cast<std::uint8_t>(32 - 4 * j);
    const auto shot_signal = clean_signal(s, at);
    for (std::size_t i = 0; i < shot_signal.size(); ++i) {
      // Shot j fills every eighth slot from j on: sample 10 of phase 28 lands in slot 81, an
      // eighth of a period after sample 10 of phase 32 in slot 80.
      record[j + i * phases] = shot_signal[i];
    }
  }
  // A 1000 ns pulse takes 25 sample periods to enter the fibre: the record rises in equal
  // steps from the front connector on, one step per entry.
  const std::size_t first = FRONT_SAMPLE * phases;
  // The rise takes 25 × 8 = 200 slots to reach 4.0e5 counts, 2000 per slot. Measuring over 160 and
  // checking 190 stays inside it.
  const double step = (record[first + 160] - record[first]) / 160.0;
  EXPECT_NEAR(step, 4.0e5 / (25.0 * phases), 4.0e5 / (25.0 * phases) * 0.02);
  for (std::size_t q = first; q < first + 190; ++q) {
    ASSERT_NEAR(record[q + 1] - record[q], step, step * 0.01) << q;
  }
  EXPECT_EQ(record[first - 1], 2000.0f);

  // Phase 0 is a whole sample later than 32, and the phase wraps below 0: 254 is 2/32 of a
  // sample later than 0.
  auto at_phase = [&](std::uint8_t phase) {
    ShotSettings at = base;
    at.phase = phase;
    return clean_signal(s, at);
  };
  const auto p32 = at_phase(32), p0 = at_phase(0), p30 = at_phase(30), p254 = at_phase(254);
  // The last sample has no later partner, so the loop stops one short.
  for (std::size_t i = 0; i + 1 < base.samples; ++i) {
    ASSERT_EQ(p0[i], p32[i + 1]) << i;
    ASSERT_EQ(p254[i], p30[i + 1]) << i;
  }
}

TEST(FibreModel, NoiseIsSeededGaussianAndIndependentPerStream) {
  const Scenario s{.length_m = 1000.0};
  const ShotSettings dark{.samples = 40000, .laser_on = false};
  const auto a = shot(s, dark, 7);
  double mean = 0.0;
  for (auto v : a) {
    mean += v;
  }
  mean /= static_cast<double>(a.size());
  double var = 0.0, fourth = 0.0, lag1 = 0.0;
  std::size_t within_sigma = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = a[i] - mean;
    var += d * d;
    fourth += d * d * d * d;
    within_sigma += std::abs(d) <= 300.0 ? 1U : 0U;
    if (i + 1 < a.size()) {
      lag1 += d * (a[i + 1] - mean);
    }
  }
  const auto n = static_cast<double>(a.size());
  var /= n;
  // The mean of 40000 samples scatters by 300 / 200 = 1.5 counts, so 6 is four standard errors.
  // The baseline lies over six sigma above 0, which keeps clipping from distorting the statistics.
  EXPECT_NEAR(mean, 2000.0, 6.0);
  EXPECT_NEAR(std::sqrt(var), 300.0, 6.0);
  EXPECT_NEAR(fourth / n / (var * var), 3.0, 0.15) << "kurtosis of a Gaussian";
  EXPECT_NEAR(static_cast<double>(within_sigma) / n, 0.6827, 0.01);
  EXPECT_NEAR(lag1 / n / var, 0.0, 0.02);

  EXPECT_EQ(shot(s, dark, 7), a) << "same seed and stream, same noise";
  EXPECT_NE(shot(s, dark, 8), a);
  Scenario reseeded = s;
  reseeded.seed = 2;
  EXPECT_NE(shot(reseeded, dark, 7), a);

  // Averaging independent streams shrinks the noise by the square root of their number.
  constexpr std::size_t shots = 64;
  std::vector<double> sum(4000, 0.0);
  for (std::uint64_t k = 0; k < shots; ++k) {
    // Each shot needs its own stream: repeated noise would average to itself and stay at 300
    // instead of falling to 300 / 8 = 37.5.
    const auto one = shot(s, {.samples = 4000, .laser_on = false}, 100 + k);
    for (std::size_t i = 0; i < sum.size(); ++i) {
      sum[i] += one[i];
    }
  }
  double avg_var = 0.0;
  for (double v : sum) {
    avg_var += (v / shots - 2000.0) * (v / shots - 2000.0);
  }
  EXPECT_NEAR(std::sqrt(avg_var / static_cast<double>(sum.size())), 300.0 / 8.0, 2.0);
}

TEST(FibreModel, LightCheckAndSaturatedShotsCrossTheMeasurementLimits) {
  constexpr std::uint32_t limit = 0xE0000;
  Scenario s{.length_m = 2000.0};
  // The light check: no pulse, 4000 samples, the mean of the last 500.
  const ShotSettings check{.samples = 4000, .laser_on = false};
  const ShotSettings laser = settings(1310, 100, 2000);
  const auto tail = [](const std::vector<std::uint32_t>& v) { return std::span(v).subspan(3500); };
  // Truncating each sample / 500 loses half a count per sample on average: 2000 reads 1750.
  EXPECT_NEAR(otdr_core::fpga::mean(tail(shot(s, check, 0))), 1750, 50);
  EXPECT_LT(otdr_core::fpga::mean(shot(s, laser, 1)), limit);

  s.light_on_fibre = true;
  EXPECT_GT(otdr_core::fpga::mean(tail(shot(s, check, 0))), limit);

  s.light_on_fibre = false;
  // Saturation shows up with the laser on and leaves the dark shot alone, whereas light on the
  // fibre already lifts the dark shot over the limit.
  s.saturated = true;
  EXPECT_NEAR(otdr_core::fpga::mean(tail(shot(s, check, 0))), 1750, 50) << "the light check still passes";
  const auto overdriven = shot(s, laser, 1);
  EXPECT_TRUE(std::ranges::all_of(overdriven, [](std::uint32_t v) { return v == FULL_SCALE; }));
  EXPECT_GT(otdr_core::fpga::mean(overdriven), limit);
}

TEST(FibreModel, FrontDelayIsTheProcessingStartIndexInTime) {
  struct Case {
    FrontOffset front;
    double delay_s;
  };
  // The delay is the whole number of spacings in the front offset, divided by 25 MHz × insert ×
  // compound: 116.5 / 0.51055 = 228.2 gives 228 / 200 MHz. An insert count of 0 counts as 1; a
  // negative offset or a compound count of 0 gives no delay.
  const Case cases[] = {
      {{.front_m = 36.0, .spacing_m = 4.0844, .insert_cnt = 1, .compound_cnt = 1}, 8 / 25.0e6},
      {{.front_m = 36.0, .spacing_m = 4.0844, .insert_cnt = 0, .compound_cnt = 1}, 8 / 25.0e6},
      {{.front_m = 114.0 + 2.5, .spacing_m = 0.51055, .insert_cnt = 1, .compound_cnt = 8}, 228 / 200.0e6},
      {{.front_m = 258.59, .spacing_m = 0.12764, .insert_cnt = 4, .compound_cnt = 8}, 2025 / 800.0e6},
      {{.front_m = -3.0, .spacing_m = 1.0, .insert_cnt = 1, .compound_cnt = 4}, 0.0},
      {{.front_m = 36.0, .spacing_m = 1.0, .insert_cnt = 1, .compound_cnt = 0}, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(front_delay_s(c.front), c.delay_s) << c.front.front_m << " " << c.front.compound_cnt;
  }
}

TEST(FibreModel, ModelKeepsSignalsAndFollowsANewScenario) {
  Model model(Scenario{.length_m = 2000.0});
  const ShotSettings laser = settings(1550, 100, 3000);
  EXPECT_EQ(model.shot(laser, 5), shot(model.scenario(), laser, 5));
  EXPECT_EQ(model.shot(laser, 5), shot(model.scenario(), laser, 5)) << "a kept signal gives the same shot";

  Scenario lit = model.scenario();
  lit.light_on_fibre = true;
  // Signals kept for the old scenario must not survive this call, or the same settings would
  // return the unlit shot.
  model.set_scenario(lit);
  EXPECT_EQ(model.shot(laser, 5), shot(lit, laser, 5));
  EXPECT_NE(model.shot(laser, 5), shot(Scenario{.length_m = 2000.0}, laser, 5));
}

}  // namespace
}  // namespace emulator::fibre
