#pragma once
// Display forms shared by log records and user-visible texts: byte lists as the bridge
// driver logs them, the shortest and the fixed-decimals forms of a float, and names from
// outside made fit to draw.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace support {

// "[ca, 01, 00]": two lower-case hex digits per byte, comma and blank between; "[]" when empty.
[[nodiscard]] std::string byte_list(std::span<const std::uint8_t> bytes);

// The shortest digit string that reads back as the same value, written positionally and
// never with an exponent ("0.00001", "10000000000000000", "1310", "2.5"; no trailing ".0").
// Not-a-number is "NaN", infinities "inf" and "-inf".
[[nodiscard]] std::string shortest(double value);
[[nodiscard]] std::string shortest(float value);

// `value` with exactly `decimals` decimals (ties to even on the exact binary value, as printf
// rounds), "NaN" for not-a-number and "inf"/"-inf" for the infinities.
[[nodiscard]] std::string fixed(double value, int decimals);

// The text without the characters of the Unicode White_Space property at either end (not
// only ASCII blanks: numbers and fields from the module and the database may carry others).
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// Bytes from outside (a file name, a path) as text to draw on one line: invalid UTF-8 replaced
// as `utf8_lossy` does, and each control character (U+0000 to U+001F, U+007F to U+009F)
// written as an escape, "\n", "\t" and "\r" or else "\u" with four lower-case hex digits
// ("\u001b"). Only for showing: the name that is opened or saved stays as it was.
[[nodiscard]] std::string displayable(std::string_view bytes);

}  // namespace support
