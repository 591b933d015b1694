#pragma once
// What the build records about itself: the program version, the commit it was built from
// and when. The About window shows them.

#include <cstdint>
#include <string>
#include <string_view>

namespace taliq_desktop {

inline constexpr std::string_view kVersion = TALIQ_VERSION;

// The first 9 hexadecimal digits of the commit, or "unknown" outside a git checkout.
[[nodiscard]] std::string_view build_commit();

// The build time in seconds since 1970-01-01 00:00 UTC.
[[nodiscard]] std::int64_t build_time_unix();

// An instant in the local time zone (TZ), with the offset in force then:
// "%Y-%m-%d %H:%M:%S +hh:mm".
[[nodiscard]] std::string local_time_text(std::int64_t unix_seconds);

// The build time as `local_time_text` writes it.
[[nodiscard]] std::string build_time_text();

}  // namespace taliq_desktop
