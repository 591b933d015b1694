// The desktop's colour-scheme preference, read and followed, from a stand-in portal on the
// private session bus this test program runs on (dbus-run-session).

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ui/theme.hpp"

// POSIX leaves this declaration to the program. It is handed to the child so that the portal finds
// the same session bus through DBUS_SESSION_BUS_ADDRESS.
extern char** environ;

namespace taliq_desktop::ui {
namespace {

// The stand-in portal, running until the object is gone.
class SettingsPortal {
 public:
  // Starts the script and blocks until it prints its ready line or its output ends, so a test that
  // finds ready() true can query the portal at once.
  SettingsPortal(int scheme, int wraps, std::optional<int> change_to = std::nullopt) {
    std::vector<std::string> args{"/usr/bin/python3", TALIQ_SETTINGS_PORTAL, "--scheme", std::to_string(scheme),
                                  "--wraps", std::to_string(wraps)};
    if (change_to) {
      args.insert(args.end(), {"--change-to", std::to_string(*change_to), "--after-ms", "300"});
    }
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must not change or go away before the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // Each side closes the end it doesn't use. Once the parent has dropped its write end, a child
    // that exits early gives end of file instead of a read that waits forever.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char c = 0;
    while (out.find("ready\n") == std::string::npos && ::read(fds[0], &c, 1) == 1) {
      out.push_back(c);
    }
    ::close(fds[0]);
    ready_ = out.find("ready\n") != std::string::npos;
  }
  // A copy would signal and reap the same process a second time.
  SettingsPortal(const SettingsPortal&) = delete;
  SettingsPortal& operator=(const SettingsPortal&) = delete;
  ~SettingsPortal() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST(DesktopPrefersDark, FollowsThePortalsColorScheme) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  struct Case {
    int scheme, wraps;
    bool dark;
  };
  // 0 no preference, 1 prefer dark, 2 prefer light; older portals wrap the value once.
  for (const Case c : {Case{1, 2, true}, Case{1, 1, true}, Case{2, 2, false}, Case{0, 2, false}, Case{7, 2, false}}) {
    // A fresh portal for each case; the last one has been stopped and reaped by then. Only 1 means
    // dark, and the unknown value 7 counts as light.
    SettingsPortal portal(c.scheme, c.wraps);
    ASSERT_TRUE(portal.ready());
    EXPECT_EQ(desktop_prefers_dark(), c.dark) << c.scheme << " in " << c.wraps << " variants";
  }
}

TEST(DesktopPrefersDark, IsLightAtOnceWithoutAPortalOrABus) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(desktop_prefers_dark());  // a bus, but nobody owns the portal's name
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));

  // Copied before unsetenv, which may invalidate the pointer from getenv. The runtime directory is
  // changed too, because a bus socket can also be found there without the address.
  const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
  EXPECT_FALSE(desktop_prefers_dark());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

TEST(DesktopThemeWatcher, ReportsAChangeOfTheColorSchemeOnce) {
  std::atomic<int> calls{0};
  // The watcher starts before the portal does, so it must also notice one that joins the bus
  // later.
  DesktopThemeWatcher watcher([&] { ++calls; });
  SettingsPortal portal(2, 2, 1);  // light, then dark after 300 ms
  ASSERT_TRUE(portal.ready());
  EXPECT_EQ(watcher.take_change(), std::nullopt);
  // Looks every 20 ms and stops at the first call, so the ten seconds are spent only on failure.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       calls == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(calls, 1);  // the signal about another setting is not counted
  // True stands for dark. Taking the change also clears it, so the next call has nothing to
  // report.
  EXPECT_EQ(watcher.take_change(), true);
  EXPECT_EQ(watcher.take_change(), std::nullopt);
}

TEST(DesktopThemeWatcher, DoesNothingWithoutABus) {
  const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
  {
    // Built and destroyed inside the block, while the bus address is still unset.
    DesktopThemeWatcher watcher([] {});
    EXPECT_EQ(watcher.take_change(), std::nullopt);
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

}  // namespace
}  // namespace taliq_desktop::ui
