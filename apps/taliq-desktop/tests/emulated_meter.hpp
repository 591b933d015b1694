#pragma once
// A real power-meter thread on an emulated module whose microcontroller lists `controls`, for
// tests of the App that need a meter. Test code only; one at a time (it owns the emulated bus).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ch347/ch347.hpp"
#include "emulator/bus.hpp"
#include "emulator/module.hpp"
#include "meter.hpp"

namespace taliq_desktop {

struct EmulatedMeter {
  EmulatedMeter(std::vector<std::string> controls, std::vector<std::uint32_t> wavelengths) {
    otdr_core::mcu::DeviceInfo info;
    info.controls = controls;
    module = emulator::plug_module({}, {.length_m = 2000.0}, {.controls = std::move(controls)});
    auto opened = ch347::Device::open();
    if (!opened) {
      ADD_FAILURE() << opened.error().to_string();
      return;
    }
    device.emplace(std::move(*opened));
    auto uart = device->open_uart(115200);
    if (!uart) {
      ADD_FAILURE() << uart.error().to_string();
      return;
    }
    auto spawned = meter::Meter::spawn(meter::Link(std::move(*uart)), std::move(info), std::move(wavelengths),
                                       Repainter{});
    if (!spawned) {
      ADD_FAILURE() << spawned.error();
      return;
    }
    meter.emplace(std::move(*spawned));
  }

  emulator::ScopedBus bus;
  emulator::Module module;
  std::optional<ch347::Device> device;
  std::optional<meter::Meter> meter;
};

}  // namespace taliq_desktop
