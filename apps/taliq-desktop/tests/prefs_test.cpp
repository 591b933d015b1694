/*
 * Checks the settings file and the import of the calibration database against real files, real zip
 * archives and real databases. Tests on the fixture get a fresh directory under /tmp, and the
 * environment variables set there steer the tested functions to it, so no path is passed to load,
 * store or database_path. Helpers build the input, one call runs, and the test then compares the
 * bytes on disk, the modes, the directory listing and the captured log warnings. Several tests
 * alter state of the whole process, namely the environment, the umask and the file size limit, so
 * they cannot share a process with tests running in parallel.
 */
#include "prefs.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log.hpp"
#include "taliq_fixtures/calibration_db.hpp"
#include "taliq_fixtures/fifo.hpp"

namespace taliq_desktop::prefs {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The magic at the start of an SQLite file is 16 bytes: these 15 and a zero byte. The tests use
// the 15 as the shortest content that passes the import's first look, and 14 of them as content
// that does not.
const std::string kSqlite15 = "SQLite format 3";
// Bytes that only begin like a database: an earlier copy, which nothing reads, or a new one
// that fails before it is checked.
const std::string kDatabase = kSqlite15 + std::string("\0 rest of a database", 20);
// A name of 255 bytes, the most a name may have: 127 Cyrillic letters and one more byte.
std::string longest_name() {
  // Each letter takes two bytes in UTF-8, so 127 of them give 254 and the final x makes 255. The
  // limit counts bytes, not letters.
  std::string name;
  for (int i = 0; i < 127; ++i) {
    name += "\u0436";
  }
  return name + "x";
}

// No value removes the variable, while an empty string sets it to nothing. The two must stay
// distinct, because the path functions treat them differently.
void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

std::string read_text(const fs::path& path) {
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
  // comparison and not as an exception.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary that is closed at the end of this statement, so the bytes are in the
  // file before the caller goes on. An existing file is truncated, and a link is followed to its
  // target.
  std::ofstream(path, std::ios::binary) << text;
}

// The bytes of a real SQLite database made by `sql`.
std::string database_bytes(const std::string& sql) {
  const taliq_fixtures::TempDir dir;
  if (const auto built = taliq_fixtures::build_database(dir / "built.db", sql); !built) {
    // Throws because the ASSERT macros work only in functions that return void. GoogleTest reports
    // the exception as a failure of the running test.
    throw std::runtime_error(built.error());
  }
  return read_text(dir / "built.db");
}

// The bytes of a real calibration database: the fixture's tables, then `more_sql`.
std::string calibration_database(std::string_view more_sql = "") {
  return database_bytes(std::string(taliq_fixtures::calibration_sql()) + std::string(more_sql));
}

mode_t mode_of(const fs::path& path) {
  // Zeroed first, so a path that cannot be examined gives mode 0 and fails the comparison. The
  // mask below drops the file type and keeps the permission bits with setuid, setgid and sticky.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Sorted because directory iteration has no defined order. Comparing the whole listing is how the
// tests notice a temporary file left behind.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A fresh configuration directory per test; the environment points at it.
class PrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/taliq-prefs-XXXXXX";
    root_ = ::mkdtemp(pattern);
    set_env("XDG_CONFIG_HOME", (root_ / "config").string());
    set_env("HOME", (root_ / "home").string());
    // Cleared because a value inherited from the developer's shell would take precedence over the
    // user copy.
    set_env("OTDR_DB", std::nullopt);
    // The ring keeps the newest 16 lines, so counting warnings works only while a test logs no
    // more than that.
    ring_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    support::log::sink()->add_sink(ring_);
  }
  void TearDown() override {
    // The log sink outlives the test, so the ring must be taken off it again or it would go on
    // collecting the lines of later tests.
    support::log::sink()->remove_sink(ring_);
    fs::remove_all(root_);
  }
  fs::path settings_file() const { return root_ / "config/taliq/settings"; }
  fs::path user_copy() const { return root_ / "config/taliq/usbOTDR.db"; }
  std::vector<std::string> warnings() const { return ring_->last_formatted(); }

  fs::path root_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring_;
};

// Makes every write beyond `bytes` fail with EFBIG, also for root, until the object is gone.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Exceeding the limit raises SIGXFSZ, which ends the process by default; only when the signal
    // is ignored does the write return EFBIG. It is therefore ignored before the limit drops, and
    // the destructor lifts the limit before it restores the handler.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without privileges.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int);
};

TEST(ConfigDir, FollowsXdgThenHomeThenWorkingDirectory) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string expected;
  };
  // A variable that is set but empty still counts as set: an empty XDG_CONFIG_HOME gives the
  // relative path taliq and does not fall through to HOME. Only an unset one does. A relative
  // value is taken as it stands.
  const Case cases[] = {
      {"/x/", "/home/u", "/x/taliq"},
      {"/x", std::nullopt, "/x/taliq"},
      {"", "/home/u", "taliq"},
      {"relative/dir", "/home/u", "relative/dir/taliq"},
      {std::nullopt, "/home/u", "/home/u/.config/taliq"},
      {std::nullopt, "/home/u/", "/home/u/.config/taliq"},
      {std::nullopt, "", ".config/taliq"},
      {std::nullopt, std::nullopt, "taliq"},
  };
  for (const auto& c : cases) {
    set_env("XDG_CONFIG_HOME", c.xdg);
    set_env("HOME", c.home);
    // Compared as paths, element by element, so a doubled slash between two names would make no
    // difference.
    EXPECT_EQ(config_dir(), fs::path(c.expected)) << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

TEST(ParseLine, SplitsAtTheFirstEqualsSignAndTrimsUnicodeWhiteSpace) {
  using Entry = std::optional<std::pair<std::string, std::string>>;
  // No entry means the line has no equals sign, as with the remark and the empty line. An equals
  // sign without a key or a value still gives an entry, with an empty string on that side. Inner
  // equals signs belong to the value, so a=b=c gives a and b=c.
  const std::pair<std::string, Entry> cases[] = {
      {"theme=dark", std::pair{"theme", "dark"}},
      {"  theme =  light  \r", std::pair{"theme", "light"}},
      {"\ttheme\u00a0=\u3000dark\u2003", std::pair{"theme", "dark"}},
      {"a=b=c", std::pair{"a", "b=c"}},
      {"=x", std::pair{"", "x"}},
      {"key=", std::pair{"key", ""}},
      {"# a remark", std::nullopt},
      {"", std::nullopt},
      {"caf\u00e9 = na\u00efve", std::pair{"caf\u00e9", "na\u00efve"}},
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(parse_line(line), expected) << line;
  }
}

TEST(Serialize, WritesOneBlankEachSideInKeyOrder) {
  EXPECT_EQ(serialize({}), "");
  // An empty value still gets its blank after the equals sign, so the line for a ends in a space.
  EXPECT_EQ(serialize({{"zz", "1"}, {"a", ""}, {"theme", "dark"}}), "a = \ntheme = dark\nzz = 1\n");
}

TEST_F(PrefsTest, LoadReadsLinesLastDuplicateWinning) {
  EXPECT_TRUE(load().empty());  // no file
  // One text covers a CRLF line end, a line without an equals sign, a repeated key and a last line
  // without a newline.
  write_text(settings_file(), "theme=dark\r\nremark without equals\nzz = 2\ntheme = light");
  EXPECT_EQ(load(), (Settings{{"theme", "light"}, {"zz", "2"}}));
}

TEST_F(PrefsTest, LoadTreatsAFileThatIsNotUtf8AsEmpty) {
  // The first line is valid by itself, but one bad byte discards the whole file. The store below
  // therefore starts from nothing, and the unreadable name line is gone afterwards.
  write_text(settings_file(), "theme = dark\nname = \xff\xfe\n");
  EXPECT_TRUE(load().empty());
  store("theme", "light");
  EXPECT_EQ(read_text(settings_file()), "theme = light\n");
}

TEST_F(PrefsTest, LoadSkipsAByteOrderMark) {
  // Left in place, the mark would become part of the first key, and theme would not be found.
  write_text(settings_file(), "\xEF\xBB\xBFtheme = dark\nzz = 1\n");
  EXPECT_EQ(load(), (Settings{{"theme", "dark"}, {"zz", "1"}}));
  EXPECT_TRUE(warnings().empty());
}

// What stands in place of the settings file is read only when it is a regular file of modest
// size; anything else gives the defaults at once and a warning, and never blocks or aborts.
TEST_F(PrefsTest, LoadReadsOnlyARegularFileOfModestSize) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& path);
    const char* warning;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, ": not a regular file"},
      {"a link to /dev/zero", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); },
       ": not a regular file"},
      {"a directory", [](const fs::path& path) { fs::create_directory(path); }, ": Is a directory"},
      {"a large file", [](const fs::path& path) { write_text(path, "theme = dark\n" + std::string(65536, ' ')); },
       ": larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what the previous case made. For the link to /dev/zero this deletes the link and
    // leaves the device alone.
    fs::remove_all(settings_file());
    fs::create_directories(settings_file().parent_path());
    c.make(settings_file());
    // Counted afresh for each case because the ring still holds the warnings of the earlier cases.
    // Exactly one more is expected.
    const std::size_t before = warnings().size();
    EXPECT_TRUE(load().empty());
    const auto lines = warnings();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_THAT(lines.back(), HasSubstr("warning taliq_desktop::prefs] " + settings_file().string() + c.warning +
                                    "; using the default settings"));
  }
  // 64 KiB exactly is still read.
  fs::remove_all(settings_file());
  // The theme line is 13 bytes, so the padding brings the file to 65536. The large file above has
  // the full 65536 blanks after the same line, 13 bytes too many. The blanks form a line without
  // an equals sign and add no entry.
  write_text(settings_file(), "theme = dark\n" + std::string(65536 - 13, ' '));
  EXPECT_EQ(load(), (Settings{{"theme", "dark"}}));
}

TEST_F(PrefsTest, StoreRewritesTheWholeFileSortedAndKeepsOtherKeys) {
  write_text(settings_file(), "zz=1\ntheme=dark\nremark\n a =x\ntheme=auto\n");
  store("theme", "light");
  // Storing parses the file and writes it anew, so the remark disappears, the two theme lines
  // become one and the spacing of the line for a is normalised.
  EXPECT_EQ(read_text(settings_file()), "a = x\ntheme = light\nzz = 1\n");
  EXPECT_TRUE(warnings().empty());
}

TEST_F(PrefsTest, StoreCreatesDirectoryAndFileWithDefaultModesUnderTheUmask) {
  const mode_t old_mask = ::umask(027);
  store("theme", "dark");
  ::umask(old_mask);
  EXPECT_EQ(read_text(settings_file()), "theme = dark\n");
  // A new file is asked for with 0666 and a directory with 0777; the umask 027 takes away group
  // write and all rights of others, leaving 0640 and 0750. A temporary file created with 0600 and
  // renamed into place would fail here.
  EXPECT_EQ(mode_of(settings_file()), 0640U);
  EXPECT_EQ(mode_of(settings_file().parent_path()), 0750U);
}

// Renaming a new file onto the link's own path would replace the link with a regular file, so the
// link has to be resolved first and its target replaced. Mode 0600 is narrower than a usual umask
// gives, so it shows that the mode is carried over.
TEST_F(PrefsTest, StoreKeepsTheModeOfAReplacedFileAndWritesThroughASymlink) {
  const fs::path real = root_ / "dotfiles/settings";
  write_text(real, "theme = dark\n");
  ::chmod(real.c_str(), 0600);
  fs::create_directories(settings_file().parent_path());
  fs::create_symlink(real, settings_file());
  store("theme", "light");
  EXPECT_TRUE(fs::is_symlink(settings_file()));
  EXPECT_EQ(read_text(real), "theme = light\n");
  EXPECT_EQ(mode_of(real), 0600U);
}

TEST_F(PrefsTest, StoreThatCannotCreateTheDirectoryOnlyWarns) {
  // With a regular file named config, the directory config/taliq cannot be made. Nothing is
  // returned from store, so the warning is the only sign of the failure.
  write_text(root_ / "config", "a file where the directory should be");
  store("theme", "dark");
  const auto lines = warnings();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_THAT(lines[0], HasSubstr("warning taliq_desktop::prefs] " + settings_file().string() + ": Not a directory"));
}

TEST_F(PrefsTest, FailedStoreLeavesTheEarlierFileIntact) {
  // This text is 58 bytes and the one with light is 59, so a limit of 16 stops the write partway.
  // Writing into the file directly would leave it cut short; the listing below also shows that the
  // partial temporary file was removed.
  const std::string good = "a = " + std::string(40, 'x') + "\ntheme = dark\n";
  write_text(settings_file(), good);
  {
    FileSizeLimit limit(16);  // the new text is longer than this
    store("theme", "light");
  }
  // Read after the limit object is gone, so the limit covers nothing but the store itself.
  EXPECT_EQ(read_text(settings_file()), good);
  EXPECT_EQ(files_in(settings_file().parent_path()), std::vector<std::string>{"settings"});
  const auto lines = warnings();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_THAT(lines[0], HasSubstr(settings_file().string() + ": File too large"));
}

TEST_F(PrefsTest, DatabasePathPrefersOtdrDbThenTheUserCopy) {
  EXPECT_EQ(database_path(), user_copy());  // nothing anywhere: the user copy's path
  write_text(user_copy(), kDatabase);
  EXPECT_EQ(database_path(), user_copy());
  // The variable wins even when its file does not exist, and even when it is empty, which gives an
  // empty path. The user copy is present throughout, so it would be returned if either value were
  // passed over.
  set_env("OTDR_DB", "/nonexistent/usbOTDR.db");
  EXPECT_EQ(database_path(), fs::path("/nonexistent/usbOTDR.db"));
  set_env("OTDR_DB", "");
  EXPECT_EQ(database_path(), fs::path());
}

TEST_F(PrefsTest, DatabasePathCountsADirectoryOfThatNameAsPresent) {
  fs::create_directories(user_copy());
  EXPECT_EQ(database_path(), user_copy());
}

TEST(SharedDatabasePath, UsesTheShareDirectoryBesideTheExecutableWhenTheFileIsThere) {
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  // Two levels up from the executable: for /b/tests/prefs_test this is /b/share/taliq.
  const fs::path share = exe.parent_path().parent_path() / "share/taliq";
  const fs::path beside = share / "usbOTDR.db";
  // This test writes beside its own executable and not in a temporary directory. The check keeps
  // it from overwriting a database already there.
  ASSERT_FALSE(fs::exists(beside));
  EXPECT_EQ(shared_database_path(), fs::path("/usr/share/taliq/usbOTDR.db"));
  write_text(beside, kDatabase);
  EXPECT_EQ(shared_database_path(), beside);
  // Removes the whole share directory next to the executable's directory, not just taliq, so
  // nothing the build needs may be kept in it.
  fs::remove_all(share.parent_path());
}

// A zip archive built the way the vendor's package is, with libzip.
struct ZipEntry {
  std::string name;
  std::string data;
  zip_int32_t compression = ZIP_CM_STORE;
  const char* password = nullptr;
};

// A failed ASSERT leaves only this function, not the test that called it, although the test is
// still marked as failed.
void write_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const auto& entry : entries) {
    // The final 0 tells libzip that it does not own the buffer. It neither copies nor frees it and
    // reads it only in zip_close, so the entries must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0);
    const auto i = static_cast<zip_uint64_t>(index);
    ASSERT_EQ(zip_set_file_compression(archive, i, entry.compression, 0), 0);
    if (entry.password) {
      ASSERT_EQ(zip_file_set_encryption(archive, i, ZIP_EM_TRAD_PKWARE, entry.password), 0);
    }
  }
  // Compression, encryption and writing all happen here. Until this call succeeds there is no
  // finished archive at the path.
  ASSERT_EQ(zip_close(archive), 0);
}

// Flips the stored CRC-32 of every entry (local headers and central directory).
void corrupt_crc(const fs::path& path) {
  std::string bytes = read_text(path);
  // In the zip format the CRC starts 14 bytes into a local header and 16 bytes into a central
  // directory record. Both get the same change, so they still agree with each other and only the
  // content contradicts them. XOR with a nonzero value is certain to change the byte.
  for (const auto& [signature, offset] : {std::pair{std::string("PK\x03\x04"), 14U}, {std::string("PK\x01\x02"), 16U}}) {
    for (std::size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 1)) {
      bytes[at + offset] = static_cast<char>(bytes[at + offset] ^ 0x5a);
    }
  }
  write_text(path, bytes);
}

// The file the user chooses: a zip archive of `zip` when it has entries, else `plain`.
void write_chosen(const fs::path& path, const std::vector<ZipEntry>& zip, const std::string& plain) {
  if (zip.empty()) {
    write_text(path, plain);
  } else {
    fs::create_directories(path.parent_path());
    write_zip(path, zip);
  }
}

TEST_F(PrefsTest, ImportAcceptsADatabaseFileOrAPackageWithTheEntry) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> zip;  // empty: the chosen file is the database itself
    std::string plain;
  };
  const std::string database = calibration_database();
  const Case cases[] = {
      {"database", {}, database},
      // The engine leaves a write-ahead log's files beside such a database when it reads it.
      {"database in WAL mode", {}, calibration_database("PRAGMA journal_mode = WAL;")},
      {"stored entry", {{"assets/x.txt", "x"}, {"assets/usbOTDR.db", database}}, ""},
      {"deflated entry",
       {{"assets/usbOTDR.db", calibration_database("CREATE TABLE pad (x); INSERT INTO pad VALUES (zeroblob(200000));"),
         ZIP_CM_DEFLATE}},
       ""},
  };
  for (const auto& c : cases) {
    // The same name is used for plain databases and for archives, so the content alone must decide
    // how the file is read.
    const fs::path chosen = root_ / "download" / "usbOTDR.db";  // the name plays no part
    write_chosen(chosen, c.zip, c.plain);
    const auto result = import_database(chosen);
    ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error();
    EXPECT_EQ(*result, user_copy()) << c.what;
    // The database is the last entry in each archive above, after any other entry. The copy must
    // match it byte for byte, so checking the copy may not alter it.
    const std::string expected = c.zip.empty() ? c.plain : c.zip.back().data;
    EXPECT_EQ(read_text(user_copy()), expected) << c.what;
  }
  // Looked at once after all cases: neither temporary files nor the -wal and -shm files of the WAL
  // case may remain.
  EXPECT_EQ(files_in(user_copy().parent_path()), std::vector<std::string>{"usbOTDR.db"});
}

TEST_F(PrefsTest, RejectedImportsLeaveTheEarlierCopyUntouched) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> zip;
    std::string plain;
    std::string error;  // exact, or a prefix when it ends in a blank
  };
  // Copies that begin like a database but are none, or a damaged one: written, checked and
  // removed again. A flipped bit in a data page escapes every check but the engine's integrity
  // check (4 KiB pages: page 3's first cell pointer moves by 256 bytes).
  const std::string database = calibration_database();
  std::string flipped = database;
  // Page 3 starts at byte 8192, and a leaf page has an 8-byte header, so byte 8200 is the high
  // byte of the first big-endian cell pointer. That is why flipping its lowest bit moves the
  // pointer by 256.
  flipped[2 * 4096 + 8] = static_cast<char>(flipped[2 * 4096 + 8] ^ 0x01);
  const std::string unusable = "not a usable calibration database: ";
  const std::string malformed = unusable + "database disk image is malformed";
  // The message tells how far a file got. Without the magic it is refused as not an SQLite
  // calibration database; with the magic it reaches the engine, whose text follows the unusable
  // prefix. A file starting with PK is taken for an archive, where a missing, differently spelled
  // or encrypted entry counts as absent.
  const Case cases[] = {
      {"the 15 bytes of the magic alone", {}, kSqlite15, unusable + "file is not a database"},
      {"the first 5000 bytes", {}, database.substr(0, 5000), malformed},
      {"the header alone", {}, database.substr(0, 100), malformed},
      {"a flipped bit", {}, flipped, unusable + "On tree page "},
      {"the magic followed by text", {}, kDatabase + std::string(5000, 't'), unusable + "file is not a database"},
      {"a database of other tables", {}, database_bytes("CREATE TABLE notes (text);"),
       unusable + "no such table: AUTO_MEASURE_DEV_DEFAULT"},
      {"an entry of the first 5000 bytes", {{"assets/usbOTDR.db", database.substr(0, 5000), ZIP_CM_DEFLATE}}, "",
       malformed},
      {"14 bytes", {}, kSqlite15.substr(0, 14), "not an SQLite calibration database"},
      {"text file", {}, "hello, this is text\n", "not an SQLite calibration database"},
      {"empty file", {}, "", "not an SQLite calibration database"},
      {"PK but no zip", {}, "PK and then nothing like an archive", "not an APK: "},
      {"no entry", {{"assets/other.db", kDatabase}}, "", "no assets/usbOTDR.db in that APK"},
      {"entry name differs in case", {{"assets/USBOTDR.db", kDatabase}}, "", "no assets/usbOTDR.db in that APK"},
      {"encrypted entry", {{"assets/usbOTDR.db", kDatabase, ZIP_CM_STORE, "secret"}}, "",
       "no assets/usbOTDR.db in that APK"},
      {"entry is no database", {{"assets/usbOTDR.db", "not sqlite at all"}}, "", "not an SQLite calibration database"},
  };
  // These bytes would themselves be refused by an import, so finding them again proves that no
  // import replaced the copy.
  write_text(user_copy(), kDatabase);
  for (const auto& c : cases) {
    const fs::path chosen = root_ / "download" / "vendor.apk";
    write_chosen(chosen, c.zip, c.plain);
    const auto result = import_database(chosen);
    ASSERT_FALSE(result.has_value()) << c.what;
    if (c.error.ends_with(' ')) {
      EXPECT_THAT(result.error(), StartsWith(c.error)) << c.what;
      // A prefix case must also carry a reason after the prefix; a bare prefix would fail here.
      EXPECT_GT(result.error().size(), c.error.size()) << c.what;
    } else {
      EXPECT_EQ(result.error(), c.error) << c.what;
    }
    EXPECT_EQ(read_text(user_copy()), kDatabase) << c.what;
    EXPECT_EQ(files_in(user_copy().parent_path()), std::vector<std::string>{"usbOTDR.db"}) << c.what;
  }
}

// Import opened the chosen file with a plain open, which waits for a writer on a FIFO for good.
TEST_F(PrefsTest, ImportRefusesWhatIsNoRegularFileWithoutWaiting) {
  write_text(user_copy(), kDatabase);
  const taliq_fixtures::Fifo fifo(root_ / "x.db");
  fs::create_symlink(fifo.path(), root_ / "to-fifo.apk");
  fs::create_symlink("/dev/zero", root_ / "to-zero.db");
  // Each kind is tried directly and through a link, so the check has to apply to what the link
  // leads to, while the message still names the path that was chosen.
  for (const fs::path& chosen : {fifo.path(), root_ / "to-fifo.apk", fs::path("/dev/zero"), root_ / "to-zero.db"}) {
    SCOPED_TRACE(chosen.native());
    EXPECT_EQ(import_database(chosen).error(), chosen.string() + ": not a regular file");
  }
  EXPECT_EQ(read_text(user_copy()), kDatabase);
}

TEST_F(PrefsTest, ImportReportsAWrongCrcOfStoredAndDeflatedEntries) {
  write_text(user_copy(), kDatabase);
  for (const zip_int32_t compression : {ZIP_CM_STORE, ZIP_CM_DEFLATE}) {
    const fs::path chosen = root_ / "vendor.apk";
    // The content begins with the magic, so it passes the first look. A CRC can be judged only
    // after the last byte, when the data has already been read, and the earlier copy must still be
    // in place at that point.
    write_zip(chosen, {{"assets/usbOTDR.db", kDatabase + std::string(5000, 'z'), compression}});
    corrupt_crc(chosen);
    const auto result = import_database(chosen);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Invalid checksum");
    EXPECT_EQ(read_text(user_copy()), kDatabase);
  }
}

// Makes every entry declare `size` uncompressed bytes (local headers and central directory).
void declare_size(const fs::path& path, std::uint32_t size) {
  std::string bytes = read_text(path);
  for (const auto& [signature, offset] : {std::pair{std::string("PK\x03\x04"), 22U}, {std::string("PK\x01\x02"), 24U}}) {
    for (std::size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 1)) {
      for (unsigned i = 0; i < 4; ++i) {
        // Zip stores numbers with the low byte first: 100 becomes 64 00 00 00 in hex, and 256 MiB
        // plus 1 becomes 01 00 00 10.
        bytes[at + offset + i] = static_cast<char>((size >> (8 * i)) & 0xff);
      }
    }
  }
  write_text(path, bytes);
}

TEST_F(PrefsTest, ImportRefusesADeflatedEntryLargerThanDeclared) {
  write_text(user_copy(), kDatabase);
  const fs::path chosen = root_ / "vendor.apk";
  // The entry inflates to 100035 bytes but declares 100. The small figure passes the 256 MiB
  // limit, so the inflating itself has to stop at the declared size.
  write_zip(chosen, {{"assets/usbOTDR.db", kDatabase + std::string(100000, 'z'), ZIP_CM_DEFLATE}});
  declare_size(chosen, 100);
  const auto result = import_database(chosen);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "File is larger than its declared uncompressed size");
  EXPECT_EQ(read_text(user_copy()), kDatabase);
}

// A database file of `size` bytes that holds only its header; sparse, so it costs no disk
// space or memory to make.
void write_sparse_database(const fs::path& path, std::uint64_t size) {
  write_text(path, kSqlite15);
  // Growing the file fills it with zeros, so the byte after the 15 is zero and completes the
  // magic. The file is then refused for its size and not for its start.
  fs::resize_file(path, size);
}

TEST_F(PrefsTest, ImportRefusesDatabasesOver256MiBBeforeReadingThem) {
  write_text(user_copy(), kDatabase);
  const std::uint64_t limit = std::uint64_t{256} << 20;
  // A package of a few kB whose entry declares a size beyond the limit: no more than the
  // header is looked at.
  for (const std::uint64_t declared : {limit + 1, std::uint64_t{1} << 30}) {
    SCOPED_TRACE(declared);
    const fs::path apk = root_ / "vendor.apk";
    write_zip(apk, {{"assets/usbOTDR.db", kDatabase + std::string(1000, 'z'), ZIP_CM_DEFLATE}});
    // Both sizes fit the 32-bit field, so the cast loses nothing. The first is the smallest size
    // that must be refused.
    declare_size(apk, static_cast<std::uint32_t>(declared));
    EXPECT_EQ(import_database(apk).error(), "calibration database larger than 256 MiB");
  }
  const fs::path plain = root_ / "huge.db";
  write_sparse_database(plain, limit + 1);
  EXPECT_EQ(import_database(plain).error(), "calibration database larger than 256 MiB");
  EXPECT_EQ(read_text(user_copy()), kDatabase);
  EXPECT_EQ(files_in(user_copy().parent_path()), std::vector<std::string>{"usbOTDR.db"});
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // On Linux this is in KiB and is a high-water mark that never falls. The difference of two
  // readings shows only growth beyond the earlier peak, so a test must keep its own use low before
  // the first reading.
  return usage.ru_maxrss;
}

// The copy is streamed from the file or the inflating archive: a 32 MiB database raises the
// process's peak memory by far less than its size.
TEST_F(PrefsTest, ImportCopiesALargeDatabaseWithoutHoldingItInMemory) {
  const fs::path plain = root_ / "large.db";
  // Built in place: holding it in memory here would raise the peak that the check measures from.
  ASSERT_TRUE(taliq_fixtures::build_database(plain, std::string(taliq_fixtures::calibration_sql()) +
                                                        "CREATE TABLE pad (x); INSERT INTO pad VALUES (zeroblob(32 << 20));")
                  .has_value());
  const std::uint64_t size = fs::file_size(plain);
  const fs::path apk = root_ / "large.apk";
  {
    int error = 0;
    zip_t* archive = zip_open(apk.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    // Start 0 and length -1 mean the whole file. libzip reads it piece by piece during zip_close,
    // which keeps the archive's making from raising the peak too.
    zip_source_t* source = zip_source_file(archive, plain.c_str(), 0, -1);  // read while writing
    ASSERT_GE(zip_file_add(archive, "assets/usbOTDR.db", source, 0), 0);
    ASSERT_EQ(zip_close(archive), 0);
  }
  // The padding is 32 MiB of zeros and shrinks to almost nothing. The check makes sure that the
  // second round really goes through inflating.
  ASSERT_LT(fs::file_size(apk), size / 100);  // deflated
  for (const fs::path& chosen : {plain, apk}) {
    SCOPED_TRACE(chosen.filename().string());
    // Without this the second round could find the first round's copy, which has the same size and
    // start.
    fs::remove(user_copy());
    const long before = peak_rss_kib();
    const auto result = import_database(chosen);
    ASSERT_TRUE(result.has_value()) << result.error();
    // 8 MiB of growth is allowed for a copy of more than 32 MiB, which leaves room for buffers but
    // not for the whole database.
    EXPECT_LT(peak_rss_kib() - before, 8 * 1024);
    EXPECT_EQ(fs::file_size(user_copy()), size);
    std::ifstream copy(user_copy(), std::ios::binary);
    // Only the first 15 bytes are read back. Reading the whole copy would raise the peak and hide
    // growth in the second round.
    std::string start(kSqlite15.size(), '\0');
    copy.read(start.data(), static_cast<std::streamsize>(start.size()));
    EXPECT_EQ(start, kSqlite15);
  }
}

TEST_F(PrefsTest, ImportReportsFileSystemFailuresWithThePath) {
  const fs::path missing = root_ / "nowhere.db";
  EXPECT_EQ(import_database(missing).error(), missing.string() + ": No such file or directory");
  EXPECT_EQ(import_database(root_).error(), root_.string() + ": Is a directory");

  const fs::path chosen = root_ / "good.db";
  write_text(chosen, kDatabase);
  write_text(root_ / "config", "a file where the directory should be");
  // The path shows which side failed: the chosen file in the two cases above, the destination
  // directory here. The chosen file has only the magic and is no usable database, so the directory
  // must be made before the content is checked.
  EXPECT_EQ(import_database(chosen).error(), user_copy().parent_path().string() + ": Not a directory");
}

TEST_F(PrefsTest, FailedImportWriteLeavesTheEarlierCopyIntact) {
  // Differs from the start of the chosen file, so a partly written copy could not pass for the
  // earlier one.
  write_text(user_copy(), kSqlite15);
  const fs::path chosen = root_ / "bigger.db";
  write_text(chosen, kDatabase + std::string(100, 'x'));
  // Declared outside the block so that it outlives the limit. A default expected holds a value, so
  // the failure asserted below can only come from the import.
  std::expected<fs::path, std::string> result;
  {
    FileSizeLimit limit(64);
    result = import_database(chosen);
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), user_copy().string() + ": File too large");
  EXPECT_EQ(read_text(user_copy()), kSqlite15);
  EXPECT_EQ(files_in(user_copy().parent_path()), std::vector<std::string>{"usbOTDR.db"});
}

TEST_F(PrefsTest, ImportCreatesTheCopyWithTheDefaultModeUnderTheUmask) {
  const fs::path chosen = root_ / "good.db";
  // A complete calibration database is needed, since the copy is put in place only after the
  // engine has accepted it.
  write_text(chosen, calibration_database());
  const mode_t old_mask = ::umask(022);
  const auto result = import_database(chosen);
  ::umask(old_mask);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(mode_of(user_copy()), 0644U);
  EXPECT_EQ(mode_of(user_copy().parent_path()), 0755U);
}

// The temporary file was the target's name with a suffix, past the limit of a name (255
// bytes) for long names: the settings file and the user copy, as links to such names.
TEST_F(PrefsTest, StoreAndImportWriteUnderTheLongestName) {
  const fs::path real_settings = root_ / "dotfiles" / longest_name();
  const fs::path real_copy = root_ / "databases" / longest_name();
  write_text(real_settings, "theme = dark\n");
  write_text(real_copy, kDatabase);
  fs::create_directories(user_copy().parent_path());
  // The links have short names and only their targets reach 255 bytes, so the limit matters only
  // once the link is followed and a temporary file is made beside the target.
  fs::create_symlink(real_settings, settings_file());
  fs::create_symlink(real_copy, user_copy());

  store("theme", "light");
  // The streamed part is evaluated only when the expectation fails, so back() is not called on an
  // empty list.
  EXPECT_TRUE(warnings().empty()) << warnings().back();
  EXPECT_EQ(read_text(real_settings), "theme = light\n");

  const fs::path chosen = root_ / "download" / longest_name();
  const std::string database = calibration_database();
  write_text(chosen, database);
  const auto result = import_database(chosen);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(read_text(real_copy), database);
  EXPECT_EQ(files_in(real_copy.parent_path()), std::vector<std::string>{longest_name()});
}

}  // namespace
}  // namespace taliq_desktop::prefs
