#pragma once
// The program from start to end: logging from the environment, then the window with the
// application until it is closed. The executables' main functions call it.

namespace taliq_desktop {

// 0 once the window has closed; 1 after writing "Error: " and the reason to standard error
// when the window cannot be created.
[[nodiscard]] int run_program();

}  // namespace taliq_desktop
