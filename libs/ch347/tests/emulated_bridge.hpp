#pragma once
// Shared by the driver tests: the emulated bus and a reader of the driver's log records.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "emulator/bus.hpp"
#include "support/log.hpp"

namespace ch347_test {

// Collects the records of target "ch347" at every level, as "level message", while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    support::log::sink()->add_sink(sink_);
    support::log::set_filter("ch347=trace,info");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    support::log::sink()->remove_sink(sink_);
    support::log::set_filter("info");
  }

  [[nodiscard]] std::vector<std::string> lines() const {
    const std::lock_guard lock(sink_->records_mutex);
    return sink_->records;
  }

 private:
  // Keeps level and message of each record, whatever pattern the formatters use.
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& msg) override {
      if (msg.logger_name != "ch347") {
        return;
      }
      const auto level = spdlog::level::to_string_view(msg.level);
      const std::lock_guard lock(records_mutex);
      records.push_back(std::string(level.data(), level.size()) + " " +
                        std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

    mutable std::mutex records_mutex;
    std::vector<std::string> records;
  };

  std::shared_ptr<Sink> sink_;
};

}  // namespace ch347_test
