// libFuzzer target for the event analysis and the report on traces that SOR files rarely
// hold: the levels are built from fuzzed fibre shapes, or taken as raw doubles, with a fuzzed
// pulse width and spacing. Every trace is analysed with the program's thresholds, must keep
// the analysis' promises, and reports as a whole PDF.
//
// Input: a flags byte, then
// - raw (flags bit 0): spacing, group index and backscatter coefficient as doubles, a 16-bit
//   pulse width in ns, then the levels as doubles;
// - shapes: a 16-bit pulse width in ns, a 16-bit spacing in mm, the backscatter coefficient
//   in hundredths of a dB (signed 16 bits), a 32-bit noise seed, then sections of 8 bytes: a
//   length in levels (16 bits), a step at its start in thousandths of a dB and a slope in
//   millionths of a dB per level (signed 16 bits each), a reflection at its start one pulse
//   long in tenths of a dB, and its noise in hundredths of a dB (top bit: no signal, level 0).
//   The levels start at 30 dB and are whole thousandths of a dB, as in SOR files, unless
//   flags bit 1 keeps them unrounded.
// Integers are little-endian; bytes missing at the end count as zeros.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "checks.hpp"
#include "otdr_core/analysis.hpp"
#include "otdr_core/report.hpp"
#include "otdr_core/sor.hpp"

namespace {

namespace analysis = otdr_core::analysis;
namespace sor = otdr_core::sor;

// Long enough for the longest pulse at the spacings it is used with (20 us spans about 2000
// levels at 1 m, and a trace needs 8 pulse lengths), short enough to keep an input to
// milliseconds.
constexpr std::size_t MAX_LEVELS = std::size_t{1} << 15;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  [[nodiscard]] bool done() const { return at_ >= bytes_.size(); }
  template <typename T>
  T take() {
    std::uint8_t raw[sizeof(T)] = {};
    const std::size_t count = std::min(sizeof(T), bytes_.size() - std::min(at_, bytes_.size()));
    if (count > 0) {
      std::memcpy(raw, bytes_.data() + at_, count);
    }
    at_ += sizeof(T);
    T value;
    std::memcpy(&value, raw, sizeof(T));
    return value;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Noise about zero with a standard deviation of one, near enough to Gaussian: the sum of four
// uniform values from a 64-bit mixing generator.
class Noise {
 public:
  explicit Noise(std::uint64_t seed) : state_(seed) {}
  double operator()() {
    double sum = 0.0;
    for (int k = 0; k < 4; ++k) {
      sum += static_cast<double>(next() >> 11) * 0x1p-53;
    }
    return (sum - 2.0) * std::sqrt(3.0);
  }

 private:
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15U);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9U;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebU;
    return z ^ (z >> 31);
  }
  std::uint64_t state_;
};

sor::SorFile raw_trace(Reader& in) {
  sor::SorFile file;
  file.spacing_m = in.take<double>();
  file.group_index = in.take<double>();
  file.backscatter_db = in.take<double>();
  file.pulse_ns = in.take<std::uint16_t>();
  while (!in.done() && file.levels.size() < MAX_LEVELS) {
    file.levels.push_back(in.take<double>());
  }
  return file;
}

sor::SorFile shaped_trace(Reader& in, bool rounded) {
  sor::SorFile file;
  file.pulse_ns = in.take<std::uint16_t>();
  file.spacing_m = static_cast<double>(in.take<std::uint16_t>()) / 1000.0;
  file.group_index = 1.4682;
  file.backscatter_db = static_cast<double>(in.take<std::int16_t>()) / 100.0;
  Noise noise(in.take<std::uint32_t>());
  const analysis::AnalysisInput pulse{.levels = {}, .spacing_m = file.spacing_m, .group_index = file.group_index,
                                      .backscatter_db = 0.0, .pulse_ns = file.pulse_ns};
  const std::size_t pulse_levels = std::min(analysis::pulse_samples(pulse), MAX_LEVELS);
  double level = 30.0;
  while (!in.done() && file.levels.size() < MAX_LEVELS) {
    const std::size_t length = std::min<std::size_t>(in.take<std::uint16_t>(), MAX_LEVELS - file.levels.size());
    level += static_cast<double>(in.take<std::int16_t>()) / 1000.0;
    const double slope = static_cast<double>(in.take<std::int16_t>()) / 1e6;
    const double reflection = static_cast<double>(in.take<std::uint8_t>()) / 10.0;
    const auto noise_code = in.take<std::uint8_t>();
    const double deviation = static_cast<double>(noise_code & 0x7F) / 100.0;
    for (std::size_t j = 0; j < length; ++j, level += slope) {
      double v = level + deviation * noise() + (j < pulse_levels ? reflection : 0.0);
      if ((noise_code & 0x80) != 0) {
        v = 0.0;
      } else if (rounded) {
        v = std::round(v * 1000.0) / 1000.0;
      }
      file.levels.push_back(v);
    }
  }
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in({data, size});
  const auto flags = in.take<std::uint8_t>();
  const sor::SorFile file = (flags & 1) != 0 ? raw_trace(in) : shaped_trace(in, (flags & 2) == 0);
  const analysis::Analysis found = analysis::analyze(
      {file.levels, file.spacing_m, file.group_index, file.backscatter_db, file.pulse_ns}, taliq_fuzz::PROGRAM_PARAMS);
  taliq_fuzz::check_analysis(found, file.levels.size(), file.spacing_m);
  taliq_fuzz::check_report(otdr_core::report::render_pdf(file, found, "Measurement"));
  return 0;
}
