#pragma once
// The rules behind the three instrument tabs (power meter, light source, fault locator) that
// need no window: what the power history plots, which form the reading takes, which
// wavelengths the light source offers and when a click becomes a command, the fault
// locator's modes and the "On for" counter. The panels draw what these return. UI thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "otdr_core/fpga.hpp"
#include "otdr_core/mcu.hpp"
#include "otdr_core/vfl.hpp"
#include "ui/plot.hpp"

namespace taliq_desktop {

using SteadyClock = std::chrono::steady_clock;
// The power meter's recent readings: (instant, dBm), oldest first.
using MeterHistory = std::deque<std::pair<SteadyClock::time_point, double>>;

// ---- Power meter ----

// One point per entry, in order: x = −(seconds from the entry to `now`; 0 for an entry in
// the future), y = its dBm.
[[nodiscard]] std::vector<ui::PlotPoint> opm_history_points(const MeterHistory& history, SteadyClock::time_point now);

// The lowest and highest dBm of the history; not-a-number values are skipped, so an empty
// history (or one of only not-a-number values) gives +inf and −inf.
struct LevelSpan {
  double min_dbm;
  double max_dbm;
};
[[nodiscard]] LevelSpan history_span(const MeterHistory& history);

// How the large reading is drawn: "–" without a reading, "no light" at or below −50 dBm,
// otherwise the value with its relative lines (also for a not-a-number power).
enum class ReadingForm { none, no_light, full };
[[nodiscard]] ReadingForm reading_form(const std::optional<otdr_core::mcu::PmReading>& reading);

// The numbers of the full form: the power (drawn large, with "dBm" beside it), "{:+.2} dB" of
// the relative reading and "relative to {:.2} dBm ({} nm)"; not-a-number reads "NaN" in each.
struct ReadingTexts {
  std::string power;
  std::string relative;
  std::string reference;
  friend bool operator==(const ReadingTexts&, const ReadingTexts&) = default;
};
[[nodiscard]] ReadingTexts reading_texts(const otdr_core::mcu::PmReading& reading);

// ---- Light source ----

// The modulations the light source offers, in button order (0 = continuous).
inline constexpr std::array<std::uint32_t, 5> kModulationsHz{0, 270, 330, 1000, 2000};

// The database's wavelengths that the light source can emit, in the database's order.
[[nodiscard]] std::vector<std::uint32_t> light_source_wavelengths(std::span<const std::uint32_t> module_wavelengths);

// The wavelength to keep choosing: `chosen` while the list holds it (or the list is empty),
// else the list's first.
[[nodiscard]] std::uint32_t keep_wavelength_choice(std::span<const std::uint32_t> offered, std::uint32_t chosen);

// What a click of the frame asks of the worker: the setting to send, or none when the module
// already runs (or already is off) as wanted.
[[nodiscard]] std::optional<otdr_core::fpga::LightSource> light_source_request(
    const otdr_core::fpga::LightSource& reported, bool wanted_on, std::uint32_t wavelength_nm,
    std::uint32_t modulation_hz);

// "On for {}": whole minutes, a colon and the seconds as two digits ("0:59", "75:00"); 0:00
// when `since` lies in the future.
[[nodiscard]] std::string on_for_text(SteadyClock::time_point since, SteadyClock::time_point now);

// ---- Fault locator ----

// A fault-locator mode; the rate counts only for Blink.
struct VflChoice {
  otdr_core::vfl::VflMode mode = otdr_core::vfl::VflMode::Off;
  std::uint8_t rate_hz = 0;
  friend bool operator==(const VflChoice& a, const VflChoice& b) {
    return a.mode == b.mode && (a.mode != otdr_core::vfl::VflMode::Blink || a.rate_hz == b.rate_hz);
  }
};

struct VflModeEntry {
  VflChoice mode;
  std::string label;
};

// The blink rates offered, in Hz.
inline constexpr std::array<std::uint8_t, 4> kBlinkRatesHz{1, 2, 4, 8};

// "Steady", then "1 Hz", "2 Hz", "4 Hz", "8 Hz".
[[nodiscard]] std::vector<VflModeEntry> vfl_mode_labels();

// The label of the first entry equal to `mode`, or an empty text.
[[nodiscard]] std::string vfl_label(std::span<const VflModeEntry> modes, VflChoice mode);

}  // namespace taliq_desktop
