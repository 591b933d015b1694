#pragma once
// An in-memory FPGA bus for the core's unit tests: it decodes register frames, answers the
// read registers from scripted values, records every operation and can fail a chosen one.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "otdr_core/fpga.hpp"

namespace otdr_core::testing {

class MemoryBus {
 public:
  using Clock = std::chrono::steady_clock;
  using Write = std::pair<std::uint8_t, std::uint16_t>;

  // REG_STATUS reads `not_ready` until `ready_after` has passed since the first read.
  std::uint16_t not_ready = 0x0000;
  std::uint16_t ready = 0x7F00;
  std::chrono::milliseconds ready_after{0};
  std::uint16_t hw_version = 0x0103;
  std::uint16_t module_id = 0x200D;
  std::vector<std::uint8_t> fifo;   // clocked out of REG_FIFO, then 0xFF
  std::deque<std::uint8_t> levels;  // GPIO levels, one per read; then `idle_levels`
  std::uint8_t idle_levels = 0x00;

  // Fails the `fail_index`-th (from 0) call of the operation named `fail_op` ("cs+", "cs-",
  // "xfer", "in", "out", "inputs") with the text "transfer: LIBUSB_ERROR_IO".
  std::string fail_op;
  int fail_index = 0;

  std::vector<std::string> ops;  // "cs+", "cs-", "xfer a41234" (write frames), "xfer 2048", "in", "out 08=00"
  std::vector<Write> writes;     // register writes that completed their transfer

  std::expected<void, std::string> set_inputs(std::uint8_t mask) {
    if (failing("inputs")) return std::unexpected(failure);
    ops.push_back(fmt::format("inputs {:02x}", mask));
    return {};
  }

  std::expected<void, std::string> set_outputs(std::uint8_t mask, std::uint8_t value) {
    if (failing("out")) return std::unexpected(failure);
    ops.push_back(fmt::format("out {:02x}={:02x}", mask, value));
    return {};
  }

  std::expected<void, std::string> chip_select(bool active) {
    if (failing(active ? "cs+" : "cs-")) return std::unexpected(failure);
    ops.emplace_back(active ? "cs+" : "cs-");
    selected = active;
    header.reset();
    return {};
  }

  std::expected<void, std::string> transfer(std::span<std::uint8_t> buffer) {
    if (failing("xfer")) return std::unexpected(failure);
    if (!selected) {
      ops.emplace_back("xfer without chip select");
      return {};
    }
    if (!header) {
      header = buffer[0];
      ops.push_back(fmt::format("xfer {:02x}{:02x}{:02x}", buffer[0], buffer[1], buffer[2]));
      if (buffer[0] < 0xB0 || buffer[0] > 0xB3) {
        writes.emplace_back(buffer[0], static_cast<std::uint16_t>((buffer[1] << 8) | buffer[2]));
      }
      read_at = 0;
      return {};
    }
    ops.push_back(fmt::format("xfer {}", buffer.size()));
    for (std::uint8_t& byte : buffer) byte = read_byte(*header, read_at++);
    return {};
  }

  std::expected<std::uint8_t, std::string> read_inputs() {
    if (failing("in")) return std::unexpected(failure);
    ops.emplace_back("in");
    if (levels.empty()) return idle_levels;
    const std::uint8_t level = levels.front();
    levels.pop_front();
    return level;
  }

  static constexpr const char* failure = "transfer: LIBUSB_ERROR_IO";

 private:
  bool failing(std::string_view op) {
    if (op != fail_op) return false;
    return counts[std::string(op)]++ == fail_index;
  }

  std::uint8_t read_byte(std::uint8_t reg, std::size_t at) {
    auto word_byte = [at](std::uint16_t word) {
      return at == 0   ? static_cast<std::uint8_t>(word >> 8)
             : at == 1 ? static_cast<std::uint8_t>(word)
                       : std::uint8_t{0};
    };
    switch (reg) {
      case otdr_core::fpga::REG_FIFO:
        return at < fifo.size() ? fifo[at] : std::uint8_t{0xFF};
      case otdr_core::fpga::REG_MODULE_ID:
        return word_byte(module_id);
      case otdr_core::fpga::REG_HW_VERSION:
        return word_byte(hw_version);
      case otdr_core::fpga::REG_STATUS: {
        if (!first_status) first_status = Clock::now();
        return word_byte(Clock::now() - *first_status >= ready_after ? ready : not_ready);
      }
      default:
        return 0;
    }
  }

  bool selected = false;
  std::optional<std::uint8_t> header;
  std::size_t read_at = 0;
  std::optional<Clock::time_point> first_status;
  std::map<std::string, int> counts;
};

static_assert(otdr_core::fpga::FpgaBus<MemoryBus>);

// FIFO bytes of the given samples, 3 bytes each, big-endian.
inline std::vector<std::uint8_t> fifo_bytes(std::span<const std::uint32_t> samples) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t s : samples) {
    bytes.push_back(static_cast<std::uint8_t>(s >> 16));
    bytes.push_back(static_cast<std::uint8_t>(s >> 8));
    bytes.push_back(static_cast<std::uint8_t>(s));
  }
  return bytes;
}

}  // namespace otdr_core::testing
