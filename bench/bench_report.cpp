// The PDF report of a long trace with many events (target: under 20 ms for a million levels
// and 100 events).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "otdr_core/report.hpp"

namespace {

// Builds one synthetic trace and its event table before the timed loop, so that only the call to
// render_pdf is measured.
void BM_RenderPdf(benchmark::State& state) {
  otdr_core::sor::SorFile file;
  file.module_id = "2001";
  file.software_revision = "0.2.4";
  file.wavelength_nm = 1310;
  file.group_index = 1.468;
  file.spacing_m = 0.05;
  file.levels.resize(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < file.levels.size(); ++i) {
    // Falls from 40 to about 20 over a million levels, with a ripple of 0.3 either way.
    file.levels[i] =
        40.0 - 0.00002 * static_cast<double>(i) + 0.3 * std::sin(static_cast<double>(i));
  }
  otdr_core::analysis::Analysis analysis;
  analysis.events.push_back({0, 0.0, NAN, NAN, NAN, 0.0, otdr_core::analysis::EventKind::Launch});
  // The launch event already counts as one, so an argument of 100 adds 99 more, the last at 99 ×
  // 400 = 39600, inside the 40000 m fibre.
  for (int e = 1; e < state.range(1); ++e) {
    analysis.events.push_back(
        {0, e * 400.0, 0.1, -50.0, 0.33, e * 0.1, otdr_core::analysis::EventKind::Reflective});
  }
  analysis.fiber_length_m = 40000;
  analysis.total_loss_db = 10;
  for (auto _ : state) {
    auto pdf = otdr_core::report::render_pdf(file, analysis, "bench.sor");
    benchmark::DoNotOptimize(pdf);
  }
}

}  // namespace

BENCHMARK(BM_RenderPdf)->Args({1'000'000, 100})->Unit(benchmark::kMillisecond);
