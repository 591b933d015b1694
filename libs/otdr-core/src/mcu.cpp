#include "otdr_core/mcu.hpp"
