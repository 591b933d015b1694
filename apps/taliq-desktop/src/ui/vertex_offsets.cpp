/*
 * Rewrites ImGui draw data so that no command carries a vertex offset. Lists with offsets are cut
 * into runs of commands sharing one offset, and each run becomes a list with its own vertices;
 * other lists pass through uncopied. The result points into the splitter and the source data, so
 * use it before either changes.
 */
#include "ui/vertex_offsets.hpp"

#include <algorithm>

namespace taliq_desktop::ui {

namespace {

bool uses_offsets(const ImDrawList& list) {
  return std::any_of(list.CmdBuffer.begin(), list.CmdBuffer.end(), [](const ImDrawCmd& c) { return c.VtxOffset != 0; });
}

}  // namespace

ImDrawData* VertexOffsetSplitter::split(ImDrawData* data) {
  if (data == nullptr || std::none_of(data->CmdLists, data->CmdLists + data->CmdListsCount,
                                      [](const ImDrawList* l) { return uses_offsets(*l); })) {
    return data;
  }
  // Only the counters restart; the part lists stay allocated for reuse.
  lists_.clear();
  used_ = 0;
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList& list = *data->CmdLists[n];
    if (!uses_offsets(list)) {
      lists_.push_back(data->CmdLists[n]);
      continue;
    }
    int first = 0;
    // Runs one step past the end to close the last run. Offsets 0, 0, 60000, 60000 give the parts
    // [0, 2) and [2, 4).
    for (int c = 1; c <= list.CmdBuffer.Size; ++c) {
      if (c == list.CmdBuffer.Size || list.CmdBuffer[c].VtxOffset != list.CmdBuffer[first].VtxOffset) {
        add_part(list, first, c);
        first = c;
      }
    }
  }
  data_ = *data;
  // Taken once the vector is complete, since growing it can move its storage.
  data_.CmdLists = lists_.data();
  data_.CmdListsCount = static_cast<int>(lists_.size());
  data_.TotalVtxCount = 0;
  data_.TotalIdxCount = 0;
  for (const ImDrawList* list : lists_) {
    data_.TotalVtxCount += list->VtxBuffer.Size;
    data_.TotalIdxCount += list->IdxBuffer.Size;
  }
  return &data_;
}

void VertexOffsetSplitter::add_part(const ImDrawList& source, int first, int last) {
  if (used_ == parts_.size()) {
    // Held by pointer, so addresses already in lists_ survive growth of the pool.
    parts_.push_back(std::make_unique<ImDrawList>(source._Data));
  }
  ImDrawList& part = *parts_[used_++];
  part.CmdBuffer.resize(0);
  part.IdxBuffer.resize(0);
  part.VtxBuffer.resize(0);
  const unsigned int base = source.CmdBuffer[first].VtxOffset;
  unsigned int vertices = 0;  // one past the highest index the commands use
  for (int c = first; c < last; ++c) {
    ImDrawCmd cmd = source.CmdBuffer[c];
    // Callback commands draw nothing but are kept, so their place in the order holds.
    const int count = cmd.UserCallback == nullptr ? static_cast<int>(cmd.ElemCount) : 0;
    const ImDrawIdx* idx = source.IdxBuffer.Data + cmd.IdxOffset;
    if (count > 0) {
      // Indices count from the offset: a highest index of 5 means 6 vertices are copied.
      vertices = std::max(vertices, static_cast<unsigned int>(*std::max_element(idx, idx + count)) + 1);
    }
    cmd.VtxOffset = 0;
    // The source indices were located above, before this overwrites their offset. Commands of 6
    // and 12 indices get offsets 0 and 6.
    cmd.IdxOffset = static_cast<unsigned int>(part.IdxBuffer.Size);
    part.CmdBuffer.push_back(cmd);
    part.IdxBuffer.resize(part.IdxBuffer.Size + count);
    std::copy_n(idx, count, part.IdxBuffer.Data + cmd.IdxOffset);
  }
  vertices = std::min(vertices, static_cast<unsigned int>(source.VtxBuffer.Size) - base);
  part.VtxBuffer.resize(static_cast<int>(vertices));
  std::copy_n(source.VtxBuffer.Data + base, vertices, part.VtxBuffer.Data);
  part.Flags = source.Flags;
  lists_.push_back(&part);
}

}  // namespace taliq_desktop::ui
