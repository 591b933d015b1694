#include "support/utf8.hpp"

#include <utility>

namespace support {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the sequence a lead byte starts and the allowed range of its second byte;
// length 0 for a byte that cannot start a sequence.
struct Lead {
  int length;
  std::uint8_t second_lo;
  std::uint8_t second_hi;
};

constexpr Lead classify(std::uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Lead lead = classify(bytes[i]);
    if (lead.length == 1) {
      out.push_back(static_cast<char>(bytes[i]));
      ++i;
      continue;
    }
    if (lead.length == 0) {
      out.append(replacement);
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; a break ends the maximal subpart there.
    std::size_t taken = 1;
    while (taken < static_cast<std::size_t>(lead.length) && i + taken < bytes.size()) {
      const std::uint8_t c = bytes[i + taken];
      const bool fits = taken == 1 ? (c >= lead.second_lo && c <= lead.second_hi) : (c >= 0x80 && c <= 0xBF);
      if (!fits) {
        break;
      }
      ++taken;
    }
    if (taken == static_cast<std::size_t>(lead.length)) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), taken);
    } else {
      out.append(replacement);
    }
    i += taken;
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  return utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace support
