#pragma once
// Whole-file reads and crash-safe whole-file writes for the program's own files.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <span>
#include <system_error>
#include <vector>

namespace taliq_desktop {

// The whole content of the file; the operating system's error otherwise. A file of more than
// `max_bytes` fails with EFBIG ("File too large") without more than that being read.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::error_code> read_file(
    const std::filesystem::path& path, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// The first `n` bytes of the file, or all of it when it is shorter.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::error_code> read_file_start(
    const std::filesystem::path& path, std::size_t n);

// Writes `data` to a new file in the target's directory, flushes it to disk and renames it
// over `path`, so that readers and a crash see either the old file or the new one whole.
// A new file gets the permission bits 0666 under the process's umask, a replaced one keeps
// its bits; a symbolic link at `path` is followed, so the file it names is replaced. An existing
// file the process may not write is refused with the error a plain write would give (EACCES,
// EROFS). On failure the temporary file is removed and the target is untouched.
[[nodiscard]] std::expected<void, std::error_code> write_file_atomically(
    const std::filesystem::path& path, std::span<const std::uint8_t> data);

}  // namespace taliq_desktop
