#pragma once
// OTDR trace files in the SR-4731 issue 2 ("SOR") layout: the in-memory document, the reader
// and the writer. Both work on a whole file held in memory, take no locks and touch no global
// state, so any thread may call them.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace otdr_core::sor {

// One key event of a SOR file.
struct SorEvent {
  std::string code;  // six-character event code and two-character loss technique, "1F9999LS"
  std::string comment;
  double distance_m = 0.0;
  double attenuation_db_km = 0.0;  // of the fibre before the event
  double loss_db = 0.0;
  double reflectance_db = 0.0;

  bool operator==(const SorEvent&) const = default;
};

// One block of a file as it was read: the name and revision of its map entry (the name's bytes
// as stored, not decoded) and the block's bytes.
struct KeptBlock {
  std::string name;
  std::uint16_t revision = 0;
  std::vector<std::uint8_t> bytes;

  bool operator==(const KeptBlock&) const = default;
};

// What a read file holds beyond the fields of a SorFile, so that writing the document again
// keeps every byte a caller did not change: the map's revision, every block the map lists in
// its order (the ones the fields come from included) and the bytes after the last block. The
// checksum field of the Cksum block is kept as zero, since the writer computes it afresh.
struct KeptFile {
  std::uint16_t map_revision = 0;
  std::vector<KeptBlock> blocks;
  std::vector<std::uint8_t> trailing;

  [[nodiscard]] bool empty() const noexcept { return blocks.empty(); }
  bool operator==(const KeptFile&) const = default;
};

// A SOR document as read and as written.
struct SorFile {
  // SupParams
  std::string supplier;
  std::string mainframe_id;
  std::string mainframe_serial;
  std::string module_id;
  std::string module_serial;
  std::string software_revision;
  // GenParams
  std::string cable_id;
  std::string fiber_id;
  std::string originating_location;
  std::string terminating_location;
  std::string operator_;
  std::string comment;

  std::vector<double> levels;  // dB; point i lies i * spacing_m from the start of the fibre
  std::vector<SorEvent> events;
  double wavelength_nm = 0.0;
  double group_index = 0.0;
  double backscatter_db = 0.0;  // negative, such as -80.3
  double averaging_time_s = 0.0;
  double range_m = 0.0;
  double loss_threshold_db = 0.0;
  double reflectance_threshold_db = 0.0;  // negative, such as -40
  double eof_threshold_db = 0.0;
  double spacing_m = 0.0;
  std::uint32_t date = 0;  // seconds since 1970-01-01 00:00 UTC
  std::int32_t averages = 0;
  std::uint16_t pulse_ns = 0;

  // Filled by `parse`, put back by `write`; empty for a document built in memory.
  KeptFile kept;

  bool operator==(const SorFile&) const = default;
};

// Why a file could not be read.
struct SorError {
  // The data is not an SR-4731 issue 2 file.
  struct NotSor {
    bool operator==(const NotSor&) const = default;
  };
  // The data ran out; `what` is one fixed word: "string", "field", "block", "FxdParams" or
  // "DataPts" (the last two also when the required block is not listed at all).
  struct Truncated {
    std::string what;
    bool operator==(const Truncated&) const = default;
  };
  // The stored checksum differs from the CRC of the bytes before it.
  struct ChecksumMismatch {
    std::uint16_t stored = 0;
    std::uint16_t computed = 0;
    bool operator==(const ChecksumMismatch&) const = default;
  };

  std::variant<NotSor, Truncated, ChecksumMismatch> kind;

  // "not a SR-4731 v2 file", "truncated {} block",
  // "checksum mismatch (stored 0x{:04x}, computed 0x{:04x})".
  [[nodiscard]] std::string to_string() const;
  bool operator==(const SorError&) const = default;
};

// One entry of the Map block: the block's name and its stored size, widened with its sign.
struct MapEntry {
  std::string name;
  std::int64_t size = 0;
};

// A read position over the bytes of one block. Every read first checks that the bytes it
// needs lie within the block and otherwise fails with SorError::Truncated ("string" for a
// text without its NUL, "field" for everything else), leaving the position unchanged.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> block) noexcept : bytes_(block) {}

  // The text up to the next NUL, decoded as UTF-8 with replacement; moves past the NUL.
  [[nodiscard]] std::expected<std::string, SorError> read_cstr();
  // The next n bytes, decoded as UTF-8 with replacement.
  [[nodiscard]] std::expected<std::string, SorError> read_fixed(std::size_t n);
  [[nodiscard]] std::expected<std::int16_t, SorError> read_i16();
  [[nodiscard]] std::expected<std::uint16_t, SorError> read_u16();
  [[nodiscard]] std::expected<std::int32_t, SorError> read_i32();
  [[nodiscard]] std::expected<std::uint32_t, SorError> read_u32();
  // The next n bytes as they are.
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, SorError> read_bytes(std::size_t n);
  // Moves past n bytes of fields that are not kept.
  [[nodiscard]] std::expected<void, SorError> skip(std::size_t n);
  [[nodiscard]] std::expected<std::vector<std::int16_t>, SorError> read_i16s(std::size_t n);
  [[nodiscard]] std::expected<std::vector<std::int32_t>, SorError> read_i32s(std::size_t n);
  // n u16 values, each as raw * (sf / 1000) / 1000.
  [[nodiscard]] std::expected<std::vector<double>, SorError> read_scaled_u16s(std::size_t n,
                                                                              std::int16_t sf);

  [[nodiscard]] std::size_t position() const noexcept { return pos_; }

 private:
  [[nodiscard]] bool fits(std::size_t n) const noexcept { return n <= bytes_.size() - pos_; }
  template <typename T>
  [[nodiscard]] std::expected<T, SorError> read_le();

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

struct ParseOptions {
  // Off: a stored checksum that differs from the computed one is accepted; every other
  // check stays. Instruments rarely store the exact CRC this reader computes.
  bool verify_checksum = true;
};

// Reads a whole file. Accepts map revisions 200 to 299 (issue 2). Returns the first failure
// in reading order: the map, then the checksum, then the blocks. Keeps no reference to data;
// the file's blocks are copied into `kept`.
[[nodiscard]] std::expected<SorFile, SorError> parse(std::span<const std::uint8_t> data,
                                                     ParseOptions options = {});

// The bytes of a complete file. A document without `kept` gets the seven blocks of revision 200:
// Map, GenParams, SupParams, FxdParams, KeyEvents, DataPts and Cksum. Numbers are rounded half
// away from zero and clamped to their fields; not-a-number is written as 0; NUL characters are
// left out of texts.
// A document with `kept` gets the kept blocks in their order with their revisions. Every field
// whose value still reads back as the document's keeps its bytes. A changed field is written in
// place of the old one, as above. A changed list of levels, a changed number of events, or pulse
// values in a block that lists no pulse widths get that block written afresh. Blocks the kept
// file lacks are added before its Cksum block when the document has something for them. The
// map is rebuilt and the checksum computed.
[[nodiscard]] std::vector<std::uint8_t> write(const SorFile& file);

// CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF, no reflection, no final xor).
[[nodiscard]] std::uint16_t crc16(std::span<const std::uint8_t> data) noexcept;

}  // namespace otdr_core::sor

template <>
struct fmt::formatter<otdr_core::sor::SorError> : fmt::formatter<std::string_view> {
  auto format(const otdr_core::sor::SorError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};
