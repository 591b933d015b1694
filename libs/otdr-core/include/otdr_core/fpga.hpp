#pragma once
// The acquisition FPGA behind the bridge's SPI port: its register protocol, the code tables
// that turn ranges, pulse widths and wavelengths into register values, the shot set-up, the
// waits, the sample read-out, the light check, the probe at connect time and the light source.
// Everything here runs on the worker thread, one call at a time, and keeps no state: each
// function works on the bus it is given and blocks while the bus does.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "otdr_core/fpga_error.hpp"
#include "otdr_core/transport.hpp"

namespace otdr_core::fpga {

// How the FPGA code reaches a bus: the five operations below. A type with these member
// functions is a bus as it stands; other types (the bridge's device) specialise this.
template <class B>
struct FpgaBusOps {
  // Makes the masked GPIO lines inputs.
  static auto set_inputs(B& bus, std::uint8_t mask) -> decltype(bus.set_inputs(mask)) {
    return bus.set_inputs(mask);
  }
  // Drives the masked GPIO lines to the value's bits.
  static auto set_outputs(B& bus, std::uint8_t mask, std::uint8_t value)
      -> decltype(bus.set_outputs(mask, value)) {
    return bus.set_outputs(mask, value);
  }
  // Asserts (true) or releases the FPGA's chip select.
  static auto chip_select(B& bus, bool active) -> decltype(bus.chip_select(active)) {
    return bus.chip_select(active);
  }
  // Full-duplex SPI transfer in place, without chip-select framing.
  static auto transfer(B& bus, std::span<std::uint8_t> buffer) -> decltype(bus.transfer(buffer)) {
    return bus.transfer(buffer);
  }
  // The levels of the eight GPIO lines.
  static auto read_inputs(B& bus) -> decltype(bus.read_inputs()) { return bus.read_inputs(); }
};

template <class B>
concept FpgaBus = requires(B& bus, std::uint8_t mask, bool active, std::span<std::uint8_t> buffer) {
  { FpgaBusOps<B>::set_inputs(bus, mask) } -> TransportResult<void>;
  { FpgaBusOps<B>::set_outputs(bus, mask, mask) } -> TransportResult<void>;
  { FpgaBusOps<B>::chip_select(bus, active) } -> TransportResult<void>;
  { FpgaBusOps<B>::transfer(bus, buffer) } -> TransportResult<void>;
  { FpgaBusOps<B>::read_inputs(bus) } -> TransportResult<std::uint8_t>;
};

// The settings of one shot, filled from the calibration database.
struct AcqConfig {
  std::uint32_t wavelength_nm;
  std::uint32_t range_m;
  std::uint32_t pulse_ns;
  std::uint8_t add_cnt;
  std::uint8_t laser_power;
  std::uint8_t laser_power_mode;
  std::uint8_t tia;
  std::uint8_t pos_nm;
  std::uint8_t apd;
  std::size_t samples;  // samples read per shot

  // "AcqConfig { wavelength_nm: 1310, range_m: 5000, ..., samples: 4000 }".
  [[nodiscard]] std::string debug_string() const;

  bool operator==(const AcqConfig&) const = default;
};

// What the probe at connect time reads.
struct FpgaInfo {
  std::uint16_t status;  // the status word that showed the FPGA ready
  std::uint16_t hw_version;
  std::uint16_t module_id;  // selects the module's calibration rows

  bool operator==(const FpgaInfo&) const = default;
};

// The light-source setting: off, or a wavelength with a modulation (0 Hz = continuous).
struct LightSource {
  struct Off {
    bool operator==(const Off&) const = default;
  };
  struct On {
    std::uint32_t wavelength_nm;
    std::uint32_t modulation_hz;
    bool operator==(const On&) const = default;
  };

  std::variant<Off, On> kind;

  bool operator==(const LightSource&) const = default;
};

// Registers. A write is one chip-select frame: register, value bits 15-8, bits 7-0. A read is
// one frame: register, 0, 0, then the bytes clocked in.
inline constexpr std::uint8_t REG_TRIGGER = 0xA0;
inline constexpr std::uint8_t REG_ADD_CNT = 0xA1;
inline constexpr std::uint8_t REG_RANGE = 0xA2;
inline constexpr std::uint8_t REG_PHASE = 0xA3;
// REG_LASER: pulse code 0-5, light source 7, enable 8, wavelength code 9-11, bits 12-14
// laser_power_mode (shots) or modulation code (light source).
inline constexpr std::uint8_t REG_LASER = 0xA4;
inline constexpr std::uint8_t REG_FRONTEND = 0xA5;  // laser_power 0-1, tia 2-3, pos_nm 4-5, apd 6-7
inline constexpr std::uint8_t REG_A8 = 0xA8;
inline constexpr std::uint8_t REG_FIFO = 0xB0;  // 3-byte big-endian samples; 0xFFFFFF = no data
inline constexpr std::uint8_t REG_MODULE_ID = 0xB1;
inline constexpr std::uint8_t REG_STATUS = 0xB2;
inline constexpr std::uint8_t REG_HW_VERSION = 0xB3;
inline constexpr std::uint8_t REG_CTRL = 0xC1;  // 3 arm a shot, 2 light check, 0 idle

// GPIO6, high while a shot runs.
inline constexpr std::uint8_t BUSY_PIN = 0x40;

// A sample of the FIFO that carries no data.
inline constexpr std::uint32_t INVALID_SAMPLE = 0xFFFFFF;

using CodeRow = std::pair<std::uint32_t, std::uint16_t>;

// clang-format off
inline constexpr std::array<CodeRow, 13> RANGE_CODES{{
    {100, 0}, {300, 1}, {500, 2}, {1250, 3}, {2500, 4}, {5000, 5}, {10000, 6}, {20000, 7},
    {40000, 8}, {80000, 9}, {125000, 10}, {180000, 11}, {260000, 12}}};
// 20000 ns shares code 18 with 10000 ns.
inline constexpr std::array<CodeRow, 19> PULSE_CODES{{
    {3, 1}, {5, 2}, {10, 3}, {20, 4}, {30, 5}, {50, 6}, {80, 7}, {100, 8}, {200, 9}, {300, 10},
    {500, 11}, {800, 12}, {1000, 13}, {2000, 14}, {3000, 15}, {5000, 16}, {8000, 17}, {10000, 18},
    {20000, 18}}};
// clang-format on
// Code 2 is unused. The light source takes the same rows.
inline constexpr std::array<CodeRow, 6> WAVELENGTH_CODES{
    {{1310, 0}, {1550, 1}, {1625, 3}, {1650, 4}, {850, 5}, {1300, 6}}};
inline constexpr std::span<const CodeRow> LIGHT_SOURCE_WAVELENGTHS{WAVELENGTH_CODES};
inline constexpr std::array<CodeRow, 5> MODULATION_CODES{{{0, 1}, {270, 2}, {330, 3}, {1000, 4}, {2000, 5}}};

// ---- Pure functions ----

// The code of the first row whose key equals the value, or none.
[[nodiscard]] std::optional<std::uint16_t> lookup_code(std::span<const CodeRow> rows, std::uint32_t key);

// The range code of the config's range, none for a range without one.
[[nodiscard]] std::optional<std::uint16_t> range_code(const AcqConfig& config);

// The REG_LASER word of a shot: pulse code, enable bit, wavelength code and laser power mode;
// none when the pulse width or the wavelength has no code.
[[nodiscard]] std::optional<std::uint16_t> laser_word(const AcqConfig& config, bool laser_enable);

// The REG_FRONTEND word of a shot: the two low bits of each front-end field.
[[nodiscard]] std::uint16_t frontend_word(const AcqConfig& config);

// Whether a REG_STATUS word shows the FPGA ready: bits 15-8 0x7F, or bits 7-0 0x9C.
[[nodiscard]] bool status_ready(std::uint16_t status);

// Big-endian 3-byte groups; bytes after the last whole group are ignored.
[[nodiscard]] std::vector<std::uint32_t> decode_samples(std::span<const std::uint8_t> bytes);

// Whether every sample is 0xFFFFFF (true for none).
[[nodiscard]] bool all_invalid(std::span<const std::uint32_t> samples);

// The sum of sample / count, each division truncating, the sum wrapping at 32 bits; 0 for
// none. Not the sum divided by the count: [2, 2, 2] gives 0.
[[nodiscard]] std::uint32_t mean(std::span<const std::uint32_t> samples);

// Bus "light source: unsupported {word} {value}".
[[nodiscard]] FpgaError unsupported(std::string_view word, std::uint32_t value);

// "CW" for 0, "{} kHz" for whole kHz, "{} Hz" otherwise.
[[nodiscard]] std::string modulation_label(std::uint32_t modulation_hz);

// The REG_LASER words of a light-source setting, in the order they are written (REG_FRONTEND 1
// goes before the last one); Bus from `unsupported` for a wavelength or modulation without a code.
[[nodiscard]] std::expected<std::array<std::uint16_t, 4>, FpgaError> light_source_words(
    const LightSource& setting);

namespace detail {
void log_write(std::uint8_t reg, std::uint16_t value);
void log_slow_ready(std::chrono::milliseconds waited);

template <class R>
[[nodiscard]] FpgaError bus_failure(const R& result) {
  return bus_error(std::string(failure_text(result.error())));
}
}  // namespace detail

// ---- Bus operations: each returns Bus with the bus's text when the bus fails ----

// One register write frame. The chip select is released even when the transfer failed.
template <FpgaBus B>
[[nodiscard]] std::expected<void, FpgaError> write_reg(B& bus, std::uint8_t reg, std::uint16_t value) {
  using Ops = FpgaBusOps<B>;
  detail::log_write(reg, value);
  if (auto selected = Ops::chip_select(bus, true); !selected.has_value()) {
    return std::unexpected(detail::bus_failure(selected));
  }
  std::array<std::uint8_t, 3> frame{reg, static_cast<std::uint8_t>(value >> 8),
                                    static_cast<std::uint8_t>(value & 0xFF)};
  auto sent = Ops::transfer(bus, frame);
  if (auto released = Ops::chip_select(bus, false); !released.has_value()) {
    return std::unexpected(detail::bus_failure(released));
  }
  if (!sent.has_value()) return std::unexpected(detail::bus_failure(sent));
  return {};
}

// One register read frame of `count` bytes, clocked in pieces of at most 2048 bytes. The chip
// select is released even when a transfer failed.
template <FpgaBus B>
[[nodiscard]] std::expected<std::vector<std::uint8_t>, FpgaError> read_block(B& bus, std::uint8_t reg,
                                                                             std::size_t count) {
  using Ops = FpgaBusOps<B>;
  constexpr std::size_t piece = 2048;
  if (auto selected = Ops::chip_select(bus, true); !selected.has_value()) {
    return std::unexpected(detail::bus_failure(selected));
  }
  std::optional<FpgaError> failure;
  std::array<std::uint8_t, 3> header{reg, 0, 0};
  std::vector<std::uint8_t> data;
  if (auto sent = Ops::transfer(bus, header); !sent.has_value()) {
    failure = detail::bus_failure(sent);
  } else {
    data.assign(count, 0);
    for (std::size_t at = 0; at < count; at += piece) {
      auto got = Ops::transfer(bus, std::span<std::uint8_t>(data).subspan(at, std::min(piece, count - at)));
      if (!got.has_value()) {
        failure = detail::bus_failure(got);
        break;
      }
    }
  }
  if (auto released = Ops::chip_select(bus, false); !released.has_value()) {
    return std::unexpected(detail::bus_failure(released));
  }
  if (failure) return std::unexpected(std::move(*failure));
  return data;
}

// A 16-bit big-endian register.
template <FpgaBus B>
[[nodiscard]] std::expected<std::uint16_t, FpgaError> read_u16(B& bus, std::uint8_t reg) {
  auto bytes = read_block(bus, reg, 2);
  if (!bytes.has_value()) return std::unexpected(std::move(bytes.error()));
  return static_cast<std::uint16_t>(((*bytes)[0] << 8) | (*bytes)[1]);
}

// Polls REG_STATUS every 50 ms until it shows ready and returns that word; NoFpga with the
// last word once more than `timeout` has passed. The status is read at least once, and a
// word that turns ready in the last poll is accepted. Warns when the wait exceeded 100 ms.
template <FpgaBus B>
[[nodiscard]] std::expected<std::uint16_t, FpgaError> wait_ready(B& bus, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  while (true) {
    auto status = read_u16(bus, REG_STATUS);
    if (!status.has_value()) return status;
    const auto waited = Clock::now() - start;
    if (status_ready(*status)) {
      if (waited > std::chrono::milliseconds(100)) {
        detail::log_slow_ready(std::chrono::duration_cast<std::chrono::milliseconds>(waited));
      }
      return *status;
    }
    if (waited > timeout) return std::unexpected(FpgaError{FpgaError::NoFpga{*status}});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Polls GPIO6 every 1 ms until it is low; Timeout once the deadline has passed.
template <FpgaBus B>
[[nodiscard]] std::expected<void, FpgaError> wait_idle(B& bus, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    auto levels = FpgaBusOps<B>::read_inputs(bus);
    if (!levels.has_value()) return std::unexpected(detail::bus_failure(levels));
    if ((*levels & BUSY_PIN) == 0) return {};
    if (Clock::now() > deadline) return std::unexpected(FpgaError{FpgaError::Timeout{}});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The shot's samples from REG_FIFO; NoData when every one is 0xFFFFFF.
template <FpgaBus B>
[[nodiscard]] std::expected<std::vector<std::uint32_t>, FpgaError> read_samples(B& bus, std::size_t count) {
  auto bytes = read_block(bus, REG_FIFO, 3 * count);
  if (!bytes.has_value()) return std::unexpected(std::move(bytes.error()));
  std::vector<std::uint32_t> samples = decode_samples(*bytes);
  if (all_invalid(samples)) return std::unexpected(FpgaError{FpgaError::NoData{}});
  return samples;
}

namespace detail {
// Writes (register, value) pairs in order; the first failure ends the sequence.
template <FpgaBus B>
[[nodiscard]] std::expected<void, FpgaError> write_regs(
    B& bus, std::span<const std::pair<std::uint8_t, std::uint16_t>> writes) {
  for (const auto& [reg, value] : writes) {
    if (auto written = write_reg(bus, reg, value); !written.has_value()) return written;
  }
  return {};
}
}  // namespace detail

// A laser-off shot at range code 6: the mean of the last 500 of 4000 samples is the light
// that reaches the receiver from the fibre.
template <FpgaBus B>
[[nodiscard]] std::expected<std::uint32_t, FpgaError> light_check(B& bus) {
  constexpr std::size_t count = 4000;
  constexpr std::size_t tail = 500;
  const std::array<std::pair<std::uint8_t, std::uint16_t>, 8> writes{{{REG_PHASE, 0},
                                                                      {REG_ADD_CNT, 4},
                                                                      {REG_RANGE, 6},
                                                                      {REG_PHASE, 0},
                                                                      {REG_LASER, 1},
                                                                      {REG_FRONTEND, 60},
                                                                      {REG_CTRL, 2},
                                                                      {REG_TRIGGER, 0}}};
  if (auto written = detail::write_regs(bus, writes); !written.has_value()) {
    return std::unexpected(std::move(written.error()));
  }
  if (auto idle = wait_idle(bus, std::chrono::milliseconds(1000)); !idle.has_value()) {
    return std::unexpected(std::move(idle.error()));
  }
  auto samples = read_samples(bus, count);
  if (!samples.has_value()) return std::unexpected(std::move(samples.error()));
  return mean(std::span<const std::uint32_t>(*samples).subspan(count - tail));
}

// Sets up and arms one shot at the phase. A pulse width, wavelength or range without a code is
// Bus ("unsupported pulse/wavelength in {:?}", "unsupported range {}") and writes nothing.
template <FpgaBus B>
[[nodiscard]] std::expected<void, FpgaError> configure(B& bus, const AcqConfig& config, std::uint8_t phase) {
  const auto laser = laser_word(config, true);
  if (!laser) return std::unexpected(bus_error("unsupported pulse/wavelength in " + config.debug_string()));
  const auto range = range_code(config);
  if (!range) return std::unexpected(bus_error("unsupported range " + std::to_string(config.range_m)));
  const auto add_cnt = static_cast<std::uint16_t>(std::max<std::uint8_t>(config.add_cnt, 1) & 0x0F);
  const std::array<std::pair<std::uint8_t, std::uint16_t>, 8> writes{{{REG_PHASE, phase},
                                                                      {REG_ADD_CNT, add_cnt},
                                                                      {REG_RANGE, *range},
                                                                      {REG_PHASE, phase},
                                                                      {REG_LASER, *laser},
                                                                      {REG_FRONTEND, frontend_word(config)},
                                                                      {REG_CTRL, 3},
                                                                      {REG_TRIGGER, 0}}};
  return detail::write_regs(bus, writes);
}

// Identifies the FPGA at connect time: GPIO6 an input, ready within 3 s (NoFpga otherwise),
// hardware version, idle control, module id.
template <FpgaBus B>
[[nodiscard]] std::expected<FpgaInfo, FpgaError> probe(B& bus) {
  if (auto inputs = FpgaBusOps<B>::set_inputs(bus, BUSY_PIN); !inputs.has_value()) {
    return std::unexpected(detail::bus_failure(inputs));
  }
  auto status = wait_ready(bus, std::chrono::milliseconds(3000));
  if (!status.has_value()) return std::unexpected(std::move(status.error()));
  auto hw_version = read_u16(bus, REG_HW_VERSION);
  if (!hw_version.has_value()) return std::unexpected(std::move(hw_version.error()));
  const std::array<std::pair<std::uint8_t, std::uint16_t>, 2> writes{{{REG_CTRL, 0}, {REG_A8, 0}}};
  if (auto written = detail::write_regs(bus, writes); !written.has_value()) {
    return std::unexpected(std::move(written.error()));
  }
  auto module_id = read_u16(bus, REG_MODULE_ID);
  if (!module_id.has_value()) return std::unexpected(std::move(module_id.error()));
  return FpgaInfo{*status, *hw_version, *module_id};
}

// Switches the light source. A wavelength or modulation without a code writes nothing; a bus
// failure stops the sequence and leaves the earlier writes in effect.
template <FpgaBus B>
[[nodiscard]] std::expected<void, FpgaError> set_light_source(B& bus, const LightSource& setting) {
  auto words = light_source_words(setting);
  if (!words.has_value()) return std::unexpected(std::move(words.error()));
  const auto& w = *words;
  const std::array<std::pair<std::uint8_t, std::uint16_t>, 5> writes{
      {{REG_LASER, w[0]}, {REG_LASER, w[1]}, {REG_LASER, w[2]}, {REG_FRONTEND, 1}, {REG_LASER, w[3]}}};
  return detail::write_regs(bus, writes);
}

}  // namespace otdr_core::fpga
