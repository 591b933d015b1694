// Closing the window: the device threads end in order before the window goes, and no laser
// is left on when the module answers.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "app.hpp"
#include "support/log.hpp"

namespace taliq_desktop {

namespace {

using namespace std::chrono_literals;

// A USB transfer of the module gives up after 1 s; the measurement's round then ends and its
// laser-off writes follow, then the fault locator's and the light source's.
constexpr auto kExchangeLimit = 1s;
constexpr auto kCloseBound = kExchangeLimit + 3s;
// Ending within this long needs no word on the status line.
constexpr auto kOneFrame = 20ms;

// The lasers the window last knew to be on.
std::vector<std::string> lasers_on(const App& app) {
  std::vector<std::string> on;
  if (app.measure_started) on.emplace_back("the OTDR laser (measurement running)");
  if (app.vfl_mode != otdr_core::vfl::VflMode::Off) on.emplace_back("the fault locator");
  if (is_on(app.ls_setting)) on.emplace_back("the light source");
  return on;
}

// The worker is still inside an exchange with a module that does not answer: waiting longer
// could keep the window forever, and ending normally would tear down the logger, the USB
// context and the module under the thread's feet. So the process ends here, at once.
[[noreturn]] void end_without_worker(const App& app) {
  const auto on = lasers_on(app);
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(kCloseBound).count();
  const auto log = support::log::get("taliq_desktop::worker");
  if (on.empty()) {
    log->warn("the module did not answer within {} s of closing; ending without it", waited);
  } else {
    log->warn("the module did not answer within {} s of closing; could not switch off {}", waited,
              fmt::join(on, ", "));
  }
  support::log::sink()->flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

bool App::may_close(ui::Context& context) {
  const auto now = Clock::now();
  if (!closing_since_) {
    closing_since_ = now;
    if (meter) meter->commands.reset();  // the meter ends after its exchange; joined with `meter`
    worker.request_end();
  }
  const bool ended = worker.wait_end(now);
  drain_worker(now);  // the switch-off reports; once the thread has ended, all of them
  if (ended) return true;
  if (now - *closing_since_ >= kCloseBound) end_without_worker(*this);
  if (measure_started) status = "Stopping the measurement…";
  // The worker wakes the window when it ends; otherwise look again at the bound.
  const auto first_frame = *closing_since_ + kOneFrame;
  context.request_repaint_after((now < first_frame ? first_frame : *closing_since_ + kCloseBound) - now);
  return false;
}

}  // namespace taliq_desktop
