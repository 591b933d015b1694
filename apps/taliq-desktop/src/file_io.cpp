#include "file_io.hpp"

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace taliq_desktop {
namespace {

// Empty data makes no system call and succeeds. A call interrupted by a signal before it wrote
// anything is repeated.
std::error_code write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return last_error();
    }
    // The system may accept fewer bytes than asked, so the loop goes on with what is left.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// The file a write to `path` must replace: the target of a symbolic link, else `path`.
std::filesystem::path replaced_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
    // A rename onto the link itself would replace the link and leave the file it names unchanged.
    auto target = std::filesystem::weakly_canonical(path, ec);
    if (!ec) {
      return target;
    }
  }
  return path;
}

// Reads until the end of the file or until more than `max_bytes` are in; `data` holds what was read.
std::error_code read_up_to(int fd, std::size_t max_bytes, std::vector<std::uint8_t>& data) {
  constexpr std::size_t chunk = 65536;
  while (data.size() <= max_bytes) {
    const std::size_t old_size = data.size();
    const std::size_t room = max_bytes - old_size;  // one byte more shows that the file is longer
    // The extra byte is added only when room is below the chunk size, so the sum cannot overflow
    // even with the largest limit. With a limit of 10, 11 bytes are asked for: a file of 10 comes
    // back short and ends the loop, a longer one leaves 11 bytes in data.
    const std::size_t wanted = room < chunk ? room + 1 : chunk;
    data.resize(old_size + wanted);
    const auto n = read_full(fd, std::span(data).subspan(old_size));
    // Cuts the buffer back to the bytes that arrived; on an error the whole new chunk goes, and
    // earlier chunks stay.
    data.resize(old_size + n.value_or(0));
    if (!n) {
      return n.error();
    }
    if (*n < wanted) {
      break;  // the end of the file
    }
  }
  return {};
}

// The one error of this module that no system call reports.
class FileKindCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "taliq_desktop::file_io"; }
  [[nodiscard]] std::string message(int) const override { return "not a regular file"; }
};

}  // namespace

// Must be called straight after the failed call, before another one can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

std::error_code not_a_regular_file() {
  static const FileKindCategory category;
  return {1, category};
}

std::expected<Fd, std::error_code> open_regular_file(const std::filesystem::path& path) {
  // Without O_NONBLOCK the open of a FIFO waits for a writer, for good if none comes; O_NOCTTY
  // keeps a terminal from becoming the program's own.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    return std::unexpected(last_error());
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(last_error());
  }
  if (S_ISDIR(info.st_mode)) {
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(not_a_regular_file());
  }
  return fd;
}

bool regular_file_larger_than(int fd, std::uint64_t max_bytes) {
  struct stat info {};
  // Size is trusted only for regular files, as pipes and devices report none that is useful here.
  // The comparison copes with a signed size against an unsigned limit.
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && std::cmp_greater(info.st_size, max_bytes);
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_rest(int fd, std::size_t max_bytes) {
  std::vector<std::uint8_t> data;
  if (auto ec = read_up_to(fd, max_bytes, data)) {
    return std::unexpected(ec);
  }
  // One byte over the limit is enough to prove the file too long, so exactly max_bytes still
  // succeeds.
  if (data.size() > max_bytes) {
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  return data;
}

Fd::~Fd() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// Pipes and terminals may deliver less than asked before their end, so the loop continues until
// the buffer is full or a read returns 0. Callers may therefore take a short count as the end of
// the file.
std::expected<std::size_t, std::error_code> read_full(int fd, std::span<std::uint8_t> buffer) {
  std::size_t size = 0;
  while (size < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + size, buffer.size() - size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::unexpected(last_error());
    }
    if (n == 0) {
      break;
    }
    size += static_cast<std::size_t>(n);
  }
  return size;
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_file(const std::filesystem::path& path,
                                                                    std::size_t max_bytes) {
  const auto fd = open_regular_file(path);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  if (regular_file_larger_than(fd->get(), max_bytes)) {
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  return read_rest(fd->get(), max_bytes);
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_file_start(const std::filesystem::path& path,
                                                                          std::size_t n) {
  const auto fd = open_regular_file(path);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  std::vector<std::uint8_t> data;
  if (n > 0) {
    if (auto ec = read_up_to(fd->get(), n - 1, data)) {
      return std::unexpected(ec);
    }
  }
  return data;
}

std::expected<FileReplacement, std::error_code> FileReplacement::create(const std::filesystem::path& path) {
  std::filesystem::path target = replaced_file(path);
  // The rename needs only the directory's permission; a file the user may not write must stay
  // refused, as a plain write would refuse it.
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) {
    return std::unexpected(last_error());
  }
  // Created like the target itself would be (0666 under the umask), under a name no other
  // writer uses. The name is not the target's with a suffix, which would pass the file
  // system's limit of a name (255 bytes) for long names the target itself may have.
  static std::atomic<unsigned> counter{0};
  std::string temp;
  int fd = -1;
  do {
    temp = (target.parent_path() / fmt::format(".taliq-{}-{}.tmp", ::getpid(), counter++)).native();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EEXIST);
  if (fd < 0) {
    return std::unexpected(last_error());
  }
  FileReplacement replacement(std::move(target), std::move(temp), fd);
  struct stat existing {};
  if (::stat(replacement.target_.c_str(), &existing) == 0 && ::fchmod(fd, existing.st_mode & 07777) != 0) {
    return std::unexpected(last_error());
  }
  return replacement;
}

// The source is left with no descriptor and no temporary name, so its destructor neither closes
// nor deletes anything.
FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})), fd_(std::exchange(other.fd_, -1)) {}

FileReplacement::~FileReplacement() { discard(); }

// Can run twice without harm, as happens when commit fails and the destructor follows.
void FileReplacement::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

std::error_code FileReplacement::write(std::span<const std::uint8_t> data) { return write_all(fd_, data); }

std::expected<void, std::error_code> FileReplacement::commit() {
  const auto fail = [this](std::error_code ec) -> std::expected<void, std::error_code> {
    discard();
    return std::unexpected(ec);
  };
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on incomplete content.
  if (::fsync(fd_) != 0) {
    return fail(last_error());
  }
  // Closing reports the error that a deferred write may only show here.
  const int fd = std::exchange(fd_, -1);
  // fd_ is given up before the close, so a failure here does not lead discard to close the same
  // number again.
  if (::close(fd) != 0) {
    return fail(last_error());
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    return fail(last_error());
  }
  // The temporary name no longer belongs to this object, so the destructor must not unlink it.
  temp_.clear();
  return {};
}

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::span<const std::uint8_t> data) {
  auto replacement = FileReplacement::create(path);
  if (!replacement) {
    return std::unexpected(replacement.error());
  }
  if (auto ec = replacement->write(data)) {
    // Returning here drops the replacement, which deletes the partly written file.
    return std::unexpected(ec);
  }
  return replacement->commit();
}

}  // namespace taliq_desktop
