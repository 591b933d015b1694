#pragma once
// The toolkit layer over SDL2, OpenGL ES 3 and Dear ImGui: the application shell and the
// widgets the panels share. Panels include the pieces they use from src/ui/.

namespace taliq_desktop::ui {}  // namespace taliq_desktop::ui
