// The splitter of draw lists with vertex offsets, on ImGui's real draw data without a window:
// what the renderer gets draws exactly the triangles ImGui built, from vertex 0 on.
#include "ui/vertex_offsets.hpp"

#include "imgui_context.hpp"

#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

namespace taliq_desktop::ui {
namespace {

struct Corner {
  float x, y;
  ImU32 col;
  bool operator==(const Corner&) const = default;
};

// Every triangle corner of the draw data in drawing order, as a renderer with base vertices
// would read it.
std::vector<Corner> corners(const ImDrawData& data) {
  std::vector<Corner> out;
  for (int n = 0; n < data.CmdListsCount; ++n) {
    const ImDrawList& list = *data.CmdLists[n];
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      for (unsigned int i = 0; i < cmd.ElemCount; ++i) {
        const ImDrawVert& v = list.VtxBuffer[static_cast<int>(cmd.VtxOffset + list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i)])];
        out.push_back({v.pos.x, v.pos.y, v.col});
      }
    }
  }
  return out;
}

class VertexOffsets : public ::testing::Test {
 protected:
  VertexOffsets() { ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset; }

  // A frame whose window draws `rects` small rectangles of distinct colours (4 vertices each)
  // under a clip rectangle that changes now and then, plus a line of text.
  ImDrawData* frame(int rects) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("many", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::TextUnformatted("text before and after");
    ImDrawList& dl = *ImGui::GetWindowDrawList();
    for (int i = 0; i < rects; ++i) {
      if (i % 7000 == 0) {
        dl.PushClipRect(ImVec2(0.0f, 0.0f), ImVec2(800.0f - static_cast<float>(i % 300), 600.0f));
      }
      const auto x = static_cast<float>(i % 800);
      const auto y = static_cast<float>(i / 800 % 600);
      dl.AddRectFilled(ImVec2(x, y), ImVec2(x + 1.0f, y + 1.0f), static_cast<ImU32>(i) | IM_COL32_A_MASK);
      if (i % 7000 == 6999) {
        dl.PopClipRect();
      }
    }
    ImGui::TextUnformatted("end");
    ImGui::End();
    ImGui::Render();
    return ImGui::GetDrawData();
  }

  testing::ImGuiContextForTest imgui_;
  VertexOffsetSplitter splitter_;
};

TEST_F(VertexOffsets, ListsBeyond16BitIndicesBecomeListsFromVertexZeroWithTheSameTriangles) {
  for (const int rects : {40'000, 100'000}) {  // 160k and 400k vertices in one window
    SCOPED_TRACE(rects);
    ImDrawData* data = frame(rects);
    const std::vector<Corner> expected = corners(*data);
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(data->TotalIdxCount));
    const ImDrawData* split = splitter_.split(data);
    ASSERT_NE(split, data);
    int vertices = 0;
    for (int n = 0; n < split->CmdListsCount; ++n) {
      const ImDrawList& list = *split->CmdLists[n];
      vertices += list.VtxBuffer.Size;
      EXPECT_LE(list.VtxBuffer.Size, 1 << 16);
      for (const ImDrawCmd& cmd : list.CmdBuffer) {
        EXPECT_EQ(cmd.VtxOffset, 0U);
      }
    }
    EXPECT_EQ(split->TotalVtxCount, vertices);
    EXPECT_LE(vertices, data->TotalVtxCount);
    EXPECT_EQ(split->DisplaySize.x, data->DisplaySize.x);
    EXPECT_EQ(corners(*split), expected);
  }
}

TEST_F(VertexOffsets, DrawDataWithoutOffsetsPassesUnchanged) {
  ImDrawData* data = frame(1'000);
  EXPECT_EQ(splitter_.split(data), data);
}

}  // namespace
}  // namespace taliq_desktop::ui
