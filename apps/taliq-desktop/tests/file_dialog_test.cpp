// The file dialogs for real: a private session bus (its own dbus-daemon) with a small test
// portal, and a fake zenity on PATH, with file names holding blanks, quotes and bytes that
// are not UTF-8.
#include "ui/file_dialog.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// Child hands this array to posix_spawn, so a variable set through ScopedEnv before a Child is
// built reaches the new process. That is how TestPortal learns the address of the PrivateBus.
extern char** environ;

namespace taliq_desktop::ui {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A name with blanks, both quotes and a byte (0xff) that is not UTF-8.
const std::string awkward_name = "my trace 'A' \"B\" \xff.sor";

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable buffer; path_ copies the result
    // before pattern goes away.
    std::string pattern = (fs::temp_directory_path() / "taliq-dialog-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied because setenv may invalidate the pointer that getenv returned. A
    // variable that was unset leaves old_ empty, which is distinct from one set to an empty text,
    // so the destructor knows to unset it again.
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A child process whose standard output the test reads; ended by its PID when dropped.
class Child {
 public:
  // The vector is taken by value so that data() gives writable pointers that stay valid until
  // posix_spawn returns. The first element must be a full path, since posix_spawn, unlike
  // posix_spawnp, does not search PATH.
  explicit Child(std::vector<std::string> argv) {
    int fds[2];
    // O_CLOEXEC keeps the original pipe ends out of every spawned process. The copy that adddup2
    // makes on standard output does not carry the flag, so the child still writes there.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      return;
    }
    std::vector<char*> args;
    for (std::string& a : argv) {
      args.push_back(a.data());
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Without this close the parent would itself hold a write end, and read would never report the
    // end of output after the child exits.
    close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    // The check matters: kill with -1 would signal every process the user may signal. The wait
    // afterwards reaps the child and ensures it has ended before the owner removes files it was
    // using.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) {
      close(out_);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The first line of its output, waiting at most 10 s.
  std::optional<std::string> first_line() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // Polling in slices of 100 ms lets the loop look at the deadline again while the child is
      // silent. A child that exits also wakes poll; read then returns 0 and the result is empty at
      // once, even if part of a line had arrived.
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) {
        continue;
      }
      char c = 0;
      // One byte at a time, so nothing after the newline is taken from the pipe.
      if (read(out_, &c, 1) != 1) {
        return std::nullopt;
      }
      if (c == '\n') {
        return line;
      }
      line += c;
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty string, since both iterators are then at the end.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are on file before a
  // process started next reads them.
  std::ofstream(path, std::ios::binary) << bytes;
}

// A session bus of our own: no service activation, so no real portal can answer.
class PrivateBus {
 public:
  // --nofork keeps the daemon as the direct child, so the PID that Child signals is the right one.
  // --print-address makes it write its address to standard output, which first_line waits for. If
  // that fails the address is empty, which PortalTest::SetUp turns into a test failure.
  PrivateBus()
      : config_(write_config(dir_.path())),
        daemon_({"/usr/bin/dbus-daemon", "--config-file=" + config_.string(), "--nofork", "--print-address"}),
        address_(daemon_.first_line().value_or("")),
        env_("DBUS_SESSION_BUS_ADDRESS", address_) {}
  [[nodiscard]] const std::string& address() const { return address_; }
  [[nodiscard]] const fs::path& dir() const { return dir_.path(); }

 private:
  static fs::path write_config(const fs::path& dir) {
    const fs::path config = dir / "bus.conf";
    write_file(config, "<busconfig><type>session</type><listen>unix:dir=" + dir.string() +
                           "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
    return config;
  }
  // The order of these members is needed: the configuration goes into dir_, the daemon reads it,
  // and env_ takes the address the daemon printed. Destruction runs backwards, so the variable is
  // restored first, then the daemon stops, and the directory goes last.
  TempDir dir_;
  fs::path config_;
  Child daemon_;
  std::string address_;
  ScopedEnv env_;
};

// The test portal on the current session bus, answering as `args` say.
class TestPortal {
 public:
  // Build this after the bus, whose address the child inherits. Waiting for the line "ready" keeps
  // a test from calling before the portal can answer; no line at all compares unequal and leaves
  // ready_ false.
  TestPortal(const fs::path& log, std::vector<std::string> args) : child_(command(log, std::move(args))) {
    ready_ = child_.first_line() == "ready";
  }
  [[nodiscard]] bool ready() const { return ready_; }

 private:
  static std::vector<std::string> command(const fs::path& log, std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/python3", TALIQ_TEST_PORTAL, "--log", log.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  Child child_;
  bool ready_ = false;
};

// The fake zenity first on PATH, answering with `answer` and `status`.
class FakeZenity {
 public:
  FakeZenity(const std::string& answer, int status)
      : path_("PATH", std::string(TALIQ_FAKE_ZENITY_DIR) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")),
        log_("FAKE_ZENITY_LOG", (dir_.path() / "args").string()),
        answer_("FAKE_ZENITY_ANSWER", (dir_.path() / "answer").string()),
        status_("FAKE_ZENITY_STATUS", std::to_string(status)) {
    write_file(dir_.path() / "answer", answer);
  }
  // Each object has a fresh directory, so the log file can only come from a run during its own
  // life.
  [[nodiscard]] bool ran() const { return fs::exists(dir_.path() / "args"); }
  // The arguments it was started with.
  [[nodiscard]] std::vector<std::string> arguments() const {
    std::vector<std::string> args;
    const std::string all = read_file(dir_.path() / "args");
    // Each argument in the log ends with a zero byte, which no argument can contain, so blanks and
    // quotes need no escaping. For "--a\0--b\0" the ends are 3 and 7, giving "--a" and "--b", and
    // start reaches 8, the size, which stops the loop.
    for (std::size_t start = 0; start < all.size();) {
      const std::size_t end = all.find('\0', start);
      args.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return args;
  }

 private:
  TempDir dir_;
  ScopedEnv path_, log_, answer_, status_;
};

FileDialog open_sor() { return {FileDialog::Mode::open, "Open", {{"SOR", {"sor", "SOR"}}}, "", "x11:1a2b"}; }
FileDialog save_pdf(std::string name) { return {FileDialog::Mode::save, "Save", {{"PDF", {"pdf"}}}, std::move(name), ""}; }

TEST(PathFromFileUri, DecodesLocalFileUris) {
  // Escapes become raw bytes, so %FF gives the single byte 0xff, while a plus sign stays a plus.
  // Cut-off or non-hex escapes are refused, and so is %00, because a path cannot hold a zero byte.
  const std::map<std::string, std::optional<std::string>> cases{
      {"file:///home/u/a%20b.sor", "/home/u/a b.sor"},
      {"file://localhost/x.sor", "/x.sor"},
      {"FILE:///x.sor", "/x.sor"},
      {"file:///d/%27q%27%20%22dq%22%20%FF.sor", "/d/'q' \"dq\" \xff.sor"},
      {"file:///plain+name;1.sor", "/plain+name;1.sor"},
      {"http://host/x.sor", std::nullopt},
      {"file://otherhost/x.sor", std::nullopt},
      {"file://", std::nullopt},
      {"file:///bad%2", std::nullopt},
      {"file:///bad%zz", std::nullopt},
      {"file:///cut%00.sor", std::nullopt},
  };
  for (const auto& [uri, expected] : cases) {
    SCOPED_TRACE(uri);
    const auto path = path_from_file_uri(uri);
    ASSERT_EQ(path.has_value(), expected.has_value());
    if (expected) {
      EXPECT_EQ(path->string(), *expected);
    }
  }
}

TEST(ZenityArguments, CarryModeFilterAndProposedName) {
  // ElementsAre checks the order too. Extensions become patterns joined by a blank within one
  // filter argument.
  EXPECT_THAT(zenity_arguments(open_sor()), ElementsAre("--file-selection", "--title=Open", "--file-filter=SOR | *.sor *.SOR"));
  EXPECT_THAT(zenity_arguments(save_pdf("report.pdf")),
              ElementsAre("--file-selection", "--title=Save", "--save", "--confirm-overwrite", "--filename=report.pdf",
                          "--file-filter=PDF | *.pdf"));
}

class PortalTest : public ::testing::Test {
 protected:
  // A failed assertion here makes GoogleTest skip the test body. The fixture is built anew for
  // each test, so each has its own daemon and call log.
  void SetUp() override { ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start"; }
  fs::path log() const { return bus_.dir() / "calls"; }
  std::string calls() const { return read_file(log()); }
  PrivateBus bus_;
};

TEST_F(PortalTest, OpenFileReturnsTheChosenPathBytes) {
  TestPortal portal(log(), {"--uri", "file:///data/my%20trace%20%27A%27%20%22B%22%20%FF.sor"});
  ASSERT_TRUE(portal.ready());
  // The portal must win over zenity: had the fallback been used, the path would be "/never" and
  // ran() would be true.
  FakeZenity zenity("/never\n", 0);

  const auto path = run_file_dialog(open_sor());
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->string(), "/data/" + awkward_name);
  EXPECT_FALSE(zenity.ran());
  const std::string call = calls();
  EXPECT_THAT(call, HasSubstr(R"("method": "OpenFile", "parent": "x11:1a2b", "title": "Open")"));
  EXPECT_THAT(call, HasSubstr(R"("filters": [["SOR", [[0, "*.sor"], [0, "*.SOR"]]]])"));
  EXPECT_THAT(call, HasSubstr(R"("current_filter": ["SOR", [[0, "*.sor"], [0, "*.SOR"]]])"));
  EXPECT_THAT(call, HasSubstr(R"("modal": true)"));
  EXPECT_THAT(call, HasSubstr(R"("handle_token": "taliq_)"));
}

TEST_F(PortalTest, OnlyThePortalThatTookTheCallMayAnswerIt) {
  TestPortal portal(log(), {"--uri", "file:///real.sor", "--forge", "file:///forged.sor"});
  ASSERT_TRUE(portal.ready());
  const auto path = portal_file_dialog(open_sor());
  // The outer result says whether the portal handled the request; the optional inside holds the
  // chosen path and is empty when there is none.
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, fs::path("/real.sor"));
}

TEST_F(PortalTest, SaveFileProposesTheName) {
  TestPortal portal(log(), {"--uri", "file:///out/Taliq%20report.pdf"});
  ASSERT_TRUE(portal.ready());

  const auto path = portal_file_dialog(save_pdf("Taliq 'x' \"y\".pdf"));
  ASSERT_TRUE(path.has_value());
  ASSERT_TRUE(path->has_value());
  EXPECT_EQ(path->value(), fs::path("/out/Taliq report.pdf"));
  EXPECT_THAT(calls(), HasSubstr(R"("method": "SaveFile")"));
  EXPECT_THAT(calls(), HasSubstr(R"("current_name": "Taliq 'x' \"y\".pdf")"));
}

TEST_F(PortalTest, CancelGivesNothingAndNoFallback) {
  TestPortal portal(log(), {"--response", "1"});
  ASSERT_TRUE(portal.ready());
  FakeZenity zenity("/never\n", 0);

  // A cancelled portal dialog is a final answer, so zenity must not open a second one.
  EXPECT_EQ(run_file_dialog(open_sor()), std::nullopt);
  EXPECT_FALSE(zenity.ran());
}

TEST_F(PortalTest, APortalThatQuitsWithoutAnsweringEndsTheWait) {
  TestPortal portal(log(), {"--quit"});
  ASSERT_TRUE(portal.ready());
  // The clock starts once the portal is ready, so its start-up time does not count towards the 5 s
  // limit. Quitting counts as handled with no path, not as an error.
  const auto start = std::chrono::steady_clock::now();
  const auto result = portal_file_dialog(open_sor());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(PortalTest, NamesThatAreNotUtf8AreSentReplaced) {
  TestPortal portal(log(), {"--response", "1"});
  ASSERT_TRUE(portal.ready());
  EXPECT_TRUE(portal_file_dialog(save_pdf(awkward_name)).has_value());
  EXPECT_THAT(calls(), HasSubstr(R"("current_name": "my trace 'A' \"B\" \ufffd.sor")"));
}

TEST_F(PortalTest, ABusWithoutPortalFallsBackToZenity) {
  FakeZenity zenity("/picked/" + awkward_name + "\n", 0);
  // No TestPortal runs on this bus, so the outer result is an error, and that is what lets
  // run_file_dialog go on to zenity.
  EXPECT_FALSE(portal_file_dialog(open_sor()).has_value());
  const auto path = run_file_dialog(open_sor());
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->string(), "/picked/" + awkward_name);
}

class ZenityTest : public ::testing::Test {
 protected:
  // No session bus at all.
  ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/taliq-test-bus"};
};

TEST_F(ZenityTest, SaveDialogPassesTheNameUnchangedAndReadsThePathBytes) {
  FakeZenity zenity("/home/u/" + awkward_name + "\n", 0);
  const auto path = run_file_dialog(save_pdf(awkward_name));
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->string(), "/home/u/" + awkward_name);
  // Unlike the portal call, a command-line argument can carry the byte 0xff as it is.
  EXPECT_THAT(zenity.arguments(), ElementsAre("--file-selection", "--title=Save", "--save", "--confirm-overwrite",
                                              "--filename=" + awkward_name, "--file-filter=PDF | *.pdf"));
}

TEST_F(ZenityTest, OutcomesByExitStatus) {
  struct Case {
    const char* name;
    std::string answer;
    int status;
    std::optional<std::string> path;
  };
  // The exit status outranks the output: with 255 a printed path is ignored. With 0, one trailing
  // newline is removed, so "/a/c\n\n" keeps its second one as part of the name.
  const Case cases[] = {
      {"chosen", "/a b/c.sor\n", 0, "/a b/c.sor"},
      {"no trailing newline", "/a/c.sor", 0, "/a/c.sor"},
      {"only one newline is removed", "/a/c\n\n", 0, "/a/c\n"},
      {"cancel", "", 1, std::nullopt},
      {"empty answer", "", 0, std::nullopt},
      {"failure", "/a/c.sor\n", 255, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeZenity zenity(c.answer, c.status);
    const auto path = run_file_dialog(open_sor());
    EXPECT_TRUE(zenity.ran());
    ASSERT_EQ(path.has_value(), c.path.has_value());
    if (c.path) {
      EXPECT_EQ(path->string(), *c.path);
    }
  }
}

TEST_F(ZenityTest, NoZenityAndNoPortalGivesNothing) {
  TempDir empty;
  // PATH is replaced, not extended, so a zenity installed on the machine cannot be found. The
  // direct call reports the reason, while run_file_dialog reduces it to an empty result.
  ScopedEnv path("PATH", empty.path().string());
  const auto result = zenity_file_dialog(open_sor());
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().reason, HasSubstr("zenity"));
  EXPECT_EQ(run_file_dialog(open_sor()), std::nullopt);
}

}  // namespace
}  // namespace taliq_desktop::ui
