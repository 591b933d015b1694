#pragma once
// One logger per target ("ch347", "otdr_core::mcu", "taliq_desktop::worker", ...), all
// writing through one shared sink to standard error. The filter and the colouring come
// from the environment: TALIQ_LOG ("info" by default; "debug"; "otdr_core::mcu=debug,info")
// and TALIQ_LOG_STYLE ("auto", "always", "never").

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

namespace support::log {

// Reads TALIQ_LOG and TALIQ_LOG_STYLE and applies them to every logger, present and future.
// Called once by the program at start-up, before its threads; without it loggers log at
// "info" with automatic colouring.
void init_from_env();

// Applies a filter in the TALIQ_LOG syntax. Thread-safe.
void set_filter(std::string_view filter);

// The logger of a target, created on first use. Thread-safe; keep the pointer in a
// function-local static where it is used often.
[[nodiscard]] std::shared_ptr<spdlog::logger> get(const std::string& target);

// The sink every logger writes to; tests add their own sink to it to read the records.
[[nodiscard]] std::shared_ptr<spdlog::sinks::dist_sink_mt> sink();

}  // namespace support::log
