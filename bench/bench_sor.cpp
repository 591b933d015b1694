// Throughput of the SOR reader and writer on long traces (targets: parse at least 500 MB/s,
// write at least 300 MB/s, for a new document and for one that was read).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "otdr_core/sor.hpp"

namespace {

otdr_core::sor::SorFile trace_file(std::int64_t points) {
  otdr_core::sor::SorFile f;
  f.supplier = "Taliq";
  f.module_id = "2001";
  f.wavelength_nm = 1310;
  f.group_index = 1.468;
  f.backscatter_db = -79.4;
  f.range_m = 50000;
  f.spacing_m = 0.05;
  f.pulse_ns = 100;
  f.levels.resize(static_cast<std::size_t>(points));
  for (std::size_t i = 0; i < f.levels.size(); ++i) {
    // A falling trace with some ripple, so values are not all alike.
    f.levels[i] = 40.0 - 0.00002 * static_cast<double>(i) + 0.3 * std::sin(static_cast<double>(i));
  }
  for (int e = 0; e < 20; ++e) {
    f.events.push_back({"0F9999LS", "", e * 2000.0, 0.33, 0.1, -50.0});
  }
  return f;
}

void BM_SorParse(benchmark::State& state) {
  const auto bytes = otdr_core::sor::write(trace_file(state.range(0)));
  for (auto _ : state) {
    auto file = otdr_core::sor::parse(bytes);
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void write_each_iteration(benchmark::State& state, const otdr_core::sor::SorFile& file) {
  std::size_t size = 0;
  for (auto _ : state) {
    auto bytes = otdr_core::sor::write(file);
    size = bytes.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

void BM_SorWrite(benchmark::State& state) { write_each_iteration(state, trace_file(state.range(0))); }

// Saving a document that was read: every kept block is read again to see what changed.
void BM_SorWriteRead(benchmark::State& state) {
  write_each_iteration(state, otdr_core::sor::parse(otdr_core::sor::write(trace_file(state.range(0)))).value());
}

}  // namespace

BENCHMARK(BM_SorParse)->Arg(64 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SorWrite)->Arg(64 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SorWriteRead)->Arg(64 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);
