#pragma once
// The toolkit layer over SDL2, OpenGL ES 3 and Dear ImGui: the application shell
// (shell.hpp), themes and colours (theme.hpp), fonts (fonts.hpp) and the raw input
// (input.hpp). Panels include the pieces they use from src/ui/.

#include "ui/fonts.hpp"
#include "ui/input.hpp"
#include "ui/shell.hpp"
#include "ui/theme.hpp"
