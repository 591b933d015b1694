#pragma once
// Whole-file reads and crash-safe whole-file writes for the program's own files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

namespace taliq_desktop {

// The whole content of the file; the operating system's error otherwise.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::error_code> read_file(
    const std::filesystem::path& path);

// Writes `data` to a new file in the target's directory, flushes it to disk and renames it
// over `path`, so that readers and a crash see either the old file or the new one whole.
// A new file gets the permission bits 0666 under the process's umask, a replaced one keeps
// its bits; a symbolic link at `path` is followed, so the file it names is replaced. On
// failure the temporary file is removed and the target is untouched.
[[nodiscard]] std::expected<void, std::error_code> write_file_atomically(
    const std::filesystem::path& path, std::span<const std::uint8_t> data);

}  // namespace taliq_desktop
