/*
 * Turns bytes, floats and outside text into display strings. Both shortest overloads go through
 * shortest_of, which settles the special values, has to_chars write the digits in scientific form
 * and leaves it to positional to move the decimal point. displayable passes its input through
 * utf8_lossy first, so its scan can rely on valid UTF-8. trim_white_space copies nothing: its
 * result is a view into the caller's text, which must outlive it.
 */
#include "support/text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace support {

std::string byte_list(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view digits = "0123456789abcdef";
  std::string out;
  // Four characters per byte cover two digits and a separator; three bytes reserve 14 and fill 12.
  out.reserve(2 + bytes.size() * 4);
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) {
      out.append(", ");
    }
    out.push_back(digits[bytes[i] >> 4U]);
    out.push_back(digits[bytes[i] & 0x0FU]);
  }
  out.push_back(']');
  return out;
}

namespace {

// Rewrites to_chars' shortest scientific form "d.ddde±x" positionally.
std::string positional(std::string_view scientific) {
  std::string out;
  if (!scientific.empty() && scientific.front() == '-') {
    out.push_back('-');
    scientific.remove_prefix(1);
  }
  const auto e_pos = scientific.find('e');
  const std::string_view mantissa = scientific.substr(0, e_pos);
  int exponent = 0;
  const std::string_view exp_text = scientific.substr(e_pos + 1);
  // from_chars accepts a leading '-' but no '+', so the plus is stepped over; otherwise "e+16"
  // would leave the exponent at 0.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exponent);

  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  // The value is 0.digits × 10^(exponent + 1).
  const int point = exponent + 1;
  const auto count = static_cast<int>(digits.size());
  // "1e-05" has point -4, giving "0.", four zeros and "1"; "1e+16" has point 17 and one digit, so
  // 16 zeros follow; "1.23456789e+05" has point 6 and splits into "123456.789".
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (point >= count) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

// A template, so that to_chars sees a float as a float and stops at the digits that type needs.
// Special values return early because positional expects digits and an exponent.
template <typename F>
std::string shortest_of(F value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-inf" : "inf";
  }
  if (value == 0) {
    // Negative zero compares equal to 0, so only signbit can tell it apart.
    return std::signbit(value) ? "-0" : "0";
  }
  std::array<char, 64> buf{};
  const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  return positional(std::string_view(buf.data(), static_cast<std::size_t>(result.ptr - buf.data())));
}

}  // namespace

std::string shortest(double value) { return shortest_of(value); }
std::string shortest(float value) { return shortest_of(value); }

std::string fixed(double value, int decimals) {
  // fmt would write "nan" in lower case; its infinities already have the wanted form.
  if (std::isnan(value)) {
    return "NaN";
  }
  return fmt::format("{:.{}f}", value, decimals);
}

std::string_view trim_white_space(std::string_view text) {
  // UTF-8 forms of the White_Space characters. Each begins with an ASCII or a lead byte, so
  // a match at either end of the text is a whole character.
  static constexpr std::string_view white_space[] = {
      "\t",      "\n",      "\v",      "\f",      "\r",      " ",        "\u0085", "\u00a0", "\u1680",
      "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
      "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
  };
  // One pass is not enough: in " \tx" the tab is tested before the blank that hides it, so it goes
  // in the second pass. The loop ends after a pass that removes nothing.
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (const std::string_view space : white_space) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return text;
}

std::string displayable(std::string_view bytes) {
  const std::string valid = utf8_lossy(bytes);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    // In valid UTF-8 the C1 controls are the two-byte forms C2 80 to C2 9F.
    const bool c1 = byte == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xA0;
    if (byte >= 0x20 && byte != 0x7F && !c1) {
      out.push_back(valid[i]);
    } else if (byte == '\n') {
      out.append("\\n");
    } else if (byte == '\t') {
      out.append("\\t");
    } else if (byte == '\r') {
      out.append("\\r");
    } else {
      // A C1 control's second byte equals its code point (C2 85 is U+0085), so ++i takes that byte
      // for the escape and keeps it from being read again.
      out.append(fmt::format("\\u{:04x}", c1 ? static_cast<unsigned char>(valid[++i]) : byte));
    }
  }
  return out;
}

}  // namespace support
