// libFuzzer target for the SOR reader: any input either parses or fails with an error
// value, never crashes, hangs or reads out of bounds; whatever parses is saved as a file that
// reads back as the same document with the same kept blocks (the checksum then verified); and
// a document built afresh from it writes a file that parses again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "otdr_core/sor.hpp"

namespace sor = otdr_core::sor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto strict = sor::parse(bytes);
  const auto lenient = sor::parse(bytes, {.verify_checksum = false});
  if (strict.has_value() && !lenient.has_value()) {
    std::abort();  // skipping the checksum may only ever accept more
  }
  if (!strict.has_value()) {
    static_cast<void>(strict.error().to_string());
  }
  if (!lenient.has_value()) {
    return 0;
  }
  const auto reopened = sor::parse(sor::write(*lenient));
  // The reader takes every field of the document from the kept blocks' names and bytes, so
  // equal kept blocks make the same document.
  if (!reopened.has_value() || reopened->kept != lenient->kept) {
    std::abort();  // a saved file must read back as what was opened
  }
  sor::SorFile fresh = *lenient;
  fresh.kept = {};
  if (!sor::parse(sor::write(fresh)).has_value()) {
    std::abort();
  }
  return 0;
}
