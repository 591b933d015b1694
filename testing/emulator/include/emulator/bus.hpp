#pragma once
// The simulated USB bus behind the emulated libusb-1.0 functions. A test plugs bridges on
// it (the device list names them in plugging order) and clears it when done; `ScopedBus`
// does both. The bus is process-wide, as a real one is; it is thread-safe.
//
//   emulator::ScopedBus bus;
//   auto bridge = bus.plug({.bcd_device = 0x0340});
//   bridge->attach_spi(fpga);          // an emulator::SpiPeripheral
//   bridge->attach_serial(mcu);        // an emulator::SerialPeripheral
//   bridge->gpio().drive_for(6, true, 2ms);           // busy for one shot
//   auto device = ch347::Device::open();              // the driver sees this bridge
//   bridge->fail_next_transfer(emulator::kReplyIn, LIBUSB_ERROR_TIMEOUT);
//   bridge->packets(emulator::kCommandOut);           // the commands sent so far
//
// Injected failures answer at once; only a serial read with nothing to return waits out
// its timeout, as the meter thread's polling relies on.

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "emulator/bridge.hpp"

namespace emulator {

class Bus {
 public:
  // Plugs a bridge in behind the ones already there.
  std::shared_ptr<Bridge> plug(BridgeConfig config = {});
  // Unplugs every bridge and drops every injected fault.
  void clear();
  // libusb_get_device_list fails with `code` (0 lists normally again).
  void fail_device_list(int code);

  // Bridges in list order, unplugged ones left out.
  [[nodiscard]] std::vector<std::shared_ptr<Bridge>> bridges() const;
  [[nodiscard]] int device_list_error() const;
  // How many libusb contexts were ever created and how many live now.
  [[nodiscard]] std::size_t contexts_created() const;
  [[nodiscard]] std::size_t contexts_alive() const;
  void context_created();
  void context_destroyed();

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Bridge>> bridges_;
  int list_error_ = 0;
  std::size_t contexts_created_ = 0;
  std::size_t contexts_alive_ = 0;
};

// The process's bus.
[[nodiscard]] Bus& bus();

// Clears the bus when made and when dropped, so each test starts on an empty bus.
class ScopedBus {
 public:
  ScopedBus() { bus().clear(); }
  ScopedBus(const ScopedBus&) = delete;
  ScopedBus& operator=(const ScopedBus&) = delete;
  ~ScopedBus() { bus().clear(); }

  std::shared_ptr<Bridge> plug(BridgeConfig config = {}) { return bus().plug(std::move(config)); }
};

}  // namespace emulator
