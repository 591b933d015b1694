#pragma once
// The last resort of the device threads: an exception that escapes a step of their loop is
// caught at the top and reported like any other failure, so the process never ends from a
// device thread.

#include <exception>
#include <string>
#include <utility>

namespace taliq_desktop {

// "internal error: " and what the exception says; "out of memory" for a failed allocation,
// "unknown exception" for one that is no std::exception. Any thread.
[[nodiscard]] std::string internal_error_text(std::exception_ptr error);

// Runs one step of a device thread's loop; an exception that escapes it goes to `report`, and
// one that escapes the report is dropped (nothing more can be done for that step, and the next
// tries afresh).
template <class Step, class Report>
void run_guarded(Step&& step, Report&& report) noexcept {
  try {
    std::forward<Step>(step)();
  } catch (...) {
    try {
      std::forward<Report>(report)(std::current_exception());
    } catch (...) {
    }
  }
}

}  // namespace taliq_desktop
