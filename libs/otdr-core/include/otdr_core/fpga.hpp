#pragma once
// The acquisition FPGA behind the bridge's SPI port: its register protocol, the code tables
// that turn ranges, pulse widths and wavelengths into register values, the shot set-up, the
// waits, the sample read-out, the light check, the probe at connect time and the light source.

#include <cstddef>
#include <cstdint>
#include <string>

#include "otdr_core/fpga_error.hpp"

namespace otdr_core::fpga {

// The settings of one shot, filled from the calibration database.
struct AcqConfig {
  std::uint32_t wavelength_nm;
  std::uint32_t range_m;
  std::uint32_t pulse_ns;
  std::uint8_t add_cnt;
  std::uint8_t laser_power;
  std::uint8_t laser_power_mode;
  std::uint8_t tia;
  std::uint8_t pos_nm;
  std::uint8_t apd;
  std::size_t samples;  // samples read per shot

  // "AcqConfig { wavelength_nm: 1310, range_m: 5000, ..., samples: 4000 }".
  [[nodiscard]] std::string debug_string() const;

  bool operator==(const AcqConfig&) const = default;
};

}  // namespace otdr_core::fpga
