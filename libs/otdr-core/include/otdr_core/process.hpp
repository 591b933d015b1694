#pragma once
// Turns the raw samples of an acquisition into trace levels: an accumulator sums the shots
// of all rounds into one interleaved record, and to_levels converts that record into
// unsigned 16-bit thousandths of a dB above the receiver baseline.

#include <array>
#include <cstddef>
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
  // Adds the samples of one shot of `phase` (0 ... phases - 1; other phases are ignored).
  // Samples beyond `points` are ignored; a shorter shot fills only its first positions.
  void add(std::uint64_t phase, std::span<const std::uint32_t> samples);

  std::vector<std::uint32_t> data;
  std::uint64_t phases;
  std::uint64_t points;
  std::uint32_t rounds = 0;
};

// Accumulated values at or above this are ignored by the front baseline window; it is also
// the baseline when no valid value is found, and the upper bound of the tail baseline.
inline constexpr std::uint32_t INVALID_SAMPLE = 444967296;

// 5000 * log10(x) for x = 0 ... 2047 (0 for x < 2), truncated; built once, on first use,
// safely from any thread.
[[nodiscard]] const std::array<std::uint16_t, 2048>& log_table();

// LOG_TABLE[x] reads the table; the view itself holds nothing, so it is usable from any
// static initialiser without order problems.
struct LogTableView {
  [[nodiscard]] std::uint16_t operator[](std::size_t x) const { return log_table()[x]; }
  [[nodiscard]] static constexpr std::size_t size() { return 2048; }
};
inline constexpr LogTableView LOG_TABLE{};

// The receiver baseline of a record d in raw units; dx is the distance in metres between two
// entries of d. Short ranges (< 5001 m) average the valid values between 5 m and 20 m;
// longer ones compare that window with the minimum of the last 5 % of the record.
[[nodiscard]] std::uint32_t baseline(std::uint32_t range_m, std::span<const std::uint32_t> d, double dx);

// k linearly interpolated values per entry of d (k * d.size() values); the k values after
// the last entry are 0, as is everything when k is 0 or d holds fewer than two entries.
[[nodiscard]] std::vector<std::uint32_t> interpolate(std::span<const std::uint32_t> d, std::uint64_t k);

// The front offset in metres selected by the hardware_dpi column (0 for unknown values).
[[nodiscard]] double dpi_offset_m(float hardware_dpi);

// count levels from the interpolated values v starting at v[start] (past the end reads as
// 0): 5000 * log10 of the per-round mean above the baseline, in thousandths of a dB,
// plus level_offset (mod 65536); 0 where the sum lies at most `rounds` above the baseline.
[[nodiscard]] std::vector<std::uint16_t> convert_samples(std::span<const std::uint32_t> v, std::uint64_t start,
                                                         std::uint64_t count, std::uint32_t baseline,
                                                         std::uint32_t rounds, std::uint16_t level_offset);

// The trace levels of an accumulated record. Neither argument changes; may be called after
// every round. Records of more than 1000 rounds are first scaled to 1000 rounds, so the
// levels keep the same scale whatever the number of rounds.
[[nodiscard]] std::vector<std::uint16_t> to_levels(const ProcessParams& params, const Accumulator& acc);

}  // namespace otdr_core::process
