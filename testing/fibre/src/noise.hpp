#pragma once
// Seeded receiver noise: a counter-seeded SplitMix64 stream whose 16-bit pieces index a table
// of standard normal quantiles, so a Gaussian deviate costs a shift and a load.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emulator::fibre::noise {

inline constexpr std::size_t TABLE_SIZE = 65536;

// The quantiles of the standard normal distribution at (i + 0.5) / 65536, scaled so that the
// table has mean 0 and variance 1 exactly. Built once, on first use.
[[nodiscard]] const std::vector<float>& normal_table();

// A stream of 64-bit random words, fixed by (seed, stream); different streams of one seed
// are independent.
class Stream {
 public:
  Stream(std::uint64_t seed, std::uint64_t stream) : state_(mix(mix(seed) + stream)) {}

  [[nodiscard]] std::uint64_t next() noexcept {
    state_ += GOLDEN;
    return mix(state_);
  }

 private:
  static constexpr std::uint64_t GOLDEN = 0x9E3779B97F4A7C15ULL;

  static constexpr std::uint64_t mix(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  std::uint64_t state_;
};

}  // namespace emulator::fibre::noise
