#include "ch347/ch347.hpp"
