/*
 * Turns a parameter lookup error into one line of text, worded by whichever alternative its
 * variant `kind` holds.
 */
#include "otdr_core/params_error.hpp"

#include <fmt/format.h>

namespace otdr_core::params {

std::string ParamsError::to_string() const {
  if (const auto* database = std::get_if<Database>(&kind)) {
    return fmt::format("database: {}", database->message);
  }
  const auto& missing = std::get<NotFound>(kind);
  return fmt::format("no {} entry for {}", missing.table, missing.key);
}

}  // namespace otdr_core::params
