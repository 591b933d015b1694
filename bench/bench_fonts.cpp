// Loading the window's fonts, as start-up does it: fontconfig's search for the faces, the
// atlas of every size, and its rasterisation into the texture uploaded to the GPU. Reports
// the texture's bytes and glyph count beside the time.

#include <benchmark/benchmark.h>
#include <fontconfig/fontconfig.h>
#include <imgui.h>

#include "ui/fonts.hpp"

namespace {

void BM_LoadFonts(benchmark::State& state) {
  int width = 0;
  int height = 0;
  int glyphs = 0;
  for (auto _ : state) {
    ImGuiContext* imgui = ImGui::CreateContext();
    const taliq_desktop::ui::Fonts fonts(1.0f);
    unsigned char* pixels = nullptr;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    benchmark::DoNotOptimize(pixels);
    glyphs = 0;
    for (const ImFont* font : ImGui::GetIO().Fonts->Fonts) {
      glyphs += font->Glyphs.Size;
    }
    ImGui::DestroyContext(imgui);
  }
  state.counters["texture_bytes"] = static_cast<double>(width) * height * 4;
  state.counters["glyphs"] = glyphs;
}
BENCHMARK(BM_LoadFonts)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  FcFini();
  return 0;
}
