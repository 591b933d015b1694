// One frame of the OTDR tab: the CPU time to build the draw lists (ImGui's NewFrame to
// Render, no GPU) for a trace of 64k, 256k and 1M points with 100 events, with the fixture
// calibration database opened and queried as the controls do on every frame; and that
// database work on its own.
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <imgui.h>

#include "app.hpp"
#include "otdr_core/params.hpp"
#include "taliq_fixtures/calibration_db.hpp"
#include "ui/shell.hpp"

namespace {

using taliq_desktop::App;
using taliq_desktop::LoadedTrace;
using otdr_core::analysis::Event;
using otdr_core::analysis::EventKind;

// A trace-like record: falling backscatter with noise at 0.5 m, 100 events along it.
LoadedTrace trace(std::size_t n) {
  LoadedTrace shown;
  shown.title = "bench.sor · 1310 nm · 100 ns";
  shown.source = "bench.sor";
  shown.spacing_m = 0.5;
  shown.levels.resize(n);
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    noise = noise * 1664525u + 1013904223u;
    shown.levels[i] = 40.0 - static_cast<double>(i) * 0.0001 + static_cast<double>(noise >> 24) / 256.0;
  }
  otdr_core::analysis::Analysis analysis{{}, static_cast<double>(n) * 0.5, 12.0};
  for (std::size_t e = 0; e < 100; ++e) {
    const double d = static_cast<double>(n) * 0.5 * static_cast<double>(e) / 100.0;
    analysis.events.push_back({e * n / 100, d, 0.2, -50.0, 0.33, 0.1 * static_cast<double>(e),
                               e == 0 ? EventKind::Launch : EventKind::SpliceBend});
  }
  shown.analysis = std::move(analysis);
  shown.sor = otdr_core::sor::SorFile{};
  return shown;
}

struct Window {
  Window() {
    imgui = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1200.0f, 720.0f);
    io.DeltaTime = 1.0f / 60.0f;
    io.IniFilename = nullptr;
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;  // as the OpenGL back end sets it
    context = taliq_desktop::ui::Context::headless();
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  }
  ~Window() {
    context.reset();
    ImGui::DestroyContext(imgui);
  }
  ImGuiContext* imgui;
  std::unique_ptr<taliq_desktop::ui::Context> context;
};

std::unique_ptr<App> make_app(const std::filesystem::path& db) {
  auto worker = taliq_desktop::worker::Worker::spawn({});
  if (!worker) {
    return nullptr;
  }
  return std::make_unique<App>(std::move(*worker), taliq_desktop::ThemePref{"light"}, db.string(), std::nullopt);
}

void BM_OtdrTabFrame(benchmark::State& state) {
  const taliq_fixtures::TempDir dir;
  const auto db = dir / "usbOTDR.db";
  if (!taliq_fixtures::write_calibration_db(db)) {
    state.SkipWithError("no fixture database");
    return;
  }
  Window window;
  auto app = make_app(db);
  if (!app) {
    state.SkipWithError("no worker thread");
    return;
  }
  app->trace = trace(static_cast<std::size_t>(state.range(0)));
  app->marker_a = 300.0;
  app->marker_b = 1800.0;
  app->selected_event = 3;
  for (auto _ : state) {
    ImGui::NewFrame();
    app->update(*window.context);
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
  }
  if (app->db_error) {
    state.SkipWithError(app->db_error->c_str());
  }
}
BENCHMARK(BM_OtdrTabFrame)->Arg(64 * 1024)->Arg(256 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);

// What the controls do with the database on every frame: open, the three list queries, close.
void BM_ControlsDatabasePerFrame(benchmark::State& state) {
  const taliq_fixtures::TempDir dir;
  const auto db_path = dir / "usbOTDR.db";
  if (!taliq_fixtures::write_calibration_db(db_path)) {
    state.SkipWithError("no fixture database");
    return;
  }
  namespace params = otdr_core::params;
  for (auto _ : state) {
    auto db = params::open(db_path);
    if (!db) {
      state.SkipWithError("cannot open the fixture");
      return;
    }
    benchmark::DoNotOptimize(params::wavelengths(*db, "2001"));
    benchmark::DoNotOptimize(params::fpga_measure_params(*db));
    benchmark::DoNotOptimize(params::pulse_widths(*db, "2001", 5000));
  }
}
BENCHMARK(BM_ControlsDatabasePerFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
