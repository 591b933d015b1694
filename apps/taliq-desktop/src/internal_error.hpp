#pragma once
// The last resort of the device threads: an exception that escapes a step of their loop is
// caught at the top and reported like any other failure, so the process never ends from a
// device thread.

#include <exception>
#include <string>

namespace taliq_desktop {

// "internal error: " and what the exception says; "out of memory" for a failed allocation,
// "unknown exception" for one that is no std::exception. Any thread.
[[nodiscard]] std::string internal_error_text(std::exception_ptr error);

}  // namespace taliq_desktop
