/*
 * Fixes the text shown for measurement errors, through to_string and through fmt alike. Wrapped
 * FPGA and parameter errors show their own text with nothing added, while the two light level
 * errors build a sentence around the number.
 */
#include "otdr_core/measure_error.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace otdr_core::measure {
namespace {

TEST(MeasureError, DisplayTexts) {
  using params::ParamsError;
  // 4294967295 is the largest 32-bit level; printed through a signed type it would come out as -1.
  const std::pair<MeasureError, const char*> cases[] = {
      {{MeasureError::Fpga{fpga::FpgaError{fpga::FpgaError::Timeout{}}}},
       "timeout waiting for acquisition data"},
      {{MeasureError::Fpga{fpga::bus_error("transfer: LIBUSB_ERROR_NO_DEVICE")}},
       "bus: transfer: LIBUSB_ERROR_NO_DEVICE"},
      {{MeasureError::Params{ParamsError{ParamsError::NotFound{"FPGA_MEASURE_PARAM", "1250 m"}}}},
       "no FPGA_MEASURE_PARAM entry for 1250 m"},
      {{MeasureError::Params{ParamsError{ParamsError::Database{"file is not a database"}}}},
       "database: file is not a database"},
      {{MeasureError::Other{"no gain section 1"}}, "no gain section 1"},
      {{MeasureError::LightDetected{917505}},
       "light detected on the fiber (level 917505); disconnect live fiber before measuring"},
      {{MeasureError::Saturated{4294967295u}},
       "receiver saturated during acquisition (level 4294967295)"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.to_string(), text);
    // Formatting goes through a formatter of its own, which must agree with to_string.
    EXPECT_EQ(fmt::format("{}", error), text);
  }
}

}  // namespace
}  // namespace otdr_core::measure
