#pragma once
// Float-to-integer conversions that never invoke undefined behaviour: truncation toward
// zero, clamped to the target type, with not-a-number giving 0. Used wherever a distance
// or a time becomes an index or a count.

#include <cmath>
#include <concepts>
#include <limits>

namespace support {

template <std::integral To, std::floating_point From>
[[nodiscard]] constexpr To saturating_cast(From value) noexcept {
  if (std::isnan(value)) {
    return 0;
  }
  constexpr To lo = std::numeric_limits<To>::min();
  constexpr To hi = std::numeric_limits<To>::max();
  // static_cast<From>(hi) may round up to 2^bits; every value at or above it saturates.
  if (value >= static_cast<From>(hi)) {
    return hi;
  }
  if (value <= static_cast<From>(lo)) {
    return lo;
  }
  return static_cast<To>(value);
}

}  // namespace support
