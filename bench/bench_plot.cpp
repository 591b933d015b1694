// One frame of the plot widget with a long trace: the CPU time to build the draw lists
// (ImGui's NewFrame to Render, no GPU), for traces of 64k, 256k and 1M points.
#include <cmath>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <imgui.h>

#include "ui/plot.hpp"

namespace {

using taliq_desktop::ui::LineStyle;
using taliq_desktop::ui::Plot;
using taliq_desktop::ui::PlotMemory;
using taliq_desktop::ui::PlotPoint;
using taliq_desktop::ui::PlotUi;

// A trace-like line: falling backscatter with noise, at 0.5 m spacing.
std::vector<PlotPoint> trace(std::size_t n) {
  std::vector<PlotPoint> points(n);
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    noise = noise * 1664525u + 1013904223u;
    const double x = static_cast<double>(i) * 0.5;
    points[i] = {x, 40.0 - x * 0.0002 + static_cast<double>(noise >> 24) / 256.0};
  }
  return points;
}

void BM_PlotFrame(benchmark::State& state) {
  ImGuiContext* context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(1200.0f, 720.0f);
  io.DeltaTime = 1.0f / 60.0f;
  io.IniFilename = nullptr;
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;  // as the OpenGL back end sets it
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);

  const auto points = trace(static_cast<std::size_t>(state.range(0)));
  const double length = points.back().x;
  PlotMemory memory;
  for (auto _ : state) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("bench", nullptr, ImGuiWindowFlags_NoDecoration);
    const auto out = Plot(memory, "trace").x_label("distance (m)").y_label("level (dB)").allow_box_zoom(true).show([&](PlotUi& p) {
      p.line("trace", points, IM_COL32(21, 101, 192, 255), 1.5f);
      for (int e = 0; e < 100; ++e) {
        p.vline("event", length * e / 100.0, 1.0f, IM_COL32(128, 128, 128, 255), LineStyle::dashed(5.0f));
      }
    });
    benchmark::DoNotOptimize(out.transform);
    ImGui::End();
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
  }
  ImGui::DestroyContext(context);
}
BENCHMARK(BM_PlotFrame)->Arg(64 * 1024)->Arg(256 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
