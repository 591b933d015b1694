/*
 * Checks the OTDR trace file reader and writer by running both against bytes built, cut apart and
 * damaged here. A fully filled document goes through the writer, the result is split into named
 * blocks, a test edits or removes some of them, and a builder joins them again with a fresh map
 * and checksum, so that the parser meets just the fault under test. Results are compared either
 * exactly or within the step at which a field is stored. The last group opens a file in another
 * writer's style, changes one thing and checks which bytes of the saved file moved.
 */
#include "otdr_core/sor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace otdr_core::sor {
namespace {

using Bytes = std::vector<std::uint8_t>;
// NaN compares unequal to everything and fails the near checks as well, so a case that puts it
// into a field has to name an ordinary number as the expected result.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

SorError not_sor() { return SorError{SorError::NotSor{}}; }
// `what` names the thing that ran out: "string" or "field" for a cursor read, "block" for a map
// entry reaching outside the data, or the name of a required block that is absent.
SorError truncated(std::string what) { return SorError{SorError::Truncated{std::move(what)}}; }

// A document with every field set, as the program would save it.
SorFile sample_file() {
  SorFile f;
  f.supplier = "Taliq";
  f.mainframe_id = "OTDR-2001";
  f.mainframe_serial = "SN123";
  f.module_id = "2001";
  f.module_serial = "M-77";
  f.software_revision = "0.2.4";
  f.cable_id = "Cable 7";
  f.fiber_id = "F12";
  f.originating_location = "Exchange";
  f.terminating_location = "Cabinet";
  f.operator_ = "Ann";
  f.comment = "after repair";
  // The highest level is 30.0 and the lowest 0.0. Points are stored as the distance below the
  // highest, here 0, 500, 750, 18000 and 30000 thousandths, and are read back relative to the
  // lowest, so these levels survive a round trip without being shifted.
  f.levels = {30.0, 29.5, 29.25, 12.0, 0.0};
  f.events = {
      {"1F9999LS", "launch", 0.0, 0.0, 0.0, -45.0},
      {"0F9999LS", "", 1234.5, 0.35, 0.2, 0.0},
      {"2E9999LS", "end", 2500.25, 0.33, 0.0, -14.2},
  };
  f.wavelength_nm = 1310;
  f.group_index = 1.468;
  f.backscatter_db = -79.4;
  f.averaging_time_s = 10;
  f.range_m = 5000;
  f.loss_threshold_db = 0.2;
  f.reflectance_threshold_db = -65;
  f.eof_threshold_db = 3;
  f.spacing_m = 0.5;
  f.date = 1766102400;
  f.averages = 4096;
  f.pulse_ns = 100;
  return f;
}

// `got` equals `expected` within the resolution of each field as stored in the file.
void expect_matches(const SorFile& got, const SorFile& expected, std::string_view name) {
  EXPECT_EQ(got.supplier, expected.supplier) << name;
  EXPECT_EQ(got.mainframe_id, expected.mainframe_id) << name;
  EXPECT_EQ(got.mainframe_serial, expected.mainframe_serial) << name;
  EXPECT_EQ(got.module_id, expected.module_id) << name;
  EXPECT_EQ(got.module_serial, expected.module_serial) << name;
  EXPECT_EQ(got.software_revision, expected.software_revision) << name;
  EXPECT_EQ(got.cable_id, expected.cable_id) << name;
  EXPECT_EQ(got.fiber_id, expected.fiber_id) << name;
  EXPECT_EQ(got.originating_location, expected.originating_location) << name;
  EXPECT_EQ(got.terminating_location, expected.terminating_location) << name;
  EXPECT_EQ(got.operator_, expected.operator_) << name;
  EXPECT_EQ(got.comment, expected.comment) << name;
  EXPECT_EQ(got.date, expected.date) << name;
  EXPECT_EQ(got.averages, expected.averages) << name;
  EXPECT_EQ(got.pulse_ns, expected.pulse_ns) << name;
  // Tolerances are half the stored step plus a little for floating-point error. The wavelength is
  // kept in tenths of a nanometre, 1310 as 13100, which gives 0.05; the group index is kept in
  // steps of 0.00001, which gives 0.000005.
  EXPECT_NEAR(got.wavelength_nm, expected.wavelength_nm, 0.05 + 1e-9) << name;
  EXPECT_NEAR(got.group_index, expected.group_index, 5e-6 + 1e-12) << name;
  EXPECT_NEAR(got.backscatter_db, expected.backscatter_db, 0.05 + 1e-9) << name;
  EXPECT_NEAR(got.averaging_time_s, expected.averaging_time_s, 0.05 + 1e-9) << name;
  EXPECT_NEAR(got.loss_threshold_db, expected.loss_threshold_db, 5e-4 + 1e-12) << name;
  EXPECT_NEAR(got.reflectance_threshold_db, expected.reflectance_threshold_db, 5e-4 + 1e-12)
      << name;
  EXPECT_NEAR(got.eof_threshold_db, expected.eof_threshold_db, 5e-4 + 1e-12) << name;
  // Half a 100 ps step of one-way time is about 1 cm of fibre.
  EXPECT_NEAR(got.range_m, expected.range_m, 0.011) << name;
  // The spacing needs a much tighter bound than the range or the event distances, because an error
  // in it is multiplied by the number of points along the trace.
  EXPECT_NEAR(got.spacing_m, expected.spacing_m, 1.1e-6) << name;
  // A failed ASSERT returns from this helper at once, which keeps the loop below from indexing
  // past the shorter list. The calling test carries on after it.
  ASSERT_EQ(got.levels.size(), expected.levels.size()) << name;
  for (std::size_t i = 0; i < got.levels.size(); ++i) {
    EXPECT_NEAR(got.levels[i], expected.levels[i], 5e-4 + 1e-12) << name << " level " << i;
  }
  ASSERT_EQ(got.events.size(), expected.events.size()) << name;
  for (std::size_t i = 0; i < got.events.size(); ++i) {
    const SorEvent& g = got.events[i];
    const SorEvent& e = expected.events[i];
    EXPECT_EQ(g.code, e.code) << name << " event " << i;
    EXPECT_EQ(g.comment, e.comment) << name << " event " << i;
    EXPECT_NEAR(g.distance_m, e.distance_m, 0.011) << name << " event " << i;
    EXPECT_NEAR(g.attenuation_db_km, e.attenuation_db_km, 5e-4 + 1e-12) << name;
    EXPECT_NEAR(g.loss_db, e.loss_db, 5e-4 + 1e-12) << name;
    EXPECT_NEAR(g.reflectance_db, e.reflectance_db, 5e-4 + 1e-12) << name;
  }
}

// ---- small tools to take written files apart and build broken ones ----

void put_u16(Bytes& b, std::uint16_t v) {
  // The low byte goes first, so 0x1234 is appended as 34 12. The cast drops the upper bits.
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_i32(Bytes& b, std::int32_t v) {
  for (int i = 0; i < 4; ++i) {
    // Shifting the unsigned form gives the two's complement bytes of a negative value: -2 becomes
    // FE FF FF FF.
    b.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i)));
  }
}
void put_cstr(Bytes& b, std::string_view s) {
  // The terminating NUL is added here, so `s` must not contain one itself, or a reader would end
  // the text early and take the rest for the next field.
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}
std::uint16_t get_u16(const Bytes& b, std::size_t at) {
  // There is no bounds check: the caller must know that `at + 1` lies inside the vector. The same
  // holds for the 32-bit helpers below with `at + 3`.
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
void set_i32(Bytes& b, std::size_t at, std::int32_t v) {
  for (std::size_t i = 0; i < 4; ++i) {
    // Overwrites four bytes where they stand. The size of the block does not change, so offsets
    // behind it stay valid.
    b[at + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
  }
}
std::int32_t get_i32(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // The value is gathered in an unsigned variable because the top byte reaches the sign bit; the
    // final cast turns FF FF FF FF into -1.
    v |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
  }
  return static_cast<std::int32_t>(v);
}

// One block together with what the map says about it. `bytes` is the whole block, including the
// name it normally begins with, while `name` is what the map lists; a test can let the two
// disagree, for instance with a block of no bytes at all.
struct Piece {
  std::string name;
  Bytes bytes;
  // `split` skips the revision in the map and leaves this at 200, so a block of another revision
  // has to be given its number again before a file is rebuilt from split pieces.
  std::uint16_t revision = 200;
};

// Splits a file written by `write` into its blocks (the Map block excluded).
std::vector<Piece> split(const Bytes& file) {
  std::vector<Piece> pieces;
  // Steps over "Map" with its NUL and the map's revision. The map is believed without checks here,
  // so the input has to be well formed.
  std::size_t pos = 4 + 2;
  const auto map_size = static_cast<std::size_t>(get_i32(file, pos));
  pos += 4;
  const int count = static_cast<std::int16_t>(get_u16(file, pos));
  pos += 2;
  // Blocks carry no offsets of their own. They follow the map in the order listed, so the place of
  // a block is the map size plus the sizes of the blocks before it.
  std::size_t start = map_size;
  // The count includes the map itself, hence the start at 1: a count of 7 yields six pieces.
  for (int i = 1; i < count; ++i) {
    std::string name(reinterpret_cast<const char*>(&file[pos]));
    // Passes the name, its NUL and the two revision bytes to reach the size.
    pos += name.size() + 1 + 2;
    const auto size = static_cast<std::size_t>(get_i32(file, pos));
    pos += 4;
    pieces.push_back({name, Bytes(file.begin() + static_cast<std::ptrdiff_t>(start),
                                  file.begin() + static_cast<std::ptrdiff_t>(start + size))});
    start += size;
  }
  return pieces;
}

Bytes& block(std::vector<Piece>& pieces, std::string_view name) {
  // The first block of that name is returned, as a reference into the vector. Inserting or erasing
  // pieces afterwards can leave it dangling, so tests finish their edits through it first. An
  // unknown name throws, which fails the test rather than letting it edit nothing.
  for (auto& p : pieces) {
    if (p.name == name) return p.bytes;
  }
  throw std::runtime_error("no block " + std::string(name));
}

// Builds a file from blocks with a correct map; the Cksum block, when listed, gets the CRC.
struct Assembly {
  // The members are public so that a test can alter them between construction and `build`, which
  // reads them afresh on every call. One object can therefore produce several broken variants, as
  // copies or one after another.
  explicit Assembly(std::vector<Piece> blocks) : pieces(std::move(blocks)) {}

  std::vector<Piece> pieces;
  std::uint16_t revision = 200;
  // Added to the map size written in the file while the map's real length stays the same, which
  // makes the two disagree.
  int map_size_delta = 0;
  // May be shorter than `pieces`; blocks beyond its end get 0. The bytes of the blocks are
  // untouched, so a nonzero entry makes the map lie about where a block ends.
  std::vector<std::int32_t> size_delta;  // per piece, added to its listed size

  Bytes build() const {
    Bytes map;
    put_cstr(map, "Map");
    put_u16(map, revision);
    // The map's size is unknown until its entries are in place. This zero holds the room at offset
    // 6, after the 4 bytes of "Map" with its NUL and 2 of revision, and is overwritten further
    // down.
    put_i32(map, 0);
    // The map counts itself, so six blocks give 7.
    put_u16(map, static_cast<std::uint16_t>(pieces.size() + 1));
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      put_cstr(map, pieces[i].name);
      put_u16(map, pieces[i].revision);
      const auto delta = i < size_delta.size() ? size_delta[i] : 0;
      put_i32(map, static_cast<std::int32_t>(pieces[i].bytes.size()) + delta);
    }
    const auto size = static_cast<std::int32_t>(map.size()) + map_size_delta;
    for (int i = 0; i < 4; ++i) {
      map[6 + static_cast<std::size_t>(i)] =
          static_cast<std::uint8_t>(static_cast<std::uint32_t>(size) >> (8 * i));
    }
    Bytes out = map;
    for (const auto& p : pieces) {
      // The CRC is computed over the finished output, including any false sizes or revisions in
      // the map. A broken file therefore still has a matching checksum and is refused for the
      // intended fault. A Cksum block under 8 bytes has no room for the field and is copied as it
      // is.
      if (p.name == "Cksum" && p.bytes.size() >= 8) {
        // The field sits behind "Cksum" and its NUL, 6 bytes into the block. The CRC covers
        // everything before it, the block's own name included, and replaces whatever two bytes the
        // piece held.
        const std::size_t field = out.size() + 6;
        out.insert(out.end(), p.bytes.begin(), p.bytes.end());
        const auto crc = crc16(std::span(out).first(field));
        out[field] = static_cast<std::uint8_t>(crc);
        out[field + 1] = static_cast<std::uint8_t>(crc >> 8);
      } else {
        out.insert(out.end(), p.bytes.begin(), p.bytes.end());
      }
    }
    return out;
  }
};

// Writing and splitting first gives each test its own intact set of blocks to damage.
Assembly assembly_of(const SorFile& f) { return Assembly(split(write(f))); }

// Takes the list by value, so the caller's pieces stay whole, and removes all entries of that
// name.
std::vector<Piece> without(std::vector<Piece> pieces, std::string_view name) {
  std::erase_if(pieces, [&](const Piece& p) { return p.name == name; });
  return pieces;
}

// ---- the checksum ----

std::uint16_t crc_bitwise(std::span<const std::uint8_t> data) {
  std::uint16_t crc = 0xFFFF;
  for (auto byte : data) {
    // The byte enters at the high end of the register, since the bits are worked off from the top
    // down. This slow form takes one bit at a time to give a reference that is easy to check by
    // eye.
    crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
    for (int bit = 0; bit < 8; ++bit) {
      // When the top bit is set, it is shifted out and the polynomial is mixed in. Starting at
      // 0xFFFF, a first byte of zero gives 0xFFFE ^ 0x1021 = 0xEFDF after one step. The cast
      // discards the bit pushed beyond 16.
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

TEST(SorCrc, MatchesTheCcittFalseCheckValueAndABitwiseReference) {
  const std::string_view check = "123456789";
  EXPECT_EQ(crc16({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}), 0x29B1);
  // With no data the starting value comes out unchanged, so there is no final inversion.
  EXPECT_EQ(crc16({}), 0xFFFF);
  Bytes data;
  for (int n = 0; n < 40; ++n) {  // odd and even lengths
    EXPECT_EQ(crc16(data), crc_bitwise(data)) << "length " << n;
    // Appended after the comparison, so lengths 0 to 39 are covered. As 37 is odd, the 40 byte
    // values are all different modulo 256.
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(SorCrc, DataFollowedByItsCrcLeavesNoRemainder) {
  Bytes data = write(sample_file());
  const auto crc = crc16(data);
  // The high byte goes first here, opposite to the order in the Cksum block. The remainder cancels
  // to zero only when the CRC follows in the order in which the register takes its bits.
  data.push_back(static_cast<std::uint8_t>(crc >> 8));
  data.push_back(static_cast<std::uint8_t>(crc));
  EXPECT_EQ(crc16(data), 0);
}

// ---- error texts ----

TEST(SorError, DisplayTexts) {
  EXPECT_EQ(not_sor().to_string(), "not a SR-4731 v2 file");
  EXPECT_EQ(truncated("DataPts").to_string(), "truncated DataPts block");
  EXPECT_EQ(truncated("string").to_string(), "truncated string block");
  // The two values show the formatting: 0x00ab keeps its leading zeros, and 0xC147 is printed in
  // lower case.
  const SorError mismatch{SorError::ChecksumMismatch{0x00ab, 0xC147}};
  EXPECT_EQ(mismatch.to_string(), "checksum mismatch (stored 0x00ab, computed 0xc147)");
  // Formatting the error directly must give the same text as `to_string`, so messages can embed it
  // without a conversion.
  EXPECT_EQ(fmt::format("Open failed: {}", mismatch),
            "Open failed: checksum mismatch (stored 0x00ab, computed 0xc147)");
}

// ---- the cursor ----

TEST(SorCursor, ReadsLittleEndianNumbersAndTexts) {
  // In order: a text of 3 bytes, two 16-bit numbers, a 32-bit number, two fixed characters and a
  // text of one invalid byte with its NUL, 15 bytes in all. The reads below must follow this
  // order, as each starts where the last one ended.
  const Bytes b{'a', 'b', 0, 0x34, 0x12, 0xFE, 0xFF, 0x78, 0x56, 0x34, 0x12, 'O', 'K', 0xFF, 0};
  Cursor c(b);
  EXPECT_EQ(c.read_cstr().value(), "ab");
  EXPECT_EQ(c.read_u16().value(), 0x1234);
  EXPECT_EQ(c.read_i16().value(), -2);
  EXPECT_EQ(c.read_u32().value(), 0x12345678U);
  EXPECT_EQ(c.read_fixed(2).value(), "OK");
  EXPECT_EQ(c.read_cstr().value(), "\xEF\xBF\xBD");  // invalid UTF-8 is replaced
  // The cursor ends at the very end, which shows that the NUL of a text is consumed although it is
  // not returned.
  EXPECT_EQ(c.position(), b.size());
}

TEST(SorCursor, ReadsThatRunPastTheBlockFailAndLeaveThePositionAlone) {
  EXPECT_EQ(Cursor(Bytes{'a', 'b'}).read_cstr().error(), truncated("string"));
  EXPECT_EQ(Cursor(Bytes{}).read_cstr().error(), truncated("string"));
  const Bytes b{'x', 'y', 1, 0, 2, 0, 3};
  Cursor c(b);
  // Seven bytes are available, and these five calls each need 8. None of them may take a part of
  // the data, so the position is still 0 afterwards.
  EXPECT_EQ(c.read_i32s(2).error(), truncated("field"));
  EXPECT_EQ(c.read_i16s(4).error(), truncated("field"));
  EXPECT_EQ(c.read_scaled_u16s(4, 1000).error(), truncated("field"));
  EXPECT_EQ(c.read_fixed(8).error(), truncated("field"));
  EXPECT_EQ(c.skip(8).error(), truncated("field"));
  EXPECT_EQ(c.position(), 0U);
  // Six bytes are read, the first two being 'x' and 'y', 0x78 and 0x79, which give 0x7978. One
  // byte remains, too few for any of the three reads that follow.
  EXPECT_EQ(c.read_i16s(3).value(), (std::vector<std::int16_t>{0x7978, 1, 2}));
  EXPECT_EQ(c.read_i32().error(), truncated("field"));
  EXPECT_EQ(c.read_u16().error(), truncated("field"));
  EXPECT_EQ(c.read_u32().error(), truncated("field"));
  EXPECT_EQ(c.position(), 6U);
}

TEST(SorCursor, ScaledValuesUseTheStoredScaleFactor) {
  const Bytes b{0xE8, 0x03, 0x01, 0x00, 0xFF, 0xFF};
  // A value is raw × scale / 1,000,000. The raw numbers are 1000, 1 and 65535, which at scale 1000
  // give 1.0, 0.001 and 65.535. The comparison is exact, so the last bit of the floating-point
  // result counts too.
  EXPECT_EQ(Cursor(b).read_scaled_u16s(3, 1000).value(), (std::vector<double>{1.0, 0.001, 65.535}));
  EXPECT_EQ(Cursor(b).read_scaled_u16s(1, 2000).value(), (std::vector<double>{2.0}));
  // The scale factor is signed: a negative one turns the unsigned raw 1000 into -1.0.
  EXPECT_EQ(Cursor(b).read_scaled_u16s(1, -1000).value(), (std::vector<double>{-1.0}));
}

// ---- reading: failures in reading order ----

struct ParseFailure {
  const char* name;
  Bytes data;
  SorError error;
};

// The length comes from the view, so NUL bytes inside the text are kept if the caller passes an
// explicit length.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes map_prefix(std::uint16_t revision) {
  Bytes b;
  put_cstr(b, "Map");
  put_u16(b, revision);
  return b;
}

TEST(SorParse, MalformedMapsAndBlocks) {
  const SorFile f = sample_file();
  const Bytes good = write(f);

  Bytes wrong_name = good;
  wrong_name[1] = 'o';

  // The length 5 is given because the literal contains a NUL. The data ends after one of the two
  // revision bytes.
  Bytes short_revision = bytes_of({"Map\0\xC8", 5});

  Bytes no_count = map_prefix(200);
  // The file ends after this size, 10 bytes in, so reading the block count is what fails. The 14
  // itself is never reached by any data.
  put_i32(no_count, 14);

  Bytes negative_count = map_prefix(200);
  put_i32(negative_count, 12);
  // 0xFFFF is -1 as a signed count. The one entry that follows is complete, so the reader fails on
  // the name of the next entry, which makes the error "string" and not "field".
  put_u16(negative_count, 0xFFFF);
  put_cstr(negative_count, "DataPts");
  put_u16(negative_count, 200);
  put_i32(negative_count, 0);

  Bytes entry_without_size = map_prefix(200);
  put_i32(entry_without_size, 30);
  // The count promises two blocks besides the map, but the first entry breaks off before its size.
  put_u16(entry_without_size, 3);
  put_cstr(entry_without_size, "DataPts");
  put_u16(entry_without_size, 200);

  Assembly past_end = assembly_of(f);
  past_end.size_delta = {0, 0, 0, 0, 0, 1};  // Cksum reaches one byte past the data
  Assembly negative_size = assembly_of(f);
  // Index 1 is SupParams. It is far shorter than 1000 bytes, so its listed size turns negative.
  negative_size.size_delta = {0, -1000};
  Assembly map_too_long = assembly_of(f);
  map_too_long.map_size_delta = 1;

  Assembly rev100 = assembly_of(f);
  // 100, 199 and 300 lie outside the accepted revisions, the last two right at the edges of 200 to
  // 299. The accepting side is tested separately below.
  rev100.revision = 100;
  Assembly rev199 = rev100;
  rev199.revision = 199;
  Assembly rev300 = rev100;
  rev300.revision = 300;

  const std::vector<ParseFailure> cases = {
      {"empty", {}, truncated("string")},
      {"no NUL anywhere", bytes_of("Map"), truncated("string")},
      {"first text is not Map", wrong_name, not_sor()},
      {"revision cut short", short_revision, truncated("field")},
      {"revision 100", rev100.build(), not_sor()},
      {"revision 199", rev199.build(), not_sor()},
      {"revision 300", rev300.build(), not_sor()},
      {"block count missing", no_count, truncated("field")},
      {"negative block count reads until the data runs out", negative_count, truncated("string")},
      {"entry without its size", entry_without_size, truncated("field")},
      {"map size one byte longer than the map", map_too_long.build(), not_sor()},
      {"block one byte past the end", past_end.build(), truncated("block")},
      {"negative block size", negative_size.build(), truncated("block")},
      {"no FxdParams", Assembly(without(split(good), "FxdParams")).build(), truncated("FxdParams")},
      {"no DataPts", Assembly(without(split(good), "DataPts")).build(), truncated("DataPts")},
  };
  for (const auto& c : cases) {
    const auto result = parse(c.data);
    // Asking for the error of a successful result would be invalid, so the test stops here if a
    // broken file was accepted.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": " << result.error().to_string();
  }
}

TEST(SorParse, AcceptsEveryIssue2MapRevision) {
  for (const std::uint16_t revision : {std::uint16_t{200}, std::uint16_t{210}, std::uint16_t{299}}) {
    Assembly a = assembly_of(sample_file());
    a.revision = revision;
    const auto result = parse(a.build());
    ASSERT_TRUE(result.has_value()) << revision;
    expect_matches(*result, sample_file(), "revision");
  }
}

TEST(SorParse, AnyChangedByteAfterTheMapIsAChecksumMismatch) {
  const Bytes good = write(sample_file());
  ASSERT_TRUE(parse(good).has_value());
  const auto map_size = static_cast<std::size_t>(get_i32(good, 6));
  const std::uint16_t stored = get_u16(good, good.size() - 2);
  // Starts behind the map, as damage there can be reported as another error, and ends before the
  // two CRC bytes. The name of the Cksum block lies in this range and is protected as well.
  for (std::size_t at = map_size; at < good.size() - 2; ++at) {
    Bytes bad = good;
    // A single flipped bit is certain to change a CRC, so no position can pass by coincidence. The
    // stored value is untouched, and the error has to carry it next to the CRC of the damaged
    // bytes.
    bad[at] ^= 0x01;
    const auto result = parse(bad);
    ASSERT_FALSE(result.has_value()) << "byte " << at;
    EXPECT_EQ(result.error(), (SorError{SorError::ChecksumMismatch{
                                  stored, crc16(std::span(bad).first(bad.size() - 2))}}))
        << "byte " << at;
  }
}

TEST(SorParse, WithoutChecksumVerificationOnlyTheComparisonIsSkipped) {
  Bytes bad = write(sample_file());
  // The last byte is the high half of the stored CRC. The blocks are intact, so the whole document
  // must come out once the comparison is switched off.
  bad[bad.size() - 1] ^= 0xFF;
  EXPECT_FALSE(parse(bad).has_value());
  const auto unverified = parse(bad, {.verify_checksum = false});
  ASSERT_TRUE(unverified.has_value());
  expect_matches(*unverified, sample_file(), "unverified");

  // A fault inside a block is still reported.
  auto pieces = split(write(sample_file()));
  // Twenty bytes hold the name, date, "mt" and wavelength, 18 in all, and end inside the 4-byte
  // offset after them. `build` lists the shortened size and a matching CRC, so the checksum has to
  // be spoiled again afterwards.
  block(pieces, "FxdParams").resize(20);
  Bytes broken = Assembly(pieces).build();
  broken[broken.size() - 1] ^= 0xFF;
  // The first 17 characters are "checksum mismatch"; the two CRC values that follow are left out
  // of the comparison.
  EXPECT_EQ(parse(broken).error().to_string().substr(0, 17), "checksum mismatch");
  EXPECT_EQ(parse(broken, {.verify_checksum = false}).error(), truncated("field"));
}

TEST(SorParse, FailuresComeInReadingOrder) {
  // A broken map hides a bad checksum, and a bad checksum hides a fault in a block.
  Assembly a = assembly_of(sample_file());
  block(a.pieces, "FxdParams").resize(20);
  Bytes bad_block_and_sum = a.build();
  bad_block_and_sum.back() ^= 0xFF;
  EXPECT_TRUE(std::holds_alternative<SorError::ChecksumMismatch>(parse(bad_block_and_sum).error().kind));

  // The same assembly now has three faults at once: revision, checksum and a short block. The
  // revision must win, as the map is read before anything else.
  a.revision = 100;
  Bytes bad_map = a.build();
  bad_map.back() ^= 0xFF;
  EXPECT_EQ(parse(bad_map).error(), not_sor());
}

TEST(SorParse, ShortCksumBlockIsNotTested) {
  Assembly a = assembly_of(sample_file());
  Bytes& sum = block(a.pieces, "Cksum");
  // `build` leaves a block this short alone and the parser has nothing to compare, so the file is
  // accepted without a checksum.
  sum = {'C', 'k', 's', 'u', 'm', 0, 0x12};  // size 7: no checksum field
  const auto result = parse(a.build());
  ASSERT_TRUE(result.has_value());
  expect_matches(*result, sample_file(), "short Cksum");
}

TEST(SorParse, OptionalBlocksMayBeMissingAndExtraOnesAreIgnored) {
  SorFile expected = sample_file();
  // These are the fields carried by the three blocks removed below. All others come from FxdParams
  // and DataPts and must still be read.
  expected.events.clear();
  expected.supplier = expected.mainframe_id = expected.mainframe_serial = "";
  expected.module_id = expected.module_serial = expected.software_revision = "";
  expected.cable_id = expected.fiber_id = expected.originating_location = "";
  expected.terminating_location = expected.operator_ = expected.comment = "";

  auto pieces = split(write(sample_file()));
  pieces = without(without(without(pieces, "GenParams"), "SupParams"), "KeyEvents");
  // After both insertions the order is FxdParams, Empty, Vendor, DataPts, Cksum. DataPts is found
  // only if the sizes of unknown blocks, zero included, are added up on the way.
  pieces.insert(pieces.begin() + 1, Piece{"Vendor", {'V', 'e', 'n', 'd', 'o', 'r', 0, 1, 2, 3}});
  pieces.insert(pieces.begin() + 1, Piece{"Empty", {}});
  Bytes data = Assembly(pieces).build();
  // The CRC field is located through the Cksum block and not from the end of the file, so this
  // extra byte must not disturb the check.
  data.push_back(0x55);  // bytes after the last block
  const auto result = parse(data);
  ASSERT_TRUE(result.has_value());
  expect_matches(*result, expected, "optional blocks");
}

TEST(SorParse, LaterMapEntryOfTheSameNameWins) {
  SorFile other = sample_file();
  other.supplier = "Second";
  auto pieces = split(write(sample_file()));
  auto other_pieces = split(write(other));
  // Placed right behind the original SupParams, so the map lists the name twice, with "Taliq"
  // first.
  pieces.insert(pieces.begin() + 2, Piece{"SupParams", block(other_pieces, "SupParams")});
  const auto result = parse(Assembly(pieces).build());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->supplier, "Second");
}

TEST(SorParse, FxdParamsWithoutPulseWidthsGivesZeroPulseAndSpacing) {
  SorFile f = sample_file();
  auto pieces = split(write(f));
  Bytes& fxd = block(pieces, "FxdParams");
  // "FxdParams\0" date "mt" wavelength offset offset | P pulse spacing points | ...
  const std::size_t p_at = 10 + 4 + 2 + 2 + 4 + 4;
  // The count was 1, so clearing its low byte makes it 0.
  fxd[p_at] = 0;
  // Removes pulse width, spacing and point count, 2 + 4 + 4 bytes from offset 28. With a count of
  // zero the group index has to be read directly after the count, and the comparison below would
  // show any shift.
  fxd.erase(fxd.begin() + static_cast<std::ptrdiff_t>(p_at + 2),
            fxd.begin() + static_cast<std::ptrdiff_t>(p_at + 2 + 2 + 4 + 4));
  f.pulse_ns = 0;
  f.spacing_m = 0;
  const auto result = parse(Assembly(pieces).build());
  ASSERT_TRUE(result.has_value());
  expect_matches(*result, f, "no pulse widths");
  // The tolerance of the comparison above would let a tiny spacing pass; it has to be exactly
  // zero.
  EXPECT_EQ(result->spacing_m, 0.0);
}

TEST(SorParse, DataPointsWithOtherScaleFactorsOrNone) {
  // Replaces the data points by a hand-made block. `count` is the number of points in the group,
  // and it may disagree with `raw` to produce short blocks. The CRC is recomputed, so a refusal
  // comes from the block's contents.
  const auto with_points = [](std::int16_t groups, std::int32_t count, std::int16_t sf,
                              std::vector<std::uint16_t> raw) {
    auto pieces = split(write(sample_file()));
    Bytes& pts = block(pieces, "DataPts");
    pts.clear();
    put_cstr(pts, "DataPts");
    // A total that does not fit the points below. The cases still succeed, which shows that the
    // number read is the group's own count.
    put_i32(pts, 99);
    put_u16(pts, static_cast<std::uint16_t>(groups));
    put_i32(pts, count);
    put_u16(pts, static_cast<std::uint16_t>(sf));
    for (auto v : raw) put_u16(pts, v);
    return parse(Assembly(pieces).build());
  };
  // At scale 2000 the raw values are 2.0, 0.0 and 1.0. A level is the highest of them minus the
  // value itself, so the first becomes 0.0 and the second 2.0.
  EXPECT_EQ(with_points(1, 3, 2000, {1000, 0, 500}).value().levels,
            (std::vector<double>{0.0, 2.0, 1.0}));
  // All values negative: the highest is taken as 0, so levels come out positive.
  EXPECT_EQ(with_points(1, 2, -1000, {1000, 2000}).value().levels, (std::vector<double>{1.0, 2.0}));
  // No groups, or a negative count, means a trace without points and not an error.
  EXPECT_TRUE(with_points(0, 3, 1000, {}).value().levels.empty());
  EXPECT_TRUE(with_points(1, -5, 1000, {}).value().levels.empty());
  EXPECT_EQ(with_points(1, 4, 1000, {1, 2, 3}).error(), truncated("field"));
  // A count far beyond the block is refused before anything is allocated.
  EXPECT_EQ(with_points(1, 0x7FFFFFFF, 1000, {1}).error(), truncated("field"));

  // Short and long traces (the long ones take another path) give exactly the scaled values
  // below their largest one.
  for (const std::size_t n : {std::size_t{1000}, std::size_t{300'000}}) {
    std::vector<std::uint16_t> raw(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Multiplying by a large odd number and keeping 16 of the middle bits scatters the values,
      // so the largest one does not simply stand at an end of the list.
      raw[i] = static_cast<std::uint16_t>((i * 2654435761U) >> 7);
    }
    Bytes stored;
    for (auto v : raw) put_u16(stored, v);
    // The expected levels start from the cursor's own scaling, which has its test above. What is
    // checked here is the search for the largest value and the subtraction, bit for bit at both
    // lengths.
    const auto scaled = Cursor(stored).read_scaled_u16s(n, 1234).value();
    const double highest = *std::ranges::max_element(scaled);
    std::vector<double> expected(n);
    for (std::size_t i = 0; i < n; ++i) expected[i] = highest - scaled[i];
    EXPECT_EQ(with_points(1, static_cast<std::int32_t>(n), 1234, raw).value().levels, expected)
        << n;
  }
}

// ---- writing ----

TEST(SorWrite, MapListsTheSevenBlocksOfRevision200) {
  const Bytes data = write(sample_file());
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(data.data()), 4), std::string_view("Map\0", 4));
  EXPECT_EQ(get_u16(data, 4), 200);
  // The fixed part takes 12 bytes. An entry takes its name, a NUL, 2 bytes of revision and 4 of
  // size: 16 for each of the four nine-letter names, 14 for DataPts and 12 for Cksum, 90 together.
  EXPECT_EQ(get_i32(data, 6), 102);
  EXPECT_EQ(get_u16(data, 10), 7);
  const auto pieces = split(data);
  std::vector<std::string> names;
  std::size_t pos = 12;
  for (const auto& p : pieces) {
    names.push_back(p.name);
    pos += p.name.size() + 1;
    EXPECT_EQ(get_u16(data, pos), 200) << p.name;
    // Moves over the revision and the size to the next name.
    pos += 6;
    // Every block begins with its own name.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.bytes.data())), p.name);
  }
  EXPECT_THAT(names, testing::ElementsAre("GenParams", "SupParams", "FxdParams", "KeyEvents",
                                          "DataPts", "Cksum"));
  EXPECT_EQ(pieces.back().bytes.size(), 8U);
  EXPECT_EQ(get_u16(data, data.size() - 2), crc16(std::span(data).first(data.size() - 2)));
}

TEST(SorWrite, FixedFieldsOfTheBlocks) {
  auto pieces = split(write(sample_file()));
  const Bytes& gen = block(pieces, "GenParams");
  EXPECT_EQ(std::string(gen.begin() + 10, gen.begin() + 12), "EN");
  // The name and "EN" take 12 bytes, "Cable 7" and "F12" with their NULs 8 and 4, so the fibre
  // type is at 24. A change to these two sample texts moves it.
  const std::size_t after_ids = 12 + std::string_view("Cable 7").size() + 1 + 3 + 1;
  EXPECT_EQ(get_u16(gen, after_ids), 652);
  // This block holds the wavelength in whole nanometres, while FxdParams below holds it in tenths,
  // 13100.
  EXPECT_EQ(get_u16(gen, after_ids + 2), 1310);

  const Bytes& fxd = block(pieces, "FxdParams");
  EXPECT_EQ(std::string(fxd.begin() + 14, fxd.begin() + 16), "mt");
  EXPECT_EQ(get_u16(fxd, 16), 13100);
  EXPECT_EQ(get_u16(fxd, 26), 1);       // one pulse width
  EXPECT_EQ(get_i32(fxd, 34), 5);       // number of points
  EXPECT_EQ(get_i32(fxd, 38), 146800);  // group index
  // The backscatter is negative in the document, -79.4, but is stored as a positive number of
  // tenths.
  EXPECT_EQ(get_u16(fxd, 42), 794);     // backscatter
  // The 5000 m range appears here as a plain distance in tenths of a metre, so it does not depend
  // on the group index.
  EXPECT_EQ(get_i32(fxd, 54), 50000);   // range distance
  EXPECT_EQ(get_u16(fxd, 64), 1000);    // noise floor scale factor
  EXPECT_EQ(std::string(fxd.end() - 18, fxd.end() - 16), "ST");
  EXPECT_EQ(fxd.size(), 92U);
}

TEST(SorWrite, KeyEventTotalsAndEmptyList) {
  const auto key_tail = [](const SorFile& f) {
    auto pieces = split(write(f));
    const Bytes& key = block(pieces, "KeyEvents");
    // Event comments vary in length, so the totals are found from the end: 4 + 4 + 4 + 2 + 4 + 4 =
    // 22 bytes. The one 16-bit field is widened to fit the vector.
    const std::size_t tail = key.size() - 22;
    return std::vector<std::int32_t>{get_i32(key, tail), get_i32(key, tail + 4),
                                     get_i32(key, tail + 8), get_u16(key, tail + 12),
                                     get_i32(key, tail + 14), get_i32(key, tail + 18)};
  };
  SorFile none = sample_file();
  none.events.clear();
  auto pieces = split(write(none));
  // The name with its NUL, the event count and the totals remain even when there are no events.
  EXPECT_EQ(block(pieces, "KeyEvents").size(), 10U + 2 + 22);
  EXPECT_EQ(get_u16(block(pieces, "KeyEvents"), 10), 0);
  EXPECT_EQ(key_tail(none), (std::vector<std::int32_t>{0, 0, 0, 0, 0, 0}));

  // End-to-end loss 0.2 dB; second marker: 2500.25 m of fibre at n = 1.468.
  EXPECT_EQ(key_tail(sample_file()), (std::vector<std::int32_t>{200, 0, 122430, 0, 0, 0}));
}

TEST(SorWrite, DoesNotChangeTheDocumentAndIsDeterministic) {
  const SorFile f = sample_file();
  const SorFile copy = f;
  EXPECT_EQ(write(f), write(copy));
  EXPECT_EQ(f, copy);
}

// What the writer puts where a reader looks first: the events numbered from 1 in list order,
// levels rounded half away from zero, the current data flag "BC".
TEST(SorWrite, EventNumbersRoundedPointsAndTheCurrentDataFlag) {
  SorFile f = sample_file();
  // (M − level) × 1000 with M = 0 is exactly 0.5, 1.5 and 2.5 here.
  f.levels = {0.0, -0.0005, -0.0015, -0.0025};
  auto pieces = split(write(f));

  // "KeyEvents\0", the count, then per event its number, 40 bytes of fields and its comment.
  const Bytes& key = block(pieces, "KeyEvents");
  // The name takes 10 bytes and the count 2. The first event, with the comment "launch", is 2 + 40
  // + 6 + 1 = 49 bytes long, so the second begins at 61.
  std::size_t at = 12;
  for (std::size_t i = 0; i < f.events.size(); ++i) {
    EXPECT_EQ(get_u16(key, at), i + 1) << "event " << i;
    at += 2 + 40 + f.events[i].comment.size() + 1;
  }

  // "DataPts\0", the counts and the scale factor, then the points.
  const Bytes& points = block(pieces, "DataPts");
  // The points start at 8 + 4 + 2 + 4 + 2 = 20. Rounding halves to even would give 0, 0, 2, 2
  // here, so the expected 0, 1, 2, 3 tells the two rules apart.
  EXPECT_EQ(get_u16(points, 20), 0);
  EXPECT_EQ(get_u16(points, 22), 1);
  EXPECT_EQ(get_u16(points, 24), 2);
  EXPECT_EQ(get_u16(points, 26), 3);

  // "GenParams\0" "EN", the cable and fibre ids, fibre type and wavelength, both locations and
  // the empty cable code, then the flag.
  const Bytes& gen = block(pieces, "GenParams");
  // Adds up to 46 for the sample texts; changing an id or a location in the sample means changing
  // the lengths here.
  const std::size_t flag_at = 12 + (7 + 1) + (3 + 1) + 2 + 2 + (8 + 1) + (7 + 1) + 1;
  EXPECT_EQ(std::string(gen.begin() + static_cast<std::ptrdiff_t>(flag_at),
                        gen.begin() + static_cast<std::ptrdiff_t>(flag_at + 2)),
            "BC");
}

// A file with two pulse widths (other writers keep several): the first pulse width and its
// spacing are read, and the fields after the three lists still line up.
TEST(SorParse, OfSeveralPulseWidthsTheFirstIsRead) {
  SorFile f = sample_file();
  auto pieces = split(write(f));
  Bytes& fxd = block(pieces, "FxdParams");
  // Offset 26 again holds the number of pulse widths. It is followed by three lists, all pulses,
  // then all spacings, then all point counts, and not by one record per pulse.
  const std::size_t p_at = 10 + 4 + 2 + 2 + 4 + 4;
  const std::size_t pulse_at = p_at + 2;
  const std::size_t spacing_at = pulse_at + 2;
  const std::size_t points_at = spacing_at + 4;
  const std::int32_t spacing = get_i32(fxd, spacing_at);
  Bytes second_pulse;
  // The second pulse, spacing and point count all differ from the first, 1000 against 100 for the
  // pulse, so reading the wrong entry could not go unnoticed.
  put_u16(second_pulse, 1000);
  Bytes second_spacing;
  put_i32(second_spacing, spacing * 4);
  Bytes second_points;
  put_i32(second_points, 7);
  // From the back, so that the earlier offsets stay.
  fxd.insert(fxd.begin() + static_cast<std::ptrdiff_t>(points_at + 4), second_points.begin(), second_points.end());
  fxd.insert(fxd.begin() + static_cast<std::ptrdiff_t>(points_at), second_spacing.begin(), second_spacing.end());
  fxd.insert(fxd.begin() + static_cast<std::ptrdiff_t>(spacing_at), second_pulse.begin(), second_pulse.end());
  // Raised only after the lists have grown, by writing the low byte of the count.
  fxd[p_at] = 2;
  const auto result = parse(Assembly(pieces).build());
  ASSERT_TRUE(result.has_value());
  expect_matches(*result, f, "two pulse widths");
}

// ---- write then parse ----

struct RoundTrip {
  const char* name;
  // Plain function pointers are enough because the lambdas capture nothing.
  void (*change)(SorFile&);
  // Works on a copy of the already changed document, so it names just the fields that come back
  // different. An empty one means that the change itself must survive.
  void (*expect)(SorFile&);  // what parse gives back, applied to the changed document
};

TEST(SorRoundTrip, FieldsComeBackWithinTheirResolution) {
  const std::vector<RoundTrip> cases = {
      {"sample as is", [](SorFile&) {}, [](SorFile&) {}},
      {"NUL characters are left out of texts",
       [](SorFile& f) {
         // The length has to be given, or the text would end at the NUL before it reaches the
         // document.
         f.supplier = std::string("Ta\0liq", 6);
         f.comment = std::string("\0\0", 2);
         f.events[0].comment = std::string("x\0y", 3);
       },
       [](SorFile& f) {
         f.supplier = "Taliq";
         f.comment = "";
         f.events[0].comment = "xy";
       }},
      {"UTF-8 texts",
       [](SorFile& f) { f.operator_ = "Jürgen – Ölmühle"; },
       [](SorFile&) {}},
      {"codes shorter, longer and empty",
       [](SorFile& f) {
         // A code fills exactly 8 bytes: a shorter one is padded with spaces, a longer one is cut,
         // and an empty one is replaced by a default code.
         f.events[0].code = "ABC";
         f.events[1].code = "1234567890";
         f.events[2].code = "";
       },
       [](SorFile& f) {
         f.events[0].code = "ABC     ";
         f.events[1].code = "12345678";
         f.events[2].code = "0F9999LS";
       }},
      {"thresholds beyond the fields are clamped",
       [](SorFile& f) {
         // These are unsigned 16-bit thousandths, so 65535 / 1000 = 65.535 is the largest value
         // and anything below zero becomes 0. The reflectance threshold is stored without its
         // sign, which limits it to -65.535.
         f.loss_threshold_db = 70;
         f.eof_threshold_db = -1;
         f.reflectance_threshold_db = -80;
       },
       [](SorFile& f) {
         f.loss_threshold_db = 65.535;
         f.eof_threshold_db = 0;
         f.reflectance_threshold_db = -65.535;
       }},
      {"positive reflectance threshold reads 0",
       [](SorFile& f) { f.reflectance_threshold_db = 5; },
       [](SorFile& f) { f.reflectance_threshold_db = -0.0; }},
      {"levels are shifted so that the lowest reads 0",
       [](SorFile& f) { f.levels = {-10.0, -12.5, -11.0}; },
       [](SorFile& f) { f.levels = {2.5, 0.0, 1.5}; }},
      {"levels more than 65.535 dB below the highest are clamped",
       [](SorFile& f) { f.levels = {70.0, 0.0, 4.465}; },
       [](SorFile& f) { f.levels = {65.535, 0.0, 0.0}; }},
      {"a NaN level reads back as the highest",
       [](SorFile& f) { f.levels = {5.0, nan, 3.0}; },
       [](SorFile& f) { f.levels = {2.0, 2.0, 0.0}; }},
      {"no levels", [](SorFile& f) { f.levels.clear(); }, [](SorFile&) {}},
      {"NaN event values are written as 0",
       [](SorFile& f) {
         f.events[1].reflectance_db = nan;
         f.events[1].loss_db = nan;
         f.events[1].attenuation_db_km = nan;
       },
       [](SorFile& f) {
         f.events[1].reflectance_db = 0;
         f.events[1].loss_db = 0;
         f.events[1].attenuation_db_km = 0;
       }},
      {"infinite and huge values saturate",
       [](SorFile& f) {
         f.averaging_time_s = inf;
         f.wavelength_nm = 1e9;
         f.backscatter_db = nan;
         f.events[0].loss_db = -40;
       },
       [](SorFile& f) {
         // The limits follow from the field types: 65535 / 10 for the averaging time, 32767 / 10
         // for the wavelength and -32768 / 1000 for an event's signed loss. NaN has no nearest
         // limit and is written as zero.
         f.averaging_time_s = 6553.5;
         f.wavelength_nm = 3276.7;
         f.backscatter_db = -0.0;
         f.events[0].loss_db = -32.768;
       }},
      {"bit-exact integers",
       [](SorFile& f) {
         // The largest unsigned date and pulse width and a negative number of averages would
         // expose a wrong sign or a narrower type on either side.
         f.date = 0xFFFFFFFF;
         f.averages = -7;
         f.pulse_ns = 0xFFFF;
       },
       [](SorFile&) {}},
      {"other resolutions",
       [](SorFile& f) {
         f.wavelength_nm = 1550.04;
         f.group_index = 1.46777;
         f.backscatter_db = -81.26;
         f.averaging_time_s = 179.96;
         f.spacing_m = 0.2042878;
         f.range_m = 10000.003;
         f.events[1].distance_m = 1234.5678;
       },
       [](SorFile& f) {
         // These three differ from what was set by nearly the whole allowance, so the rounded
         // values are named. The distances and the group index are not, as they fit within their
         // tolerances.
         f.wavelength_nm = 1550.0;
         f.backscatter_db = -81.3;
         f.averaging_time_s = 180.0;
       }},
      {"distances follow the stored group index",
       [](SorFile& f) { f.group_index = 1.4677749; },
       [](SorFile& f) {
         // Distances are stored as times computed with the full index but are read back with the
         // index rounded to five decimals. Over 5000 m the ratio shifts the result by about 0.017
         // m, more than the 0.011 m allowed, so the expectation has to include it.
         const double ratio = 1.4677749 / 1.46777;
         f.group_index = 1.46777;
         f.range_m *= ratio;
         f.spacing_m *= ratio;
         for (auto& e : f.events) e.distance_m *= ratio;
       }},
  };
  for (const auto& c : cases) {
    SorFile written = sample_file();
    c.change(written);
    // Copied after the change and before `expect`, so fields that a case does not mention are
    // compared with what was really written.
    SorFile expected = written;
    c.expect(expected);
    const auto result = parse(write(written));
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().to_string();
    expect_matches(*result, expected, c.name);
  }
}

TEST(SorRoundTrip, ManyEventsAndALongTrace) {
  SorFile f = sample_file();
  f.events.clear();
  // More than 255 events, so that both bytes of the count are in use.
  for (int i = 0; i < 300; ++i) {
    f.events.push_back({"0F9999LS", fmt::format("e{}", i), i * 10.0, 0.33, 0.05, -50.0});
  }
  f.levels.resize(100000);
  for (std::size_t i = 0; i < f.levels.size(); ++i) {
    // Falls from 40.0 to 10.0003 dB, well inside the 65.535 dB that the points can span. The steps
    // are smaller than the stored resolution, so neighbouring points often share a value.
    f.levels[i] = 40.0 - static_cast<double>(i) * 0.0003;
  }
  const auto got = parse(write(f));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->events.size(), 300U);
  EXPECT_EQ(got->events[299].comment, "e299");
  EXPECT_NEAR(got->events[299].distance_m, 2990.0, 0.011);
  ASSERT_EQ(got->levels.size(), f.levels.size());
  // Levels are shifted so that the lowest is zero: the first becomes 29.9997 dB and the last
  // exactly 0.
  EXPECT_NEAR(got->levels.front(), 99999 * 0.0003, 5e-4);
  EXPECT_EQ(got->levels.back(), 0.0);
}

// ---- saving a file that was read ----

// A file as other instruments write them: offsets the document does not model, an operator in
// a single-byte code page, data points with scale factor 2000, a vendor block of its own
// revision before them, a checksum of another kind and a byte after the last block.
Bytes foreign_file() {
  auto pieces = split(write(sample_file()));
  // `gen` and `pts` refer into the list, so the vendor block is inserted only after both have been
  // filled.
  Bytes& gen = block(pieces, "GenParams");
  gen.clear();
  put_cstr(gen, "GenParams");
  gen.insert(gen.end(), {'E', 'N'});
  put_cstr(gen, "Cable 7");
  put_cstr(gen, "F12");
  put_u16(gen, 652);
  put_u16(gen, 1310);
  put_cstr(gen, "Exchange");
  put_cstr(gen, "Cabinet");
  put_cstr(gen, "CC-9");  // cable code
  gen.insert(gen.end(), {'R', 'C'});
  put_i32(gen, -2147);  // user offset
  put_i32(gen, -439);   // user offset distance
  // The byte F6 alone is not valid UTF-8. The document shows a replacement character for it, which
  // makes it possible to see whether saving keeps the original byte.
  put_cstr(gen, "J\xF6rg");
  put_cstr(gen, "after repair");
  set_i32(block(pieces, "FxdParams"), 10 + 4 + 2 + 2, -2147);  // acquisition offset
  Bytes& pts = block(pieces, "DataPts");
  pts.clear();
  put_cstr(pts, "DataPts");
  put_i32(pts, 5);
  put_u16(pts, 1);
  put_i32(pts, 5);
  put_u16(pts, 2000);
  // At scale factor 2000 one unit is 0.002 dB, so these raw values mean 0, 0.5, 0.75, 18 and 30 dB
  // below the top, the same trace as the sample with half the raw numbers.
  for (const int raw : {0, 250, 375, 9000, 15000}) {
    put_u16(pts, static_cast<std::uint16_t>(raw));
  }
  // Index 4 lies between KeyEvents and DataPts. The test of changed fields looks the vendor block
  // up by this number.
  pieces.insert(pieces.begin() + 4, Piece{"VendorX", {'V', 'e', 'n', 'd', 'o', 'r', 'X', 0, 9, 8, 7}, 234});
  Bytes data = Assembly(pieces).build();
  // Spoils the stored CRC after `build` has set it, and before the extra byte is appended, while
  // it is still the last byte.
  data[data.size() - 1] ^= 0x5A;
  data.push_back(0x55);
  return data;
}

// The foreign checksum would be refused, so verification is off. `value()` throws if parsing
// fails, which ends the test.
SorFile opened(const Bytes& data) { return parse(data, {.verify_checksum = false}).value(); }

TEST(SorKeep, SavingAReadFileChangesOnlyTheChecksum) {
  const Bytes original = foreign_file();
  const SorFile file = opened(original);
  EXPECT_EQ(file.operator_, "J\uFFFDrg");
  EXPECT_EQ(file.levels, (std::vector<double>{30.0, 29.5, 29.25, 12.0, 0.0}));

  const Bytes saved = write(file);
  Bytes expected = original;
  // The last three bytes are the two of the CRC and the extra one. Everything else must be
  // identical, including the offsets, the scale factor and the byte F6 that the document cannot
  // represent.
  const std::size_t field = original.size() - 3;  // before the byte after the last block
  const std::uint16_t crc = crc16(std::span(original).first(field));
  expected[field] = static_cast<std::uint8_t>(crc);
  expected[field + 1] = static_cast<std::uint8_t>(crc >> 8);
  EXPECT_EQ(saved, expected);
  const auto reopened = parse(saved);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  EXPECT_EQ(*reopened, file);
}

// The bytes of `now` differ from those of `was` in at most one run of `at_most` bytes of `was`.
bool differs_in_one_run(const Bytes& was, const Bytes& now, std::size_t at_most) {
  // Counts the bytes of `was` that match from the front, then those that match from the back; what
  // lies between is the changed run. For a pure insertion, front and back together cover all of
  // `was`.
  const auto prefix = static_cast<std::size_t>(std::ranges::mismatch(was, now).in1 - was.begin());
  const auto suffix = static_cast<std::size_t>(
      std::ranges::mismatch(was | std::views::reverse, now | std::views::reverse).in1 - was.rbegin());
  // With repeated or equal bytes the two counts can overlap, so their sum is capped at the shorter
  // length. Adding `at_most` rather than subtracting from the size avoids an unsigned value
  // dropping below zero.
  return std::min(prefix + suffix, std::min(was.size(), now.size())) + at_most >= was.size();
}

TEST(SorKeep, AChangedFieldIsWrittenInPlaceOfTheOldOne) {
  // Half the maximum, so that adding a block length to it cannot wrap around.
  constexpr std::size_t anything = std::numeric_limits<std::size_t>::max() / 2;
  struct Case {
    const char* name;
    void (*change)(SorFile&);
    // The list is complete: a block not named here must stay byte for byte the same. The
    // wavelength case names FxdParams alone, so the copy in GenParams has to keep its old value.
    std::vector<std::string> changed_blocks;
    // Counted in bytes of the old block: 4 for the old operator text, 5 for "Taliq", 2 for a
    // 16-bit number, 8 for an event code.
    std::size_t at_most;  // bytes of each changed block that may differ, in one run
  };
  const std::vector<Case> cases = {
      {"a text of GenParams", [](SorFile& f) { f.operator_ = "Ann"; }, {"GenParams"}, 4},
      {"a text of SupParams", [](SorFile& f) { f.supplier = "Other"; }, {"SupParams"}, 5},
      {"the wavelength", [](SorFile& f) { f.wavelength_nm = 1550.0; }, {"FxdParams"}, 2},
      {"a threshold", [](SorFile& f) { f.eof_threshold_db = 5.0; }, {"FxdParams"}, 2},
      {"the pulse width", [](SorFile& f) { f.pulse_ns = 1000; }, {"FxdParams"}, 2},
      {"an event's loss", [](SorFile& f) { f.events[1].loss_db = 0.5; }, {"KeyEvents"}, 2},
      {"an event's code", [](SorFile& f) { f.events[0].code = "1E9999LS"; }, {"KeyEvents"}, 8},
      {"an event's comment", [](SorFile& f) { f.events[2].comment = "fibre end"; }, {"KeyEvents"}, 3},
      // The distances stay in metres, so every time is written anew.
      {"the group index", [](SorFile& f) { f.group_index = 1.5; }, {"FxdParams", "KeyEvents"}, anything},
      // Changed levels and a changed number of events are written as the program writes them.
      {"a level", [](SorFile& f) { f.levels[3] = 11.0; }, {"DataPts"}, anything},
      {"one event fewer", [](SorFile& f) { f.events.pop_back(); }, {"KeyEvents"}, anything},
  };
  const Bytes original = foreign_file();
  const std::vector<Piece> before = split(original);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SorFile file = opened(original);
    c.change(file);
    const Bytes saved = write(file);
    // Parsed with verification on, so the saved file must carry a fresh, matching CRC although the
    // original did not.
    const auto reopened = parse(saved);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
    expect_matches(*reopened, file, c.name);
    EXPECT_EQ(reopened->kept.blocks[4], file.kept.blocks[4]);  // the vendor block
    EXPECT_EQ(saved.back(), 0x55);

    const std::vector<Piece> after = split(saved);
    ASSERT_EQ(after.size(), before.size());
    // Cksum is left out because its CRC changes with any edit.
    for (std::size_t i = 0; i + 1 < before.size(); ++i) {  // the Cksum block last
      SCOPED_TRACE(before[i].name);
      EXPECT_EQ(after[i].name, before[i].name);
      if (std::ranges::find(c.changed_blocks, before[i].name) == c.changed_blocks.end()) {
        EXPECT_EQ(after[i].bytes, before[i].bytes);
      } else {
        // A listed block has to differ; otherwise a writer that ignored the change would pass the
        // run check.
        EXPECT_NE(after[i].bytes, before[i].bytes);
        EXPECT_TRUE(differs_in_one_run(before[i].bytes, after[i].bytes, c.at_most));
      }
    }
  }
}

TEST(SorKeep, BlocksTheFileLacksAreAddedOnlyForWhatTheDocumentHolds) {
  auto pieces = without(without(split(write(sample_file())), "GenParams"), "KeyEvents");
  // The order is now SupParams, FxdParams, VendorX, DataPts, Cksum.
  pieces.insert(pieces.begin() + 2, Piece{"VendorX", {'V', 'e', 'n', 'd', 'o', 'r', 'X', 0}});
  const Bytes original = Assembly(pieces).build();
  SorFile file = opened(original);
  // Reading and saving alone must not add the two absent blocks, as the document holds no text or
  // event that needs them.
  EXPECT_EQ(write(file), original);

  // The operator belongs in GenParams and the events in KeyEvents, so this gives both absent
  // blocks something to store.
  file.operator_ = "Ann";
  file.events = sample_file().events;
  const Bytes saved = write(file);
  const auto reopened = parse(saved);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  expect_matches(*reopened, file, "added blocks");
  std::vector<std::string> names;
  for (const Piece& piece : split(saved)) {
    names.push_back(piece.name);
  }
  // Existing blocks keep their order. The new ones are placed before Cksum, because the CRC covers
  // only the bytes in front of its own field.
  EXPECT_EQ(names, (std::vector<std::string>{"SupParams", "FxdParams", "VendorX", "DataPts", "GenParams",
                                             "KeyEvents", "Cksum"}));
}

}  // namespace
}  // namespace otdr_core::sor
