/*
 * Rethrows a stored exception to sort it by type and build its status text.
 */
#include "internal_error.hpp"

#include <new>

namespace taliq_desktop {

std::string internal_error_text(std::exception_ptr error) {
  const char* what = "unknown exception";
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::bad_alloc&) {
    // This handler must precede the one for std::exception, its base class.
    what = "out of memory";
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return std::string("internal error: ") + what;
}

}  // namespace taliq_desktop
