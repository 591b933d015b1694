#include "otdr_core/fpga.hpp"

#include <fmt/format.h>

namespace otdr_core::fpga {

std::string AcqConfig::debug_string() const {
  return fmt::format(
      "AcqConfig {{ wavelength_nm: {}, range_m: {}, pulse_ns: {}, add_cnt: {}, laser_power: {}, "
      "laser_power_mode: {}, tia: {}, pos_nm: {}, apd: {}, samples: {} }}",
      wavelength_nm, range_m, pulse_ns, add_cnt, laser_power, laser_power_mode, tia, pos_nm, apd,
      samples);
}

}  // namespace otdr_core::fpga
