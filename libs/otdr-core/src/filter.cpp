#include "otdr_core/filter.hpp"
