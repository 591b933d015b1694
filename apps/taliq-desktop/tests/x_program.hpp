#pragma once
// What the window tests of the real program share: the program started as a child process
// with its environment changed and its standard error in a file, and the X11 look-ups and
// input that a person's desktop would give it. Run under testing/with-xvfb.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// GoogleTest before Xlib, whose macros (None, Bool, Status) clash with its names.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace taliq_desktop::testing {

// A child process: the test's environment without `unset` and with `set`, standard error
// written to `stderr_file`. Killed when dropped while still running.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& unset,
        const std::map<std::string, std::string>& set, std::filesystem::path stderr_file)
      : stderr_file_(std::move(stderr_file)) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const auto eq = entry.find('=');
      env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    for (const auto& name : unset) env.erase(name);
    for (const auto& [name, value] : set) env[name] = value;
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  // The exit status once the process has ended within `limit` (128 + the signal when a
  // signal ended it).
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return status_;
  }

  // Everything written to standard error so far.
  [[nodiscard]] std::string stderr_text() const {
    std::ifstream in(stderr_file_);
    return {std::istreambuf_iterator<char>(in), {}};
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
  std::filesystem::path stderr_file_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

inline std::optional<std::string> wm_name(Display* display, Window window) {
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name) {
    std::string text = name;
    XFree(name);
    return text;
  }
  return std::nullopt;
}

// The first window below `root` whose name is `title`.
inline std::optional<Window> find_window(Display* display, Window root, const std::string& title) {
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

// Waits up to `limit` for a window titled `title`.
inline std::optional<Window> wait_for_window(Display* display, const std::string& title,
                                             std::chrono::milliseconds limit) {
  std::optional<Window> window;
  for (auto deadline = std::chrono::steady_clock::now() + limit;
       !window && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    window = find_window(display, DefaultRootWindow(display), title);
  }
  return window;
}

}  // namespace taliq_desktop::testing
