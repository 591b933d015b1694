// The program for end-to-end runs without hardware: the same start-up as the product, with an
// emulated module plugged in first. Its fibre is TALIQ_EMULATED_FIBRE (a fibre scenario text)
// or a 2 km fibre with a splice and a connector; its FPGA's range table comes from the
// calibration database in OTDR_DB (1310 nm, the default group index), so that distances on the
// trace come out true. Linked against the emulator instead of libusb.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "emulator/fibre/scenario.hpp"
#include "emulator/module.hpp"
#include "otdr_core/measure_settings.hpp"
#include "otdr_core/params.hpp"
#include "program.hpp"
#include "taliq_fixtures/emulated_module.hpp"

int main() {
  const char* fibre = std::getenv("TALIQ_EMULATED_FIBRE");
  auto scenario = emulator::fibre::parse(fibre ? fibre : "length 2000; splice 600 0.4; connector 1200 0.5 -45");
  if (!scenario) {
    fmt::print(stderr, "TALIQ_EMULATED_FIBRE: {}\n", scenario.error().to_string());
    return 2;
  }
  emulator::FpgaConfig fpga;
  if (const char* db_path = std::getenv("OTDR_DB")) {
    auto db = otdr_core::params::open(db_path);
    if (!db) {
      fmt::print(stderr, "OTDR_DB: {}\n", db.error().to_string());
      return 2;
    }
    auto timings = taliq_fixtures::range_timings(*db, "2001", 1310, otdr_core::measure::MeasureSettings{}.ior);
    if (!timings) {
      fmt::print(stderr, "OTDR_DB: {}\n", timings.error());
      return 2;
    }
    fpga.ranges = std::move(*timings);
  }
  const emulator::Module module = emulator::plug_module(std::move(fpga), *scenario);
  return taliq_desktop::run_program();
}
