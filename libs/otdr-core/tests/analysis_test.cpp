#include "otdr_core/analysis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace otdr_core::analysis {
namespace {

constexpr AnalysisParams PARAMS{.splice_loss_db = 0.2, .reflectance_db = -65.0, .noise_margin_db = 3.0};
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A synthetic trace at 1 m spacing: a launch peak, fibre backscatter falling by
// `attenuation_db_km`, point losses, reflective peaks of one pulse length, and from the
// fibre end on receiver noise around 0 dB.
struct Fibre {
  std::size_t n = 30000;
  std::size_t end = 20000;
  double attenuation_db_km = 0.35;
  double noise_db = 0.01;  // on the fibre
  struct Step {
    std::size_t at;
    double loss_db;
    double peak_db;  // height of a reflection, 0 for none
  };
  std::vector<Step> steps;
  std::size_t pulse_samples = 11;
};

std::vector<double> trace(const Fibre& f, std::uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> fibre_noise(0.0, f.noise_db);
  std::normal_distribution<double> receiver_noise(0.0, 0.5);
  std::vector<double> levels(f.n);
  double loss = 0.0;
  std::size_t next_step = 0;
  for (std::size_t i = 0; i < f.n; ++i) {
    while (next_step < f.steps.size() && f.steps[next_step].at == i) {
      loss += f.steps[next_step].loss_db;
      ++next_step;
    }
    if (i >= f.end) {
      levels[i] = receiver_noise(rng);
      continue;
    }
    double level = 25.0 - f.attenuation_db_km * static_cast<double>(i) / 1000.0 - loss + fibre_noise(rng);
    if (i < f.pulse_samples) {
      level += 15.0;  // the launch reflection
    }
    for (const Fibre::Step& s : f.steps) {
      if (s.peak_db > 0.0 && i >= s.at && i < s.at + f.pulse_samples) {
        level += s.peak_db;
      }
    }
    levels[i] = level;
  }
  return levels;
}

Analysis analyze_trace(const std::vector<double>& levels, std::uint32_t pulse_ns = 100) {
  return analyze({.levels = levels, .spacing_m = 1.0, .group_index = 1.468, .backscatter_db = -79.0, .pulse_ns = pulse_ns},
                 PARAMS);
}

void expect_launch(const Event& e) {
  EXPECT_EQ(e.kind, EventKind::Launch);
  EXPECT_EQ(e.index, 0U);
  EXPECT_EQ(e.distance_m, 0.0);
  EXPECT_TRUE(std::isnan(e.loss_db));
  EXPECT_TRUE(std::isnan(e.reflectance_db));
  EXPECT_TRUE(std::isnan(e.attenuation_db_km));
  EXPECT_EQ(e.cumulative_db, 0.0);
}

TEST(PulseSamples, RoundsUpToAtLeastTwo) {
  struct Case {
    std::uint32_t pulse_ns;
    double group_index;
    double spacing_m;
    std::size_t expected;
  };
  for (const Case c : {Case{100, 1.468, 1.0, 11}, {5, 1.468, 4.0, 2}, {0, 1.468, 1.0, 2}, {20000, 1.468, 1.0, 2043},
                       {1000, 1.468, 0.0, std::numeric_limits<std::size_t>::max()}, {1000, NaN, 1.0, 2}}) {
    EXPECT_EQ(pulse_samples({.levels = {}, .spacing_m = c.spacing_m, .group_index = c.group_index,
                             .backscatter_db = 0.0, .pulse_ns = c.pulse_ns}),
              c.expected)
        << c.pulse_ns << " ns at " << c.spacing_m << " m";
  }
}

TEST(Analyze, LaunchOnlyForShortTracesAndNoFibre) {
  struct Case {
    const char* name;
    std::vector<double> levels;
  };
  Fibre short_fibre;
  short_fibre.n = 8 * 11 - 1;
  short_fibre.end = short_fibre.n;
  const std::vector<Case> cases = {
      {"empty", {}},
      {"fewer than 8 pulse lengths", trace(short_fibre)},
      {"flat trace", std::vector<double>(5000, 10.0)},
      {"early mean only 3 dB above the noise", [] {
         std::vector<double> levels(5000, 0.0);
         for (std::size_t i = 0; i < 200; ++i) {
           levels[i] = 3.0;
         }
         return levels;
       }()},
  };
  for (const Case& c : cases) {
    const Analysis a = analyze_trace(c.levels);
    ASSERT_EQ(a.events.size(), 1U) << c.name;
    expect_launch(a.events[0]);
    EXPECT_EQ(a.fiber_length_m, 0.0) << c.name;
    EXPECT_EQ(a.total_loss_db, 0.0) << c.name;
  }
}

TEST(Analyze, PlainFibreGivesTheEndOnly) {
  const Fibre fibre;
  const Analysis a = analyze_trace(trace(fibre));
  ASSERT_EQ(a.events.size(), 2U);
  expect_launch(a.events[0]);
  const Event& end = a.events[1];
  EXPECT_EQ(end.kind, EventKind::End);
  EXPECT_NEAR(static_cast<double>(end.index), 20000.0, 11.0);
  EXPECT_TRUE(std::isnan(end.loss_db));
  EXPECT_NEAR(end.attenuation_db_km, 0.35, 0.01);
  // The loss up to the end is the fall of the fibre line from the start.
  EXPECT_NEAR(end.cumulative_db, 0.35 * end.distance_m / 1000.0, 0.02);
  EXPECT_EQ(a.fiber_length_m, end.distance_m);
  EXPECT_EQ(a.total_loss_db, end.cumulative_db);
}

TEST(Analyze, FindsSpliceReflectionAndEnd) {
  Fibre fibre;
  fibre.steps = {{.at = 6000, .loss_db = 0.5, .peak_db = 0.0},
                 {.at = 12000, .loss_db = 0.3, .peak_db = 6.0},
                 {.at = 16000, .loss_db = 1.0, .peak_db = 0.0}};
  const Analysis a = analyze_trace(trace(fibre));
  ASSERT_EQ(a.events.size(), 5U);
  expect_launch(a.events[0]);

  struct Expected {
    std::size_t index;
    EventKind kind;
    double loss_db;
  };
  const Expected expected[] = {{6000, EventKind::SpliceBend, 0.5},
                               {12000, EventKind::Reflective, 0.3},
                               {16000, EventKind::SpliceBend, 1.0},
                               {20000, EventKind::End, NaN}};
  double losses = 0.0;
  for (std::size_t i = 0; i < 4; ++i) {
    const Event& e = a.events[i + 1];
    const Expected& x = expected[i];
    EXPECT_EQ(e.kind, x.kind) << "event " << i + 1;
    EXPECT_NEAR(static_cast<double>(e.index), static_cast<double>(x.index), 11.0) << "event " << i + 1;
    EXPECT_EQ(e.distance_m, static_cast<double>(e.index));
    EXPECT_NEAR(e.attenuation_db_km, 0.35, 0.05) << "event " << i + 1;
    if (x.kind == EventKind::End) {
      EXPECT_TRUE(std::isnan(e.loss_db));
    } else {
      EXPECT_NEAR(e.loss_db, x.loss_db, 0.05) << "event " << i + 1;
    }
    // Loss before the event: fibre attenuation plus the losses of the events before it.
    EXPECT_NEAR(e.cumulative_db, 0.35 * e.distance_m / 1000.0 + losses, 0.05) << "event " << i + 1;
    if (std::isfinite(e.loss_db)) {
      losses += e.loss_db;
    }
  }
  EXPECT_TRUE(std::isnan(a.events[1].reflectance_db));  // a splice has no reflectance
  EXPECT_GT(a.events[2].reflectance_db, -65.0);
  EXPECT_NEAR(a.fiber_length_m, 20000.0, 11.0);
  EXPECT_EQ(a.total_loss_db, a.events.back().cumulative_db);
}

// Two connectors a little over two pulse lengths apart, closer than the scan's windows: both
// peaks stand clear of the fibre between them, and each keeps its own loss.
TEST(Analyze, FindsAReflectionCloseBehindAnother) {
  Fibre fibre;
  fibre.steps = {{.at = 12000, .loss_db = 0.3, .peak_db = 6.0}, {.at = 12023, .loss_db = 0.5, .peak_db = 4.0}};
  const Analysis a = analyze_trace(trace(fibre));
  ASSERT_EQ(a.events.size(), 4U);
  for (std::size_t i = 0; i < 2; ++i) {
    const Event& e = a.events[i + 1];
    const Fibre::Step& step = fibre.steps[i];
    EXPECT_EQ(e.kind, EventKind::Reflective) << "event " << i + 1;
    EXPECT_NEAR(static_cast<double>(e.index), static_cast<double>(step.at), 2.0) << "event " << i + 1;
    EXPECT_NEAR(e.loss_db, step.loss_db, 0.05) << "event " << i + 1;
    EXPECT_NEAR(e.attenuation_db_km, 0.35, 0.05) << "event " << i + 1;
  }
  EXPECT_GT(a.events[2].reflectance_db, -65.0);
  EXPECT_NEAR(a.total_loss_db, 0.35 * 20.0 + 0.8, 0.05);
}

// A splice whose measured position falls on the fall of a small reflection close behind it,
// past where that reflection's rise begins: the gap between them would run backwards, and
// its line was once read from far outside the trace (losses of 10^15 dB, or an abort under
// the library's bounds checks). The two stay within the trace, and the losses physical.
TEST(Analyze, AReflectionCloseBehindBeforeTheEventsTailStaysInTheTrace) {
  struct Case {
    double splice_db;
    std::size_t behind;
    double reflection_loss_db;
  };
  for (const Case c : {Case{0.8, 18, 0.3}, {0.6, 20, 0.5}}) {
    Fibre fibre;
    fibre.steps = {{.at = 12000, .loss_db = c.splice_db, .peak_db = 0.0},
                   {.at = 12000 + c.behind, .loss_db = c.reflection_loss_db, .peak_db = 1.0}};
    const Analysis a = analyze_trace(trace(fibre));
    ASSERT_GE(a.events.size(), 2U) << c.behind;
    for (std::size_t i = 1; i < a.events.size(); ++i) {
      const Event& e = a.events[i];
      EXPECT_GT(e.index, a.events[i - 1].index) << c.behind << ", event " << i;
      EXPECT_LT(e.index, fibre.n) << c.behind << ", event " << i;
      if (e.kind != EventKind::End) {
        EXPECT_LT(std::abs(e.loss_db), 2.0) << c.behind << ", event " << i;
      }
    }
    EXPECT_EQ(a.events.back().kind, EventKind::End) << c.behind;
    const double truth = 0.35 * a.fiber_length_m / 1000.0 + c.splice_db + c.reflection_loss_db;
    EXPECT_NEAR(a.total_loss_db, truth, 0.2) << c.behind;
  }
}

// A weak reflection just before the end is no event, and leaves line A only the last hundred
// levels of the fibre: the end's attenuation and the fall up to it still come from the
// whole fibre.
TEST(Analyze, ACandidateThatIsNoEventKeepsTheSectionsFall) {
  Fibre fibre;
  fibre.steps = {{.at = 19900, .loss_db = 0.0, .peak_db = 0.8}};
  const std::vector<double> levels = trace(fibre);
  // A low backscatter coefficient puts the reflection below the -65 dB threshold.
  const Analysis a = analyze(
      {.levels = levels, .spacing_m = 1.0, .group_index = 1.468, .backscatter_db = -85.0, .pulse_ns = 100}, PARAMS);
  ASSERT_EQ(a.events.size(), 2U);
  EXPECT_EQ(a.events[1].kind, EventKind::End);
  EXPECT_NEAR(a.events[1].attenuation_db_km, 0.35, 0.01);
  EXPECT_NEAR(a.total_loss_db, 0.35 * a.fiber_length_m / 1000.0, 0.05);
}

TEST(Analyze, SmallStepsAreNoEvents) {
  Fibre fibre;
  fibre.steps = {{.at = 8000, .loss_db = 0.1, .peak_db = 0.0}};
  const Analysis a = analyze_trace(trace(fibre));
  ASSERT_EQ(a.events.size(), 2U);
  EXPECT_EQ(a.events[1].kind, EventKind::End);
  // The step still counts in the fall of the line up to the end.
  EXPECT_NEAR(a.total_loss_db, 0.35 * a.fiber_length_m / 1000.0 + 0.1, 0.05);
}

TEST(Analyze, StepsTooSmallToBeEventsCountInTheTotalBehindAnEvent) {
  // Near the end of a long section a line over all of it takes in little of their fall.
  Fibre fibre;
  fibre.steps = {{.at = 5000, .loss_db = 0.5, .peak_db = 0.0},
                 {.at = 17000, .loss_db = 0.15, .peak_db = 0.0},
                 {.at = 18500, .loss_db = 0.15, .peak_db = 0.0}};
  const Analysis a = analyze_trace(trace(fibre));
  ASSERT_EQ(a.events.size(), 3U);
  EXPECT_EQ(a.events[1].kind, EventKind::SpliceBend);
  EXPECT_NEAR(a.total_loss_db, 0.35 * a.fiber_length_m / 1000.0 + 0.8, 0.05);
}

TEST(Analyze, AtALongPulseAStepUpIsNoReflectionWhereALossFollowsClose) {
  // A pulse of 103 levels draws each step as a ramp of its length: a gainer's rise, the
  // raised fibre, then a bend's fall less than two pulse lengths on.
  const auto ramp = [](std::size_t i, std::size_t from, double db) {
    const double done = std::clamp((static_cast<double>(i) - static_cast<double>(from)) / 103.0, 0.0, 1.0);
    return db * done;
  };
  Fibre fibre;
  fibre.pulse_samples = 103;
  std::vector<double> levels = trace(fibre);
  for (std::size_t i = 0; i < 20000; ++i) {
    levels[i] += ramp(i, 8000, 0.45) - ramp(i, 8250, 0.3);
  }
  const Analysis a = analyze_trace(levels, 1000);
  for (const Event& e : a.events) {
    EXPECT_NE(e.kind, EventKind::Reflective) << e.distance_m;
  }
  EXPECT_NEAR(a.total_loss_db, 0.35 * a.fiber_length_m / 1000.0 - 0.15, 0.05);
}

TEST(Analyze, ReflectiveEndKeepsItsReflectance) {
  Fibre fibre;
  fibre.steps = {{.at = 20000, .loss_db = 0.0, .peak_db = 0.0}};
  std::vector<double> levels = trace(fibre);
  for (std::size_t i = 20000; i < 20011; ++i) {
    levels[i] = 30.0;  // the open fibre end reflects
  }
  const Analysis a = analyze_trace(levels);
  ASSERT_EQ(a.events.size(), 2U);
  const Event& end = a.events[1];
  EXPECT_EQ(end.kind, EventKind::End);
  EXPECT_NEAR(static_cast<double>(end.index), 20000.0, 11.0);
  EXPECT_TRUE(std::isnan(end.loss_db));
  EXPECT_GT(end.reflectance_db, -65.0);
}

TEST(Analyze, NotANumberLevelsPassNoThreshold) {
  std::vector<double> levels = trace(Fibre{});
  for (std::size_t i = 3000; i < 30000; i += 997) {
    levels[i] = NaN;
  }
  const Analysis a = analyze_trace(levels);
  EXPECT_EQ(a.events.front().kind, EventKind::Launch);
  EXPECT_EQ(a.events.back().kind, EventKind::End);
}

TEST(StepScore, LineStepOrPeakInSpliceUnits) {
  // Flat at 10 dB before index 100, 9 dB from there on.
  std::vector<double> levels(300, 10.0);
  for (std::size_t i = 100; i < levels.size(); ++i) {
    levels[i] = 9.0;
  }
  constexpr std::size_t w = 20;
  constexpr std::size_t pw = 5;
  EXPECT_DOUBLE_EQ(*step_score(levels, w, pw, PARAMS, 100), 1.0 / 0.2);
  levels[102] = 14.0;  // a peak 4 dB above line A inside [i, i + pw) dominates
  EXPECT_DOUBLE_EQ(*step_score(levels, w, pw, PARAMS, 100), 2.0 * 4.0);
  levels[102] = NaN;  // skipped by the maximum
  EXPECT_DOUBLE_EQ(*step_score(levels, w, pw, PARAMS, 100), 1.0 / 0.2);

  EXPECT_FALSE(step_score(levels, w, pw, PARAMS, w - 1));  // line A would start before 0
  EXPECT_TRUE(step_score(levels, w, pw, PARAMS, w));
  EXPECT_TRUE(step_score(levels, w, pw, PARAMS, 300 - pw - w));
  EXPECT_FALSE(step_score(levels, w, pw, PARAMS, 300 - pw - w + 1));  // line B would leave the trace
  EXPECT_FALSE(step_score(levels, 2, pw, PARAMS, 100));
}

TEST(StepScore, BatchEqualsSingleScores) {
  Fibre fibre;
  fibre.n = 6000;
  fibre.end = 5000;
  fibre.steps = {{.at = 2000, .loss_db = 0.4, .peak_db = 0.0}, {.at = 3000, .loss_db = 0.2, .peak_db = 3.0}};
  std::vector<double> levels = trace(fibre);
  // A stretch of the noise with not-a-number, infinite and signed zero levels, which the
  // maxima skip or rank in their own way.
  for (std::size_t i = 5300; i < 5400; ++i) {
    levels[i] = i % 7 == 0 ? NaN : i % 5 == 0 ? -std::numeric_limits<double>::infinity() : i % 3 == 0 ? -0.0 : 0.0;
  }
  for (std::size_t i = 5500; i < 5600; ++i) {
    levels[i] = i % 2 == 0 ? NaN : -std::numeric_limits<double>::infinity();
  }
  for (const std::size_t pw : {2U, 11U, 37U}) {
    const std::size_t w = std::max<std::size_t>(3 * pw, 20);
    const auto batch = step_scores(levels, w, pw, PARAMS, 0, levels.size() + 5);
    ASSERT_EQ(batch.size(), levels.size() + 6);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto single = step_score(levels, w, pw, PARAMS, i);
      ASSERT_EQ(batch[i].has_value(), single.has_value()) << "pw " << pw << " at " << i;
      if (single) {
        // Bit for bit: the scan compares scores in total order.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(*batch[i]), std::bit_cast<std::uint64_t>(*single))
            << "pw " << pw << " at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace otdr_core::analysis
