// Real SOR files written by instruments and other programs, read in place from the shared
// fixtures folder, against the results recorded in its expected.json.

#include "otdr_core/sor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace otdr_core::sor {
namespace {

using nlohmann::json;

// Runs real trace files through the reader and writer, driven by a JSON object whose keys are file
// names and whose entries hold the recorded outcomes. One test parses each file with and without
// checksum verification and compares the error text or the document field by field. The other
// parses, writes and parses again, then compares both files block by block through a small map
// reader that does not use the library's parser. While it loops, that test collects flags for the
// special cases it met and asserts them at the end, so a fixture set without such cases fails.
// Both tests skip when the folder is absent.
const std::filesystem::path fixtures = std::filesystem::path(TALIQ_SHARED_FIXTURES) / "sor";

// A file that cannot be opened gives an empty vector rather than an error, because the stream
// iterator is at its end at once; callers have to check for that.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Equal within a relative tolerance; values near zero get the same tolerance absolutely.
void expect_close(double actual, const json& expected, double tolerance, const std::string& what) {
  const double want = expected.get<double>();
  // The limit scales with the wanted value but never drops below the tolerance itself: at 1e-9, a
  // want of 1310 allows 1.31e-6 and a want of 0.2 allows 1e-9. A NaN result fails, since the
  // comparison is then false.
  EXPECT_LE(std::abs(actual - want), tolerance * std::max(1.0, std::abs(want)))
      << what << ": got " << actual << ", want " << want;
}

// Rounds to the nearest multiple of the step, so 1.23456789 with step 1e-6 becomes 1.234568.
double round_to(double value, double step) { return std::round(value / step) * step; }

// The fatal assertions inside return from this helper only, so the calling test goes on to its
// next file. Every key looked up here must exist in the entry, as the JSON lookup throws on a
// missing one.
void expect_document(const SorFile& got, const json& want) {
  const std::pair<const char*, const std::string*> texts[] = {
      {"supplier", &got.supplier},
      {"mainframe_id", &got.mainframe_id},
      {"mainframe_serial", &got.mainframe_serial},
      {"module_id", &got.module_id},
      {"module_serial", &got.module_serial},
      {"software_revision", &got.software_revision},
      {"cable_id", &got.cable_id},
      {"fiber_id", &got.fiber_id},
      {"originating_location", &got.originating_location},
      {"terminating_location", &got.terminating_location},
      {"operator", &got.operator_},
      {"comment", &got.comment},
  };
  for (const auto& [key, value] : texts) {
    EXPECT_EQ(*value, want.at(key).get<std::string>()) << key;
  }
  const std::pair<const char*, double> numbers[] = {
      {"wavelength_nm", got.wavelength_nm},
      {"group_index", got.group_index},
      {"backscatter_db", got.backscatter_db},
      {"averaging_time_s", got.averaging_time_s},
      {"range_m", got.range_m},
      {"loss_threshold_db", got.loss_threshold_db},
      {"reflectance_threshold_db", got.reflectance_threshold_db},
      {"eof_threshold_db", got.eof_threshold_db},
      {"spacing_m", got.spacing_m},
  };
  for (const auto& [key, value] : numbers) {
    expect_close(value, want.at(key), 1e-9, key);
  }
  EXPECT_EQ(got.date, want.at("date").get<std::uint32_t>());
  EXPECT_EQ(got.averages, want.at("averages").get<std::int32_t>());
  EXPECT_EQ(got.pulse_ns, want.at("pulse_ns").get<std::uint16_t>());

  ASSERT_EQ(got.levels.size(), want.at("n_levels").get<std::size_t>());
  const auto& first = want.at("levels_first");
  // The record holds the first eight levels, or all of them when there are fewer: 3 levels need 3
  // entries, 6000 need 8. This also keeps the index below inside the parsed levels.
  ASSERT_EQ(std::min<std::size_t>(got.levels.size(), 8), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    expect_close(round_to(got.levels[i], 1e-6), first[i], 1e-6, "level " + std::to_string(i));
  }
  // An empty range has no maximum, and its end iterator must not be dereferenced.
  if (!got.levels.empty()) {
    expect_close(round_to(*std::ranges::max_element(got.levels), 1e-6), want.at("levels_max"), 1e-6,
                 "levels_max");
  }
  // The 0.0 start value makes the sum run in double; an integer 0 would truncate it at each step.
  const double sum = std::accumulate(got.levels.begin(), got.levels.end(), 0.0);
  expect_close(round_to(sum, 1e-3), want.at("levels_sum"), 1e-3, "levels_sum");

  const auto& events = want.at("events");
  // Fatal because the loop indexes both lists with the same counter.
  ASSERT_EQ(got.events.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    const SorEvent& e = got.events[i];
    EXPECT_EQ(e.code, events[i].at("code").get<std::string>());
    EXPECT_EQ(e.comment, events[i].at("comment").get<std::string>());
    expect_close(e.distance_m, events[i].at("distance_m"), 1e-9, "distance_m");
    expect_close(e.attenuation_db_km, events[i].at("attenuation_db_km"), 1e-9, "attenuation");
    expect_close(e.loss_db, events[i].at("loss_db"), 1e-9, "loss_db");
    expect_close(e.reflectance_db, events[i].at("reflectance_db"), 1e-9, "reflectance_db");
  }
}

void expect_result(const std::expected<SorFile, SorError>& got, const json& want) {
  if (!want.at("ok").get<bool>()) {
    ASSERT_FALSE(got.has_value()) << "expected: " << want.at("error").get<std::string>();
    EXPECT_EQ(got.error().to_string(), want.at("error").get<std::string>());
    return;
  }
  // The streamed message is evaluated only on failure, so the error is not asked for when a value
  // is present.
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  expect_document(*got, want.at("sor"));
}

TEST(SorFixtures, RealFilesReadAsRecorded) {
  if (!std::filesystem::is_directory(fixtures)) {
    GTEST_SKIP() << "no shared fixtures at " << fixtures;
  }
  std::ifstream in(fixtures / "expected.json");
  const json expected = json::parse(in);
  // With no entries the loop would check nothing and the test would still pass.
  ASSERT_FALSE(expected.empty());
  for (const auto& [name, entry] : expected.items()) {
    SCOPED_TRACE(name);
    const auto data = read_file(fixtures / name);
    ASSERT_FALSE(data.empty());
    {
      // The two outcomes are recorded separately because a file may be refused here for its
      // checksum and still read in the second run.
      SCOPED_TRACE("checksum verified");
      expect_result(parse(data), entry.at("parse"));
    }
    {
      SCOPED_TRACE("checksum not verified");
      expect_result(parse(data, {.verify_checksum = false}), entry.at("parse_without_checksum"));
    }
  }
}

// A file's map as stored: each listed block's name, revision, place and size.
struct Listed {
  std::string name;
  std::uint16_t revision;
  std::size_t offset;
  std::size_t size;
  bool operator==(const Listed&) const = default;
};

struct StoredMap {
  std::uint16_t revision = 0;
  std::vector<Listed> blocks;
  std::size_t end = 0;  // of the last block
};

// Puts the lowest byte first: E8 03 gives 0xE8 + (0x03 << 8) = 1000. The width may be at most 4,
// the size of the result, and reading past the end of the data throws.
std::uint32_t little_endian(const std::vector<std::uint8_t>& data, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint32_t>(data.at(at + i)) << (8 * i);
  }
  return value;
}

StoredMap stored_map(const std::vector<std::uint8_t>& data) {
  StoredMap map;
  map.revision = static_cast<std::uint16_t>(little_endian(data, 4, 2));
  // Block positions are not stored, so they are summed from the sizes, starting at the map's own
  // size because the first block follows it. A map of 100 bytes with blocks of 50 and 30 gives
  // offsets 100 and 150 and an end of 180.
  std::size_t offset = little_endian(data, 6, 4);
  const auto count = static_cast<std::int16_t>(little_endian(data, 10, 2));
  std::size_t pos = 12;
  // Starts at 1 because the count includes the map itself: a count of 7 means six listed blocks.
  for (int i = 1; i < count; ++i) {
    std::string name(reinterpret_cast<const char*>(&data.at(pos)));
    // Steps over the name and its terminating zero. With the 2-byte revision and 4-byte size after
    // it, the entry for GenParams takes 9 + 1 + 6 = 16 bytes.
    pos += name.size() + 1;
    const auto revision = static_cast<std::uint16_t>(little_endian(data, pos, 2));
    const std::size_t size = little_endian(data, pos + 2, 4);
    pos += 6;
    map.blocks.push_back({std::move(name), revision, offset, size});
    offset += size;
  }
  map.end = offset;
  return map;
}

// The span only points into the data, so the vector must outlive it, and the block must lie wholly
// inside the file.
std::span<const std::uint8_t> bytes_of(const std::vector<std::uint8_t>& data, const Listed& block) {
  return std::span(data).subspan(block.offset, block.size);
}

// What the files show that a save must keep, so that the table below is known to cover it.
struct Shown {
  bool vendor_blocks = false;
  bool code_page_text = false;
  bool offsets = false;
  bool other_scale_factor = false;
};

// Flags are only ever switched on, so one file showing a feature is enough for the whole run.
void note_what_it_shows(const std::vector<std::uint8_t>& data, const StoredMap& map, const SorFile& file,
                        Shown& shown) {
  const std::set<std::string> own{"GenParams", "SupParams", "FxdParams", "KeyEvents", "DataPts", "Cksum"};
  for (const Listed& block : map.blocks) {
    shown.vendor_blocks |= !own.contains(block.name);
    if (block.name == "FxdParams") {
      // Acquisition offset and its distance follow the date, the units and the wavelength.
      const std::size_t offsets_at = block.offset + 10 + 4 + 2 + 2;
      shown.offsets |= little_endian(data, offsets_at, 4) != 0 || little_endian(data, offsets_at + 4, 4) != 0;
    }
    if (block.name == "DataPts") {
      // The scale factor follows the id, the point count, the group count and the first group's count.
      shown.other_scale_factor |= little_endian(data, block.offset + 8 + 4 + 2 + 4, 2) != 1000;
    }
  }
  for (const std::string* text : {&file.supplier, &file.mainframe_id, &file.mainframe_serial, &file.module_id,
                                  &file.module_serial, &file.software_revision, &file.cable_id, &file.fiber_id,
                                  &file.originating_location, &file.terminating_location, &file.operator_,
                                  &file.comment}) {
    // U+FFFD replaces bytes that could not be decoded, so the original bytes cannot be recovered
    // from this string. For such a file, the block comparison cannot be met by writing the text
    // back alone.
    shown.code_page_text |= text->find("\uFFFD") != std::string::npos;
  }
}

// Saving a file that was read writes every block as it was, in its place and with its revision;
// only the checksum is computed afresh, and both files read as the same document.
TEST(SorFixtures, SavingAReadFileKeepsEveryBlock) {
  if (!std::filesystem::is_directory(fixtures)) {
    GTEST_SKIP() << "no shared fixtures at " << fixtures;
  }
  std::ifstream in(fixtures / "expected.json");
  const json expected = json::parse(in);
  Shown shown;
  int saved_files = 0;
  for (const auto& [name, entry] : expected.items()) {
    // The unverified outcome decides, so files whose only fault is a wrong checksum still take
    // part.
    if (!entry.at("parse_without_checksum").at("ok").get<bool>()) {
      continue;  // does not open
    }
    SCOPED_TRACE(name);
    const auto original = read_file(fixtures / name);
    const auto opened = parse(original, {.verify_checksum = false});
    ASSERT_TRUE(opened.has_value());
    const auto saved = write(*opened);

    const StoredMap before = stored_map(original);
    const StoredMap after = stored_map(saved);
    EXPECT_EQ(after.revision, before.revision);
    // Fatal because the loop indexes both maps together; the size check inside it likewise guards
    // the byte ranges cut from each block.
    ASSERT_EQ(after.blocks.size(), before.blocks.size());
    for (std::size_t i = 0; i < before.blocks.size(); ++i) {
      const Listed& old_block = before.blocks[i];
      const Listed& new_block = after.blocks[i];
      SCOPED_TRACE(old_block.name);
      EXPECT_EQ(new_block.name, old_block.name);
      EXPECT_EQ(new_block.revision, old_block.revision);
      ASSERT_EQ(new_block.size, old_block.size);
      const auto old_bytes = bytes_of(original, old_block);
      const auto new_bytes = bytes_of(saved, new_block);
      if (old_block.name == "Cksum") {
        // The id, and whatever follows the checksum field, stay; the checksum is the CRC.
        EXPECT_TRUE(std::ranges::equal(new_bytes.first(6), old_bytes.first(6)));
        EXPECT_TRUE(std::ranges::equal(new_bytes.subspan(8), old_bytes.subspan(8)));
        const std::size_t field = new_block.offset + 6;
        // The checksum covers every byte ahead of its own field, including the map and this
        // block's 6-byte id, so it is computed over the saved file and not the original.
        EXPECT_EQ(little_endian(saved, field, 2), crc16(std::span(saved).first(field)));
      } else {
        EXPECT_TRUE(std::ranges::equal(new_bytes, old_bytes));
      }
    }
    // Bytes after the last block stay too.
    EXPECT_TRUE(std::ranges::equal(std::span(saved).subspan(after.end), std::span(original).subspan(before.end)));

    const auto reopened = parse(saved);  // the checksum now matches
    ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
    EXPECT_EQ(*reopened, *opened);
    // Levels are compared exactly, without a tolerance, since equal stored data has to give equal
    // numbers.
    EXPECT_EQ(reopened->levels, opened->levels);
    note_what_it_shows(original, before, *opened, shown);
    ++saved_files;
  }
  // Guards against a run in which most entries were skipped above and little was actually saved.
  EXPECT_GE(saved_files, 10);
  EXPECT_TRUE(shown.vendor_blocks);
  EXPECT_TRUE(shown.code_page_text);
  EXPECT_TRUE(shown.offsets);
  EXPECT_TRUE(shown.other_scale_factor);
}

}  // namespace
}  // namespace otdr_core::sor
