// One frame of the OTDR tab: the CPU time to build the draw lists (ImGui's NewFrame to
// Render, no GPU) for generated SOR files of 64k and 1M points with about 100 events and of
// 1M points with 2002 events, opened as the File menu does, in the default window and at
// 3840 × 2160, with the fixture calibration database opened and queried as the controls do
// on every frame; and that database work on its own.
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <imgui.h>

#include "app.hpp"
#include "file_io.hpp"
#include "otdr_core/params.hpp"
#include "taliq_fixtures/busy_sor.hpp"
#include "taliq_fixtures/calibration_db.hpp"
#include "ui/shell.hpp"

namespace {

using taliq_desktop::App;

struct Window {
  explicit Window(ImVec2 size) {
    imgui = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = size;
    io.DeltaTime = 1.0f / 60.0f;
    io.IniFilename = nullptr;
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;  // as the shell sets it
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

// Arguments: levels, a spike (an event) every so many levels, window width (1200 or 3840).
void BM_OtdrTabFrame(benchmark::State& state) {
  const taliq_fixtures::TempDir dir;
  const auto db = dir / "usbOTDR.db";
  if (!taliq_fixtures::write_calibration_db(db)) {
    state.SkipWithError("no fixture database");
    return;
  }
  const auto file = dir / "busy.sor";
  const auto data = otdr_core::sor::write(taliq_fixtures::busy_sor(
      {.levels = static_cast<std::size_t>(state.range(0)), .spike_every = static_cast<std::size_t>(state.range(1)),
       .spacing_m = 0.1}));
  if (!taliq_desktop::write_file_atomically(file, data)) {
    state.SkipWithError("cannot write the SOR file");
    return;
  }
  const bool large = state.range(2) == 3840;
  Window window(large ? ImVec2(3840.0f, 2160.0f) : ImVec2(1200.0f, 720.0f));
  auto app = make_app(db);
  if (!app) {
    state.SkipWithError("no worker thread");
    return;
  }
  app->open_sor(file);
  if (!app->trace || !app->trace->analysis) {
    state.SkipWithError(app->status.c_str());
    return;
  }
  app->marker_a = 300.0;
  app->marker_b = 1800.0;
  app->selected_event = 3;
  for (auto _ : state) {
    ImGui::NewFrame();
    app->update(*window.context);
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
  }
  state.counters["events"] = static_cast<double>(app->trace->analysis->events.size());
  state.counters["vertices"] = ImGui::GetDrawData()->TotalVtxCount;
  if (app->db_error) {
    state.SkipWithError(app->db_error->c_str());
  }
}
BENCHMARK(BM_OtdrTabFrame)
    ->Args({64 * 1024, 655, 1200})
    ->Args({1024 * 1024, 10'000, 1200})
    ->Args({1'000'000, 500, 1200})  // the window test's file: 2002 events
    ->Args({1'000'000, 500, 3840})
    ->Unit(benchmark::kMillisecond);

// What the controls do with the database on every frame: open, the check that it reads, the
// three list queries, close.
void BM_ControlsDatabasePerFrame(benchmark::State& state) {
  const taliq_fixtures::TempDir dir;
  const auto db_path = dir / "usbOTDR.db";
  if (!taliq_fixtures::write_calibration_db(db_path)) {
    state.SkipWithError("no fixture database");
    return;
  }
  namespace params = otdr_core::params;
  for (auto _ : state) {
    auto db = params::open_readable(db_path);
    if (!db) {
      state.SkipWithError("cannot open or read the fixture");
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
