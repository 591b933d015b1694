#include "ui/toolkit.hpp"

#include <imgui.h>
