#pragma once
// The trace on screen: a measured trace from the worker or a trace opened from a SOR file,
// with its levels in dB and, once analysed, its events. Built whole and replaced whole.

#include <optional>
#include <string>
#include <vector>

#include "otdr_core/analysis.hpp"
#include "otdr_core/measure.hpp"
#include "otdr_core/sor.hpp"
#include "ui/plot.hpp"

namespace taliq_desktop {

struct LoadedTrace {
  std::string title;                              // the trace view's header
  std::string source;                             // "Measurement", or the file name
  std::vector<double> levels{};                   // dB; sample i lies at i * spacing_m
  std::optional<otdr_core::measure::Trace> measured{};  // exactly one of measured and sor
  std::optional<otdr_core::sor::SorFile> sor{};
  std::optional<otdr_core::analysis::Analysis> analysis{};  // none on progress traces
  double spacing_m = 0.0;
  // The trace view's points of `levels`, built on the first frame that shows the record (its
  // levels stay as they are; a new trace comes as a new record).
  std::optional<ui::PlotSeries> plot_points{};
};

// The thresholds every analysis of the program uses.
inline constexpr otdr_core::analysis::AnalysisParams kAnalysisParams{0.2, -65.0, 3.0};

}  // namespace taliq_desktop
