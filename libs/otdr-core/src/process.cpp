#include "otdr_core/process.hpp"
