#pragma once
// The module's microcontroller behind the emulated bridge's serial port. It answers
// "DEVICEINFO?", "GETDEVICECONTROL?", "PMWAVELENGTH?", "PM? n" (from a power-meter model
// with a relative reference) and "PMREF" with CR LF lines, and can misbehave as tests ask:
// stray lines before each answer, answers split into small reads or held back and merged,
// ANS codes in place of answers, a reply delay, or silence.
//
// Thread-safe: the host's serial thread drives it while a test changes it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emulator/peripheral.hpp"

namespace emulator {

struct McuConfig {
  // The five fields of the DEVICEINFO answer and the function list.
  std::vector<std::string> device_info = {"OTDR", "EMU-2001", "SN0001", "1.0", "2026-01-01"};
  std::vector<std::string> controls = {"OPM", "LS", "VFL"};
  // The power meter: the optical power at each wavelength it measures.
  std::map<std::uint32_t, double> power_dbm = {{1310, -12.5}, {1550, -14.25}};

  std::vector<std::string> stray_lines = {};  // sent before every answer
  std::size_t max_read = 0;                   // bytes per host read at most; 0: no limit
  std::size_t merge = 1;                      // answers held back until this many are due
  // Commands (by keyword: "PMREF", "PM", ...) answered with "ANS{code}" instead.
  std::map<std::string, std::uint32_t> reject = {};
  std::chrono::milliseconds reply_delay{0};
  bool silent = false;
};

class Mcu : public SerialPeripheral {
 public:
  explicit Mcu(McuConfig config);

  void receive(std::span<const std::uint8_t> bytes) override;
  std::vector<std::uint8_t> transmit(std::size_t max) override;

  // ---- Test side ----
  void configure(McuConfig config);
  // The command lines received, without their CR LF.
  [[nodiscard]] std::vector<std::string> commands() const;
  // The present reference of the relative reading, if "PMREF" set one.
  [[nodiscard]] std::optional<double> reference_dbm() const;

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::string text;  // whole CR LF lines
  };
  [[nodiscard]] std::string answer(const std::string& command);
  [[nodiscard]] std::string pm_answer(const std::string& argument);

  mutable std::mutex mutex_;
  McuConfig config_;
  std::string partial_;  // a command line still without its CR LF
  std::vector<std::string> commands_;
  std::deque<Pending> pending_;
  std::string outgoing_;  // answer bytes released to the host, not yet read
  std::optional<double> reference_dbm_;
  std::uint32_t last_nm_ = 1310;  // the wavelength of the last reading
};

}  // namespace emulator
