/*
 * Turns a scenario into analysed events by way of simulated shots. measure_and_analyze builds one
 * Model, measure fires its shots phase by phase into an accumulator and returns smoothed levels,
 * and the analysis runs on these in dB. The row chosen by range_row sets sampling and pulse
 * throughout, and process_params derives the spacing that front delay, level conversion and
 * analysis share. total_loss_db sums the scenario's own losses for comparison.
 */
#include "signal_path.hpp"

#include <algorithm>
#include <utility>

#include "otdr_core/filter.hpp"

namespace emulator::fibre {

otdr_core::process::ProcessParams process_params(const Row& row) {
  // An insert_cnt of 0 counts as 1, which keeps the divisor from becoming zero. With 16 and 4 the
  // 25 MHz becomes 1.6 GHz, so the spacing is c / (2·IOR·1.6 GHz).
  const double spacing_m = 299792458.0 / ((IOR + IOR) * 25000000.0 * static_cast<double>(row.compound_cnt) *
                                          static_cast<double>(std::max<std::uint64_t>(row.insert_cnt, 1)));
  return {.compound_cnt = row.compound_cnt,
          .insert_cnt = row.insert_cnt,
          .spacing_m = spacing_m,
          .offset_m = row.offset_m,
          .points = row.hardware_collet_point,
          .range_m = row.range_m,
          .hardware_dpi = row.hardware_dpi,
          .level_offset = 0};
}

// A range that is not listed gets the 80 km row, with its range_m too; the pulse is taken over
// unchecked.
Row range_row(std::uint32_t range_m, std::uint32_t pulse_ns) {
  switch (range_m) {
    case 500: return {500, pulse_ns, 16, 4, 8.0f, 36.0, 1.0, 160};
    case 2500: return {2500, pulse_ns, 8, 1, 8.0f, 36.0, 1.5, 640};
    case 5000: return {5000, pulse_ns, 16, 1, 16.0f, 114.0, 3.0, 1280};
    case 10000: return {10000, pulse_ns, 4, 1, 8.0f, 36.0, -1.0, 2560};
    case 40000: return {40000, pulse_ns, 2, 2, 32.0f, 258.59, 2.0, 10000};
    default: return {80000, pulse_ns, 1, 1, 32.0f, 258.59, 2.0, 24000};
  }
}

namespace {

std::size_t samples_per_shot(const Row& row) {
  const std::uint32_t hcp = row.hardware_collet_point;
  // 160 points give 260 samples, 10000 give 10401.
  return hcp < 3000 ? hcp + 100 : static_cast<std::size_t>(hcp * 1.04 + 1.0);
}

}  // namespace

std::vector<std::uint16_t> measure(Model& model, const Row& row, std::uint32_t wavelength_nm, std::uint32_t rounds) {
  const auto proc = process_params(row);
  // compound_cnt must divide 16. At 4 the step is 8 and the phases run 32, 24, 16, 8; at 1 there
  // is only 32.
  const auto step = static_cast<std::uint8_t>(2 * (16 / row.compound_cnt));
  const ShotSettings base{.wavelength_nm = wavelength_nm,
                          .pulse_ns = row.pulse_ns,
                          .front_delay_s = front_delay_s({.front_m = row.dpi_front_m + row.offset_m,
                                                          .spacing_m = proc.spacing_m,
                                                          .insert_cnt = row.insert_cnt,
                                                          .compound_cnt = row.compound_cnt}),
                          .samples = samples_per_shot(row)};
  otdr_core::process::Accumulator acc(row.compound_cnt, base.samples);
  std::uint64_t stream = 0;
  for (std::uint32_t round = 0; round < rounds; ++round) {
    ShotSettings shot_settings = base;
    shot_settings.phase = 32;
    for (std::uint64_t j = 0; j < row.compound_cnt; ++j) {
      // The stream number runs on across rounds, so no two shots of a measurement share one.
      acc.add(j, model.shot(shot_settings, stream++));
      shot_settings.phase = static_cast<std::uint8_t>(shot_settings.phase - step);
    }
    ++acc.rounds;
  }
  auto levels = otdr_core::process::to_levels(proc, acc);
  otdr_core::filter::smooth(levels, row.pulse_ns);
  return levels;
}

Measured measure_and_analyze(const Scenario& scenario, const Row& row, std::uint32_t wavelength_nm,
                             std::uint32_t rounds) {
  Model model(scenario);
  const auto levels = measure(model, row, wavelength_nm, rounds);
  std::vector<double> levels_db(levels.size());
  std::ranges::transform(levels, levels_db.begin(), [](std::uint16_t v) { return v / 1000.0; });
  const double spacing_m = process_params(row).spacing_m;
  const otdr_core::analysis::AnalysisInput input{.levels = levels_db,
                                                 .spacing_m = spacing_m,
                                                 .group_index = IOR,
                                                 .backscatter_db = value_at(scenario.backscatter_db, wavelength_nm),
                                                 .pulse_ns = row.pulse_ns};
  // The test's holds_small_step repeats the 0.2 dB splice threshold; change both together.
  auto analysis =
      otdr_core::analysis::analyze(input, {.splice_loss_db = 0.2, .reflectance_db = -65.0, .noise_margin_db = 3.0});
  // Members are initialised in this order, so pulse_samples reads input before levels_db is moved
  // from.
  return {.analysis = std::move(analysis),
          .spacing_m = spacing_m,
          .pulse_samples = otdr_core::analysis::pulse_samples(input),
          .levels_db = std::move(levels_db)};
}

double total_loss_db(const Scenario& s, std::uint32_t wavelength_nm) {
  // Attenuation is per km, the length in metres. A gainer's negative loss lowers the sum: 0.3, 0.6
  // and -0.3 add 0.6 dB.
  double total = value_at(s.attenuation_db_km, wavelength_nm) * s.length_m / 1000.0;
  for (const auto& e : s.splices) total += e.loss_db;
  for (const auto& e : s.connectors) total += e.loss_db;
  for (const auto& e : s.bends) total += value_at(e.loss_db, wavelength_nm);
  return total;
}

}  // namespace emulator::fibre
