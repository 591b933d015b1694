#include "otdr_core/vfl.hpp"
