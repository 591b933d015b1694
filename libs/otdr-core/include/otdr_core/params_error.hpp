#pragma once
// The error of the calibration database queries. Kept in its own header so that the
// measurement error can carry it without seeing the query functions.

#include <string>
#include <variant>

#include <fmt/format.h>

namespace otdr_core::params {

struct ParamsError {
  // A failure of the SQL engine (open, prepare, bind, step, column), or a path that is not
  // UTF-8; holds the engine's own text.
  struct Database {
    std::string message;
    bool operator==(const Database&) const = default;
  };
  // A lookup that needs one row found none.
  struct NotFound {
    std::string table;  // e.g. "FPGA_MEASURE_PARAM"
    std::string key;    // what was looked up, e.g. "1250 m"
    bool operator==(const NotFound&) const = default;
  };

  std::variant<Database, NotFound> kind;

  // "database: {}" with the engine's text, or "no {} entry for {}" with table and key.
  [[nodiscard]] std::string to_string() const;

  [[nodiscard]] bool operator==(const ParamsError&) const = default;
};

}  // namespace otdr_core::params

template <>
struct fmt::formatter<otdr_core::params::ParamsError> : fmt::formatter<std::string> {
  auto format(const otdr_core::params::ParamsError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(error.to_string(), ctx);
  }
};
