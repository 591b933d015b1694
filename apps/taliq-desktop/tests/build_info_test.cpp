/*
 * Checks the version, commit and time built into the program, and how a Unix time is written as
 * local time with its UTC offset. TZ is set for each case, so the results do not depend on the
 * machine's own zone.
 */
#include "build_info.hpp"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scoped_env.hpp"

namespace taliq_desktop {
namespace {

TEST(BuildInfo, VersionCommitAndTimeComeFromTheBuild) {
  EXPECT_EQ(kVersion, "0.2.4");
  EXPECT_THAT(std::string(build_commit()), ::testing::MatchesRegex("[0-9a-f]{9}|unknown"));
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(build_time_unix(), 1'600'000'000);  // after 2020
  EXPECT_LE(build_time_unix(), now);
}

TEST(BuildInfo, LocalTimeCarriesTheOffsetInForceAtThatInstant) {
  struct Case {
    const char* tz;
    std::int64_t unix_seconds;
    const char* text;
  };
  constexpr std::int64_t kJuly2024Noon = 1'719'835'200;     // 2024-07-01 12:00:00 UTC
  constexpr std::int64_t kJanuary2024Noon = 1'704'110'400;  // 2024-01-01 12:00:00 UTC
  // POSIX zone strings count offsets westward, so "IST-5:30" is ahead of UTC. NST3:30NDT is on
  // summer time in July, one hour less behind: 12:00 becomes 09:30 at -02:30.
  const Case cases[] = {
      {"UTC0", 0, "1970-01-01 00:00:00 +00:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kJuly2024Noon, "2024-07-01 14:00:00 +02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kJanuary2024Noon, "2024-01-01 13:00:00 +01:00"},
      {"IST-5:30", kJanuary2024Noon, "2024-01-01 17:30:00 +05:30"},
      {"NST3:30NDT,M3.2.0,M11.1.0", kJuly2024Noon, "2024-07-01 09:30:00 -02:30"},
      {"<-0030>0:30", kJanuary2024Noon, "2024-01-01 11:30:00 -00:30"},  // negative below an hour
  };
  for (const Case& c : cases) {
    const ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(local_time_text(c.unix_seconds), c.text) << c.tz;
  }
  const ScopedEnv tz("TZ", "UTC0");
  EXPECT_EQ(build_time_text(), local_time_text(build_time_unix()));
}

}  // namespace
}  // namespace taliq_desktop
