/*
 * Sets up logging before the window code can log, hands the toolkit a factory that builds the App
 * once a context exists, and turns a failed start into exit status 1.
 */
#include "program.hpp"

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "app.hpp"
#include "support/log.hpp"
#include "ui/shell.hpp"

namespace taliq_desktop {

int run_program() {
  support::log::init_from_env();
  const ui::WindowOptions options;  // "Taliq", the application identifier, 1200 × 720
  auto result = ui::run_native(options, [](ui::Context& context) { return std::make_unique<App>(context); });
  if (!result) {
    fmt::print(stderr, "Error: {}\n", result.error().to_string());
    return 1;
  }
  return 0;
}

}  // namespace taliq_desktop
