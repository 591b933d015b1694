#pragma once
// The one failure type of a measurement: the parameter lookup, the acquisition and the
// automatic measurement return it, and the worker shows its text. Kept apart from the
// measurement code so that the parameter lookup can return it too.

#include <cstdint>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "otdr_core/fpga_error.hpp"
#include "otdr_core/params_error.hpp"

namespace otdr_core::measure {

struct MeasureError {
  // A failing FPGA operation; shown with the FPGA error's own text.
  struct Fpga {
    fpga::FpgaError error;
    bool operator==(const Fpga&) const = default;
  };
  // A failing calibration query; shown with the query error's own text.
  struct Params {
    params::ParamsError error;
    bool operator==(const Params&) const = default;
  };
  // Calibration rows that cannot drive a measurement; the text says why.
  struct Other {
    std::string text;
    bool operator==(const Other&) const = default;
  };
  // The light check saw light on the fibre (raw level above the limit).
  struct LightDetected {
    std::uint32_t level;
    bool operator==(const LightDetected&) const = default;
  };
  // A shot's mean went above the saturation limit.
  struct Saturated {
    std::uint32_t level;
    bool operator==(const Saturated&) const = default;
  };

  std::variant<Fpga, Params, Other, LightDetected, Saturated> kind;

  // The wrapped errors' texts unchanged, the text of Other, and
  // "light detected on the fiber (level {}); disconnect live fiber before measuring",
  // "receiver saturated during acquisition (level {})".
  [[nodiscard]] std::string to_string() const;

  [[nodiscard]] bool operator==(const MeasureError&) const = default;
};

}  // namespace otdr_core::measure

template <>
struct fmt::formatter<otdr_core::measure::MeasureError> : fmt::formatter<std::string> {
  auto format(const otdr_core::measure::MeasureError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(error.to_string(), ctx);
  }
};
