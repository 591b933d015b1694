// The program entry: logging from the environment, then the window until it is closed.

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "support/log.hpp"
#include "ui/shell.hpp"

namespace {

// Stands in for the application state until it exists: an empty window in the theme.
class EmptyWindow final : public taliq_desktop::ui::Application {
 public:
  void update(taliq_desktop::ui::Context&) override {}
};

}  // namespace

int main() {
  support::log::init_from_env();
  const taliq_desktop::ui::WindowOptions options;
  auto result = taliq_desktop::ui::run_native(
      options, [](taliq_desktop::ui::Context&) { return std::make_unique<EmptyWindow>(); });
  if (!result) {
    fmt::print(stderr, "Error: {}\n", result.error().to_string());
    return 1;
  }
  return 0;
}
