/*
 * Turns a MeasureError into a readable message: wrapped FPGA and parameter errors keep their own
 * wording without a prefix, while the light and saturation cases report the level stored with
 * them.
 */
#include "otdr_core/measure_error.hpp"

#include <fmt/format.h>

#include "support/overloaded.hpp"

namespace otdr_core::measure {

std::string MeasureError::to_string() const {
  return std::visit(
      support::Overloaded{
          [](const Fpga& e) { return e.error.to_string(); },
          [](const Params& e) { return e.error.to_string(); },
          [](const Other& e) { return e.text; },
          [](const LightDetected& e) {
            return fmt::format(
                "light detected on the fiber (level {}); disconnect live fiber before measuring",
                e.level);
          },
          [](const Saturated& e) {
            return fmt::format("receiver saturated during acquisition (level {})", e.level);
          },
      },
      kind);
}

}  // namespace otdr_core::measure
