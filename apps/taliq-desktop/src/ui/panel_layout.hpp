#pragma once
// Docked panels on ImGui windows: top and bottom bars across the width, side and bottom
// panels that can be resized by dragging their inner edge, and a central panel that fills
// what is left. Each panel takes its space from the rectangle the earlier ones left, so the
// order of the calls decides the nesting. Sizes (content-fitted heights of fixed bars, the
// user's sizes of resizable panels) are kept between frames by identifier. UI thread only.

#include <map>
#include <string>

#include <imgui.h>

namespace taliq_desktop::ui {

class PanelLayout {
 public:
  // Starts a frame's layout over the window's work area.
  void begin_frame(ImVec2 pos, ImVec2 size);

  // Each begin_* opens a panel window and returns whether its content is visible; end()
  // must follow every begin_*, also when it returned false. Sizes are in points.
  bool begin_top(const char* id, bool resizable, float default_height = 0.0f);
  bool begin_bottom(const char* id, bool resizable, float default_height = 0.0f);
  bool begin_left(const char* id, bool resizable, float default_width, float min_width = 0.0f);
  bool begin_central();
  void end();

 private:
  enum class Side { Top, Bottom, Left, Central };
  struct Open {
    Side side;
    std::string id;
    bool resizable;
    bool fit_content;
    float min_size;
  };

  bool begin(Side side, const char* id, bool resizable, float default_size, float min_size);
  void resize_edge(const Open& open, ImVec2 wpos, ImVec2 wsize);

  ImVec2 pos_{};
  ImVec2 size_{};
  std::map<std::string, float, std::less<>> sizes_;
  Open open_{};
};

}  // namespace taliq_desktop::ui
