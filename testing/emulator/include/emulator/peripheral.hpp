#pragma once
// What hangs behind an emulated bridge: a peripheral on its SPI port, a peripheral on its
// serial port, and the eight GPIO lines both the host and the peripherals see.
//
// The bridge calls a peripheral from the host thread that made the transfer: the SPI
// peripheral from the thread that owns the bridge's vendor interface, the serial peripheral
// from the thread that owns its serial port. The two may run at the same time, so state a
// peripheral shares with another one (or with the test) needs its own lock. A peripheral
// may use `GpioLines` from any thread but must not call back into the bridge's transfers.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

namespace emulator {

// A device on the bridge's SPI master.
class SpiPeripheral {
 public:
  virtual ~SpiPeripheral() = default;
  // The host changed the chip select: active is true when it drives it low.
  virtual void chip_select(bool active) = 0;
  // One full-duplex byte: the byte the host clocks out (MOSI) gives the byte it reads (MISO).
  virtual std::uint8_t exchange(std::uint8_t mosi) = 0;
};

// A device on the bridge's serial port.
class SerialPeripheral {
 public:
  virtual ~SerialPeripheral() = default;
  // The bytes of one host write, as they arrive.
  virtual void receive(std::span<const std::uint8_t> bytes) = 0;
  // Called repeatedly while a host read waits: the bytes that one read returns, at most
  // `max`. Returning nothing keeps the read waiting until its timeout, so a peripheral
  // answers later by returning its bytes once their time has come, splits a line by
  // returning part of it, merges lines by returning them together, or stays silent.
  virtual std::vector<std::uint8_t> transmit(std::size_t max) = 0;
};

// The bridge's eight GPIO lines. The host sets each line's direction and, for an output,
// its level; a peripheral drives the level the host reads on a line that is an input.
// Thread-safe.
class GpioLines {
 public:
  static constexpr unsigned kCount = 8;

  // A line as the host last set it.
  struct HostLine {
    bool output = false;
    bool level = false;
    friend bool operator==(const HostLine&, const HostLine&) = default;
  };
  // One change the host made to a line.
  struct Change {
    std::chrono::steady_clock::time_point at;
    unsigned pin;
    HostLine line;
  };
  using Listener = std::function<void(unsigned pin, HostLine line)>;

  // Peripheral side: drive `level` onto an input line until told otherwise.
  void drive(unsigned pin, bool level);
  // Drive `level` for `duration`, then the opposite level (a busy signal for one shot).
  void drive_for(unsigned pin, bool level, std::chrono::nanoseconds duration);
  // The level a peripheral drives on the line now.
  [[nodiscard]] bool driven(unsigned pin) const;

  // What the host set on the line, and the changes it made, oldest first.
  [[nodiscard]] HostLine host(unsigned pin) const;
  [[nodiscard]] std::vector<Change> changes() const;
  // Called (outside the lines' lock) after every host change of a line's direction or level.
  void set_listener(Listener listener);

  // Bridge side: applies the request pin bytes of one GPIO command and returns the reply
  // pin bytes (bit 7 output, bit 6 the level on the line).
  [[nodiscard]] std::array<std::uint8_t, kCount> apply(const std::array<std::uint8_t, kCount>& request);

 private:
  struct Drive {
    bool level = false;
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
  };
  [[nodiscard]] bool driven_locked(unsigned pin, std::chrono::steady_clock::time_point now) const;

  mutable std::mutex mutex_;
  std::array<HostLine, kCount> host_{};
  std::array<Drive, kCount> drive_{};
  std::vector<Change> changes_;
  Listener listener_;
};

}  // namespace emulator
