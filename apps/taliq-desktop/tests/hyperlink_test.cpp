/*
 * Checks that open_url finds xdg-open through PATH and passes the address on as a single argument.
 * A fake handler, first on PATH, records what it received in the file named by TALIQ_FAKE_OUT. The
 * test then polls for that file, since the handler runs as a separate process.
 */
#include "ui/hyperlink.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "scoped_env.hpp"
#include "taliq_fixtures/calibration_db.hpp"

namespace taliq_desktop::ui {
namespace {

namespace fs = std::filesystem;

// A stand-in xdg-open that writes how many arguments it got and each on a line.
void write_fake_handler(const fs::path& dir) {
  const fs::path script = dir / "xdg-open";
  // The rename makes the finished file appear in one step, so the waiting test cannot read half of
  // it.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$TALIQ_FAKE_OUT.tmp\"\n"
                           "mv \"$TALIQ_FAKE_OUT.tmp\" \"$TALIQ_FAKE_OUT\"\n";
  fs::permissions(script, fs::perms::owner_all);
}

std::string wait_for_file(const fs::path& path) {
  // Waits at most 500 times 10 ms, about 5 s; after that the text is empty and the comparison
  // fails.
  for (int i = 0; i < 500 && !fs::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

TEST(OpenUrl, HandsTheAddressAsOneArgumentWithoutAShell) {
  const taliq_fixtures::TempDir dir;
  write_fake_handler(dir.path());
  // The script itself needs mv from the system directories.
  const std::string search_path = dir.path().string() + ":/usr/bin:/bin";
  const std::string out_file = (dir / "args").string();
  const ScopedEnv path("PATH", search_path.c_str());
  const ScopedEnv out("TALIQ_FAKE_OUT", out_file.c_str());

  // A shell would split this at the blank and run the commands.
  const std::string url = "https://example.invalid/a b;touch $(echo pwned)&x='1'";
  ASSERT_TRUE(open_url(url).has_value());
  EXPECT_EQ(wait_for_file(dir / "args"), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST(OpenUrl, AMissingHandlerIsAnError) {
  const taliq_fixtures::TempDir dir;
  const ScopedEnv path("PATH", dir.path().c_str());
  const auto opened = open_url("https://example.invalid/");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "cannot start xdg-open: No such file or directory");
}

}  // namespace
}  // namespace taliq_desktop::ui
