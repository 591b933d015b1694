#pragma once
// Texts read from files and paths are UTF-8 with invalid sequences replaced, so they can
// always be shown and written again.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace support {

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with one U+FFFD
// (the Unicode recommended practice). Valid input comes back unchanged.
[[nodiscard]] std::string utf8_lossy(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace support
