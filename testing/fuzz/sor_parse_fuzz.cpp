// libFuzzer target for the SOR reader: any input either parses or fails with an error
// value, never crashes, hangs or reads out of bounds; whatever parses is saved as a file that
// reads back as the same document with the same kept blocks (the checksum then verified); and
// a document built afresh from it writes a file that parses again.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "otdr_core/sor.hpp"

namespace {

namespace sor = otdr_core::sor;

// Equal, not-a-number included: a file whose group index is 0 reads distances as such.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool same_events(const sor::SorEvent& a, const sor::SorEvent& b) {
  return a.code == b.code && a.comment == b.comment && same(a.distance_m, b.distance_m) &&
         same(a.attenuation_db_km, b.attenuation_db_km) && same(a.loss_db, b.loss_db) &&
         same(a.reflectance_db, b.reflectance_db);
}

bool same_document(const sor::SorFile& a, const sor::SorFile& b) {
  const bool texts = a.supplier == b.supplier && a.mainframe_id == b.mainframe_id &&
                     a.mainframe_serial == b.mainframe_serial && a.module_id == b.module_id &&
                     a.module_serial == b.module_serial && a.software_revision == b.software_revision &&
                     a.cable_id == b.cable_id && a.fiber_id == b.fiber_id &&
                     a.originating_location == b.originating_location &&
                     a.terminating_location == b.terminating_location && a.operator_ == b.operator_ &&
                     a.comment == b.comment;
  const bool numbers =
      same(a.wavelength_nm, b.wavelength_nm) && same(a.group_index, b.group_index) &&
      same(a.backscatter_db, b.backscatter_db) && same(a.averaging_time_s, b.averaging_time_s) &&
      same(a.range_m, b.range_m) && same(a.loss_threshold_db, b.loss_threshold_db) &&
      same(a.reflectance_threshold_db, b.reflectance_threshold_db) &&
      same(a.eof_threshold_db, b.eof_threshold_db) && same(a.spacing_m, b.spacing_m) &&
      a.date == b.date && a.averages == b.averages && a.pulse_ns == b.pulse_ns;
  const bool lists = a.levels.size() == b.levels.size() && a.events.size() == b.events.size();
  if (!texts || !numbers || !lists) {
    return false;
  }
  for (std::size_t i = 0; i < a.levels.size(); ++i) {
    if (!same(a.levels[i], b.levels[i])) {
      return false;
    }
  }
  for (std::size_t i = 0; i < a.events.size(); ++i) {
    if (!same_events(a.events[i], b.events[i])) {
      return false;
    }
  }
  return a.kept == b.kept;
}

}  // namespace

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
  if (!reopened.has_value() || !same_document(*reopened, *lenient)) {
    std::abort();  // a saved file must read back as what was opened
  }
  sor::SorFile fresh = *lenient;
  fresh.kept = {};
  if (!sor::parse(sor::write(fresh)).has_value()) {
    std::abort();
  }
  return 0;
}
