// The emulated module's fibre model: what one shot costs once its clean signal is kept (the
// noise and the 20-bit receiver), and what computing a clean signal costs.
#include <benchmark/benchmark.h>

#include "emulator/fibre/model.hpp"

namespace {

using emulator::fibre::Model;
using emulator::fibre::Scenario;
using emulator::fibre::ShotSettings;

Scenario fibre() {
  return Scenario{.length_m = 25000.0,
                  .splices = {{8000.0, 0.3}},
                  .connectors = {{15000.0, 0.5, -45.0}},
                  .bends = {{.position_m = 20000.0, .loss_db = {{1310, 0.2}, {1550, 0.8}}}}};
}

ShotSettings settings(std::size_t samples) {
  return {.wavelength_nm = 1310, .pulse_ns = 1000, .phase = 32, .front_delay_s = 8 / 25.0e6, .samples = samples};
}

void BM_ShotKeptSignal(benchmark::State& state) {
  Model model(fibre());
  const ShotSettings s = settings(static_cast<std::size_t>(state.range(0)));
  std::uint64_t stream = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(model.shot(s, stream++));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ShotKeptSignal)->Arg(3121)->Arg(16641)->Arg(40000)->Unit(benchmark::kMicrosecond);

void BM_CleanSignal(benchmark::State& state) {
  const Scenario scenario = fibre();
  const ShotSettings s = settings(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(emulator::fibre::clean_signal(scenario, s));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CleanSignal)->Arg(16641)->Arg(40000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
