#pragma once
// An ImGui context for tests that draw without a window: an 800 × 600 display at 60 frames a
// second, no settings file, and the font atlas built so that frames can start.

#include <imgui.h>

namespace taliq_desktop::testing {

class ImGuiContextForTest {
 public:
  ImGuiContextForTest() : context_(ImGui::CreateContext()) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(800.0f, 600.0f);
    io.DeltaTime = 1.0f / 60.0f;
    io.IniFilename = nullptr;
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  }
  ImGuiContextForTest(const ImGuiContextForTest&) = delete;
  ImGuiContextForTest& operator=(const ImGuiContextForTest&) = delete;
  ~ImGuiContextForTest() { ImGui::DestroyContext(context_); }

 private:
  ImGuiContext* context_;
};

}  // namespace taliq_desktop::testing
