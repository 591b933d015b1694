#pragma once
// The raw receiver samples of one emulated shot into a scenario's fibre: Rayleigh backscatter
// with the fibre's attenuation, convolved with the laser pulse, with loss steps, Fresnel
// peaks, a receiver baseline, seeded Gaussian noise and a 20-bit receiver that clips.
//
// Timing: raw sample i of a shot at FPGA phase p is the signal at
// t = (i + ((32 - p) mod 256) / 32) / 25 MHz after the shot, so the interleaved phases of a
// round form one equivalent-time record; the front connector is reached front_delay_s after
// the shot, and before it the receiver sees only its baseline and noise.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "emulator/fibre/scenario.hpp"

namespace emulator::fibre {

inline constexpr double SAMPLE_RATE_HZ = 25.0e6;
inline constexpr double SPEED_OF_LIGHT_M_S = 299792458.0;
inline constexpr std::uint32_t FULL_SCALE = 0xFFFFF;  // the receiver's largest sample
// Foreign light on the fibre reads this far above the baseline: beyond the light-check limit.
inline constexpr double FOREIGN_LIGHT_COUNTS = 0xF0000;

// The settings of one shot, as the FPGA's registers and the range's calibration row give them.
struct ShotSettings {
  std::uint32_t wavelength_nm = 1310;
  std::uint32_t pulse_ns = 100;
  std::uint8_t phase = 32;     // REG_PHASE
  double front_delay_s = 0.0;  // time from the shot to the front connector (see front_delay_s)
  std::size_t samples = 0;
  bool laser_on = true;  // false for the light check: no pulse, only baseline, noise and light

  auto operator<=>(const ShotSettings&) const = default;
};

// Where an acquisition's processing places the front connector: at the level index
// start = floor(front_m / spacing_m), front_m being the offset of the row's hardware_dpi plus
// its calibrated offset_m. Levels are insert_cnt × compound_cnt per 25 MHz sample period.
struct FrontOffset {
  double front_m = 0.0;
  double spacing_m = 0.0;
  std::uint64_t insert_cnt = 1;
  std::uint64_t compound_cnt = 1;
};

// The shot-to-front-connector time that puts level i of the processed trace at i × spacing_m
// from the fibre's start: start / (max(insert_cnt, 1) × compound_cnt × 25 MHz). 0 when
// compound_cnt is 0 (such a row fires no shot).
[[nodiscard]] double front_delay_s(const FrontOffset& front);

// The noiseless receiver signal of a shot in counts: baseline, backscatter, Fresnel peaks and
// foreign light, before noise and clipping; an overdriven receiver reads beyond full scale.
// Pure; the costly part of a shot, worth keeping for shots with the same settings.
[[nodiscard]] std::vector<float> clean_signal(const Scenario& scenario, const ShotSettings& settings);

// Adds the receiver noise of noise stream `stream` (the same scenario seed and stream always
// give the same noise, different streams independent noise) and clips to 0 … FULL_SCALE.
[[nodiscard]] std::vector<std::uint32_t> receive(const Scenario& scenario, std::span<const float> clean,
                                                 std::uint64_t stream);

// One shot: receive(scenario, clean_signal(scenario, settings), stream).
[[nodiscard]] std::vector<std::uint32_t> shot(const Scenario& scenario, const ShotSettings& settings,
                                              std::uint64_t stream);

// A scenario with the clean signals of the shot settings it has seen, so that repeated shots
// cost only their noise. One per emulated module; not for concurrent use.
class Model {
 public:
  explicit Model(Scenario scenario);

  [[nodiscard]] const Scenario& scenario() const noexcept { return scenario_; }
  // Replaces the scenario (to switch light or saturation on, say) and forgets the signals.
  void set_scenario(Scenario scenario);

  [[nodiscard]] std::vector<std::uint32_t> shot(const ShotSettings& settings, std::uint64_t stream);

 private:
  Scenario scenario_;
  std::map<ShotSettings, std::vector<float>> clean_;
};

}  // namespace emulator::fibre
