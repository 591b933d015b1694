#include "otdr_core/measure.hpp"
