#include "file_io.hpp"

#include <algorithm>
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

std::error_code last_error() { return {errno, std::system_category()}; }

// Closes the descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  [[nodiscard]] int get() const { return fd_; }
  // Closes now, reporting the error that a deferred write may only show here.
  [[nodiscard]] std::error_code close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }

 private:
  int fd_;
};

std::error_code write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return last_error();
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// The file a write to `path` must replace: the target of a symbolic link, else `path`.
std::filesystem::path replaced_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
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
    data.resize(old_size + (room < chunk ? room + 1 : chunk));
    const ssize_t n = ::read(fd, data.data() + old_size, data.size() - old_size);
    data.resize(old_size + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && errno != EINTR) {
      return last_error();
    }
    if (n == 0) {
      break;
    }
  }
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::error_code> read_file(const std::filesystem::path& path,
                                                                    std::size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(last_error());
  }
  const auto too_large = std::make_error_code(std::errc::file_too_large);
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
      std::cmp_greater(info.st_size, max_bytes)) {
    return std::unexpected(too_large);
  }
  std::vector<std::uint8_t> data;
  if (auto ec = read_up_to(fd.get(), max_bytes, data)) {
    return std::unexpected(ec);
  }
  if (data.size() > max_bytes) {
    return std::unexpected(too_large);
  }
  return data;
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_file_start(const std::filesystem::path& path,
                                                                          std::size_t n) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(last_error());
  }
  std::vector<std::uint8_t> data;
  if (n > 0) {
    if (auto ec = read_up_to(fd.get(), n - 1, data)) {
      return std::unexpected(ec);
    }
  }
  return data;
}

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::span<const std::uint8_t> data) {
  const std::filesystem::path target = replaced_file(path);
  // The rename needs only the directory's permission; a file the user may not write must stay
  // refused, as a plain write would refuse it.
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) {
    return std::unexpected(last_error());
  }
  // Created like the target itself would be (0666 under the umask), under a name no other
  // writer uses.
  static std::atomic<unsigned> counter{0};
  std::string temp;
  int raw_fd = -1;
  do {
    temp = fmt::format("{}.tmp-{}-{}", target.native(), ::getpid(), counter++);
    raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (raw_fd < 0 && errno == EEXIST);
  Fd fd(raw_fd);
  if (fd.get() < 0) {
    return std::unexpected(last_error());
  }
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  };
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0 && ::fchmod(fd.get(), existing.st_mode & 07777) != 0) {
    return fail(last_error());
  }
  if (auto ec = write_all(fd.get(), data)) {
    return fail(ec);
  }
  if (::fsync(fd.get()) != 0) {
    return fail(last_error());
  }
  if (auto ec = fd.close()) {
    return fail(ec);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail(last_error());
  }
  return {};
}

}  // namespace taliq_desktop
