#include "file_io.hpp"

#include <atomic>
#include <cerrno>
#include <string>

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

}  // namespace

std::expected<std::vector<std::uint8_t>, std::error_code> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(last_error());
  }
  std::vector<std::uint8_t> data;
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(last_error());
    }
    if (n == 0) {
      return data;
    }
    data.insert(data.end(), buffer, buffer + n);
  }
}

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::span<const std::uint8_t> data) {
  const std::filesystem::path target = replaced_file(path);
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
