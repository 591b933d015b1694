/*
 * Formats an instant as local time with its UTC offset, and applies that to the build time.
 */
#include "build_info.hpp"

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

namespace taliq_desktop {

std::string local_time_text(std::int64_t unix_seconds) {
  const auto time = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  tzset();  // localtime_r need not notice a changed TZ by itself
  if (localtime_r(&time, &local) == nullptr) {
    return fmt::format("{} s", unix_seconds);
  }
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  const long offset_min = local.tm_gmtoff / 60;
  // The sign is printed apart from the digits, since division would make both parts negative:
  // -12600 s is -210 min, magnitude 210, printed as "-03:30".
  const long magnitude = std::labs(offset_min);
  return fmt::format("{} {}{:02}:{:02}", std::string_view(text, length), offset_min < 0 ? '-' : '+', magnitude / 60,
                     magnitude % 60);
}

std::string build_time_text() { return local_time_text(build_time_unix()); }

}  // namespace taliq_desktop
