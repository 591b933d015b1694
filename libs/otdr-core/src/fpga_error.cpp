/*
 * Renders an FpgaError in two forms: to_string gives a readable message, debug_string the name of
 * the alternative with its raw fields. Both visit the same variant with one lambda per
 * alternative, so a new alternative needs a lambda in each before the code compiles.
 */
#include "otdr_core/fpga_error.hpp"

#include <fmt/format.h>

#include "support/overloaded.hpp"

namespace otdr_core::fpga {
namespace {

// A text as a quoted literal, so that the debug form shows where it begins and ends.
std::string quoted(const std::string& text) {
  // Only the quote, the backslash, newline, carriage return and tab are escaped; other bytes,
  // including other control characters, pass through unchanged.
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string FpgaError::to_string() const {
  return std::visit(
      support::Overloaded{
          [](const Bus& e) { return fmt::format("bus: {}", e.text); },
          [](const NoFpga& e) { return fmt::format("FPGA not responding (CRC {:#06x})", e.status); },
          [](const Timeout&) { return std::string("timeout waiting for acquisition data"); },
          [](const NoData&) { return std::string("FPGA returned no data (all 0xFF)"); },
      },
      kind);
}

std::string FpgaError::debug_string() const {
  // The status appears in decimal here but in hexadecimal in to_string: 255 reads NoFpga(255) here
  // and CRC 0x00ff there.
  return std::visit(support::Overloaded{
                        [](const Bus& e) { return fmt::format("Bus({})", quoted(e.text)); },
                        [](const NoFpga& e) { return fmt::format("NoFpga({})", e.status); },
                        [](const Timeout&) { return std::string("Timeout"); },
                        [](const NoData&) { return std::string("NoData"); },
                    },
                    kind);
}

}  // namespace otdr_core::fpga
