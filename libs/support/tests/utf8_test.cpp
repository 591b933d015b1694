#include "support/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain ASCII", "plain ASCII"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\x80", r},                          // lone continuation
      {"\xC0\xAF", r + r},                  // overlong lead: each byte on its own
      {"\xE2\x82", r},                      // truncated three-byte sequence: one replacement
      {"\xE2\x82x", r + "x"},
      {"\xF0\x9F\x98", r},                  // truncated four-byte sequence
      {"\xED\xA0\x80", r + r + r},          // surrogate: the second byte is out of range
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xFF\xFE", r + r},
      {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
      {"ok\xC3", "ok" + r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(support::utf8_lossy(c.in), c.out) << c.in;
  }
}

}  // namespace
