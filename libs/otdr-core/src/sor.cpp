#include "otdr_core/sor.hpp"
