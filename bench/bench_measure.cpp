// One averaging round of a measurement on the emulated module at the fixture database's
// smallest and largest ranges: every shot of the round through the bridge driver, then the
// progress trace (processing and smoothing). The reported time is the time spent outside the
// bus operations; it must stay below 10 % of what the round's USB exchanges cost on a real
// high-speed bridge, taken as 0.25 ms per exchange (a command sent to the bridge).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>

#include "emulator/module.hpp"
#include "otdr_core/ch347_bus.hpp"
#include "otdr_core/measure.hpp"
#include "taliq_fixtures/calibration_db.hpp"
#include "taliq_fixtures/emulated_module.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using otdr_core::measure::MeasureSettings;

constexpr double kExchangeMs = 0.25;
constexpr double kShareLimit = 0.10;

// The bridge's device as the FPGA bus, adding up the time spent in its operations.
class TimedDevice {
  using Ops = otdr_core::fpga::FpgaBusOps<ch347::Device>;

  template <class F>
  auto timed(F&& operation) {
    const auto start = Clock::now();
    auto result = operation();
    in_bus += Clock::now() - start;
    return result;
  }

 public:
  explicit TimedDevice(ch347::Device& device) : device_(device) {}

  auto set_inputs(std::uint8_t mask) { return timed([&] { return Ops::set_inputs(device_, mask); }); }
  auto set_outputs(std::uint8_t mask, std::uint8_t value) {
    return timed([&] { return Ops::set_outputs(device_, mask, value); });
  }
  auto chip_select(bool active) { return timed([&] { return Ops::chip_select(device_, active); }); }
  auto transfer(std::span<std::uint8_t> buffer) { return timed([&] { return Ops::transfer(device_, buffer); }); }
  auto read_inputs() { return timed([&] { return Ops::read_inputs(device_); }); }

  Clock::duration in_bus{};

 private:
  ch347::Device& device_;
};

static_assert(otdr_core::fpga::FpgaBus<TimedDevice>);

struct Setup {
  const char* scenario;
  MeasureSettings settings;
};

void BM_Round(benchmark::State& state, Setup setup) {
  const taliq_fixtures::TempDir dir;
  if (!taliq_fixtures::write_calibration_db(dir / "usbOTDR.db")) return state.SkipWithError("fixture database");
  auto db = otdr_core::params::open(dir / "usbOTDR.db");
  if (!db) return state.SkipWithError(db.error().to_string().c_str());
  auto params = otdr_core::params::measure_params(*db, "2001", setup.settings);
  if (!params) return state.SkipWithError(params.error().to_string().c_str());
  auto timings = taliq_fixtures::range_timings(*db, "2001", setup.settings.wavelength_nm, setup.settings.ior);
  if (!timings) return state.SkipWithError(timings.error().c_str());
  auto scenario = emulator::fibre::parse(setup.scenario);
  if (!scenario) return state.SkipWithError(scenario.error().to_string().c_str());

  const emulator::ScopedBus bus;
  // No busy time: the round never sleeps waiting for the busy line.
  const emulator::Module module = emulator::plug_module({.busy_time = 0us, .ranges = std::move(*timings)}, *scenario);
  auto device = ch347::Device::open();
  if (!device) return state.SkipWithError(device.error().to_string().c_str());
  if (!device->spi_init({.mode = 3, .clock_index = 2, .msb_first = true})) return state.SkipWithError("SPI set-up");
  TimedDevice timed(*device);
  if (!otdr_core::fpga::probe(timed)) return state.SkipWithError("FPGA probe");

  otdr_core::process::Accumulator accumulator(params->proc.compound_cnt, params->acq.samples);
  double outside_s = 0.0;
  double exchanges = 0.0;
  for (auto _ : state) {
    module.bridge->clear_packets();
    timed.in_bus = {};
    const auto start = Clock::now();
    if (!otdr_core::measure::detail::run_round(timed, *params, accumulator)) return state.SkipWithError("round failed");
    const auto trace = otdr_core::measure::make_trace(*params, setup.settings, accumulator);
    benchmark::DoNotOptimize(trace.samples.data());
    const auto outside = std::chrono::duration<double>(Clock::now() - start - timed.in_bus).count();
    state.SetIterationTime(outside);
    outside_s += outside;
    exchanges = static_cast<double>(module.bridge->packets(emulator::kCommandOut).size());
  }
  const double outside_ms = 1000.0 * outside_s / static_cast<double>(state.iterations());
  const double budget_ms = exchanges * kExchangeMs;
  state.counters["exchanges"] = exchanges;
  state.counters["outside_ms"] = outside_ms;
  state.counters["budget_ms"] = budget_ms;
  state.counters["share"] = outside_ms / budget_ms;
  if (outside_ms >= kShareLimit * budget_ms) {
    const std::string message =
        fmt::format("outside the exchanges {:.3f} ms, limit {:.3f} ms", outside_ms, kShareLimit * budget_ms);
    state.SkipWithError(message.c_str());
  }
}

// The fixture's smallest range (16 phases of 260 samples) and its largest (one shot of
// 24961 samples).
BENCHMARK_CAPTURE(BM_Round, range_500m, Setup{"length 400; splice 150 0.3; connector 250 0.5 -45",
                                              {.duration = 0s, .ior = 1.468, .wavelength_nm = 1310,
                                               .range_m = 500, .pulse_ns = 10}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Round, range_80000m, Setup{"length 60000; splice 20000 0.3; connector 40000 0.5 -45",
                                                {.duration = 0s, .ior = 1.468, .wavelength_nm = 1310,
                                                 .range_m = 80000, .pulse_ns = 1000}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
