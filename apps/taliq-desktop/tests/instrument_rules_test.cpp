/*
 * Checks the rules behind the instrument panels by calling plain functions with fixed values and
 * comparing what they return: the power plot's points and span, the form and texts of a reading,
 * the light-source choices and requests, the on-time text and the VFL modes. No device, thread or
 * window takes part, and the instants are built from one constant, so the results do not depend on
 * when the tests run. Several tests loop over a table of cases, where a failed check would
 * otherwise not say which row it came from, so many of them print the row's input.
 */
#include "panels/instrument_rules.hpp"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace taliq_desktop {
namespace {

using namespace std::chrono_literals;
using otdr_core::fpga::LightSource;
using otdr_core::vfl::VflMode;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// NaN is unequal even to itself, so the tables use it only as an input and expect an infinity or a
// text in return.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The offset keeps earlier instants such as t0 - 60s after the clock's epoch.
const SteadyClock::time_point t0 = SteadyClock::time_point{} + 1000s;

TEST(PowerHistory, PointsAreAgesInSecondsBeforeNowOldestFirst) {
  // 500 ms is exactly 0.5 s in a double, so the points can be compared for equality. The entry 2 s
  // ahead is clamped to 0.0 and shares that position with the one at t0.
  const MeterHistory history{{t0 - 60s, -12.5}, {t0 - 500ms, -12.25}, {t0, -12.0}, {t0 + 2s, -11.0}};
  EXPECT_THAT(opm_history_points(history, t0),
              ElementsAre(ui::PlotPoint{-60.0, -12.5}, ui::PlotPoint{-0.5, -12.25}, ui::PlotPoint{0.0, -12.0},
                          ui::PlotPoint{0.0, -11.0}));  // an entry in the future sits at now
  EXPECT_TRUE(opm_history_points({}, t0).empty());
}

TEST(PowerHistory, SpanSkipsNotANumber) {
  struct Case {
    std::vector<double> dbm;
    double min, max;
  };
  // With no number to take, the span stays inverted, +inf to -inf, which a caller can tell by the
  // minimum exceeding the maximum. In the third row the NaN is passed over without resetting what
  // came before it, leaving -30 to -10.
  const Case cases[] = {
      {{}, kInf, -kInf},
      {{kNan}, kInf, -kInf},
      {{-20.0, kNan, -10.0, -30.0}, -30.0, -10.0},
      {{-7.5, -7.5}, -7.5, -7.5},  // a steady signal: the plot centres on it
  };
  for (const Case& c : cases) {
    MeterHistory history;
    for (const double dbm : c.dbm) {
      history.emplace_back(t0, dbm);
    }
    const LevelSpan span = history_span(history);
    EXPECT_EQ(span.min_dbm, c.min) << ::testing::PrintToString(c.dbm);
    EXPECT_EQ(span.max_dbm, c.max) << ::testing::PrintToString(c.dbm);
  }
}

TEST(PowerReading, FormFollowsTheNoLightThreshold) {
  auto reading = [](double dbm) { return otdr_core::mcu::PmReading{1310, dbm, "", 0.0, "", 0.0}; };
  EXPECT_EQ(reading_form(std::nullopt), ReadingForm::none);
  // The threshold itself counts as no light: -50.0 falls below the line and -49.99 is the first
  // value here shown in full.
  EXPECT_EQ(reading_form(reading(-50.0)), ReadingForm::no_light);
  EXPECT_EQ(reading_form(reading(-70.0)), ReadingForm::no_light);
  EXPECT_EQ(reading_form(reading(-kInf)), ReadingForm::no_light);
  EXPECT_EQ(reading_form(reading(-49.99)), ReadingForm::full);
  EXPECT_EQ(reading_form(reading(3.0)), ReadingForm::full);
  // NaN is neither above nor below the threshold. It must take the full form, because that is
  // where the texts spell out "NaN".
  EXPECT_EQ(reading_form(reading(kNan)), ReadingForm::full);
}

TEST(PowerReading, NumbersOfTheFullFormNameNotANumber) {
  struct Case {
    double power_dbm;
    double relative_db;
    double reference_dbm;
    ReadingTexts texts;
  };
  // Levels are rounded to two decimals and only the relative value gets a forced plus sign. The
  // rows are consistent: -12.345 less the reference -13.845 is +1.50, and -3.0 less -2.75 is
  // -0.25.
  const Case cases[] = {
      {-12.345, 1.5, -13.845, {"-12.35", "+1.50 dB", "relative to -13.85 dBm (1550 nm)"}},
      {-3.0, -0.25, -2.75, {"-3.00", "-0.25 dB", "relative to -2.75 dBm (1550 nm)"}},
      {kNan, kNan, kNan, {"NaN", "NaN dB", "relative to NaN dBm (1550 nm)"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reading_texts({1550, c.power_dbm, "", c.relative_db, "", c.reference_dbm}), c.texts) << c.power_dbm;
  }
}

TEST(LightSourceChoice, OffersOnlyWavelengthsWithACodeInDatabaseOrder) {
  const std::vector<std::uint32_t> module{1310, 1490, 1550, 1625};
  // 1490 drops out and the others keep their places.
  EXPECT_THAT(light_source_wavelengths(module), ElementsAre(1310u, 1550u, 1625u));
  // The list is deliberately unsorted, so sorting inside the function would fail here.
  const std::vector<std::uint32_t> all{1650, 850, 1300, 1310, 1550, 1625};
  EXPECT_THAT(light_source_wavelengths(all), ElementsAreArray(all));
  EXPECT_TRUE(light_source_wavelengths({}).empty());
}

TEST(LightSourceChoice, KeepsAnOfferedWavelengthElseTakesTheFirst) {
  struct Case {
    std::vector<std::uint32_t> offered;
    std::uint32_t chosen, kept;
  };
  // 1310 is missing from the first row, so its first entry 1550 is taken; in the second it is
  // found although it stands last. An empty list has no first entry, and the choice comes back
  // unchanged.
  const Case cases[] = {
      {{1550, 1625}, 1310, 1550},
      {{1550, 1310}, 1310, 1310},
      {{}, 1310, 1310},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keep_wavelength_choice(c.offered, c.chosen), c.kept) << ::testing::PrintToString(c.offered);
  }
}

TEST(LightSourceChoice, AClickSendsOnlyWhatDiffersFromTheReport) {
  const LightSource off{LightSource::Off{}};
  const LightSource on_1310_cw{LightSource::On{1310, 0}};
  struct Case {
    const char* what;
    LightSource reported;
    bool wanted_on;
    std::uint32_t wavelength_nm, modulation_hz;
    std::optional<LightSource> sent;
  };
  // An empty optional means no command. When off is wanted, wavelength and modulation play no
  // part: the last row asks for 1550 nm at 330 Hz, yet nothing is sent because the source is
  // already off.
  const Case cases[] = {
      {"switch on", off, true, 1310, 2000, LightSource{LightSource::On{1310, 2000}}},
      {"another wavelength while on", on_1310_cw, true, 1550, 0, LightSource{LightSource::On{1550, 0}}},
      {"another modulation while on", on_1310_cw, true, 1310, 270, LightSource{LightSource::On{1310, 270}}},
      {"the selected button again", on_1310_cw, true, 1310, 0, std::nullopt},
      {"switch off", on_1310_cw, false, 1310, 0, off},
      {"a choice while off", off, false, 1550, 330, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(light_source_request(c.reported, c.wanted_on, c.wavelength_nm, c.modulation_hz), c.sent) << c.what;
  }
}

TEST(OnForCounter, WholeMinutesAndTwoDigitSeconds) {
  struct Case {
    SteadyClock::duration elapsed;
    const char* text;
  };
  // Seconds are cut, not rounded, so 59.999 s still reads 0:59. Minutes never roll over into
  // hours, and a negative time is held at zero.
  const Case cases[] = {
      {0s, "On for 0:00"},
      {59s, "On for 0:59"},
      {59s + 999ms, "On for 0:59"},
      {61s, "On for 1:01"},
      {75min, "On for 75:00"},
      {-5s, "On for 0:00"},  // started in the future
      {1000min + 7s, "On for 1000:07"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(on_for_text(t0, t0 + c.elapsed), c.text);
  }
}

TEST(VflModes, SteadyThenTheFourBlinkRates) {
  const std::vector<VflModeEntry> modes = vfl_mode_labels();
  std::vector<std::string> labels;
  for (const VflModeEntry& entry : modes) {
    labels.push_back(entry.label);
  }
  EXPECT_THAT(labels, ElementsAre("Steady", "1 Hz", "2 Hz", "4 Hz", "8 Hz"));
  // The extra parentheses are needed because the preprocessor would split the macro's arguments at
  // the comma inside the braces.
  EXPECT_EQ(modes[0].mode, (VflChoice{VflMode::Steady, 0}));
  EXPECT_EQ(modes[3].mode, (VflChoice{VflMode::Blink, 4}));

  EXPECT_EQ(vfl_label(modes, {VflMode::Blink, 2}), "2 Hz");
  EXPECT_EQ(vfl_label(modes, {VflMode::Steady, 8}), "Steady");  // the rate of Steady plays no part
  EXPECT_EQ(vfl_label(modes, {VflMode::Blink, 3}), "");         // a rate the list lacks
  EXPECT_EQ(vfl_label(modes, {VflMode::Off, 0}), "");
}

TEST(VflModes, EqualityComparesTheRateOnlyForBlink) {
  EXPECT_EQ((VflChoice{VflMode::Off, 1}), (VflChoice{VflMode::Off, 8}));
  EXPECT_EQ((VflChoice{VflMode::Steady, 1}), (VflChoice{VflMode::Steady, 0}));
  EXPECT_NE((VflChoice{VflMode::Blink, 2}), (VflChoice{VflMode::Blink, 8}));
  EXPECT_NE((VflChoice{VflMode::Blink, 2}), (VflChoice{VflMode::Steady, 2}));
}

}  // namespace
}  // namespace taliq_desktop
