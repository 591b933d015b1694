#pragma once
// What the user chooses for a measurement. Shared by the parameter lookup, the measurement
// and the program, so it lives apart from both.

#include <chrono>
#include <cstdint>

namespace otdr_core::measure {

// Defaults are the values the program starts with.
struct MeasureSettings {
  std::chrono::nanoseconds duration = std::chrono::seconds(10);  // averaging time
  double ior = 1.468;                                            // group index of the fibre
  std::uint32_t wavelength_nm = 1310;
  std::uint32_t range_m = 5000;  // 0 = automatic, with probe shots
  std::uint32_t pulse_ns = 100;

  bool operator==(const MeasureSettings&) const = default;
};

}  // namespace otdr_core::measure
