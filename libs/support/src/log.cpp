/*
 * Builds named spdlog loggers that share one distributing sink, which passes records on to a
 * coloured standard-error sink. The shared state is made on first use, so loggers work even if the
 * environment is never read. Filters and logger creation go through one mutex.
 */
#include "support/log.hpp"

#include <cstdlib>
#include <mutex>

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace support::log {

namespace {

struct Shared {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> stderr_sink =
      std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic);
  std::mutex mutex;

  Shared() {
    dist->add_sink(stderr_sink);
    // Every logger hands its formatter on to the sinks when it is initialised.
    spdlog::set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %n] %v", spdlog::pattern_time_type::utc);
  }
};

Shared& shared() {
  static Shared instance;
  return instance;
}

}  // namespace

void set_filter(std::string_view filter) {
  Shared& s = shared();
  // The mutex is not recursive, so a caller must not already hold it.
  const std::lock_guard lock(s.mutex);
  spdlog::cfg::helpers::load_levels(std::string(filter));
}

void init_from_env() {
  const char* filter = std::getenv("TALIQ_LOG");
  // An empty variable counts as unset.
  set_filter(filter != nullptr && *filter != '\0' ? filter : "info");

  const char* style = std::getenv("TALIQ_LOG_STYLE");
  // Any unrecognised style also ends up as automatic.
  const std::string_view mode = style != nullptr ? style : "auto";
  auto color = spdlog::color_mode::automatic;
  if (mode == "always") {
    color = spdlog::color_mode::always;
  } else if (mode == "never") {
    color = spdlog::color_mode::never;
  }
  shared().stderr_sink->set_color_mode(color);
}

std::shared_ptr<spdlog::logger> get(const std::string& target) {
  Shared& s = shared();
  // Held across lookup and registration: two threads that both missed the name would otherwise
  // both register it, and spdlog throws on a duplicate.
  const std::lock_guard lock(s.mutex);
  if (auto existing = spdlog::get(target)) {
    return existing;
  }
  auto logger = std::make_shared<spdlog::logger>(target, s.dist);
  // Picks up the level that the filter gives this target (or the global one).
  spdlog::initialize_logger(logger);
  // Must follow initialize_logger, which sets the flush level from spdlog's global one and would
  // overwrite this.
  logger->flush_on(spdlog::level::warn);
  return logger;
}

std::shared_ptr<spdlog::sinks::dist_sink_mt> sink() { return shared().dist; }

}  // namespace support::log
