#include "prefs.hpp"

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "file_io.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace taliq_desktop::prefs {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDatabaseName = "usbOTDR.db";
constexpr std::string_view kApkEntry = "assets/usbOTDR.db";
constexpr std::string_view kSqliteMagic = "SQLite format 3";

spdlog::logger& logger() {
  static const auto log = support::log::get("taliq_desktop::prefs");
  return *log;
}

std::string display(const fs::path& path) { return support::utf8_lossy(path.native()); }

std::string os_error(const fs::path& path, std::error_code ec) {
  return fmt::format("{}: {}", display(path), ec.message());
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

fs::path settings_path() { return config_dir() / "settings"; }

// Far above a file of a few key = value lines.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct FdCloser {
  void operator()(const int* fd) const { ::close(*fd); }
};

// The settings file's text, empty when there is none; otherwise why it cannot be read. Only a
// regular file of bounded size is read, and opening does not wait, so that a FIFO or a device
// in its place can neither hold up start-up nor fill the memory.
std::expected<std::string, std::string> read_settings(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      return std::string();  // no settings file (yet)
    }
    return std::unexpected(os_error(path, {error, std::system_category()}));
  }
  const std::unique_ptr<const int, FdCloser> closer(&fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(os_error(path, {errno, std::system_category()}));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(fmt::format("{}: not a regular file", display(path)));
  }
  const auto too_large = [&] {
    return std::unexpected(fmt::format("{}: larger than {} bytes", display(path), kMaxSettingsBytes));
  };
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxSettingsBytes) {
    return too_large();
  }
  std::string text(kMaxSettingsBytes + 1, '\0');
  std::size_t size = 0;
  while (size < text.size()) {
    const ssize_t n = ::read(fd, text.data() + size, text.size() - size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::unexpected(os_error(path, {errno, std::system_category()}));
    }
    if (n == 0) {
      break;
    }
    size += static_cast<std::size_t>(n);
  }
  if (size > kMaxSettingsBytes) {
    return too_large();  // it grew since
  }
  text.resize(size);
  return text;
}

fs::path user_copy_path() { return config_dir() / kDatabaseName; }

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// The bytes of the database entry of a vendor application package held in `data`.
std::expected<std::vector<std::uint8_t>, std::string> extract_apk_database(std::span<const std::uint8_t> data) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &error);
  if (!source) {
    std::string text = fmt::format("not an APK: {}", zip_error_strerror(&error));
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    zip_source_free(source);
    std::string text = fmt::format("not an APK: {}", zip_error_strerror(&error));
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  zip_error_fini(&error);

  const std::string missing = fmt::format("no {} in that APK", kApkEntry);
  const zip_int64_t index = zip_name_locate(archive.get(), std::string(kApkEntry).c_str(), ZIP_FL_ENC_RAW);
  zip_stat_t stat;
  if (index < 0 || zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0 ||
      ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)) {
    return std::unexpected(missing);
  }
  std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
  if (!entry) {
    return std::unexpected(missing);
  }
  const bool size_known = (stat.valid & ZIP_STAT_SIZE) != 0;
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  // The CRC is only checked once the reader has reached the end of the entry.
  for (;;) {
    const zip_int64_t n = zip_fread(entry.get(), buffer, sizeof buffer);
    if (n < 0) {
      zip_error_t* fault = zip_file_get_error(entry.get());
      if (zip_error_code_zip(fault) == ZIP_ER_CRC) {
        return std::unexpected(std::string("Invalid checksum"));
      }
      return std::unexpected(std::string(zip_error_strerror(fault)));
    }
    if (n == 0) {
      return bytes;
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
    if (size_known && bytes.size() > stat.size) {
      return std::unexpected(std::string("File is larger than its declared uncompressed size"));
    }
  }
}

bool is_sqlite_database(std::span<const std::uint8_t> data) {
  return data.size() >= kSqliteMagic.size() &&
         std::equal(kSqliteMagic.begin(), kSqliteMagic.end(), data.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

std::error_code make_directories(const fs::path& dir) {
  // std::filesystem creates directories with 0777 under the umask.
  std::error_code ec;
  fs::create_directories(dir, ec);
  return ec;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

fs::path config_dir() {
  fs::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME")) {
    base = fs::path(home) / ".config";
  }
  return base / "taliq";
}

Settings load() {
  Settings settings;
  const fs::path path = settings_path();
  const auto read = read_settings(path);
  if (!read) {
    logger().warn("{}; using the default settings", read.error());
    return settings;
  }
  std::string_view text = *read;
  if (support::utf8_lossy(text) != text) {
    logger().warn("{}: not UTF-8 text; using the default settings", display(path));
    return settings;
  }
  if (text.starts_with(kByteOrderMark)) {
    text.remove_prefix(kByteOrderMark.size());  // as some editors write
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (auto entry = parse_line(line)) {
      settings.insert_or_assign(std::move(entry->first), std::move(entry->second));
    }
    pos = end + 1;
  }
  return settings;
}

std::optional<std::pair<std::string, std::string>> parse_line(std::string_view line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{std::string(support::trim_white_space(line.substr(0, eq))), std::string(support::trim_white_space(line.substr(eq + 1)))};
}

std::string serialize(const Settings& settings) {
  std::string text;
  for (const auto& [key, value] : settings) {
    text += fmt::format("{} = {}\n", key, value);
  }
  return text;
}

void store(std::string_view key, std::string_view value) {
  Settings settings = load();
  settings.insert_or_assign(std::string(key), std::string(value));
  const std::string text = serialize(settings);
  const fs::path path = settings_path();
  std::error_code ec = make_directories(config_dir());
  if (!ec) {
    if (auto written = write_file_atomically(path, as_bytes(text)); !written) {
      ec = written.error();
    }
  }
  if (ec) {
    logger().warn("{}", os_error(path, ec));
  }
}

fs::path database_path() {
  if (const char* env = std::getenv("OTDR_DB")) {
    return env;
  }
  const fs::path user_copy = user_copy_path();
  for (const fs::path& place : {user_copy, fs::path("/etc/taliq/usbOTDR.db"), shared_database_path()}) {
    if (path_exists(place)) {
      return place;
    }
  }
  return user_copy;
}

fs::path shared_database_path() {
  const fs::path fallback = "/usr/share/taliq/usbOTDR.db";
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Like a path's parent in the usual sense: the root and an empty path have none.
  auto parent = [](const fs::path& p) -> std::optional<fs::path> {
    if (!p.has_relative_path()) {
      return std::nullopt;
    }
    return p.parent_path();
  };
  if (ec) {
    return fallback;
  }
  const auto bin = parent(exe);
  const auto prefix = bin ? parent(*bin) : std::nullopt;
  if (!prefix) {
    return fallback;
  }
  fs::path candidate = *prefix / "share/taliq" / kDatabaseName;
  return path_exists(candidate) ? candidate : fallback;
}

std::expected<fs::path, std::string> import_database(const fs::path& chosen) {
  const fs::path target = user_copy_path();
  auto data = read_file(chosen);
  if (!data) {
    return std::unexpected(os_error(chosen, data.error()));
  }
  std::vector<std::uint8_t> database = std::move(*data);
  if (database.size() >= 2 && database[0] == 'P' && database[1] == 'K') {
    auto entry = extract_apk_database(database);
    if (!entry) {
      return std::unexpected(entry.error());
    }
    database = std::move(*entry);
  }
  if (!is_sqlite_database(database)) {
    return std::unexpected(std::string("not an SQLite calibration database"));
  }
  const fs::path dir = target.parent_path();
  if (auto ec = make_directories(dir)) {
    return std::unexpected(os_error(dir, ec));
  }
  if (auto written = write_file_atomically(target, database); !written) {
    return std::unexpected(os_error(target, written.error()));
  }
  return target;
}

}  // namespace taliq_desktop::prefs
