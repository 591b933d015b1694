/*
 * Checks that scenario text becomes a Scenario record, that bad text is refused with an exact
 * message, and that per-wavelength tables are looked up correctly. parse() takes the text and
 * yields either a record or an error whose to_string() is compared word for word, so rewording a
 * message breaks these tests. validate() applies range rules to a record directly, so records
 * built in code can be checked without any text. value_at() reads the wavelength tables that such
 * a record holds.
 */
#include "emulator/fibre/scenario.hpp"

#include <gtest/gtest.h>

namespace emulator::fibre {
namespace {

TEST(PerWavelength, InterpolatesBetweenKeysAndHoldsTheEnds) {
  const PerWavelength table = {{1310, 0.35}, {1550, 0.20}};
  struct Case {
    std::uint32_t nm;
    double value;
  };
  // 1430 lies halfway from 1310 to 1550, (1430 - 1310) / 240 = 0.5, so the value is 0.35 + 0.5 *
  // (0.20 - 0.35) = 0.275. 850 and 1650 fall outside the keys and take the nearest end value
  // instead of being extrapolated.
  for (const Case c : {Case{1310, 0.35}, Case{1550, 0.20}, Case{1430, 0.275}, Case{850, 0.35}, Case{1650, 0.20}}) {
    EXPECT_DOUBLE_EQ(value_at(table, c.nm), c.value) << c.nm;
  }
  // An empty table has no end to hold, so it counts as zero.
  EXPECT_EQ(value_at({}, 1310), 0.0);
}

TEST(ScenarioText, ReadsEverySettingAndKeepsTheDefaultsOfTheRest) {
  // Settings end at a newline or a semicolon, and # starts a comment even after a setting. The
  // values for baseline and noise differ from the defaults checked below, so a setting that was
  // ignored would show up.
  const auto s = parse(R"(
    # a 2 km patch of everything
    length 2000; group_index 1.4675
    attenuation 1310:0.35 1490:0.25
    backscatter 1550:-81
    splice 700 0.3
    connector 1300 0.5 -45   # PC pair
    bend 1600 1310:0.1 1550:0.6
    front_reflectance -50
    end_reflectance -30
    baseline 1800
    noise 250
    start_level 350000
    seed 42
    light_on_fibre
    saturated
  )");
  // ASSERT rather than EXPECT, because the lines below dereference the result.
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->length_m, 2000.0);
  EXPECT_EQ(s->group_index, 1.4675);
  EXPECT_EQ(s->attenuation_db_km.at(1310), 0.35);
  EXPECT_EQ(s->attenuation_db_km.at(1490), 0.25);
  // Attenuation pairs are merged into the default table key by key, so 1550, which the text leaves
  // out, keeps its default.
  EXPECT_EQ(s->attenuation_db_km.at(1550), Scenario{}.attenuation_db_km.at(1550));
  EXPECT_EQ(s->backscatter_db.at(1550), -81.0);
  ASSERT_EQ(s->splices.size(), 1U);
  EXPECT_EQ(s->splices[0].position_m, 700.0);
  EXPECT_EQ(s->splices[0].loss_db, 0.3);
  ASSERT_EQ(s->connectors.size(), 1U);
  EXPECT_EQ(s->connectors[0].position_m, 1300.0);
  EXPECT_EQ(s->connectors[0].loss_db, 0.5);
  EXPECT_EQ(s->connectors[0].reflectance_db, -45.0);
  ASSERT_EQ(s->bends.size(), 1U);
  EXPECT_EQ(s->bends[0].position_m, 1600.0);
  // The whole table is compared, so a bend must hold just the pairs given, with no default
  // wavelengths added.
  EXPECT_EQ(s->bends[0].loss_db, (PerWavelength{{1310, 0.1}, {1550, 0.6}}));
  EXPECT_EQ(s->front_reflectance_db, -50.0);
  EXPECT_EQ(s->end_reflectance_db, -30.0);
  EXPECT_EQ(s->baseline_counts, 1800.0);
  EXPECT_EQ(s->noise_counts, 250.0);
  EXPECT_EQ(s->start_counts, 350000.0);
  EXPECT_EQ(s->seed, 42U);
  EXPECT_TRUE(s->light_on_fibre);
  EXPECT_TRUE(s->saturated);

  const auto plain = parse("length 500");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->light_on_fibre);
  EXPECT_FALSE(plain->saturated);
  EXPECT_EQ(plain->noise_counts, 300.0);
  EXPECT_EQ(plain->baseline_counts, 2000.0);
}

TEST(ScenarioText, RefusesBadTextWithTheLineAtFault) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "no fibre length given"},
      {"splice 10 0.1", "no fibre length given"},
      {"length 100\nsplcie 10 0.1", "line 2: unknown keyword \"splcie\""},
      {"length 100; splice 10", "line 1: \"splice\" takes 2 values, not 1"},
      {"length 100\n\nconnector 10 0.5 -45 7", "line 3: \"connector\" takes 3 values, not 4"},
      {"length 1OO", "line 1: \"1OO\" is not a number"},
      {"length 100\nsaturated yes", "line 2: \"saturated\" takes 0 values, not 1"},
      {"length 100\nseed -3", "line 2: \"-3\" is not a seed (a whole number)"},
      {"length 100\nattenuation 1310=0.3", "line 2: \"1310=0.3\" is not a wavelength:value pair"},
      {"length 100\nattenuation 1310:x", "line 2: \"x\" is not a number"},
      {"length 100\nattenuation", "line 2: \"attenuation\" needs wavelength:value pairs"},
      {"length 100\nbend 50", "line 2: \"bend\" takes a position and wavelength:loss pairs"},
      {"length 0", "the fibre needs a positive length"},
      {"length 100; group_index 0", "the group index must be positive"},
      {"length 100; splice 100 0.2", "splice at 100 m lies outside the 100 m fibre"},
      {"length 100; connector -5 0.2 -40", "connector at -5 m lies outside the 100 m fibre"},
      {"length 100; bend 150 1550:0.5", "bend at 150 m lies outside the 100 m fibre"},
      {"length 100; connector 50 0.2 3", "connector reflectance 3 dB must be below 0 dB"},
      {"length 100; end_reflectance 0", "end reflectance 0 dB must be below 0 dB"},
      {"length 100; attenuation 1310:-0.1", "attenuation at 1310 nm must be a non-negative number"},
      {"length 100; noise -1", "noise must be a non-negative number of counts"},
      {"length 100; start_level 0", "start_level must be a positive number of counts"},
      {"length 100; splice 50 nan", "splice at 50 m has no finite loss"},
  };
  for (const Case& c : cases) {
    const auto s = parse(c.text);
    // error() may only be read on a failed result, so a text that is wrongly accepted ends the
    // test here.
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().to_string(), c.message) << c.text;
  }
}

TEST(ScenarioRecord, ValidatesARecordBuiltInCode) {
  // Members not named here keep their defaults, and those must pass validate() too.
  Scenario s{.length_m = 1000.0, .splices = {{400.0, 0.2}}, .connectors = {{600.0, 0.4, -50.0}}};
  EXPECT_TRUE(validate(s));
  // 1200 m is past the 1000 m length, so this one addition turns a valid record into a refused
  // one.
  s.bends.push_back({.position_m = 1200.0, .loss_db = {{1550, 0.5}}});
  ASSERT_FALSE(validate(s));
  EXPECT_EQ(validate(s).error().to_string(), "bend at 1200 m lies outside the 1000 m fibre");
}

}  // namespace
}  // namespace emulator::fibre
