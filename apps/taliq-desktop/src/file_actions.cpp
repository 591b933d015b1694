/*
 * Loads SOR files as traces for the window and turns traces into what gets saved: SOR documents,
 * CSV text and report names. Loading goes from a look at the first bytes through a size-limited
 * read and the parser to the event analysis. The parsed file stays inside the trace, and
 * sor_document hands it back when that trace is saved again. Failures come back as finished
 * sentences for the user, and no state is kept between calls.
 */
#include "file_actions.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <variant>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "file_io.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"
#include "trace_readout.hpp"

namespace taliq_desktop {

namespace {

namespace sor = otdr_core::sor;
using otdr_core::analysis::EventKind;

// The default covers every other kind. Launch would land there too, but sor_key_events leaves it
// out beforehand.
std::string_view key_event_code(EventKind kind) {
  switch (kind) {
    case EventKind::Reflective:
      return "1F9999LS";
    case EventKind::End:
      return "1E9999LS";
    default:
      return "0F9999LS";
  }
}

// Turns NaN and both infinities into 0, so that no such value reaches the event fields of a saved
// file.
double finite_or_zero(double value) { return std::isfinite(value) ? value : 0.0; }

// The date is a 32-bit count of seconds since 1970. A clock set earlier gives 0, and a count past
// 32 bits wraps: 4294967296 becomes 0.
std::uint32_t sor_date(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds) & 0xFFFF'FFFFu);
}

LoadedTrace trace_of(sor::SorFile file, const std::filesystem::path& path) {
  std::string name = display_name(path);
  // The initialisers run in the order written, so the title has used `name` before `source` moves
  // it away. The levels are copied because the whole file is kept as well.
  LoadedTrace trace{
      .title = fmt::format("{} · {} nm · {} ns", name, support::shortest(file.wavelength_nm), file.pulse_ns),
      .source = std::move(name),
      .levels = file.levels,
      .measured = std::nullopt,
      .sor = std::nullopt,
      .analysis = std::nullopt,
      .spacing_m = file.spacing_m,
  };
  trace.analysis = otdr_core::analysis::analyze(
      {trace.levels, file.spacing_m, file.group_index, file.backscatter_db, file.pulse_ns}, kAnalysisParams);
  // Moving the file comes last, since the title, the levels and the analysis all read from it.
  trace.sor = std::move(file);
  return trace;
}

}  // namespace

std::string display_name(const std::filesystem::path& path) { return support::displayable(path.filename().native()); }

std::expected<OpenedSor, std::string> load_sor(const std::filesystem::path& path) {
  // Anything else is refused before it is read whole, however large it is.
  constexpr std::array<std::uint8_t, 4> map_id{'M', 'a', 'p', '\0'};
  // Four bytes are enough to turn away a wrong file. One shorter than that passes the check below
  // and is left to the parser to judge.
  const auto start = read_file_start(path, map_id.size());
  if (!start) {
    return std::unexpected(fmt::format("Open failed: {}", start.error().message()));
  }
  if (start->size() == map_id.size() && !std::ranges::equal(*start, map_id)) {
    return std::unexpected(fmt::format("Open failed: {}", sor::SorError{sor::SorError::NotSor{}}.to_string()));
  }
  // The limit also holds for a file that starts with the right bytes.
  const auto data = read_file(path, kMaxSorFileBytes);
  if (!data) {
    return std::unexpected(fmt::format("Open failed: {}", data.error().message()));
  }
  auto parsed = sor::parse(*data);
  std::optional<std::string> note;
  if (!parsed) {
    // A wrong checksum is the one parse error that does not end the opening; the trace is shown
    // together with a note.
    const auto* mismatch = std::get_if<sor::SorError::ChecksumMismatch>(&parsed.error().kind);
    if (mismatch == nullptr) {
      return std::unexpected(fmt::format("Open failed: {}", parsed.error().to_string()));
    }
    // The note has to be built before the second parse: `mismatch` points into the error held by
    // `parsed`, which the assignment below destroys. The format pads to four hexadecimal digits,
    // so 0x2b reads 0x002b.
    note = fmt::format("Opened with checksum mismatch (stored {:#06x}, computed {:#06x})", mismatch->stored,
                       mismatch->computed);
    // The same bytes are parsed again without the checksum test, and this can still fail for
    // another reason.
    parsed = sor::parse(*data, {.verify_checksum = false});
    if (!parsed) {
      return std::unexpected(fmt::format("Open failed: {}", parsed.error().to_string()));
    }
  }
  // The note is empty when the checksum matched.
  return OpenedSor{trace_of(std::move(*parsed), path), std::move(note)};
}

// Keeps the order of the analysis but not its indices: with a launch event at index 0, the event
// at index 1 becomes the first key event.
std::vector<sor::SorEvent> sor_key_events(std::span<const otdr_core::analysis::Event> events) {
  std::vector<sor::SorEvent> out;
  for (const auto& event : events) {
    if (event.kind == EventKind::Launch) {
      continue;
    }
    out.push_back({
        .code = std::string(key_event_code(event.kind)),
        .comment = {},
        .distance_m = event.distance_m,
        .attenuation_db_km = finite_or_zero(event.attenuation_db_km),
        .loss_db = finite_or_zero(event.loss_db),
        .reflectance_db = finite_or_zero(event.reflectance_db),
    });
  }
  return out;
}

sor::SorFile sor_document(const LoadedTrace& trace, std::string_view module_key,
                          std::chrono::system_clock::time_point now) {
  // A trace opened from a file is returned as it was parsed. The module key and the time passed in
  // are ignored, and the events found by this program's own analysis do not replace the file's.
  if (trace.sor) {
    return *trace.sor;
  }
  sor::SorFile file;
  file.supplier = "Taliq";
  file.mainframe_id = "USB OTDR (CH347)";
  file.module_id = std::string(module_key);
  file.software_revision = "Taliq 0.2.4";
  file.levels = trace.levels;
  file.loss_threshold_db = 0.2;
  file.reflectance_threshold_db = -40.0;
  file.eof_threshold_db = 10.0;
  file.date = sor_date(now);
  if (trace.analysis) {
    file.events = sor_key_events(trace.analysis->events);
  }
  // Without a measurement record these fields keep the defaults of SorFile.
  if (const auto& measured = trace.measured) {
    file.wavelength_nm = measured->wavelength_nm;
    file.group_index = measured->group_index;
    file.backscatter_db = measured->backscatter_db;
    file.spacing_m = measured->spacing_m;
    file.range_m = measured->range_m;
    // The file's fields are narrower: a count beyond them saturates, a pulse keeps its low bits.
    file.averages = static_cast<std::int32_t>(std::min<std::uint32_t>(measured->rounds, INT32_MAX));
    // A pulse of 70000 ns would be stored as 4464, while 3000000000 rounds above become
    // 2147483647.
    file.pulse_ns = static_cast<std::uint16_t>(measured->pulse_ns & 0xFFFFu);
  }
  return file;
}

sor::SorFile sor_document(const LoadedTrace& trace, std::string_view module_key) {
  return sor_document(trace, module_key, std::chrono::system_clock::now());
}

std::string csv_text(std::span<const double> levels, double spacing_m) {
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), "distance_m,level_db\n");
  for (std::size_t i = 0; i < levels.size(); ++i) {
    // Each distance is computed from the index rather than summed up, so rounding errors do not
    // grow along the trace. At 0.5 m spacing, index 3 lies at 1.5 m. Without levels the text is
    // the header alone.
    fmt::format_to(std::back_inserter(out), "{},{}\n", fixed(static_cast<double>(i) * spacing_m, 4), fixed(levels[i], 3));
  }
  return fmt::to_string(out);
}

// The name is exact to the second, so two reports made within the same second get the same one.
std::string report_file_name(const std::tm& local_time) {
  return fmt::format("Taliq-{:%Y-%m-%d-%H-%M-%S}.pdf", local_time);
}

std::string report_file_name() { return report_file_name(fmt::localtime(std::time(nullptr))); }

// Success and failure both come back as text to show; the caller gets no separate flag. The path
// is made valid UTF-8 for the message only, and the file is written under its real name.
std::string save_file(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
  if (const auto written = write_file_atomically(path, data); !written) {
    return fmt::format("Save failed: {}", written.error().message());
  }
  return fmt::format("Saved {}", support::utf8_lossy(path.native()));
}

}  // namespace taliq_desktop
