// The real program, started as a separate process: without a display it must fail with
// "Error: ..." and status 1; under the X server of the test run (testing/with-xvfb) it must open its
// window, draw it, idle without using the CPU and end cleanly on SIGTERM.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// GoogleTest before Xlib, whose macros (None, Bool, Status) clash with its names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// A child process with its standard error in a pipe.
class Child {
 public:
  explicit Child(const std::vector<std::string>& unset_env) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (std::find(unset_env.begin(), unset_env.end(), name) == unset_env.end()) {
        env_text.push_back(entry);
      }
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::string program = TALIQ_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    stderr_fd_ = fds[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stderr_fd_);
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  // The exit status once the process has ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return status_;
  }

  // Everything written to standard error; call after the process has ended.
  std::string stderr_text() {
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(stderr_fd_, buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

  // User and system CPU time so far, in clock ticks.
  [[nodiscard]] long cpu_ticks() const {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/stat").c_str(), "r");
    if (!f) return -1;
    char buffer[1024] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    std::string stat(buffer, n);
    // Fields after the command name, which is in parentheses: state is field 3, utime 14.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
    return fields.size() > 12 ? std::stol(fields[11]) + std::stol(fields[12]) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  std::optional<int> status_;
};

std::optional<std::string> wm_name(Display* display, Window window) {
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name) {
    std::string text = name;
    XFree(name);
    return text;
  }
  return std::nullopt;
}

// The first window below `root` whose name is `title`.
std::optional<Window> find_window(Display* display, Window root, const std::string& title) {
  if (wm_name(display, root) == title) {
    return root;
  }
  Window parent = 0, unused = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::optional<Window> found;
  if (XQueryTree(display, root, &unused, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !found; ++i) {
      found = find_window(display, children[i], title);
    }
    if (children) XFree(children);
  }
  return found;
}

TEST(Program, WithoutADisplayWritesTheErrorAndEndsWithStatusOne) {
  Child child({"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET"});
  ASSERT_EQ(child.wait_exit(30s), 1);
  const std::string err = child.stderr_text();
  const std::string last_line = err.substr(err.rfind('\n', err.size() - 2) + 1);
  EXPECT_THAT(last_line, ::testing::MatchesRegex("Error: .+\n")) << err;
}

TEST(Program, OpensTheWindowDrawsItIdlesAndEndsOnSigterm) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under testing/with-xvfb";
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  Child child({"WAYLAND_DISPLAY", "WAYLAND_SOCKET", "OTDR_AUTOTEST"});

  std::optional<Window> window;
  for (auto deadline = std::chrono::steady_clock::now() + 20s; !window && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    window = find_window(display, DefaultRootWindow(display), "Taliq");
  }
  ASSERT_TRUE(window.has_value()) << "no window titled Taliq";

  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(display, *window, &hint));
  EXPECT_STREQ(hint.res_class, "org.taliq.Taliq");
  XFree(hint.res_name);
  XFree(hint.res_class);

  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(display, *window, &attributes));
  EXPECT_EQ(attributes.width, 1200);
  EXPECT_EQ(attributes.height, 720);

  // Settled and idle: no frames, so (almost) no CPU time.
  std::this_thread::sleep_for(1500ms);
  const long before = child.cpu_ticks();
  std::this_thread::sleep_for(2s);
  const long after = child.cpu_ticks();
  ASSERT_GE(before, 0);
  EXPECT_LE(after - before, 2) << "CPU ticks used while idle";

  // The window shows the light theme's panel colour (no desktop portal: light).
  XImage* image = XGetImage(display, *window, 600, 360, 1, 1, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  const unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  EXPECT_EQ(pixel & 0xFFFFFF, 0xF8F8F8UL);
  XCloseDisplay(display);

  ::kill(child.pid(), SIGTERM);
  EXPECT_EQ(child.wait_exit(20s), 0) << child.stderr_text();
}

}  // namespace
