#pragma once
// A short SOR file for tests of the window: 1310 nm, 100 ns, 2000 levels of 20 dB 1 m apart.
// Test code only.

#include <filesystem>

#include <gtest/gtest.h>

#include "file_io.hpp"
#include "otdr_core/sor.hpp"

namespace taliq_desktop {

inline void write_flat_trace(const std::filesystem::path& path) {
  otdr_core::sor::SorFile file;
  file.wavelength_nm = 1310.0;
  file.group_index = 1.468;
  file.spacing_m = 1.0;
  file.pulse_ns = 100;
  file.levels.assign(2000, 20.0);
  ASSERT_TRUE(write_file_atomically(path, otdr_core::sor::write(file)).has_value());
}

}  // namespace taliq_desktop
