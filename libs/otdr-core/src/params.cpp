#include "otdr_core/params.hpp"
