/*
 * Holds the decisions and texts behind the power meter, light source and VFL displays, apart from
 * any drawing. The functions work only on their arguments, and the current time is passed in, so
 * the same input gives the same result. Where a value may be absent or not a number, the result
 * says so in a form of its own.
 */
#include "panels/instrument_rules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "support/text.hpp"

namespace taliq_desktop {

std::vector<ui::PlotPoint> opm_history_points(const MeterHistory& history, SteadyClock::time_point now) {
  std::vector<ui::PlotPoint> points;
  points.reserve(history.size());
  for (const auto& [at, dbm] : history) {
    // Ages run to the left of zero: a reading 2.5 s old is placed at x = -2.5. One stamped later
    // than `now` counts as age 0.
    const double age_s = at < now ? std::chrono::duration<double>(now - at).count() : 0.0;
    points.push_back({-age_s, dbm});
  }
  return points;
}

LevelSpan history_span(const MeterHistory& history) {
  // An empty history, or one of nothing but not-a-number, returns this start value, whose minimum
  // lies above its maximum.
  LevelSpan span{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (const auto& entry : history) {
    const double dbm = entry.second;
    if (std::isnan(dbm)) {
      continue;
    }
    span.min_dbm = std::min(span.min_dbm, dbm);
    span.max_dbm = std::max(span.max_dbm, dbm);
  }
  return span;
}

ReadingForm reading_form(const std::optional<otdr_core::mcu::PmReading>& reading) {
  if (!reading) {
    return ReadingForm::none;
  }
  // Written as "−50 is at least the power" so that not-a-number fails it and shows in full.
  return -50.0 >= reading->power_dbm ? ReadingForm::no_light : ReadingForm::full;
}

ReadingTexts reading_texts(const otdr_core::mcu::PmReading& reading) {
  // fmt writes not-a-number as "nan" ("+nan" with a sign); the program's form is "NaN".
  return {support::fixed(reading.power_dbm, 2),
          std::isnan(reading.relative_db) ? "NaN dB" : fmt::format("{:+.2f} dB", reading.relative_db),
          fmt::format("relative to {} dBm ({} nm)", support::fixed(reading.reference_dbm, 2), reading.wavelength_nm)};
}

// Keeps the module's order and drops the wavelengths for which the FPGA table has no code.
std::vector<std::uint32_t> light_source_wavelengths(std::span<const std::uint32_t> module_wavelengths) {
  std::vector<std::uint32_t> offered;
  for (const std::uint32_t wavelength : module_wavelengths) {
    if (otdr_core::fpga::lookup_code(otdr_core::fpga::LIGHT_SOURCE_WAVELENGTHS, wavelength)) {
      offered.push_back(wavelength);
    }
  }
  return offered;
}

// With 1310 and 1550 offered, a choice of 1625 becomes 1310. When nothing is offered the choice
// stays, as there is nothing to replace it.
std::uint32_t keep_wavelength_choice(std::span<const std::uint32_t> offered, std::uint32_t chosen) {
  if (offered.empty() || std::ranges::find(offered, chosen) != offered.end()) {
    return chosen;
  }
  return offered.front();
}

// Returns the state to ask for, or nothing when the reported one already fits. While the source is
// on, another wavelength or modulation gives a new On request without an Off before it.
std::optional<otdr_core::fpga::LightSource> light_source_request(const otdr_core::fpga::LightSource& reported,
                                                                 bool wanted_on, std::uint32_t wavelength_nm,
                                                                 std::uint32_t modulation_hz) {
  using otdr_core::fpga::LightSource;
  const bool is_on = std::holds_alternative<LightSource::On>(reported.kind);
  if (wanted_on) {
    const LightSource wanted{LightSource::On{wavelength_nm, modulation_hz}};
    return reported == wanted ? std::nullopt : std::optional(wanted);
  }
  return is_on ? std::optional(LightSource{LightSource::Off{}}) : std::nullopt;
}

// Minutes are not split into hours: 125 s reads "2:05" and 3725 s reads "62:05". A start later
// than `now` reads "0:00".
std::string on_for_text(SteadyClock::time_point since, SteadyClock::time_point now) {
  const auto seconds = since < now ? std::chrono::duration_cast<std::chrono::seconds>(now - since).count() : 0;
  return fmt::format("On for {}:{:02}", seconds / 60, seconds % 60);
}

std::vector<VflModeEntry> vfl_mode_labels() {
  using otdr_core::vfl::VflMode;
  // Steady light has no blink rate and carries 0 in its place.
  std::vector<VflModeEntry> modes{{{VflMode::Steady, 0}, "Steady"}};
  for (const std::uint8_t rate : kBlinkRatesHz) {
    modes.push_back({{VflMode::Blink, rate}, fmt::format("{} Hz", rate)});
  }
  return modes;
}

std::string vfl_label(std::span<const VflModeEntry> modes, VflChoice mode) {
  const auto found = std::ranges::find(modes, mode, &VflModeEntry::mode);
  // A mode missing from the list gives an empty label.
  return found == modes.end() ? std::string() : found->label;
}

}  // namespace taliq_desktop
