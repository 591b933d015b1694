/*
 * Pins the exact text forms of FpgaError and AcqConfig, so that a changed word, quote or field
 * order fails a test. Each error goes through to_string, the fmt formatter and debug_string, and
 * the first two must give the same text.
 */
#include "otdr_core/fpga_error.hpp"
#include "otdr_core/fpga.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace otdr_core::fpga {
namespace {

TEST(FpgaError, DisplayAndDebugTexts) {
  struct Case {
    FpgaError error;
    const char* display;
    const char* debug;
  };
  // The CRC is padded to four hex digits in the display text but is plain decimal in the debug
  // text: 0x0a5 gives 0x00a5 and 165. Quotes in a bus message are escaped only in the debug text.
  const Case cases[] = {
      {bus_error("transfer: LIBUSB_ERROR_NO_DEVICE"), "bus: transfer: LIBUSB_ERROR_NO_DEVICE",
       R"(Bus("transfer: LIBUSB_ERROR_NO_DEVICE"))"},
      {bus_error(R"(say "hi")"), R"(bus: say "hi")", R"(Bus("say \"hi\""))"},
      {FpgaError{FpgaError::NoFpga{0x0a5}}, "FPGA not responding (CRC 0x00a5)", "NoFpga(165)"},
      {FpgaError{FpgaError::NoFpga{0xFFFF}}, "FPGA not responding (CRC 0xffff)", "NoFpga(65535)"},
      {FpgaError{FpgaError::Timeout{}}, "timeout waiting for acquisition data", "Timeout"},
      {FpgaError{FpgaError::NoData{}}, "FPGA returned no data (all 0xFF)", "NoData"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(AcqConfig, DebugFormListsFieldsInOrder) {
  const AcqConfig config{1490, 5000, 100, 16, 1, 2, 3, 0, 1, 4000};
  EXPECT_EQ(config.debug_string(),
            "AcqConfig { wavelength_nm: 1490, range_m: 5000, pulse_ns: 100, add_cnt: 16, "
            "laser_power: 1, laser_power_mode: 2, tia: 3, pos_nm: 0, apd: 1, samples: 4000 }");
}

}  // namespace
}  // namespace otdr_core::fpga
