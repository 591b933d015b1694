/*
 * Checks saturating_cast from double and float to integers of several widths: the fraction is cut
 * toward zero, out-of-range values stop at the nearest limit and NaN becomes 0.
 */
#include "support/numeric.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(SaturatingCast, TruncatesTowardZeroAndClamps) {
  struct Case {
    double in;
    std::uint64_t u64;
    std::int64_t i64;
    std::uint16_t u16;
  };
  // 65535.9 still fits 16 bits once cut to 65535, while 65536.0 clamps there. 9.3e18 lies above
  // INT64_MAX (about 9.22e18) but below UINT64_MAX, and 1.8446744073709552e19 is 2^64, one past
  // UINT64_MAX.
  const Case cases[] = {
      {0.0, 0, 0, 0},
      {2.9, 2, 2, 2},
      {-2.9, 0, -2, 0},
      {nan, 0, 0, 0},
      {inf, UINT64_MAX, INT64_MAX, UINT16_MAX},
      {-inf, 0, INT64_MIN, 0},
      {65535.9, 65535, 65535, 65535},
      {65536.0, 65536, 65536, 65535},
      {9.3e18, 9300000000000000000ULL, INT64_MAX, UINT16_MAX},
      {1.8446744073709552e19, UINT64_MAX, INT64_MAX, UINT16_MAX},
      {-9.3e18, 0, INT64_MIN, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(support::saturating_cast<std::uint64_t>(c.in), c.u64) << c.in;
    EXPECT_EQ(support::saturating_cast<std::int64_t>(c.in), c.i64) << c.in;
    EXPECT_EQ(support::saturating_cast<std::uint16_t>(c.in), c.u16) << c.in;
  }
}

TEST(SaturatingCast, FromFloat) {
  EXPECT_EQ(support::saturating_cast<std::uint32_t>(4.3e9F), UINT32_MAX);
  EXPECT_EQ(support::saturating_cast<std::uint32_t>(1.5F), 1U);
  EXPECT_EQ(support::saturating_cast<std::int32_t>(std::numeric_limits<float>::quiet_NaN()), 0);
}

}  // namespace
