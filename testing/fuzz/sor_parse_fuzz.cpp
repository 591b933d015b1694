// libFuzzer target for the path an opened SOR file takes: any input either parses or fails
// with an error value, never crashes, hangs or reads out of bounds; whatever parses (the
// program opens a file whose checksum does not match, too) is analysed as the program
// analyses an opened file, reported as a PDF, and saved as a file that reads back as the
// same document with the same kept blocks (the checksum then verified); and a document
// built afresh from it writes a file that parses again.

#include <cstddef>
#include <cstdint>
#include <span>

#include "checks.hpp"
#include "otdr_core/analysis.hpp"
#include "otdr_core/report.hpp"
#include "otdr_core/sor.hpp"

namespace analysis = otdr_core::analysis;
namespace sor = otdr_core::sor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto strict = sor::parse(bytes);
  const auto lenient = sor::parse(bytes, {.verify_checksum = false});
  taliq_fuzz::require(!strict.has_value() || lenient.has_value(), "skipping the checksum only ever accepts more");
  if (!strict.has_value()) {
    static_cast<void>(strict.error().to_string());
  }
  if (!lenient.has_value()) {
    return 0;
  }
  const sor::SorFile& file = *lenient;
  // The fields the program analyses an opened file with.
  const analysis::Analysis found = analysis::analyze(
      {file.levels, file.spacing_m, file.group_index, file.backscatter_db, file.pulse_ns}, taliq_fuzz::PROGRAM_PARAMS);
  taliq_fuzz::check_analysis(found, file.levels.size(), file.spacing_m);
  taliq_fuzz::check_report(otdr_core::report::render_pdf(file, found, "fuzzed.sor"));

  const auto reopened = sor::parse(sor::write(file));
  // The reader takes every field of the document from the kept blocks' names and bytes, so
  // equal kept blocks make the same document.
  taliq_fuzz::require(reopened.has_value() && reopened->kept == file.kept, "a saved file reads back as it was opened");
  sor::SorFile fresh = file;
  fresh.kept = {};
  taliq_fuzz::require(sor::parse(sor::write(fresh)).has_value(), "a document built afresh saves as a file that parses");
  return 0;
}
