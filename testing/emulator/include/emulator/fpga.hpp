#pragma once
// The module's acquisition FPGA behind the emulated bridge's SPI port: the register map,
// the ready status after a settable delay, module id and hardware version, shots armed by
// REG_CTRL and fired by REG_TRIGGER with busy on GPIO6, the FIFO of 3-byte samples from the
// fibre model, the light check, and REG_LASER/REG_FRONTEND kept for tests to read back.
// GPIO3, the fault-locator laser, is read back from the lines (lit while the host drives it low).
//
// Thread-safe: the host's SPI thread drives it while a test reads or changes it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "emulator/fibre/model.hpp"
#include "emulator/peripheral.hpp"

namespace emulator {

// What a range code means to the emulated module: the time from the shot to the front
// connector and the samples one shot records (tests take both from the calibration rows).
struct RangeTiming {
  double front_delay_s = 0.0;
  std::size_t record_samples = 4000;
};

struct FpgaConfig {
  std::uint16_t module_id = 0x2001;
  std::uint16_t hw_version = 0x0103;
  std::uint16_t ready_status = 0x7F00;
  std::uint16_t not_ready_status = 0x0000;
  // REG_STATUS reads ready this long after the FPGA is made; none: never.
  std::optional<std::chrono::milliseconds> ready_after = std::chrono::milliseconds(0);
  // How long GPIO6 stays high for one shot.
  std::chrono::microseconds busy_time{200};
  // Range code → timing; codes not listed record `RangeTiming{}`.
  std::map<std::uint16_t, RangeTiming> ranges = {};
};

class Fpga : public SpiPeripheral {
 public:
  using Write = std::pair<std::uint8_t, std::uint16_t>;

  static constexpr unsigned kBusyPin = 6;
  static constexpr unsigned kVflPin = 3;
  // A light check records at least this many samples, as many as the core reads.
  static constexpr std::size_t kLightCheckSamples = 4000;

  Fpga(FpgaConfig config, fibre::Scenario scenario, GpioLines& lines);

  void chip_select(bool active) override;
  std::uint8_t exchange(std::uint8_t mosi) override;

  // ---- Test side ----
  // Replaces the fibre (light on the fibre, saturation, another length) for later shots.
  void set_scenario(fibre::Scenario scenario);
  // Every completed register write, oldest first.
  [[nodiscard]] std::vector<Write> writes() const;
  [[nodiscard]] std::uint16_t reg(std::uint8_t address) const;
  // Shots fired since the FPGA was made, light checks included.
  [[nodiscard]] std::size_t shots() const;
  // Whether the fault-locator laser is lit: GPIO3 an output driven low.
  [[nodiscard]] bool vfl_lit() const;

 private:
  void write_register(std::uint8_t address, std::uint16_t value);
  void fire();
  [[nodiscard]] std::uint8_t read_byte(std::uint8_t address, std::size_t at);
  [[nodiscard]] std::uint16_t status() const;

  const FpgaConfig config_;
  GpioLines& lines_;
  const std::chrono::steady_clock::time_point made_ = std::chrono::steady_clock::now();

  mutable std::mutex mutex_;
  fibre::Model model_;
  std::map<std::uint8_t, std::uint16_t> registers_;
  std::vector<Write> writes_;
  std::vector<std::uint32_t> fifo_;  // the last shot's samples; emptied by a read-out
  std::size_t shots_ = 0;

  // The frame in progress.
  bool selected_ = false;
  std::vector<std::uint8_t> frame_;
};

}  // namespace emulator
