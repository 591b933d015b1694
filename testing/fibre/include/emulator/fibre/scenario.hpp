#pragma once
// The fibre that the emulated module measures: a plain record that tests build directly or
// read from a short text. The model (model.hpp) turns it into raw receiver samples.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace emulator::fibre {

// Values that depend on the wavelength, keyed by nanometres. A wavelength between two keys
// reads the linear interpolation, one outside them the nearest key's value; an empty table
// reads 0.
using PerWavelength = std::map<std::uint32_t, double>;
[[nodiscard]] double value_at(const PerWavelength& table, std::uint32_t wavelength_nm);

// A fusion or mechanical splice: a loss step without reflection.
struct Splice {
  double position_m;
  double loss_db;
};

// A connector pair: a loss step and a Fresnel reflection.
struct Connector {
  double position_m;
  double loss_db;
  double reflectance_db;  // negative: -45 is a typical PC connector
};

// A macrobend: a loss step that grows with the wavelength.
struct Bend {
  double position_m;
  PerWavelength loss_db;
};

// Distances are true metres along the fibre (at its own group index); losses are one-way.
// Events outside the fibre (position <= 0 or >= length) have no effect.
struct Scenario {
  double length_m = 0.0;
  double group_index = 1.468;
  PerWavelength attenuation_db_km = {{850, 1.8},   {1300, 0.34}, {1310, 0.33},
                                     {1550, 0.19}, {1625, 0.21}, {1650, 0.23}};
  // Rayleigh backscatter coefficient for a 1 ns pulse; sets the height of the Fresnel peaks
  // against the backscatter, so it should match the calibration row the analysis reads.
  PerWavelength backscatter_db = {{850, -71.9},  {1300, -79.3}, {1310, -79.4},
                                  {1550, -81.7}, {1625, -82.5}, {1650, -82.7}};
  std::vector<Splice> splices = {};
  std::vector<Connector> connectors = {};
  std::vector<Bend> bends = {};
  double front_reflectance_db = -45.0;  // the module's own front connector
  double end_reflectance_db = -14.0;    // a cleaved end into air
  // The receiver: its offset, its Gaussian noise per shot and sample (standard deviation),
  // and the backscatter just behind the front connector, all in raw counts. The module's
  // gain settings keep that backscatter level the same for every pulse width.
  double baseline_counts = 2000.0;
  double noise_counts = 300.0;
  double start_counts = 4.0e5;
  std::uint64_t seed = 1;
  bool light_on_fibre = false;  // foreign light: every sample reads near full scale
  bool saturated = false;       // an overdriven receiver: every laser shot reads full scale
};

// Why a scenario cannot be used. `line` is the text line at fault (from 1), or 0 when the
// record as a whole is at fault.
struct ScenarioError {
  std::size_t line = 0;
  std::string message;

  // "line 3: unknown keyword \"splcie\"", or the message alone when line is 0.
  [[nodiscard]] std::string to_string() const;
};

// Checks what the model relies on: a positive length and group index, events inside the
// fibre, reflectances below 0 dB, finite losses, non-negative receiver values.
[[nodiscard]] std::expected<void, ScenarioError> validate(const Scenario& scenario);

// Reads a scenario from text: one setting per line (or separated by ';'), '#' starts a
// comment. Values not given keep their defaults; "length" is required.
//   length 2000              group_index 1.468
//   attenuation 1310:0.35 1550:0.2        backscatter 1310:-79.4
//   splice 700 0.3           (position m, loss dB)
//   connector 1300 0.5 -45   (position m, loss dB, reflectance dB)
//   bend 1600 1310:0.1 1550:0.6
//   front_reflectance -45    end_reflectance -14
//   baseline 2000   noise 300   start_level 400000   seed 7
//   light_on_fibre           saturated
// The result is validated.
[[nodiscard]] std::expected<Scenario, ScenarioError> parse(std::string_view text);

}  // namespace emulator::fibre
