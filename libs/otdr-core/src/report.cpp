#include "otdr_core/report.hpp"
