#include "otdr_core/analysis.hpp"
