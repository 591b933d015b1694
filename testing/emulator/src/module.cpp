/*
 * Builds an emulated module and plugs it into the bus; the bridge comes first because the FPGA is
 * constructed with its GPIO lines.
 */
#include "emulator/module.hpp"

#include <utility>

namespace emulator {

Module plug_module(FpgaConfig fpga, fibre::Scenario scenario, McuConfig mcu, BridgeConfig bridge) {
  Module module;
  module.bridge = bus().plug(std::move(bridge));
  module.fpga = std::make_shared<Fpga>(std::move(fpga), std::move(scenario), module.bridge->gpio());
  module.mcu = std::make_shared<Mcu>(std::move(mcu));
  module.bridge->attach_spi(module.fpga);
  module.bridge->attach_serial(module.mcu);
  return module;
}

}  // namespace emulator
