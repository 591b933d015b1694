#pragma once
// The bridge's handles as the core's transports: ch347::Device is the FPGA's bus (GPIO set-up,
// chip select, raw SPI transfers, GPIO levels) and ch347::Uart the microcontroller's port.
// Include this wherever the core's functions are called with the bridge's handles; the
// target that does links the driver (ch347_usb, or ch347_emulated in tests), the core
// itself does not.

#include <cstdint>
#include <expected>
#include <span>

#include "ch347/ch347.hpp"
#include "otdr_core/fpga.hpp"
#include "otdr_core/mcu.hpp"

namespace otdr_core::fpga {

template <>
struct FpgaBusOps<ch347::Device> {
  static ch347::Result<void> set_inputs(ch347::Device& device, std::uint8_t mask) {
    return device.gpio_set(mask, 0, 0);
  }
  static ch347::Result<void> set_outputs(ch347::Device& device, std::uint8_t mask, std::uint8_t value) {
    return device.gpio_set(mask, mask, value);
  }
  // The chip select is active low.
  static ch347::Result<void> chip_select(ch347::Device& device, bool active) {
    return device.set_cs(!active);
  }
  // Raw: the FPGA code frames its own chip select around several transfers.
  static ch347::Result<void> transfer(ch347::Device& device, std::span<std::uint8_t> buffer) {
    return device.spi_transfer(true, buffer);
  }
  static ch347::Result<std::uint8_t> read_inputs(ch347::Device& device) {
    auto state = device.gpio_get();
    if (!state.has_value()) return std::unexpected(std::move(state.error()));
    return state->level;
  }
};

static_assert(FpgaBus<ch347::Device>);

}  // namespace otdr_core::fpga

static_assert(otdr_core::mcu::McuPort<ch347::Uart>);
