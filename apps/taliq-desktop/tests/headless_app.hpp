#pragma once
// A test fixture that draws the App frame by frame into ImGui's draw lists without a window,
// with the fixture calibration database and a worker that is a pair of channels the test
// holds; pointer input is synthetic.

#include <memory>
#include <optional>

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "app.hpp"
#include "taliq_fixtures/calibration_db.hpp"
#include "ui/shell.hpp"

namespace taliq_desktop {

// The fonts come from fontconfig, whose process-wide configuration lives until FcFini.
class FontconfigEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { FcFini(); }
};
[[maybe_unused]] inline const auto* const kFontconfig =
    ::testing::AddGlobalTestEnvironment(new FontconfigEnvironment);

class HeadlessApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(taliq_fixtures::write_calibration_db(dir_ / "usbOTDR.db").has_value());
    imgui_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1200.0f, 720.0f);
    io.DeltaTime = 1.0f / 60.0f;
    io.IniFilename = nullptr;
    context_ = ui::Context::headless();
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    auto [command_tx, command_rx] = channel<worker::WorkerCommand>();
    auto [event_tx, event_rx] = channel<worker::WorkerEvent>();
    commands_.emplace(std::move(command_rx));
    events_.emplace(std::move(event_tx));
    app_.emplace(worker::Worker{std::move(command_tx), std::move(event_rx), std::make_shared<std::atomic<bool>>(false)},
                 ThemePref{"light"}, (dir_ / "usbOTDR.db").string(), std::nullopt);
  }
  void TearDown() override {
    app_.reset();
    context_.reset();
    ImGui::DestroyContext(imgui_);
  }

  // One frame with the pointer at `mouse` (off screen by default).
  void frame(ImVec2 mouse = {-1000.0f, -1000.0f}, bool left = false, bool shift = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = mouse;
    io.MouseDown[0] = left;
    io.KeyShift = shift;
    ImGui::NewFrame();
    app_->update(*context_);
    ImGui::Render();
  }
  // A press and release at one place, then an idle second so that the next is no double-click.
  void click(ImVec2 at, bool shift = false) {
    frame(at, false, shift);
    frame(at, true, shift);
    frame(at, false, shift);
    ImGui::GetIO().DeltaTime = 1.0f;
    frame(at, false, shift);
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
  }

  taliq_fixtures::TempDir dir_;
  ImGuiContext* imgui_ = nullptr;
  std::unique_ptr<ui::Context> context_;
  std::optional<Receiver<worker::WorkerCommand>> commands_;
  std::optional<Sender<worker::WorkerEvent>> events_;
  std::optional<App> app_;
};

}  // namespace taliq_desktop
