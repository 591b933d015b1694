/*
 * Translates acquisition and light source settings into 16-bit words and turns raw bytes back into
 * sample values. Settings pass through code tables searched by lookup_code; a value missing from
 * its table ends the encoding with an empty optional or, for the light source, with an error.
 * Apart from the shared logger the functions keep no state, so the result of each encoder depends
 * on its arguments and the tables alone.
 */
#include "otdr_core/fpga.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/log.hpp"

namespace otdr_core::fpga {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = support::log::get("otdr_core::fpga");
  return instance;
}

}  // namespace

std::string AcqConfig::debug_string() const {
  return fmt::format(
      "AcqConfig {{ wavelength_nm: {}, range_m: {}, pulse_ns: {}, add_cnt: {}, laser_power: {}, "
      "laser_power_mode: {}, tia: {}, pos_nm: {}, apd: {}, samples: {} }}",
      wavelength_nm, range_m, pulse_ns, add_cnt, laser_power, laser_power_mode, tia, pos_nm, apd, samples);
}

// The first matching row wins if a key occurs twice, and an absent key gives an empty optional
// instead of a default code.
std::optional<std::uint16_t> lookup_code(std::span<const CodeRow> rows, std::uint32_t key) {
  const auto row = std::find_if(rows.begin(), rows.end(), [key](const CodeRow& r) { return r.first == key; });
  if (row == rows.end()) return std::nullopt;
  return row->second;
}

std::optional<std::uint16_t> range_code(const AcqConfig& config) {
  return lookup_code(RANGE_CODES, config.range_m);
}

std::optional<std::uint16_t> laser_word(const AcqConfig& config, bool laser_enable) {
  const auto pulse = lookup_code(PULSE_CODES, config.pulse_ns);
  const auto wavelength = lookup_code(WAVELENGTH_CODES, config.wavelength_nm);
  if (!pulse || !wavelength) return std::nullopt;
  // The fields are added, not or-ed, so they must not overlap: pulse code in bits 0 to 5, enable
  // flag in bit 8, wavelength code from bit 9, mode in bits 12 to 14. The wavelength code is not
  // masked and must stay below 8. Pulse code 5, wavelength code 1, mode 0 and an enabled laser
  // give 0x005 + 0x100 + 0x200 = 0x305.
  return static_cast<std::uint16_t>((*pulse & 0x3F) + (laser_enable ? 0x100 : 0) + *wavelength * 0x200 +
                                    (config.laser_power_mode & 7) * 0x1000);
}

std::uint16_t frontend_word(const AcqConfig& config) {
  // Four two-bit fields side by side, each masked so that a large value cannot spill into its
  // neighbour. Power 1, tia 2, pos_nm 3 and apd 1 give 1 + 8 + 48 + 64 = 0x79.
  return static_cast<std::uint16_t>((config.laser_power & 3) + (config.tia & 3) * 4 +
                                    (config.pos_nm & 3) * 16 + (config.apd & 3) * 64);
}

bool status_ready(std::uint16_t status) {
  // Either byte is enough on its own: 0x7F00 and 0x009C both count as ready.
  return (status >> 8) == 0x7F || (status & 0xFF) == 0x9C;
}

std::vector<std::uint32_t> decode_samples(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint32_t> samples;
  samples.reserve(bytes.size() / 3);
  // Samples are three bytes each, most significant first: 01 02 03 becomes 0x010203. The bound
  // drops an incomplete sample at the end, so 7 bytes give 2 samples.
  for (std::size_t at = 0; at + 3 <= bytes.size(); at += 3) {
    samples.push_back((std::uint32_t{bytes[at]} << 16) | (std::uint32_t{bytes[at + 1]} << 8) | bytes[at + 2]);
  }
  return samples;
}

bool all_invalid(std::span<const std::uint32_t> samples) {
  // An empty span also counts as all invalid, because all_of is true for an empty range.
  return std::all_of(samples.begin(), samples.end(), [](std::uint32_t s) { return s == INVALID_SAMPLE; });
}

std::uint32_t mean(std::span<const std::uint32_t> samples) {
  // Dividing each sample before adding keeps the sum within 32 bits for any count.
  const auto count = static_cast<std::uint32_t>(samples.size());
  if (count == 0) return 0;
  std::uint32_t sum = 0;
  // Each division drops its remainder, so the result can lie below the true mean: 5 and 6 give 2 +
  // 3 = 5.
  for (std::uint32_t sample : samples) sum += sample / count;
  return sum;
}

FpgaError unsupported(std::string_view word, std::uint32_t value) {
  return bus_error(fmt::format("light source: unsupported {} {}", word, value));
}

std::string modulation_label(std::uint32_t modulation_hz) {
  if (modulation_hz == 0) return "CW";
  // Only whole kilohertz are shortened: 2000 gives "2 kHz", while 270 and 1500 stay "270 Hz" and
  // "1500 Hz".
  if (modulation_hz < 1000 || modulation_hz % 1000 != 0) return fmt::format("{} Hz", modulation_hz);
  return fmt::format("{} kHz", modulation_hz / 1000);
}

// The four words build one setting up step by step, each adding a part to the one before:
// wavelength, 0x80, the on flag, modulation. Wavelength code 1 with modulation code 2 gives 0x200,
// 0x280, 0x380, 0x2380. With the source off, the defaults give 0, 0x80, 0x80, 0x1080.
std::expected<std::array<std::uint16_t, 4>, FpgaError> light_source_words(const LightSource& setting) {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t c = 0x1000;
  if (const auto* on = std::get_if<LightSource::On>(&setting.kind)) {
    const auto wavelength = lookup_code(LIGHT_SOURCE_WAVELENGTHS, on->wavelength_nm);
    if (!wavelength) return std::unexpected(unsupported("wavelength", on->wavelength_nm));
    const auto modulation = lookup_code(MODULATION_CODES, on->modulation_hz);
    if (!modulation) return std::unexpected(unsupported("modulation", on->modulation_hz));
    a = *wavelength * 0x200u;
    b = 0x100;
    c = *modulation * 0x1000u;
  }
  auto word = [](std::uint32_t w) { return static_cast<std::uint16_t>(w); };
  return std::array<std::uint16_t, 4>{word(a), word(a + 0x80), word(a + 0x80 + b), word(a + 0x80 + b + c)};
}

namespace detail {

void log_write(std::uint8_t reg, std::uint16_t value) {
  logger()->debug("fpga write {:02x}{:04x}", reg, value);
}

void log_slow_ready(std::chrono::milliseconds waited) {
  logger()->warn("FPGA answered after {} ms", waited.count());
}

}  // namespace detail
}  // namespace otdr_core::fpga
