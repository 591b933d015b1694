#pragma once
// The visual fault locator: a red laser on the bridge's GPIO3, lit while the line is low.
// It is switched steady or blinking; the worker keeps the state and wakes for each blink edge.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include "otdr_core/fpga.hpp"

namespace otdr_core::vfl {

// GPIO3; the laser is on while the line is low.
inline constexpr std::uint8_t VFL_PIN = 0x08;

enum class VflMode : std::uint8_t { Off = 0, Steady = 1, Blink = 2 };

// The fault locator's state, owned by the worker thread. Starts Off with no edge due.
struct Vfl {
  using Clock = std::chrono::steady_clock;

  std::optional<Clock::time_point> next_toggle;  // the next blink edge, only while blinking
  VflMode mode = VflMode::Off;
  std::uint8_t rate_hz = 0;
  bool lit = false;  // the laser is on now

  // 500 / max(rate_hz, 1) ms, whole milliseconds: 8 Hz gives 62 ms.
  [[nodiscard]] std::chrono::milliseconds half_period() const {
    return std::chrono::milliseconds(500 / std::max<int>(rate_hz, 1));
  }

  // Drives the line (high for Off, low otherwise) and stores mode and rate; a blink's first
  // edge falls due after a half period. A bus failure is Bus and leaves the state as it was.
  template <fpga::FpgaBus B>
  [[nodiscard]] std::expected<void, fpga::FpgaError> set(B& bus, VflMode new_mode, std::uint8_t new_rate_hz);

  // Flips the line when a blink edge is due at `now`, and schedules the next one a half period
  // from now. A failed edge keeps the line as it was and is retried a half period later, so a
  // broken bus is not hammered.
  template <fpga::FpgaBus B>
  [[nodiscard]] std::expected<void, fpga::FpgaError> tick(B& bus, Clock::time_point now);

  // Returns to Off (driving the line high through the bus when there is one, ignoring a
  // failure); reports whether the mode was other than Off. `rate_hz` stays.
  template <fpga::FpgaBus B>
  bool switch_off(B* bus);
  // The same without a module: only the state changes.
  bool switch_off() {
    if (mode == VflMode::Off) return false;
    next_toggle.reset();
    mode = VflMode::Off;
    lit = false;
    return true;
  }

 private:
  template <fpga::FpgaBus B>
  [[nodiscard]] static std::expected<void, fpga::FpgaError> drive(B& bus, bool laser_on) {
    auto driven = fpga::FpgaBusOps<B>::set_outputs(bus, VFL_PIN, laser_on ? 0 : VFL_PIN);
    if (!driven.has_value()) return std::unexpected(fpga::detail::bus_failure(driven));
    return {};
  }
};

template <fpga::FpgaBus B>
std::expected<void, fpga::FpgaError> Vfl::set(B& bus, VflMode new_mode, std::uint8_t new_rate_hz) {
  if (auto driven = drive(bus, new_mode != VflMode::Off); !driven.has_value()) return driven;
  mode = new_mode;
  rate_hz = new_rate_hz;
  lit = mode != VflMode::Off;
  next_toggle.reset();
  if (mode == VflMode::Blink) next_toggle = Clock::now() + half_period();
  return {};
}

template <fpga::FpgaBus B>
std::expected<void, fpga::FpgaError> Vfl::tick(B& bus, Clock::time_point now) {
  if (mode != VflMode::Blink || !next_toggle || now < *next_toggle) return {};
  next_toggle = now + half_period();
  if (auto driven = drive(bus, !lit); !driven.has_value()) return driven;
  lit = !lit;
  return {};
}

template <fpga::FpgaBus B>
bool Vfl::switch_off(B* bus) {
  if (mode == VflMode::Off) return false;
  if (bus != nullptr) (void)drive(*bus, false);
  return switch_off();
}

}  // namespace otdr_core::vfl
