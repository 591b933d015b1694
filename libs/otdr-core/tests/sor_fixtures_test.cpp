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
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace otdr_core::sor {
namespace {

using nlohmann::json;

const std::filesystem::path fixtures = std::filesystem::path(TALIQ_SHARED_FIXTURES) / "sor";

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Equal within a relative tolerance; values near zero get the same tolerance absolutely.
void expect_close(double actual, const json& expected, double tolerance, const std::string& what) {
  const double want = expected.get<double>();
  EXPECT_LE(std::abs(actual - want), tolerance * std::max(1.0, std::abs(want)))
      << what << ": got " << actual << ", want " << want;
}

double round_to(double value, double step) { return std::round(value / step) * step; }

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
  ASSERT_EQ(std::min<std::size_t>(got.levels.size(), 8), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    expect_close(round_to(got.levels[i], 1e-6), first[i], 1e-6, "level " + std::to_string(i));
  }
  if (!got.levels.empty()) {
    expect_close(round_to(*std::ranges::max_element(got.levels), 1e-6), want.at("levels_max"), 1e-6,
                 "levels_max");
  }
  const double sum = std::accumulate(got.levels.begin(), got.levels.end(), 0.0);
  expect_close(round_to(sum, 1e-3), want.at("levels_sum"), 1e-3, "levels_sum");

  const auto& events = want.at("events");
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
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  expect_document(*got, want.at("sor"));
}

TEST(SorFixtures, RealFilesReadAsRecorded) {
  if (!std::filesystem::is_directory(fixtures)) {
    GTEST_SKIP() << "no shared fixtures at " << fixtures;
  }
  std::ifstream in(fixtures / "expected.json");
  const json expected = json::parse(in);
  ASSERT_FALSE(expected.empty());
  for (const auto& [name, entry] : expected.items()) {
    SCOPED_TRACE(name);
    const auto data = read_file(fixtures / name);
    ASSERT_FALSE(data.empty());
    {
      SCOPED_TRACE("checksum verified");
      expect_result(parse(data), entry.at("parse"));
    }
    {
      SCOPED_TRACE("checksum not verified");
      expect_result(parse(data, {.verify_checksum = false}), entry.at("parse_without_checksum"));
    }
  }
}

}  // namespace
}  // namespace otdr_core::sor
