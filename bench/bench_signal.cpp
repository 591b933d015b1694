// The trace signal path: turning accumulated samples into levels, smoothing them, and the
// event analysis, on records and traces of the sizes a measurement produces. Throughput is
// reported as levels per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "otdr_core/analysis.hpp"
#include "otdr_core/filter.hpp"
#include "otdr_core/process.hpp"

namespace {

using otdr_core::process::Accumulator;
using otdr_core::process::ProcessParams;

constexpr std::uint64_t PHASES = 4;
constexpr std::uint64_t INSERT = 4;

// Parameters whose output holds about `levels` levels (1.02 x insert x phases x points).
ProcessParams params_for(std::int64_t levels) {
  return {.compound_cnt = PHASES,
          .insert_cnt = INSERT,
          .spacing_m = 0.25,
          .offset_m = 0.0,
          .points = static_cast<std::uint32_t>(static_cast<double>(levels) / 1.02 / (PHASES * INSERT)),
          .range_m = 40000,
          .hardware_dpi = 16.0F,
          .level_offset = 0};
}

// 200 rounds of a fibre: baseline, decaying backscatter with receiver noise, and the last
// 5 % of the record baseline only.
Accumulator accumulated(const ProcessParams& params) {
  Accumulator acc(params.compound_cnt, params.points);
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0.0, 300.0);
  const std::uint32_t rounds = 200;
  for (std::uint64_t phase = 0; phase < params.compound_cnt; ++phase) {
    std::vector<std::uint32_t> shot(params.points);
    for (std::size_t i = 0; i < shot.size(); ++i) {
      const double x = static_cast<double>(i) / static_cast<double>(shot.size());
      const double signal = x < 0.02 || x > 0.95 ? 0.0 : 4.0e5 * std::pow(10.0, -4.0 * x);
      shot[i] = static_cast<std::uint32_t>(rounds * (2000.0 + signal) + std::sqrt(rounds) * noise(rng));
    }
    acc.add(phase, shot);
  }
  acc.rounds = rounds;
  return acc;
}

void BM_ToLevels(benchmark::State& state) {
  const ProcessParams params = params_for(state.range(0));
  const Accumulator acc = accumulated(params);
  std::size_t levels = 0;
  for (auto _ : state) {
    const auto out = otdr_core::process::to_levels(params, acc);
    levels = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(levels));
}
BENCHMARK(BM_ToLevels)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// Pulses below 10 us use the 7-, 8- and 16-tap kernels, longer ones 108 taps.
void BM_Smooth(benchmark::State& state) {
  const ProcessParams params = params_for(state.range(0));
  const auto levels = otdr_core::process::to_levels(params, accumulated(params));
  const auto pulse_ns = static_cast<std::uint32_t>(state.range(1));
  std::vector<std::uint16_t> work;
  for (auto _ : state) {
    work = levels;
    otdr_core::filter::smooth(work, pulse_ns);
    benchmark::DoNotOptimize(work.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(levels.size()));
}
BENCHMARK(BM_Smooth)
    ->ArgsProduct({{64 << 10, 256 << 10, 1 << 20}, {100, 1000, 20000}})
    ->Unit(benchmark::kMillisecond);

// A trace at 1 m spacing: launch, a fibre over 80 % of it that falls by 12 dB with a splice,
// a connector and a bend on it, then receiver noise.
std::vector<double> fibre_trace(std::size_t n) {
  std::mt19937 rng(2);
  std::normal_distribution<double> fibre_noise(0.0, 0.02);
  std::normal_distribution<double> receiver_noise(0.0, 0.5);
  const std::size_t end = n * 4 / 5;
  std::vector<double> levels(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= end) {
      levels[i] = receiver_noise(rng);
      continue;
    }
    double level = 30.0 - 12.0 * static_cast<double>(i) / static_cast<double>(end) + fibre_noise(rng);
    level -= i >= n / 5 ? 0.5 : 0.0;
    level -= i >= n * 2 / 5 ? 0.4 : 0.0;
    level += i >= n * 2 / 5 && i < n * 2 / 5 + 20 ? 6.0 : 0.0;
    level -= i >= n * 3 / 5 ? 1.0 : 0.0;
    levels[i] = level + (i < 20 ? 15.0 : 0.0);
  }
  return levels;
}

void BM_Analyze(benchmark::State& state) {
  const std::vector<double> levels = fibre_trace(static_cast<std::size_t>(state.range(0)));
  const otdr_core::analysis::AnalysisInput input{.levels = levels,
                                                 .spacing_m = 1.0,
                                                 .group_index = 1.468,
                                                 .backscatter_db = -79.0,
                                                 .pulse_ns = static_cast<std::uint32_t>(state.range(1))};
  constexpr otdr_core::analysis::AnalysisParams params{
      .splice_loss_db = 0.2, .reflectance_db = -65.0, .noise_margin_db = 3.0};
  std::size_t events = 0;
  for (auto _ : state) {
    const auto analysis = otdr_core::analysis::analyze(input, params);
    events = analysis.events.size();
    benchmark::DoNotOptimize(analysis.fiber_length_m);
  }
  state.counters["events"] = static_cast<double>(events);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Analyze)
    ->ArgsProduct({{16 << 10, 128 << 10, 1 << 20}, {10, 100, 1000, 20000}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
