#pragma once
// The error of the FPGA register protocol, the light source and the fault locator. Kept in
// its own header so that callers which only pass the error on need not see the bus code.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace otdr_core::fpga {

struct FpgaError {
  // Any failure of the bridge (its display text), and the set-up errors that write nothing.
  struct Bus {
    std::string text;
    bool operator==(const Bus&) const = default;
  };
  // The status register never showed ready; holds the last word read.
  struct NoFpga {
    std::uint16_t status;
    bool operator==(const NoFpga&) const = default;
  };
  // The busy line stayed high past the timeout.
  struct Timeout {
    bool operator==(const Timeout&) const = default;
  };
  // A read-out of nothing but 0xFFFFFF.
  struct NoData {
    bool operator==(const NoData&) const = default;
  };

  std::variant<Bus, NoFpga, Timeout, NoData> kind;

  // The display text: "bus: {}", "FPGA not responding (CRC {:#06x})",
  // "timeout waiting for acquisition data", "FPGA returned no data (all 0xFF)".
  [[nodiscard]] std::string to_string() const;
  // The variant's name with its payload in parentheses: Bus("..."), NoFpga(4660), Timeout.
  [[nodiscard]] std::string debug_string() const;

  [[nodiscard]] bool operator==(const FpgaError&) const = default;
};

// Shorthand for the most common error.
[[nodiscard]] inline FpgaError bus_error(std::string text) {
  return FpgaError{FpgaError::Bus{std::move(text)}};
}

}  // namespace otdr_core::fpga

template <>
struct fmt::formatter<otdr_core::fpga::FpgaError> : fmt::formatter<std::string> {
  auto format(const otdr_core::fpga::FpgaError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(error.to_string(), ctx);
  }
};
