/*
 * Pins the exact strings of the display functions, mostly through tables of input and expected
 * output run in one loop. The rows favour the edges: special values, the extremes of double,
 * rounding ties, and characters just outside the white-space and control sets.
 */
#include "support/text.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ByteList, FormatsBracketedHexPairs) {
  // Empty input must still give both brackets, and a single byte no separator.
  EXPECT_EQ(support::byte_list(std::vector<std::uint8_t>{}), "[]");
  EXPECT_EQ(support::byte_list(std::vector<std::uint8_t>{0xca, 0x01, 0x00}), "[ca, 01, 00]");
  EXPECT_EQ(support::byte_list(std::vector<std::uint8_t>{0xff}), "[ff]");
}

TEST(Shortest, DoublesArePositionalAndRoundTrip) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {0.00001, "0.00001"},
      {1e16, "10000000000000000"},
      {1310.0, "1310"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.468, "1.468"},
      {0.0, "0"},
      {123456.789, "123456.789"},
      {1e-7, "0.0000001"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(support::shortest(c.in), c.out);
  }
  // The largest double has 17 shortest digits and exponent 308, so 309 places are needed and 292
  // zeros fill the rest.
  EXPECT_EQ(support::shortest(1.7976931348623157e308), "17976931348623157" + std::string(292, '0'));
  // The smallest subnormal has one digit and exponent -324, which puts 323 zeros between the point
  // and the 5.
  EXPECT_EQ(support::shortest(5e-324), "0." + std::string(323, '0') + "5");
}

// Widened to double, 1.468F is no longer the double nearest 1.468 and would print extra digits;
// this fails if the float overload ever forwards to the double one.
TEST(Shortest, FloatsUseTheirOwnShortestDigits) {
  EXPECT_EQ(support::shortest(1.468F), "1.468");
  EXPECT_EQ(support::shortest(258.59F), "258.59");
  EXPECT_EQ(support::shortest(16.0F), "16");
}

TEST(Fixed, DecimalsOfTheExactValueAndNamedSpecialValues) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(support::fixed(0.125, 2), "0.12");  // ties to even on the exact binary value
  // Also an exact tie, but here the even neighbour lies above, so 0.375 goes up where 0.125 went
  // down.
  EXPECT_EQ(support::fixed(0.375, 2), "0.38");
  EXPECT_EQ(support::fixed(2.675, 2), "2.67");  // 2.67499999...
  EXPECT_EQ(support::fixed(1e20, 1), "100000000000000000000.0");
  // The sign survives even when every digit rounds to zero.
  EXPECT_EQ(support::fixed(-0.0004, 3), "-0.000");
  EXPECT_EQ(support::fixed(std::numeric_limits<double>::quiet_NaN(), 3), "NaN");
  EXPECT_EQ(support::fixed(inf, 3), "inf");
  EXPECT_EQ(support::fixed(-inf, 1), "-inf");
}

// The last row needs a second pass: U+202F stands before U+205F in the table but is uncovered only
// once U+205F is gone.
TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {" 12.5 ", "12.5"},
      {"\u00a0\u3000OPM\u2009", "OPM"},
      {"\u200b1\u200b", "\u200b1\u200b"},  // zero-width space is no white space
      {"a b", "a b"},
      {"\u0085x\u202f\u205f", "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(support::trim_white_space(c.in), c.out) << c.in;
  }
}

}  // namespace

TEST(Displayable, ControlCharactersBecomeEscapesOnOneLine) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The row with a nul passes its length, since a plain literal would end at the first byte.
  // U+00A0 is C2 A0, the first two-byte form past the C1 range, so it must come through unescaped.
  // In the row with the cut-off lead byte, utf8_lossy replaces C2 alone and leaves the newline to
  // be escaped.
  const Case cases[] = {
      {"F1_TT07_FO_004_1310_OE.sor", "F1_TT07_FO_004_1310_OE.sor"},
      {"bad\nname\t.sor", "bad\\nname\\t.sor"},
      {"a\r\n", "a\\r\\n"},
      {std::string("\0\x1b\x1f\x7f", 4), "\\u0000\\u001b\\u001f\\u007f"},
      {"\u0080\u0085\u009f", "\\u0080\\u0085\\u009f"},  // C1 controls
      {"\u00a0\u00c4у\u200b", "\u00a0\u00c4у\u200b"},  // printable neighbours and no control
      {"bad\xffname\n.sor", "bad\uFFFDname\\n.sor"},   // invalid UTF-8 as utf8_lossy replaces it
      {"\xc2\n", "\uFFFD\\n"},                         // a lead byte cut off by a control
      {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(support::displayable(c.in), c.out) << c.in;
  }
}
