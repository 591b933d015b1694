#pragma once
// Whole-file reads and crash-safe whole-file writes for the program's own files.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace taliq_desktop {

// An open file descriptor (or a negative value), closed when the object goes. Move-only.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// errno as an error code: what the last failed system call reported.
[[nodiscard]] std::error_code last_error();

// The error of a path that names a FIFO, a device or a socket where a file is to be read:
// "not a regular file".
[[nodiscard]] std::error_code not_a_regular_file();

// Opens an existing regular file for reading (a symbolic link is followed) without waiting: a
// FIFO, a device or a socket fails with not_a_regular_file() and a directory with EISDIR
// ("Is a directory"), none of them blocking; otherwise the operating system's error.
[[nodiscard]] std::expected<Fd, std::error_code> open_regular_file(const std::filesystem::path& path);

// Whether `fd` is a regular file of more than `max_bytes`; false also when its size cannot be
// learnt, where the bounded read that follows still refuses a file that is too large.
[[nodiscard]] bool regular_file_larger_than(int fd, std::uint64_t max_bytes);

// The rest of the file from the current position; the operating system's error otherwise.
// More than `max_bytes` fails with EFBIG ("File too large") without more than that being read.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::error_code> read_rest(int fd, std::size_t max_bytes);

// The whole content of the regular file (opened as open_regular_file does); the operating
// system's error otherwise. A file of more than `max_bytes` fails with EFBIG ("File too
// large") without more than that being read.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::error_code> read_file(
    const std::filesystem::path& path, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// The first `n` bytes of the regular file (opened as open_regular_file does), or all of it
// when it is shorter.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::error_code> read_file_start(
    const std::filesystem::path& path, std::size_t n);

// Reads into the whole buffer, less only at the end of the file; the number of bytes read, or
// the operating system's error.
[[nodiscard]] std::expected<std::size_t, std::error_code> read_full(int fd, std::span<std::uint8_t> buffer);

// A new file in the directory of `path`, written piece by piece, that is flushed to disk and
// renamed over `path` on commit, so that readers and a crash see either the old file or the
// new one whole. The new file's name is short (".taliq-PID-N.tmp"), so that every name the
// file system takes for `path` can be written. It gets the permission bits 0666 under the
// process's umask, or those of the file it replaces; a symbolic link at `path` is followed,
// so the file it names is replaced. An existing file the process may not write is refused
// with the error a plain write would give (EACCES, EROFS). Dropped without a successful
// commit, the new file is removed and the target is untouched. Move-only; one thread at a
// time.
class FileReplacement {
 public:
  [[nodiscard]] static std::expected<FileReplacement, std::error_code> create(const std::filesystem::path& path);
  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&&) = delete;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  // Appends to the new file.
  [[nodiscard]] std::error_code write(std::span<const std::uint8_t> data);
  // The new file's path until commit, for a check of what was written before it replaces the
  // target.
  [[nodiscard]] std::filesystem::path written_path() const { return temp_; }
  // Flushes the new file and puts it in the target's place.
  [[nodiscard]] std::expected<void, std::error_code> commit();

 private:
  FileReplacement(std::filesystem::path target, std::string temp, int fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
  void discard();

  std::filesystem::path target_;
  std::string temp_;  // empty once committed or moved from
  int fd_;
};

// `data` as the whole new content of `path`, through a FileReplacement.
[[nodiscard]] std::expected<void, std::error_code> write_file_atomically(
    const std::filesystem::path& path, std::span<const std::uint8_t> data);

}  // namespace taliq_desktop
