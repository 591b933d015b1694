// Loading a SOR file into the view.

#include <fmt/format.h>

#include "app.hpp"
#include "file_io.hpp"
#include "otdr_core/sor.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace taliq_desktop {

// Reads and parses a SOR file, analyses its levels again and shows it as the current trace. A
// failure to read or parse only sets the status text, so the trace on screen stays. Success also
// resets the zoom and the selected event, which belonged to the previous trace.
void App::open_sor(const std::filesystem::path& path) {
  const auto bytes = read_file(path);
  if (!bytes) {
    status = fmt::format("Open failed: {}", bytes.error().message());
    return;
  }
  auto parsed = otdr_core::sor::parse(*bytes);
  if (!parsed) {
    status = fmt::format("Open failed: {}", parsed.error().to_string());
    return;
  }
  otdr_core::sor::SorFile& file = *parsed;
  const std::string name = support::utf8_lossy(path.filename().native());
  LoadedTrace shown{
      .title = fmt::format("{} · {} nm · {} ns", name, support::shortest(file.wavelength_nm), file.pulse_ns),
      .source = name,
      .levels = file.levels,
      .measured = std::nullopt,
      .sor = std::nullopt,
      .analysis = std::nullopt,
      .spacing_m = file.spacing_m,
  };
  shown.analysis = otdr_core::analysis::analyze(
      {shown.levels, file.spacing_m, file.group_index, file.backscatter_db, std::uint32_t{file.pulse_ns}},
      kAnalysisParams);
  // Moved last, because the title, levels, spacing and analysis above are all taken from the file.
  shown.sor = std::move(file);
  trace = std::move(shown);
  zoom_reset = true;
  selected_event.reset();
}

}  // namespace taliq_desktop
