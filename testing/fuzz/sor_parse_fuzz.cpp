// libFuzzer target for the SOR reader: any input either parses or fails with an error
// value, never crashes, hangs or reads out of bounds; and whatever parses writes a file
// that parses again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "otdr_core/sor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sor = otdr_core::sor;
  const std::span<const std::uint8_t> bytes(data, size);
  const auto strict = sor::parse(bytes);
  const auto lenient = sor::parse(bytes, {.verify_checksum = false});
  if (strict.has_value() && !lenient.has_value()) {
    std::abort();  // skipping the checksum may only ever accept more
  }
  if (lenient.has_value() && !sor::parse(sor::write(*lenient)).has_value()) {
    std::abort();
  }
  if (!strict.has_value()) {
    static_cast<void>(strict.error().to_string());
  }
  return 0;
}
