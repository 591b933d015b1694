#pragma once
// Emulated fibres through the real signal path: shots of every phase of a number of rounds
// go through the accumulator, the level conversion, the smoothing and the event analysis.
// Shared by the tests that check the analysis on emulated fibres.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "emulator/fibre/model.hpp"
#include "otdr_core/analysis.hpp"
#include "otdr_core/process.hpp"

namespace emulator::fibre {

inline constexpr double IOR = 1.468;

// The columns of a calibration row that the acquisition and its processing read.
struct Row {
  std::uint32_t range_m;
  std::uint32_t pulse_ns;
  std::uint64_t compound_cnt;
  std::uint64_t insert_cnt;
  float hardware_dpi;
  double dpi_front_m;  // the front offset that hardware_dpi stands for
  double offset_m;     // the calibrated front length
  std::uint32_t hardware_collet_point;
};

[[nodiscard]] otdr_core::process::ProcessParams process_params(const Row& row);

// The acquisition geometry of the fixture database's ranges (500, 2500, 5000, 10000, 40000
// and 80000 m; any other value reads as 80000), with a pulse width.
[[nodiscard]] Row range_row(std::uint32_t range_m, std::uint32_t pulse_ns);

// One acquisition of `rounds` rounds: per round the phases 32, 32 - s, … with
// s = 2 × (16 / compound_cnt), each shot with its own noise stream; levels as processed and
// smoothed.
[[nodiscard]] std::vector<std::uint16_t> measure(Model& model, const Row& row, std::uint32_t wavelength_nm,
                                                 std::uint32_t rounds);

// The analysis of one such acquisition, with the thresholds every caller passes.
struct Measured {
  otdr_core::analysis::Analysis analysis;
  double spacing_m;
  std::size_t pulse_samples;
  std::vector<double> levels_db;  // the trace analysed
};
[[nodiscard]] Measured measure_and_analyze(const Scenario& scenario, const Row& row, std::uint32_t wavelength_nm,
                                           std::uint32_t rounds);

// The fibre's true loss from its start to its end: attenuation and every event's loss, a
// gainer's with its sign.
[[nodiscard]] double total_loss_db(const Scenario& s, std::uint32_t wavelength_nm);

}  // namespace emulator::fibre
