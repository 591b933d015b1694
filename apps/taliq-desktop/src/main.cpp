// The program entry; it takes no command-line arguments.

#include "program.hpp"

int main() { return taliq_desktop::run_program(); }
