#include "otdr_core/sor.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <ranges>
#include <string_view>
#include <type_traits>
#include <utility>

#include "support/overloaded.hpp"
#include "support/numeric.hpp"
#include "support/utf8.hpp"

namespace otdr_core::sor {

// Binds the value of an expected to `name`, or returns its error from the enclosing function.
#define SOR_TRY(name, expr)                                   \
  auto name##_result = (expr);                                \
  if (!name##_result) {                                       \
    return std::unexpected(std::move(name##_result).error()); \
  }                                                           \
  auto name = std::move(*name##_result)

// Returns the error of an expected<void> from the enclosing function.
#define SOR_CHECK(expr)                                        \
  do {                                                         \
    if (auto check_result = (expr); !check_result) {           \
      return std::unexpected(std::move(check_result).error()); \
    }                                                          \
  } while (false)

namespace {

constexpr double light_speed_m_s = 299792458.0;

// Map revisions 200 to 299 are all issue 2; 100 is issue 1.
constexpr std::uint16_t first_issue2_revision = 200;
constexpr std::uint16_t last_issue2_revision = 299;
constexpr std::uint16_t written_revision = 200;

// Offset of the checksum inside the Cksum block: after "Cksum" and its NUL.
constexpr std::size_t checksum_offset = 6;
constexpr std::int32_t checksum_block_size = 8;

SorError truncated(std::string what) { return SorError{SorError::Truncated{std::move(what)}}; }

// Reads a field that is checked but not kept.
template <typename T>
std::expected<void, SorError> discard(std::expected<T, SorError> read) {
  if (!read) {
    return std::unexpected(std::move(read).error());
  }
  return {};
}

// Seconds of one-way travel per metre of fibre.
double seconds_per_metre(double group_index) { return group_index / light_speed_m_s; }

// Table k gives the CRC contribution of a byte followed by k zero bytes; table 0 is the
// usual byte table. Eight tables let the loop take eight bytes per step ("slicing by 8"),
// which is what makes the checksum keep up with the rest of the reader.
using CrcTables = std::array<std::array<std::uint16_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
  CrcTables tables{};
  for (std::size_t i = 0; i < 256; ++i) {
    auto crc = static_cast<std::uint32_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000U) != 0 ? (crc << 1) ^ 0x1021U : crc << 1;
    }
    tables[0][i] = static_cast<std::uint16_t>(crc);
  }
  for (std::size_t k = 1; k < tables.size(); ++k) {
    for (std::size_t i = 0; i < 256; ++i) {
      const std::uint16_t prev = tables[k - 1][i];
      tables[k][i] = static_cast<std::uint16_t>((prev << 8) ^ tables[0][prev >> 8]);
    }
  }
  return tables;
}

constexpr CrcTables crc_tables = make_crc_tables();

constexpr std::uint16_t crc_step(std::uint16_t crc, std::uint8_t byte) {
  return static_cast<std::uint16_t>((crc << 8) ^ crc_tables[0][((crc >> 8) ^ byte) & 0xFFU]);
}

}  // namespace

std::uint16_t crc16(std::span<const std::uint8_t> data) noexcept {
  std::uint16_t crc = 0xFFFF;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  const auto& t = crc_tables;
  for (; n >= 8; n -= 8, p += 8) {
    // The register meets the first two bytes; every byte then contributes through the table
    // of the number of bytes that follow it.
    crc = static_cast<std::uint16_t>(t[7][p[0] ^ (crc >> 8)] ^ t[6][p[1] ^ (crc & 0xFFU)] ^
                                     t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^
                                     t[1][p[6]] ^ t[0][p[7]]);
  }
  for (; n > 0; --n, ++p) {
    crc = crc_step(crc, *p);
  }
  return crc;
}

std::string SorError::to_string() const {
  return std::visit(
      support::Overloaded{
          [](const NotSor&) -> std::string { return "not a SR-4731 v2 file"; },
          [](const Truncated& t) { return fmt::format("truncated {} block", t.what); },
          [](const ChecksumMismatch& m) {
            return fmt::format("checksum mismatch (stored {:#06x}, computed {:#06x})", m.stored,
                               m.computed);
          },
      },
      kind);
}

// ---------------------------------------------------------------------------------------
// Cursor

template <typename T>
std::expected<T, SorError> Cursor::read_le() {
  if (!fits(sizeof(T))) {
    return std::unexpected(truncated("field"));
  }
  using U = std::make_unsigned_t<T>;
  U value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value = static_cast<U>(value | static_cast<U>(static_cast<U>(bytes_[pos_ + i]) << (8 * i)));
  }
  pos_ += sizeof(T);
  return static_cast<T>(value);
}

std::expected<std::string, SorError> Cursor::read_cstr() {
  const auto rest = bytes_.subspan(pos_);
  // memchr must not see the null pointer of an empty span.
  const auto* nul =
      rest.empty() ? nullptr
                   : static_cast<const std::uint8_t*>(std::memchr(rest.data(), 0, rest.size()));
  if (nul == nullptr) {
    return std::unexpected(truncated("string"));
  }
  const auto length = static_cast<std::size_t>(nul - rest.data());
  pos_ += length + 1;
  return support::utf8_lossy(rest.first(length));
}

std::expected<std::string, SorError> Cursor::read_fixed(std::size_t n) {
  if (!fits(n)) {
    return std::unexpected(truncated("field"));
  }
  auto text = support::utf8_lossy(bytes_.subspan(pos_, n));
  pos_ += n;
  return text;
}

std::expected<std::int16_t, SorError> Cursor::read_i16() { return read_le<std::int16_t>(); }
std::expected<std::uint16_t, SorError> Cursor::read_u16() { return read_le<std::uint16_t>(); }
std::expected<std::int32_t, SorError> Cursor::read_i32() { return read_le<std::int32_t>(); }
std::expected<std::uint32_t, SorError> Cursor::read_u32() { return read_le<std::uint32_t>(); }

std::expected<void, SorError> Cursor::skip(std::size_t n) {
  if (!fits(n)) {
    return std::unexpected(truncated("field"));
  }
  pos_ += n;
  return {};
}

std::expected<std::vector<std::int16_t>, SorError> Cursor::read_i16s(std::size_t n) {
  if (n > (bytes_.size() - pos_) / 2) {
    return std::unexpected(truncated("field"));
  }
  std::vector<std::int16_t> values(n);
  for (auto& value : values) {
    value = *read_le<std::int16_t>();
  }
  return values;
}

std::expected<std::vector<std::int32_t>, SorError> Cursor::read_i32s(std::size_t n) {
  if (n > (bytes_.size() - pos_) / 4) {
    return std::unexpected(truncated("field"));
  }
  std::vector<std::int32_t> values(n);
  for (auto& value : values) {
    value = *read_le<std::int32_t>();
  }
  return values;
}

std::expected<std::span<const std::uint8_t>, SorError> Cursor::read_bytes(std::size_t n) {
  if (!fits(n)) {
    return std::unexpected(truncated("field"));
  }
  const auto bytes = bytes_.subspan(pos_, n);
  pos_ += n;
  return bytes;
}

namespace {

// The u16 values of a stored list and their scaling: raw * (sf / 1000) / 1000.
struct ScaledU16s {
  std::span<const std::uint8_t> bytes;
  double factor;

  ScaledU16s(std::span<const std::uint8_t> raw_bytes, std::int16_t sf)
      : bytes(raw_bytes), factor(static_cast<double>(sf) / 1000.0) {}

  [[nodiscard]] std::size_t size() const noexcept { return bytes.size() / 2; }
  [[nodiscard]] std::uint16_t raw(std::size_t i) const noexcept {
    std::uint16_t value = 0;
    std::memcpy(&value, bytes.data() + 2 * i, sizeof value);  // lets the loops vectorise
    if constexpr (std::endian::native == std::endian::big) {
      value = std::byteswap(value);
    }
    return value;
  }
  [[nodiscard]] double value_of(std::uint16_t raw_value) const noexcept {
    return static_cast<double>(raw_value) * factor / 1000.0;
  }
  [[nodiscard]] double operator[](std::size_t i) const noexcept { return value_of(raw(i)); }
};

std::expected<ScaledU16s, SorError> read_scaled(Cursor& cursor, std::size_t n, std::int16_t sf) {
  if (n > std::numeric_limits<std::size_t>::max() / 2) {
    return std::unexpected(truncated("field"));
  }
  auto bytes = cursor.read_bytes(2 * n);
  if (!bytes) {
    return std::unexpected(std::move(bytes).error());
  }
  return ScaledU16s(*bytes, sf);
}

}  // namespace

std::expected<std::vector<double>, SorError> Cursor::read_scaled_u16s(std::size_t n,
                                                                      std::int16_t sf) {
  auto scaled = read_scaled(*this, n, sf);
  if (!scaled) {
    return std::unexpected(std::move(scaled).error());
  }
  std::vector<double> values(n);
  for (std::size_t i = 0; i < n; ++i) {
    values[i] = (*scaled)[i];
  }
  return values;
}

// ---------------------------------------------------------------------------------------
// Reader

namespace {

// A map entry with what the reader keeps of it beside its name and size.
struct ListedBlock {
  MapEntry entry;
  std::span<const std::uint8_t> stored_name;
  std::uint16_t revision = 0;
};

struct Block {
  std::string name;
  std::size_t offset = 0;
  std::span<const std::uint8_t> bytes;
};

struct Map {
  std::uint16_t revision = 0;
  std::vector<ListedBlock> entries;
  std::size_t size = 0;  // where the first block starts
};

// The Map block, checked against its own stated size.
std::expected<Map, SorError> read_map(std::span<const std::uint8_t> data) {
  Cursor cursor(data);
  SOR_TRY(id, cursor.read_cstr());
  if (id != "Map") {
    return std::unexpected(SorError{SorError::NotSor{}});
  }
  SOR_TRY(revision, cursor.read_u16());
  if (revision < first_issue2_revision || revision > last_issue2_revision) {
    return std::unexpected(SorError{SorError::NotSor{}});
  }
  SOR_TRY(map_size, cursor.read_i32());
  SOR_TRY(block_count, cursor.read_i16());

  Map map;
  map.revision = revision;
  // A negative count is never reached: entries are read until the data runs out, which ends in
  // a truncation error, so they are not kept (a crafted map of millions of entries costs no memory).
  const std::int64_t wanted = std::int64_t{block_count} - 1;
  for (std::int64_t read = 0; block_count < 0 || read < wanted; ++read) {
    const std::size_t name_at = cursor.position();
    SOR_TRY(name, cursor.read_cstr());
    const auto stored_name = data.subspan(name_at, cursor.position() - name_at - 1);
    SOR_TRY(block_revision, cursor.read_u16());
    SOR_TRY(size, cursor.read_i32());
    if (block_count > 0) {
      map.entries.push_back(ListedBlock{MapEntry{std::move(name), size}, stored_name, block_revision});
    }
  }
  map.size = static_cast<std::size_t>(std::max(map_size, 0));
  if (cursor.position() != map.size) {
    return std::unexpected(SorError{SorError::NotSor{}});
  }
  return map;
}

// The blocks follow the map back to back, in entry order.
std::expected<std::vector<Block>, SorError> place_blocks(std::span<const std::uint8_t> data,
                                                         const Map& map) {
  std::vector<Block> blocks;
  std::int64_t start = static_cast<std::int64_t>(map.size);
  for (const ListedBlock& listed : map.entries) {
    const MapEntry& entry = listed.entry;
    if (entry.size < 0 || entry.size > static_cast<std::int64_t>(data.size()) - start) {
      return std::unexpected(truncated("block"));
    }
    const auto offset = static_cast<std::size_t>(start);
    blocks.push_back(Block{entry.name, offset, data.subspan(offset, static_cast<std::size_t>(entry.size))});
    start += entry.size;
  }
  return blocks;
}

// The block of that name listed last, which replaces any earlier one; searched from the end,
// so a map of thousands of entries costs one pass per name looked up.
template <typename B>
const B* find_block(const std::vector<B>& blocks, std::string_view name) {
  const auto latest_first = blocks | std::views::reverse;
  const auto it = std::ranges::find(latest_first, name, &B::name);
  return it == latest_first.end() ? nullptr : &*it;
}

// The Cksum block whose checksum the reader tests and the writer computes, if any.
template <typename B>
const B* checksum_block(const std::vector<B>& blocks) {
  const B* block = find_block(blocks, "Cksum");
  return block != nullptr && std::size(block->bytes) >= std::size_t{checksum_block_size} ? block
                                                                                         : nullptr;
}

// The stored checksum against the CRC of every byte before it.
std::expected<void, SorError> check_checksum(std::span<const std::uint8_t> data,
                                             const std::vector<Block>& blocks) {
  const Block* block = checksum_block(blocks);
  if (block == nullptr) {
    return {};
  }
  const std::size_t field = block->offset + checksum_offset;
  const auto stored = static_cast<std::uint16_t>(data[field] | (data[field + 1] << 8));
  const std::uint16_t computed = crc16(data.first(field));
  if (stored != computed) {
    return std::unexpected(SorError{SorError::ChecksumMismatch{stored, computed}});
  }
  return {};
}

// Every block as read, the checksum field cleared, and the bytes after the last one.
KeptFile kept_file(std::span<const std::uint8_t> data, const Map& map,
                   const std::vector<Block>& blocks) {
  KeptFile kept;
  kept.map_revision = map.revision;
  kept.blocks.reserve(blocks.size());
  std::size_t end = map.size;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const ListedBlock& listed = map.entries[i];
    const Block& block = blocks[i];
    kept.blocks.push_back(KeptBlock{std::string(listed.stored_name.begin(), listed.stored_name.end()),
                                    listed.revision, {block.bytes.begin(), block.bytes.end()}});
    end = block.offset + block.bytes.size();
  }
  kept.trailing.assign(data.begin() + static_cast<std::ptrdiff_t>(end), data.end());
  if (const Block* cksum = checksum_block(blocks)) {
    auto& bytes = kept.blocks[static_cast<std::size_t>(cksum - blocks.data())].bytes;
    bytes[checksum_offset] = 0;
    bytes[checksum_offset + 1] = 0;
  }
  return kept;
}

// Where a field the SorFile keeps lies in its block, so that the writer can put a changed value
// in place of the old one and keep every other byte. A text's field includes its NUL.
struct Field {
  std::size_t offset = 0;
  std::size_t size = 0;
};

// The next field of `size` bytes.
Field at(const Cursor& cursor, std::size_t size) { return {cursor.position(), size}; }

// Reads a text and notes where its bytes lie.
std::expected<std::string, SorError> read_text(Cursor& cursor, Field& where) {
  const std::size_t start = cursor.position();
  auto text = cursor.read_cstr();
  if (text) {
    where = {start, cursor.position() - start};
  }
  return text;
}

// The six texts of GenParams or of SupParams, in the order of the block.
using TextFields = std::array<Field, 6>;

template <typename F>
auto gen_texts(F& file) {
  return std::array{&file.cable_id, &file.fiber_id, &file.originating_location,
                    &file.terminating_location, &file.operator_, &file.comment};
}
template <typename F>
auto sup_texts(F& file) {
  return std::array{&file.supplier, &file.mainframe_id, &file.mainframe_serial, &file.module_id,
                    &file.module_serial, &file.software_revision};
}

std::expected<TextFields, SorError> read_gen_params(Cursor cursor, SorFile& file) {
  TextFields fields;
  SOR_CHECK(discard(cursor.read_cstr()));  // block id
  SOR_CHECK(cursor.skip(2));               // language code
  SOR_TRY(cable_id, read_text(cursor, fields[0]));
  SOR_TRY(fiber_id, read_text(cursor, fields[1]));
  SOR_CHECK(cursor.skip(4));  // fibre type, nominal wavelength
  SOR_TRY(originating, read_text(cursor, fields[2]));
  SOR_TRY(terminating, read_text(cursor, fields[3]));
  SOR_CHECK(discard(cursor.read_cstr()));  // cable code
  SOR_CHECK(cursor.skip(2 + 4 + 4));       // current data flag, user offset, user offset distance
  SOR_TRY(operator_name, read_text(cursor, fields[4]));
  SOR_TRY(comment, read_text(cursor, fields[5]));
  file.cable_id = std::move(cable_id);
  file.fiber_id = std::move(fiber_id);
  file.originating_location = std::move(originating);
  file.terminating_location = std::move(terminating);
  file.operator_ = std::move(operator_name);
  file.comment = std::move(comment);
  return fields;
}

std::expected<TextFields, SorError> read_sup_params(Cursor cursor, SorFile& file) {
  TextFields fields;
  SOR_CHECK(discard(cursor.read_cstr()));  // block id
  const auto targets = sup_texts(file);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    SOR_TRY(text, read_text(cursor, fields[i]));
    *targets[i] = std::move(text);
  }
  return fields;
}

// Stored times and spacings to metres, the same in the reader and in the writer's comparisons.
double metres_of_time(std::int32_t time, double per_metre) { return time / 1e10 / per_metre; }
double metres_of_spacing(std::int32_t spacing, double per_metre) {
  return spacing / 1e14 / per_metre;
}

struct FxdFields {
  Field date, wavelength, pulse, spacing, group_index, backscatter, averages, averaging_time,
      range, loss_threshold, reflectance_threshold, eof_threshold;
  bool has_pulse = false;  // at least one pulse width is listed
  std::int32_t stored_spacing = 0;
  std::int32_t stored_range = 0;
};

std::expected<FxdFields, SorError> read_fxd_params(Cursor cursor, SorFile& file) {
  FxdFields fields;
  SOR_CHECK(discard(cursor.read_cstr()));  // block id
  fields.date = at(cursor, 4);
  SOR_TRY(date, cursor.read_u32());
  SOR_CHECK(cursor.skip(2));  // units of distance
  fields.wavelength = at(cursor, 2);
  SOR_TRY(wavelength, cursor.read_i16());
  SOR_CHECK(cursor.skip(4 + 4));  // acquisition offset and its distance
  SOR_TRY(pulse_count, cursor.read_i16());
  const auto p = static_cast<std::size_t>(std::max<std::int16_t>(pulse_count, 0));
  fields.pulse = at(cursor, 2);
  SOR_TRY(pulses, cursor.read_i16s(p));
  fields.spacing = at(cursor, 4);
  SOR_TRY(spacings, cursor.read_i32s(p));
  SOR_CHECK(discard(cursor.read_i32s(p)));  // numbers of data points
  fields.group_index = at(cursor, 4);
  SOR_TRY(group_index, cursor.read_i32());
  fields.backscatter = at(cursor, 2);
  SOR_TRY(backscatter, cursor.read_i16());
  fields.averages = at(cursor, 4);
  SOR_TRY(averages, cursor.read_i32());
  fields.averaging_time = at(cursor, 2);
  SOR_TRY(averaging_time, cursor.read_u16());
  fields.range = at(cursor, 4);
  SOR_TRY(range, cursor.read_i32());
  // Range distance, front panel offset, noise floor level and scale, power offset.
  SOR_CHECK(cursor.skip(4 + 4 + 2 + 2 + 2));
  fields.loss_threshold = at(cursor, 2);
  SOR_TRY(loss_threshold, cursor.read_u16());
  fields.reflectance_threshold = at(cursor, 2);
  SOR_TRY(reflectance_threshold, cursor.read_u16());
  fields.eof_threshold = at(cursor, 2);
  SOR_TRY(eof_threshold, cursor.read_u16());
  fields.has_pulse = p > 0;
  fields.stored_spacing = spacings.empty() ? 0 : spacings.front();
  fields.stored_range = range;

  file.date = date;
  file.wavelength_nm = wavelength / 10.0;
  file.pulse_ns = pulses.empty() ? std::uint16_t{0} : static_cast<std::uint16_t>(pulses.front());
  file.group_index = group_index / 100000.0;
  const double per_metre = seconds_per_metre(file.group_index);
  file.spacing_m = spacings.empty() ? 0.0 : metres_of_spacing(spacings.front(), per_metre);
  file.backscatter_db = backscatter / -10.0;
  file.averages = averages;
  file.averaging_time_s = averaging_time / 10.0;
  file.range_m = metres_of_time(range, per_metre);
  file.loss_threshold_db = loss_threshold / 1000.0;
  file.reflectance_threshold_db = reflectance_threshold / -1000.0;
  file.eof_threshold_db = eof_threshold / 1000.0;
  return fields;
}

struct EventFields {
  Field time, attenuation, loss, reflectance, code, comment;
};

std::expected<SorEvent, SorError> read_event(Cursor& cursor, double per_metre, EventFields& fields) {
  SOR_CHECK(cursor.skip(2));  // event number
  fields.time = at(cursor, 4);
  SOR_TRY(time, cursor.read_i32());
  fields.attenuation = at(cursor, 2);
  SOR_TRY(attenuation, cursor.read_i16());
  fields.loss = at(cursor, 2);
  SOR_TRY(loss, cursor.read_i16());
  fields.reflectance = at(cursor, 4);
  SOR_TRY(reflectance, cursor.read_i32());
  fields.code = at(cursor, 8);
  SOR_TRY(code, cursor.read_fixed(8));
  SOR_CHECK(cursor.skip(5 * 4));  // marker locations
  SOR_TRY(comment, read_text(cursor, fields.comment));
  return SorEvent{
      .code = std::move(code),
      .comment = std::move(comment),
      .distance_m = metres_of_time(time, per_metre),
      .attenuation_db_km = attenuation / 1000.0,
      .loss_db = loss / 1000.0,
      .reflectance_db = reflectance / 1000.0,
  };
}

std::expected<std::vector<EventFields>, SorError> read_key_events(Cursor cursor, SorFile& file) {
  SOR_CHECK(discard(cursor.read_cstr()));  // block id
  SOR_TRY(count, cursor.read_i16());
  const double per_metre = seconds_per_metre(file.group_index);
  std::vector<EventFields> fields(static_cast<std::size_t>(std::max<std::int16_t>(count, 0)));
  for (EventFields& event_fields : fields) {
    SOR_TRY(event, read_event(cursor, per_metre, event_fields));
    file.events.push_back(std::move(event));
  }
  return fields;
}

// From this many points on, levels come from a table of all 65536 stored values.
constexpr std::size_t level_table_threshold = std::size_t{1} << 17;

std::expected<void, SorError> read_data_points(Cursor cursor, SorFile& file) {
  SOR_CHECK(discard(cursor.read_cstr()));  // block id
  SOR_CHECK(cursor.skip(4));               // number of data points
  SOR_TRY(scale_factors, cursor.read_i16());
  if (scale_factors <= 0) {
    return {};
  }
  SOR_TRY(count, cursor.read_i32());
  SOR_TRY(sf, cursor.read_i16());
  SOR_TRY(values, read_scaled(cursor, static_cast<std::size_t>(std::max(count, 0)), sf));
  // Levels are the stored values below their largest one (or below 0 when none is positive).
  // Scaling is monotonic, so the largest value is that of the largest raw number when the
  // factor is positive, and no value is positive otherwise; one pass then does the rest.
  double highest = 0.0;
  if (values.factor > 0 && values.size() > 0) {
    std::uint16_t raw_max = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
      raw_max = std::max(raw_max, values.raw(i));
    }
    highest = values.value_of(raw_max);
  }
  file.levels.resize(values.size());
  if (values.size() >= level_table_threshold) {
    // Long traces: one division per possible stored value instead of one per point.
    std::vector<double> level_of(std::size_t{1} << 16);
    for (std::size_t raw = 0; raw < level_of.size(); ++raw) {
      level_of[raw] = highest - values.value_of(static_cast<std::uint16_t>(raw));
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      file.levels[i] = level_of[values.raw(i)];
    }
  } else {
    for (std::size_t i = 0; i < values.size(); ++i) {
      file.levels[i] = highest - values[i];
    }
  }
  return {};
}

// The SorFile's fields from the blocks that carry them.
std::expected<SorFile, SorError> read_fields(const std::vector<Block>& blocks) {
  SorFile file;
  if (const Block* gen = find_block(blocks, "GenParams")) {
    SOR_CHECK(discard(read_gen_params(Cursor(gen->bytes), file)));
  }
  if (const Block* sup = find_block(blocks, "SupParams")) {
    SOR_CHECK(discard(read_sup_params(Cursor(sup->bytes), file)));
  }
  const Block* fxd = find_block(blocks, "FxdParams");
  if (fxd == nullptr) {
    return std::unexpected(truncated("FxdParams"));
  }
  SOR_CHECK(discard(read_fxd_params(Cursor(fxd->bytes), file)));
  if (const Block* key = find_block(blocks, "KeyEvents")) {
    SOR_CHECK(discard(read_key_events(Cursor(key->bytes), file)));
  }
  const Block* points = find_block(blocks, "DataPts");
  if (points == nullptr) {
    return std::unexpected(truncated("DataPts"));
  }
  SOR_CHECK(read_data_points(Cursor(points->bytes), file));
  return file;
}

}  // namespace

std::expected<SorFile, SorError> parse(std::span<const std::uint8_t> data, ParseOptions options) {
  SOR_TRY(map, read_map(data));
  SOR_TRY(blocks, place_blocks(data, map));
  if (options.verify_checksum) {
    SOR_CHECK(check_checksum(data, blocks));
  }
  SOR_TRY(file, read_fields(blocks));
  file.kept = kept_file(data, map, blocks);
  return file;
}

#undef SOR_TRY
#undef SOR_CHECK

// ---------------------------------------------------------------------------------------
// Writer

namespace {

// A field value rounded half away from zero and clamped to the field; not-a-number gives 0.
template <typename Int>
Int rounded(double value) {
  return support::saturating_cast<Int>(std::round(value));
}

class ByteWriter {
 public:
  void u16(std::uint16_t v) { le(v); }
  void i16(std::int16_t v) { le(v); }
  void u32(std::uint32_t v) { le(v); }
  void i32(std::int32_t v) { le(v); }
  void chars(std::string_view text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }
  void raw(std::span<const std::uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  // The text without its NUL characters, then one NUL.
  void cstr(std::string_view text) {
    for (char c : text) {
      if (c != '\0') {
        bytes_.push_back(static_cast<std::uint8_t>(c));
      }
    }
    bytes_.push_back(0);
  }
  // The little-endian bytes of an integer of any width.
  template <typename Int>
  void le(Int v) {
    const auto bits = static_cast<std::make_unsigned_t<Int>>(v);
    for (std::size_t i = 0; i < sizeof(Int); ++i) {
      bytes_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
  }
  void reserve(std::size_t n) { bytes_.reserve(n); }

  [[nodiscard]] std::vector<std::uint8_t> take() && { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Counts are written into i32 fields; a list longer than that saturates.
std::int32_t count_i32(std::size_t n) {
  return static_cast<std::int32_t>(
      std::min<std::size_t>(n, static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
}

// Metres to a stored time: the inverse of metres_of_time.
std::int32_t stored_time(double metres, double per_metre) {
  return rounded<std::int32_t>(metres * per_metre * 1e10);
}

// The stored integers of the FxdParams fields a SorFile keeps, for a fresh block and for a
// kept one alike.
struct FxdValues {
  std::uint32_t date;
  std::int16_t wavelength;
  std::uint16_t pulse;
  std::int32_t spacing;
  std::int32_t group_index;
  std::int16_t backscatter;
  std::int32_t averages;
  std::uint16_t averaging_time;
  std::int32_t range;
  std::uint16_t loss_threshold;
  std::uint16_t reflectance_threshold;
  std::uint16_t eof_threshold;
};

FxdValues fxd_values(const SorFile& file) {
  const double per_metre = seconds_per_metre(file.group_index);
  return {
      .date = file.date,
      .wavelength = rounded<std::int16_t>(file.wavelength_nm * 10),
      .pulse = file.pulse_ns,
      .spacing = rounded<std::int32_t>(file.spacing_m * per_metre * 1e14),
      .group_index = rounded<std::int32_t>(file.group_index * 100000),
      .backscatter = rounded<std::int16_t>(file.backscatter_db * -10),
      .averages = file.averages,
      .averaging_time = rounded<std::uint16_t>(file.averaging_time_s * 10),
      .range = stored_time(file.range_m, per_metre),
      .loss_threshold = rounded<std::uint16_t>(file.loss_threshold_db * 1000),
      .reflectance_threshold = rounded<std::uint16_t>(file.reflectance_threshold_db * -1000),
      .eof_threshold = rounded<std::uint16_t>(file.eof_threshold_db * 1000),
  };
}

// The stored integers of an event's numbers.
struct EventValues {
  std::int32_t time;
  std::int16_t attenuation;
  std::int16_t loss;
  std::int32_t reflectance;
};

EventValues event_values(const SorEvent& event, double per_metre) {
  return {
      .time = stored_time(event.distance_m, per_metre),
      .attenuation = rounded<std::int16_t>(event.attenuation_db_km * 1000),
      .loss = rounded<std::int16_t>(event.loss_db * 1000),
      .reflectance = rounded<std::int32_t>(event.reflectance_db * 1000),
  };
}

std::vector<std::uint8_t> gen_params_block(const SorFile& file) {
  ByteWriter w;
  w.cstr("GenParams");
  w.chars("EN");
  w.cstr(file.cable_id);
  w.cstr(file.fiber_id);
  w.i16(652);  // fibre type: standard single-mode
  w.i16(rounded<std::int16_t>(file.wavelength_nm));
  w.cstr(file.originating_location);
  w.cstr(file.terminating_location);
  w.cstr("");  // cable code
  w.chars("BC");
  w.i32(0);  // user offset
  w.i32(0);  // user offset distance
  w.cstr(file.operator_);
  w.cstr(file.comment);
  return std::move(w).take();
}

std::vector<std::uint8_t> sup_params_block(const SorFile& file) {
  ByteWriter w;
  w.cstr("SupParams");
  w.cstr(file.supplier);
  w.cstr(file.mainframe_id);
  w.cstr(file.mainframe_serial);
  w.cstr(file.module_id);
  w.cstr(file.module_serial);
  w.cstr(file.software_revision);
  w.cstr("");  // other
  return std::move(w).take();
}

std::vector<std::uint8_t> fxd_params_block(const SorFile& file) {
  const FxdValues values = fxd_values(file);
  ByteWriter w;
  w.cstr("FxdParams");
  w.u32(values.date);
  w.chars("mt");
  w.i16(values.wavelength);
  w.i32(0);  // acquisition offset
  w.i32(0);  // acquisition offset distance
  w.i16(1);  // one pulse width
  w.u16(values.pulse);
  w.i32(values.spacing);
  w.i32(count_i32(file.levels.size()));
  w.i32(values.group_index);
  w.i16(values.backscatter);
  w.i32(values.averages);
  w.u16(values.averaging_time);
  w.i32(values.range);
  w.i32(rounded<std::int32_t>(file.range_m * 10));
  w.i32(0);     // front panel offset
  w.u16(0);     // noise floor level
  w.i16(1000);  // noise floor scale factor
  w.u16(0);     // power offset first point
  w.u16(values.loss_threshold);
  w.u16(values.reflectance_threshold);
  w.u16(values.eof_threshold);
  w.chars("ST");
  for (int i = 0; i < 4; ++i) {
    w.i32(0);  // window coordinates
  }
  return std::move(w).take();
}

// The first eight bytes of the code, padded with spaces; an empty code is a plain event.
std::string event_code(std::string_view code) {
  if (code.empty()) {
    return "0F9999LS";
  }
  std::string field(code.substr(0, 8));
  field.resize(8, ' ');
  return field;
}

std::vector<std::uint8_t> key_events_block(const SorFile& file) {
  const double per_metre = seconds_per_metre(file.group_index);
  ByteWriter w;
  w.cstr("KeyEvents");
  w.u16(static_cast<std::uint16_t>(file.events.size()));
  double total_loss_db = 0.0;
  for (std::size_t i = 0; i < file.events.size(); ++i) {
    const SorEvent& event = file.events[i];
    const EventValues values = event_values(event, per_metre);
    w.u16(static_cast<std::uint16_t>(i + 1));
    w.i32(values.time);
    w.i16(values.attenuation);
    w.i16(values.loss);
    w.i32(values.reflectance);
    w.chars(event_code(event.code));
    for (int m = 0; m < 5; ++m) {
      w.i32(0);  // marker locations
    }
    w.cstr(event.comment);
    total_loss_db += event.loss_db;
  }
  w.i32(rounded<std::int32_t>(total_loss_db * 1000));
  w.i32(0);
  w.i32(file.events.empty() ? 0 : stored_time(file.events.back().distance_m, per_metre));
  w.u16(0);  // optical return loss
  w.i32(0);
  w.i32(0);
  return std::move(w).take();
}

// The largest value or 0, whichever is larger; not-a-number compares false and is skipped.
// Four running maxima keep the loop free of one long dependency chain.
double highest_or_zero(std::span<const double> values) {
  std::array<double, 4> lane{};
  std::size_t i = 0;
  for (; i + 4 <= values.size(); i += 4) {
    for (std::size_t k = 0; k < 4; ++k) {
      lane[k] = values[i + k] > lane[k] ? values[i + k] : lane[k];
    }
  }
  for (; i < values.size(); ++i) {
    if (values[i] > lane[0]) {
      lane[0] = values[i];
    }
  }
  return std::max(std::max(lane[0], lane[1]), std::max(lane[2], lane[3]));
}

// (highest - level) * 1000 rounded half away from zero and clamped to 0 ... 65535, NaN giving
// 0: the same as rounded<std::uint16_t>, without a library call per point.
std::uint16_t stored_point(double highest, double level) {
  const double value = (highest - level) * 1000;
  if (!(value > 0)) {
    return 0;
  }
  if (value >= 65535) {
    return 65535;
  }
  const auto whole = static_cast<std::uint32_t>(value);
  return static_cast<std::uint16_t>(whole + (value - whole >= 0.5 ? 1U : 0U));
}

std::vector<std::uint8_t> data_points_block(const SorFile& file) {
  // Levels are stored as thousandths of a dB below the highest one (or below 0 dB).
  const double highest = highest_or_zero(file.levels);
  const std::int32_t count = count_i32(file.levels.size());
  ByteWriter w;
  w.reserve(20 + 2 * file.levels.size());
  w.cstr("DataPts");
  w.i32(count);
  w.i16(1);  // one scale factor
  w.i32(count);
  w.i16(1000);
  std::vector<std::uint8_t> bytes = std::move(w).take();
  const std::size_t start = bytes.size();
  bytes.resize(start + 2 * static_cast<std::size_t>(count));
  std::uint8_t* out = bytes.data() + start;
  for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
    const std::uint16_t value = stored_point(highest, file.levels[i]);
    out[2 * i] = static_cast<std::uint8_t>(value);
    out[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  return bytes;
}

// The Map block listing `blocks`, the blocks in that order, `trailing`, and the checksum of
// everything before it put into the Cksum block.
std::vector<std::uint8_t> assemble(std::uint16_t map_revision, const std::vector<KeptBlock>& blocks,
                                   std::span<const std::uint8_t> trailing) {
  ByteWriter map;
  map.cstr("Map");
  map.u16(map_revision);
  map.i32(0);  // the map size, patched below once known
  map.i16(static_cast<std::int16_t>(std::min<std::size_t>(blocks.size() + 1, 32767)));
  std::size_t total = trailing.size();
  for (const KeptBlock& block : blocks) {
    map.cstr(block.name);
    map.u16(block.revision);
    map.i32(count_i32(block.bytes.size()));
    total += block.bytes.size();
  }
  std::vector<std::uint8_t> out = std::move(map).take();
  const auto map_size = static_cast<std::uint32_t>(out.size());
  for (std::size_t i = 0; i < 4; ++i) {
    out[6 + i] = static_cast<std::uint8_t>(map_size >> (8 * i));
  }
  out.reserve(out.size() + total);
  std::size_t checksum_at = 0;
  const KeptBlock* cksum = checksum_block(blocks);
  for (const KeptBlock& block : blocks) {
    if (&block == cksum) {
      checksum_at = out.size() + checksum_offset;
    }
    out.insert(out.end(), block.bytes.begin(), block.bytes.end());
  }
  out.insert(out.end(), trailing.begin(), trailing.end());
  if (cksum != nullptr) {
    const std::uint16_t checksum = crc16(std::span(out).first(checksum_at));
    out[checksum_at] = static_cast<std::uint8_t>(checksum);
    out[checksum_at + 1] = static_cast<std::uint8_t>(checksum >> 8);
  }
  return out;
}

// The program's own file: the seven blocks of revision 200 built from the document alone.
std::vector<std::uint8_t> write_fresh(const SorFile& file) {
  constexpr std::array<std::uint8_t, checksum_block_size> cksum{'C', 'k', 's', 'u', 'm', 0, 0, 0};
  const std::vector<KeptBlock> blocks{
      {"GenParams", written_revision, gen_params_block(file)},
      {"SupParams", written_revision, sup_params_block(file)},
      {"FxdParams", written_revision, fxd_params_block(file)},
      {"KeyEvents", written_revision, key_events_block(file)},
      {"DataPts", written_revision, data_points_block(file)},
      {"Cksum", written_revision, {cksum.begin(), cksum.end()}},
  };
  return assemble(written_revision, blocks, {});
}

// Equal, or both not a number: a value read back from a field whose group index is 0 may be.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// A block's bytes with some fields replaced, in increasing order.
class Patch {
 public:
  explicit Patch(std::vector<std::uint8_t>& block) : block_(block), original_(block) {}

  // Writes `value` over the field unless `unchanged`.
  template <typename Int>
  void number(Field field, bool unchanged, Int value) {
    if (!unchanged) {
      over(field).le(value);
    }
  }
  // Writes `now` over a text unless it still reads as `was`.
  void text(Field field, const std::string& was, const std::string& now) {
    if (was != now) {
      over(field).cstr(now);
    }
  }
  void chars(Field field, std::string_view text) { over(field).chars(text); }
  // Puts the new bytes in the block, which stays as it was when no field was replaced (each
  // field ends past the first byte).
  void finish() && {
    if (copied_ > 0) {
      out_.raw(original_.subspan(copied_));
      block_ = std::move(out_).take();
    }
  }

 private:
  // Copies the original up to the field and skips it, for its new value to be written next.
  ByteWriter& over(Field field) {
    out_.raw(original_.subspan(copied_, field.offset - copied_));
    copied_ = field.offset + field.size;
    return out_;
  }

  std::vector<std::uint8_t>& block_;
  std::span<const std::uint8_t> original_;
  ByteWriter out_;
  std::size_t copied_ = 0;
};

// Each kept_ function puts the document's changes into the bytes of a kept block of its kind,
// or returns false when the block must be written afresh.

// GenParams or SupParams: the texts that changed.
template <typename Read, typename Texts>
bool kept_texts(std::vector<std::uint8_t>& block, const SorFile& file, Read read, Texts texts) {
  SorFile was;
  const auto fields = read(Cursor(block), was);
  if (!fields) {
    return false;
  }
  const auto old_texts = texts(was);
  const auto new_texts = texts(file);
  Patch patch(block);
  for (std::size_t i = 0; i < fields->size(); ++i) {
    patch.text((*fields)[i], *old_texts[i], *new_texts[i]);
  }
  std::move(patch).finish();
  return true;
}

bool kept_gen_params(std::vector<std::uint8_t>& block, const SorFile& file) {
  return kept_texts(block, file, read_gen_params, gen_texts<const SorFile>);
}

bool kept_sup_params(std::vector<std::uint8_t>& block, const SorFile& file) {
  return kept_texts(block, file, read_sup_params, sup_texts<const SorFile>);
}

bool kept_fxd_params(std::vector<std::uint8_t>& block, const SorFile& file) {
  SorFile was;
  const auto fields = read_fxd_params(Cursor(block), was);
  if (!fields || (!fields->has_pulse && (file.pulse_ns != 0 || file.spacing_m != 0.0))) {
    return false;  // no field to hold a pulse width and a spacing
  }
  // Times are compared in metres with the document's group index, so that a changed group
  // index keeps the distances and rewrites the times.
  const double per_metre = seconds_per_metre(file.group_index);
  const FxdFields& at = *fields;
  const FxdValues now = fxd_values(file);
  Patch patch(block);
  patch.number(at.date, was.date == file.date, now.date);
  patch.number(at.wavelength, same(was.wavelength_nm, file.wavelength_nm), now.wavelength);
  if (at.has_pulse) {
    patch.number(at.pulse, was.pulse_ns == file.pulse_ns, now.pulse);
    patch.number(at.spacing, same(metres_of_spacing(at.stored_spacing, per_metre), file.spacing_m),
                 now.spacing);
  }
  patch.number(at.group_index, same(was.group_index, file.group_index), now.group_index);
  patch.number(at.backscatter, same(was.backscatter_db, file.backscatter_db), now.backscatter);
  patch.number(at.averages, was.averages == file.averages, now.averages);
  patch.number(at.averaging_time, same(was.averaging_time_s, file.averaging_time_s),
               now.averaging_time);
  patch.number(at.range, same(metres_of_time(at.stored_range, per_metre), file.range_m), now.range);
  patch.number(at.loss_threshold, same(was.loss_threshold_db, file.loss_threshold_db),
               now.loss_threshold);
  patch.number(at.reflectance_threshold,
               same(was.reflectance_threshold_db, file.reflectance_threshold_db),
               now.reflectance_threshold);
  patch.number(at.eof_threshold, same(was.eof_threshold_db, file.eof_threshold_db),
               now.eof_threshold);
  std::move(patch).finish();
  return true;
}

bool kept_key_events(std::vector<std::uint8_t>& block, const SorFile& file) {
  SorFile was;
  // The reader converts times with the group index it has read before the events: here the
  // document's, so that a changed group index keeps the distances and rewrites the times.
  was.group_index = file.group_index;
  const auto fields = read_key_events(Cursor(block), was);
  if (!fields || fields->size() != file.events.size()) {
    return false;
  }
  const double per_metre = seconds_per_metre(file.group_index);
  Patch patch(block);
  for (std::size_t i = 0; i < fields->size(); ++i) {
    const EventFields& at = (*fields)[i];
    const SorEvent& old_event = was.events[i];
    const SorEvent& event = file.events[i];
    const EventValues now = event_values(event, per_metre);
    patch.number(at.time, same(old_event.distance_m, event.distance_m), now.time);
    patch.number(at.attenuation, same(old_event.attenuation_db_km, event.attenuation_db_km),
                 now.attenuation);
    patch.number(at.loss, same(old_event.loss_db, event.loss_db), now.loss);
    patch.number(at.reflectance, same(old_event.reflectance_db, event.reflectance_db),
                 now.reflectance);
    if (old_event.code != event.code) {
      patch.chars(at.code, event_code(event.code));
    }
    patch.text(at.comment, old_event.comment, event.comment);
  }
  std::move(patch).finish();
  return true;
}

bool kept_data_points(std::vector<std::uint8_t>& block, const SorFile& file) {
  SorFile was;
  return read_data_points(Cursor(block), was).has_value() &&
         std::ranges::equal(was.levels, file.levels, same);
}

struct OwnBlock {
  std::string_view name;
  bool (*kept)(std::vector<std::uint8_t>&, const SorFile&);
  std::vector<std::uint8_t> (*fresh)(const SorFile&);
  bool (*has_content)(const SorFile&);  // whether a file without the block must gain it
};

const std::array<OwnBlock, 5> own_blocks{{
    {"GenParams", kept_gen_params, gen_params_block,
     [](const SorFile& f) { return std::ranges::any_of(gen_texts(f), [](auto* t) { return !t->empty(); }); }},
    {"SupParams", kept_sup_params, sup_params_block,
     [](const SorFile& f) { return std::ranges::any_of(sup_texts(f), [](auto* t) { return !t->empty(); }); }},
    {"FxdParams", kept_fxd_params, fxd_params_block, [](const SorFile&) { return true; }},
    {"KeyEvents", kept_key_events, key_events_block, [](const SorFile& f) { return !f.events.empty(); }},
    {"DataPts", kept_data_points, data_points_block, [](const SorFile&) { return true; }},
}};

// The kept blocks with the document's changes put in, then the blocks it needs and lacked
// before the Cksum block.
std::vector<KeptBlock> blocks_to_write(const SorFile& file) {
  std::vector<KeptBlock> blocks = file.kept.blocks;
  std::vector<KeptBlock> added;
  for (const OwnBlock& own : own_blocks) {
    const KeptBlock* found = find_block(blocks, own.name);
    if (found == nullptr) {
      if (own.has_content(file)) {
        added.push_back(KeptBlock{std::string(own.name), written_revision, own.fresh(file)});
      }
      continue;
    }
    KeptBlock& block = blocks[static_cast<std::size_t>(found - blocks.data())];
    if (!own.kept(block.bytes, file)) {
      block = KeptBlock{std::string(own.name), written_revision, own.fresh(file)};
    }
  }
  const auto cksum = std::ranges::find(blocks, std::string_view("Cksum"), &KeptBlock::name);
  blocks.insert(cksum, std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  return blocks;
}

// A read file again: its blocks in their order, the map rebuilt for them, the checksum computed.
std::vector<std::uint8_t> write_kept(const SorFile& file) {
  return assemble(file.kept.map_revision, blocks_to_write(file), file.kept.trailing);
}

}  // namespace

std::vector<std::uint8_t> write(const SorFile& file) {
  return file.kept.empty() ? write_fresh(file) : write_kept(file);
}

}  // namespace otdr_core::sor
