#pragma once
// A test fixture that draws the App frame by frame into ImGui's draw lists without a window,
// with the fixture calibration database and a worker that is a pair of channels the test
// holds; pointer input is synthetic, and items are found on screen by their ID path.

#include <cfloat>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app.hpp"
#include "channel_worker.hpp"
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

// One step of an item's ID path below its window: a pushed text (or label) or a pushed index.
using IdPart = std::variant<const char*, int>;

// Where a hoverable item was found by sweeping the pointer over the screen.
struct Found {
  ImVec2 min{FLT_MAX, FLT_MAX};
  ImVec2 max{-FLT_MAX, -FLT_MAX};
  bool disabled = false;
  [[nodiscard]] ImVec2 centre() const { return {(min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f}; }
};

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
    auto ends = channel_worker();
    commands_.emplace(std::move(ends.commands));
    events_.emplace(std::move(ends.events));
    app_.emplace(std::move(ends.worker), ThemePref{"light"}, (dir_ / "usbOTDR.db").string(), std::nullopt);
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
  // Whether the last frame drew `text` whole, wherever it is: its glyphs are read back from
  // the draw lists (by their place in the font atlas), so text drawn by any widget or painted
  // straight into a draw list counts. Blanks paint nothing and are left out of the comparison.
  [[nodiscard]] bool on_screen(std::string_view text) const {
    std::string wanted;
    for (const char c : text) {
      if (c != ' ') wanted.push_back(c);
    }
    return drawn_glyphs().find(wanted) != std::string::npos;
  }
  // The characters of the last frame's glyphs in drawing order, as UTF-8.
  [[nodiscard]] static std::string drawn_glyphs() {
    std::map<std::pair<float, float>, const ImFontGlyph*> by_corner;
    for (const ImFont* font : ImGui::GetIO().Fonts->Fonts) {
      for (const ImFontGlyph& glyph : font->Glyphs) {
        if (glyph.Visible) by_corner[{glyph.U0, glyph.V0}] = &glyph;
      }
    }
    std::string text;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; data != nullptr && l < data->CmdListsCount; ++l) {
      const ImVector<ImDrawVert>& vertices = data->CmdLists[l]->VtxBuffer;
      // A glyph is a quad whose first corner has the glyph's top-left and whose third its
      // bottom-right texture coordinates.
      for (int i = 0; i + 3 < vertices.Size;) {
        const auto found = by_corner.find({vertices[i].uv.x, vertices[i].uv.y});
        if (found == by_corner.end() || vertices[i + 2].uv.x != found->second->U1 ||
            vertices[i + 2].uv.y != found->second->V1) {
          ++i;
          continue;
        }
        char utf8[5] = {};
        ImTextCharToUtf8(utf8, found->second->Codepoint);
        text += utf8;
        i += 4;
      }
    }
    return text;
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

  // The item at `path` below the window it is in: the pointer sweeps the screen until it hovers the
  // item, then feels for the item's edges along that row and column.
  std::optional<Found> find_path(const std::vector<IdPart>& path) {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    const auto hovers_it = [&](ImVec2 at) {
      frame(at);
      if (g.HoveredId == 0 || g.HoveredWindow == nullptr) {
        return false;
      }
      ImGuiID id = g.HoveredWindow->ID;
      for (const IdPart& part : path) {
        id = std::holds_alternative<int>(part) ? ImHashData(&std::get<int>(part), sizeof(int), id)
                                               : ImHashStr(std::get<const char*>(part), 0, id);
      }
      return id == g.HoveredId;
    };
    for (float y = 4.0f; y < 720.0f; y += 10.0f) {
      for (float x = 4.0f; x < 1200.0f; x += 20.0f) {
        if (!hovers_it({x, y})) {
          continue;
        }
        Found item{.min = {x, y}, .max = {x, y}, .disabled = g.HoveredIdDisabled};
        while (hovers_it({item.min.x - 2.0f, y})) item.min.x -= 2.0f;
        while (hovers_it({item.max.x + 2.0f, y})) item.max.x += 2.0f;
        while (hovers_it({x, item.max.y + 2.0f})) item.max.y += 2.0f;
        frame();
        return item;
      }
    }
    frame();
    return std::nullopt;
  }
  // Clicks the item at `path`, which must be on screen.
  void click_item(const std::vector<IdPart>& path, bool expect_disabled = false) {
    const auto item = find_path(path);
    ASSERT_TRUE(item.has_value()) << "not on screen";
    EXPECT_EQ(item->disabled, expect_disabled);
    click(item->centre());
  }

  taliq_fixtures::TempDir dir_;
  ImGuiContext* imgui_ = nullptr;
  std::unique_ptr<ui::Context> context_;
  std::optional<Receiver<worker::WorkerCommand>> commands_;
  std::optional<Sender<worker::WorkerEvent>> events_;
  std::optional<App> app_;
};

}  // namespace taliq_desktop
