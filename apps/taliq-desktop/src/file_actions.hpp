#pragma once
// The file work behind the trace view's buttons, without a window: loading a SOR file into a
// `LoadedTrace`, the `SorFile` that saving and the report write, the CSV text, the proposed
// report name, and writing a file so that a failure leaves no half-written one behind. Each
// returns the status line's text. Called on the UI thread; nothing here is shared.

#include <chrono>
#include <cstddef>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "loaded_trace.hpp"
#include "otdr_core/analysis.hpp"
#include "otdr_core/sor.hpp"

namespace taliq_desktop {

// A SOR file read into a trace record, analysed.
struct OpenedSor {
  LoadedTrace trace;
  // The status line's text when the file opened with a remark (a checksum that does not
  // match); nothing leaves the status line as it was.
  std::optional<std::string> note;
};

// Real trace files are at most a few MB; a larger file is refused before it is read.
inline constexpr std::size_t kMaxSorFileBytes = std::size_t{32} << 20;

// Reads, parses and analyses the file. Most instruments store a checksum other than the
// standard's, so a mismatch still opens the file, with a note; any other failure is the
// status text "Open failed: {}": a file that does not begin with a Map block is "not a SR-4731
// v2 file" without being read further, one over kMaxSorFileBytes "File too large".
[[nodiscard]] std::expected<OpenedSor, std::string> load_sor(const std::filesystem::path& path);

// The file's name as shown: its last component as `support::displayable` draws it (invalid
// UTF-8 replaced, control characters as escapes); empty without one.
[[nodiscard]] std::string display_name(const std::filesystem::path& path);

// The key events written for an analysis: every event but the launch, with the kind's code
// and the values that are not finite written as 0.
[[nodiscard]] std::vector<otdr_core::sor::SorEvent> sor_key_events(std::span<const otdr_core::analysis::Event> events);

// The document to save or report on: a copy of the opened file, or one built from the
// measured trace and its analysis, dated `now` (seconds since 1970 UTC, low 32 bits).
[[nodiscard]] otdr_core::sor::SorFile sor_document(const LoadedTrace& trace, std::string_view module_key,
                                                   std::chrono::system_clock::time_point now);
[[nodiscard]] otdr_core::sor::SorFile sor_document(const LoadedTrace& trace, std::string_view module_key);

// "distance_m,level_db" and one "{:.4},{:.3}" line per level, every line ending in a line feed.
[[nodiscard]] std::string csv_text(std::span<const double> levels, double spacing_m);

// "Taliq-%Y-%m-%d-%H-%M-%S.pdf" of the given local time, or of the current one.
[[nodiscard]] std::string report_file_name(const std::tm& local_time);
[[nodiscard]] std::string report_file_name();

// Writes the bytes through a temporary file renamed over `path`: "Saved {}" with the path, or
// "Save failed: {}" with the operating system's error, the old file then left as it was.
[[nodiscard]] std::string save_file(const std::filesystem::path& path, std::span<const std::uint8_t> data);

}  // namespace taliq_desktop
