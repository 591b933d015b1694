// The program for end-to-end runs without hardware: the same start-up as the product, with an
// emulated module plugged in first. Its fibre is TALIQ_EMULATED_FIBRE (a fibre scenario text)
// or a 2 km fibre with a splice and a connector; its FPGA's range table comes from the
// calibration database in OTDR_DB (1310 nm, the default group index), so that distances on the
// trace come out true. Linked against the emulator instead of libusb.
// When TALIQ_EMULATED_REPORT names a file, the module's lasers are written there as the
// process ends, so tests can check that nothing was left on. A close that the module does not
// let finish ends the process with _Exit, which runs no exit handlers: this program is linked
// with --wrap=_Exit so that the report is written first. SIGUSR1 makes the module stop
// answering (every USB transfer hangs), as a module whose USB side died.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "emulator/fibre/scenario.hpp"
#include "emulator/module.hpp"
#include "otdr_core/fpga.hpp"
#include "otdr_core/measure_settings.hpp"
#include "otdr_core/params.hpp"
#include "program.hpp"
#include "taliq_fixtures/emulated_module.hpp"

namespace {

std::shared_ptr<emulator::Fpga> the_fpga;
emulator::Bridge* the_bridge = nullptr;  // set before the signal handler is installed

extern "C" void stop_answering(int) { the_bridge->hang(true); }

// "vfl_lit {0|1}" and "laser 0x{REG_LASER}" on two lines.
void report_lasers() {
  const char* path = std::getenv("TALIQ_EMULATED_REPORT");
  if (path == nullptr || !the_fpga) {
    return;
  }
  std::ofstream(path) << fmt::format("vfl_lit {:d}\nlaser {:#06x}\n", the_fpga->vfl_lit(),
                                     the_fpga->reg(otdr_core::fpga::REG_LASER));
}

}  // namespace

extern "C" [[noreturn]] void __real__Exit(int status);
extern "C" [[noreturn]] void __wrap__Exit(int status) {
  report_lasers();
  __real__Exit(status);
}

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
  the_fpga = module.fpga;
  the_bridge = module.bridge.get();
  std::signal(SIGUSR1, stop_answering);
  std::atexit(report_lasers);
  return taliq_desktop::run_program();
}
