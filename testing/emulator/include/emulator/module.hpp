#pragma once
// An emulated OTDR module: a bridge on the bus with the acquisition FPGA on its SPI port and
// the microcontroller on its serial port.

#include <memory>

#include "emulator/bus.hpp"
#include "emulator/fpga.hpp"
#include "emulator/mcu.hpp"

namespace emulator {

struct Module {
  std::shared_ptr<Bridge> bridge;
  std::shared_ptr<Fpga> fpga;
  std::shared_ptr<Mcu> mcu;
};

// Plugs a module in behind the bridges already on the bus.
[[nodiscard]] Module plug_module(FpgaConfig fpga = {}, fibre::Scenario scenario = {.length_m = 2000.0},
                                 McuConfig mcu = {}, BridgeConfig bridge = {});

}  // namespace emulator
