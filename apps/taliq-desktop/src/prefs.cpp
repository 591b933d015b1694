#include "prefs.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zip.h>

#include "file_io.hpp"
#include "otdr_core/params.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace taliq_desktop::prefs {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDatabaseName = "usbOTDR.db";
constexpr std::string_view kApkEntry = "assets/usbOTDR.db";
constexpr std::string_view kSqliteMagic = "SQLite format 3";
// Far above any real calibration database (a few MB), and a bound on the copy's disk space.
constexpr std::uint64_t kMaxDatabaseBytes = std::uint64_t{256} << 20;
constexpr std::string_view kTooLarge = "calibration database larger than 256 MiB";
constexpr std::size_t kCopyPieceBytes = 65536;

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

fs::path user_copy_path() { return config_dir() / kDatabaseName; }

// Far above a file of a few key = value lines.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The settings file's text, empty when there is none; otherwise why it cannot be read. Only a
// regular file of bounded size is read, and opening does not wait, so that a FIFO or a device
// in its place can neither hold up start-up nor fill the memory.
std::expected<std::string, std::string> read_settings(const fs::path& path) {
  const auto fd = open_regular_file(path);
  if (!fd) {
    if (fd.error() == std::errc::no_such_file_or_directory || fd.error() == std::errc::not_a_directory) {
      return std::string();  // no settings file (yet)
    }
    return std::unexpected(os_error(path, fd.error()));
  }
  const auto too_large = [&] {
    return std::unexpected(fmt::format("{}: larger than {} bytes", display(path), kMaxSettingsBytes));
  };
  if (regular_file_larger_than(fd->get(), kMaxSettingsBytes)) {
    return too_large();
  }
  const auto data = read_rest(fd->get(), kMaxSettingsBytes);  // the file may have grown since
  if (!data) {
    return data.error() == std::errc::file_too_large ? too_large()
                                                     : std::unexpected(os_error(path, data.error()));
  }
  return std::string(data->begin(), data->end());
}

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Reads into the whole buffer, less only at the end of the entry; the reader's texts on
// failure. The CRC is only checked once the reader has reached the end of the entry.
std::expected<std::size_t, std::string> read_entry(zip_file_t* entry, std::span<std::uint8_t> buffer) {
  std::size_t size = 0;
  while (size < buffer.size()) {
    const zip_int64_t n = zip_fread(entry, buffer.data() + size, buffer.size() - size);
    if (n < 0) {
      zip_error_t* fault = zip_file_get_error(entry);
      if (zip_error_code_zip(fault) == ZIP_ER_CRC) {
        return std::unexpected(std::string("Invalid checksum"));
      }
      return std::unexpected(std::string(zip_error_strerror(fault)));
    }
    if (n == 0) {
      break;
    }
    size += static_cast<std::size_t>(n);
  }
  return size;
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

// The most bytes the database may have, and the text that refuses more.
struct SizeLimit {
  std::uint64_t bytes;
  std::string_view error;
};

// Why the database file at `path` is of no use to the program, if it is not: it must open
// read-only, hold what the controls read from it and pass the engine's integrity check. The
// engine leaves the files of a write-ahead log beside a database in that mode; they go again.
std::optional<std::string> unusable_database(const fs::path& path) {
  std::optional<otdr_core::params::ParamsError> error;
  if (auto db = otdr_core::params::open_readable(path); !db) {
    error = std::move(db.error());
  } else if (auto intact = otdr_core::params::check_integrity(*db); !intact) {
    error = std::move(intact.error());
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    ::unlink((path.native() + suffix).c_str());
  }
  if (!error) {
    return std::nullopt;
  }
  const auto* engine = std::get_if<otdr_core::params::ParamsError::Database>(&error->kind);
  return fmt::format("not a usable calibration database: {}", engine ? engine->message : error->to_string());
}

// Copies the database, whose first bytes `head` are already read and checked, to the user copy,
// reading the rest piece by piece with `read` (the number of bytes read, less than asked only
// at the end, or an error text). Nothing replaces an earlier copy until all of it is read and
// written and the copy is found usable.
template <class Read>
std::expected<fs::path, std::string> write_user_copy(std::span<const std::uint8_t> head, Read read,
                                                     SizeLimit limit) {
  const fs::path target = user_copy_path();
  const fs::path dir = target.parent_path();
  if (auto ec = make_directories(dir)) {
    return std::unexpected(os_error(dir, ec));
  }
  auto copy = FileReplacement::create(target);
  if (!copy) {
    return std::unexpected(os_error(target, copy.error()));
  }
  std::uint64_t total = 0;
  const auto append = [&](std::span<const std::uint8_t> piece) -> std::optional<std::string> {
    total += piece.size();
    if (total > limit.bytes) {
      return std::string(limit.error);
    }
    if (auto ec = copy->write(piece)) {
      return os_error(target, ec);
    }
    return std::nullopt;
  };
  if (auto failed = append(head)) {
    return std::unexpected(std::move(*failed));
  }
  std::vector<std::uint8_t> buffer(kCopyPieceBytes);
  for (std::size_t n = buffer.size(); n == buffer.size();) {  // a short piece is the last
    auto got = read(std::span<std::uint8_t>(buffer));
    if (!got) {
      return std::unexpected(std::move(got.error()));
    }
    n = *got;
    if (auto failed = append({buffer.data(), n})) {
      return std::unexpected(std::move(*failed));
    }
  }
  if (auto unusable = unusable_database(copy->written_path())) {
    return std::unexpected(std::move(*unusable));
  }
  if (auto committed = copy->commit(); !committed) {
    return std::unexpected(os_error(target, committed.error()));
  }
  return target;
}

// The archive reader's own handle on the open file `fd`, or nothing; the handle closes with
// the reader's source.
std::FILE* reader_file(int fd) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  std::FILE* file = own >= 0 ? ::fdopen(own, "rb") : nullptr;
  if (file == nullptr && own >= 0) {
    ::close(own);
  }
  return file;
}

// Imports the database entry of a vendor application package, the file open as `fd`,
// decompressing it piece by piece. The archive is read from that descriptor, not opened again
// by name, so it is the regular file that was checked.
std::expected<fs::path, std::string> import_from_apk(int fd) {
  zip_error_t error;
  zip_error_init(&error);
  std::FILE* file = reader_file(fd);
  zip_source_t* source = file ? zip_source_filep_create(file, 0, -1, &error) : nullptr;
  if (file == nullptr) {
    zip_error_set(&error, ZIP_ER_OPEN, errno);
  } else if (source == nullptr) {
    std::fclose(file);
  }
  std::unique_ptr<zip_t, ZipCloser> archive(source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr);
  if (!archive) {
    zip_source_free(source);  // null-safe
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
  // A small archive can declare, and inflate to, gigabytes: refused before anything is read.
  const bool size_known = (stat.valid & ZIP_STAT_SIZE) != 0;
  if (size_known && stat.size > kMaxDatabaseBytes) {
    return std::unexpected(std::string(kTooLarge));
  }
  std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
  if (!entry) {
    return std::unexpected(missing);
  }
  std::array<std::uint8_t, kSqliteMagic.size()> head{};
  const auto got = read_entry(entry.get(), head);
  if (!got) {
    return std::unexpected(got.error());
  }
  const std::span<const std::uint8_t> start(head.data(), *got);
  if (!is_sqlite_database(start)) {
    return std::unexpected(std::string("not an SQLite calibration database"));
  }
  const SizeLimit limit = size_known ? SizeLimit{stat.size, "File is larger than its declared uncompressed size"}
                                     : SizeLimit{kMaxDatabaseBytes, kTooLarge};
  return write_user_copy(
      start, [&](std::span<std::uint8_t> buffer) { return read_entry(entry.get(), buffer); }, limit);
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
  const auto fd = open_regular_file(chosen);
  if (!fd) {
    return std::unexpected(os_error(chosen, fd.error()));
  }
  std::array<std::uint8_t, kSqliteMagic.size()> head{};
  const auto got = read_full(fd->get(), head);
  if (!got) {
    return std::unexpected(os_error(chosen, got.error()));
  }
  const std::span<const std::uint8_t> start(head.data(), *got);
  if (start.size() >= 2 && start[0] == 'P' && start[1] == 'K') {
    return import_from_apk(fd->get());
  }
  if (!is_sqlite_database(start)) {
    return std::unexpected(std::string("not an SQLite calibration database"));
  }
  if (regular_file_larger_than(fd->get(), kMaxDatabaseBytes)) {
    return std::unexpected(std::string(kTooLarge));
  }
  const auto read = [&](std::span<std::uint8_t> buffer) -> std::expected<std::size_t, std::string> {
    const auto n = read_full(fd->get(), buffer);
    if (!n) {
      return std::unexpected(os_error(chosen, n.error()));
    }
    return *n;
  };
  return write_user_copy(start, read, {kMaxDatabaseBytes, kTooLarge});
}

}  // namespace taliq_desktop::prefs
