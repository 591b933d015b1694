#pragma once
// Turns the raw samples of an acquisition into trace levels: an accumulator sums the shots
// of all rounds into one interleaved record, and to_levels converts that record into
// unsigned 16-bit thousandths of a dB above the receiver baseline.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace otdr_core::process {

// The processing values of one acquisition, filled from the calibration database.
struct ProcessParams {
  std::uint64_t compound_cnt;   // interleave phases per round
  std::uint64_t insert_cnt;     // interpolation factor
  double spacing_m;             // metres between two output levels
  double offset_m;              // calibrated front length, added to the hardware_dpi offset
  std::uint32_t points;         // nominal raw samples per shot
  std::uint32_t range_m;        // measurement range; selects the baseline rule
  float hardware_dpi;           // selects the front offset
  std::uint16_t level_offset;   // thousandths of a dB added to every level (mod 65536)
};

// Sums of all shots of all rounds, one equivalent-time record: sample i of phase j sits at
// j + i * phases. Sums wrap modulo 2^32. `rounds` is counted by the caller.
struct Accumulator {
  Accumulator(std::uint64_t phases, std::uint64_t points);
  void add(std::uint64_t phase, std::span<const std::uint32_t> samples);

  std::vector<std::uint32_t> data;
  std::uint64_t phases;
  std::uint64_t points;
  std::uint32_t rounds = 0;
};

}  // namespace otdr_core::process
