// The program for end-to-end runs without hardware: the same start-up as the product, with an
// emulated module plugged in first. Its fibre is TALIQ_EMULATED_FIBRE (a fibre scenario text)
// or a 2 km fibre with a splice and a connector. Linked against the emulator instead of libusb.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "emulator/fibre/scenario.hpp"
#include "emulator/module.hpp"
#include "program.hpp"

int main() {
  const char* fibre = std::getenv("TALIQ_EMULATED_FIBRE");
  auto scenario = emulator::fibre::parse(fibre ? fibre : "length 2000; splice 600 0.4; connector 1200 0.5 -45");
  if (!scenario) {
    fmt::print(stderr, "TALIQ_EMULATED_FIBRE: {}\n", scenario.error().to_string());
    return 2;
  }
  const emulator::Module module = emulator::plug_module({}, *scenario);
  return taliq_desktop::run_program();
}
