#pragma once
// Meshes beyond 16-bit indices for the OpenGL ES 3 renderer. The packaged ImGui indexes
// vertices with 16 bits, and its ES 3 renderer cannot draw with a base vertex (ES 3.0 has
// no glDrawElementsBaseVertex), so a window whose draw list passed 65,536 vertices ended the
// program. With ImGuiBackendFlags_RendererHasVtxOffset set, ImGui instead starts a new vertex
// offset in the list when it fills up; the splitter turns each list that uses offsets into
// lists whose commands all start at vertex 0, which the renderer draws as they are.
// UI thread, between ImGui::Render and the renderer's draw.

#include <cstddef>
#include <memory>
#include <vector>

#include <imgui.h>

namespace taliq_desktop::ui {

class VertexOffsetSplitter {
 public:
  // The draw data to hand to the renderer: `data` itself when no command has a vertex offset,
  // else a copy whose lists are split where the offset changes (each part holds only the
  // vertices its commands use). The copy stays valid until the next call.
  [[nodiscard]] ImDrawData* split(ImDrawData* data);

 private:
  // Appends the commands [first, last) of `source`, which share one vertex offset, as a list.
  void add_part(const ImDrawList& source, int first, int last);

  ImDrawData data_;
  std::vector<ImDrawList*> lists_;                 // what data_ points to
  std::vector<std::unique_ptr<ImDrawList>> parts_;  // kept from frame to frame for their buffers
  std::size_t used_ = 0;                           // parts_ filled this frame
};

}  // namespace taliq_desktop::ui
