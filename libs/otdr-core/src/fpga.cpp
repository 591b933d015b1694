#include "otdr_core/fpga.hpp"
