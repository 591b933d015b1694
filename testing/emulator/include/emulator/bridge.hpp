#pragma once
// An emulated CH347T bridge as the host sees it over USB: the vendor command protocol on
// interface 2 (configuration blocks, SPI set-up, clock base, chip select, SPI data, GPIO),
// the CDC serial port on interfaces 0 and 1, and the faults a test can inject.
//
// Different interfaces may be used from different threads at the same time (the vendor
// interface from one, the serial port from another), as the program does.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emulator/peripheral.hpp"

namespace emulator {

// Endpoint addresses: vendor commands, vendor replies, serial out, serial in, control.
inline constexpr std::uint8_t kCommandOut = 0x06;
inline constexpr std::uint8_t kReplyIn = 0x86;
inline constexpr std::uint8_t kSerialOut = 0x04;
inline constexpr std::uint8_t kSerialIn = 0x84;
inline constexpr std::uint8_t kControl = 0x00;

struct BridgeConfig {
  std::uint16_t vendor_id = 0x1a86;
  std::uint16_t product_id = 0x55db;
  std::uint16_t bcd_device = 0x0341;
  std::optional<std::string> manufacturer = "wch.cn";
  // The SPI configuration block (selector 1) as the chip holds it before any set-up.
  std::array<std::uint8_t, 26> spi_block = {0x00, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                            0x00, 0x00, 0x02, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00,
                                            0x00, 0x00, 0x07, 0x01, 0xe8, 0x03, 0x00, 0x00};
  // Configuration block 2; byte 2 is the clock base, which the clock-base command sets to 4.
  std::array<std::uint8_t, 6> config2 = {0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
};

// One bulk transfer as it crossed the bus: the bytes the bridge accepted (OUT) or returned (IN).
struct Packet {
  std::uint8_t endpoint;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Packet&, const Packet&) = default;
};

// One control request the host sent.
struct ControlRequest {
  std::uint8_t request_type;
  std::uint8_t request;
  std::uint16_t value;
  std::uint16_t index;
  std::vector<std::uint8_t> data;
  friend bool operator==(const ControlRequest&, const ControlRequest&) = default;
};

// How the next vendor reply is spoiled: its opcode byte replaced, or cut to a byte count.
struct ReplyFault {
  std::optional<std::uint8_t> opcode = std::nullopt;
  std::optional<std::size_t> keep_bytes = std::nullopt;
};

class Bridge {
 public:
  explicit Bridge(BridgeConfig config);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  [[nodiscard]] const BridgeConfig& config() const noexcept { return config_; }

  // ---- Peripherals (attach before the host uses the port) ----
  void attach_spi(std::shared_ptr<SpiPeripheral> peripheral);
  void attach_serial(std::shared_ptr<SerialPeripheral> peripheral);
  [[nodiscard]] GpioLines& gpio() noexcept { return gpio_; }

  // ---- Faults ----
  // libusb_open answers LIBUSB_ERROR_ACCESS, as without the udev rule.
  void deny_open(bool deny);
  // Claiming the interface fails with `code`.
  void deny_claim(int interface_number, int code);
  // A coming transfer on the endpoint (kControl for control requests) fails with `code`:
  // the next one, or the one after `skip` transfers that pass. A failed command
  // (kCommandOut) is not executed; a failed reply read (kReplyIn) loses the reply, as when
  // the chip never answered.
  void fail_next_transfer(std::uint8_t endpoint, int code, std::size_t skip = 0);
  // A coming OUT transfer on the endpoint moves only `bytes` bytes; a cut command is not executed.
  void short_next_write(std::uint8_t endpoint, std::size_t bytes, std::size_t skip = 0);
  // The next vendor reply is spoiled as given.
  void corrupt_next_reply(ReplyFault fault);
  // The clock-base command answers with a non-zero status and changes nothing.
  void refuse_clock_base(bool refuse);
  // From now on (until hang(false)) every bulk transfer blocks, whatever its timeout: a module
  // whose USB side stopped answering. Safe to call from a signal handler.
  void hang(bool hung) noexcept { hung_.store(hung); }
  // The bridge leaves the bus: it is no longer listed, and every later call on it, open
  // handles included, fails with LIBUSB_ERROR_NO_DEVICE.
  void unplug();
  [[nodiscard]] bool plugged() const noexcept { return !unplugged_.load(); }

  // ---- Inspection ----
  // Every bulk transfer in order; or those of one endpoint.
  [[nodiscard]] std::vector<Packet> packets() const;
  [[nodiscard]] std::vector<std::vector<std::uint8_t>> packets(std::uint8_t endpoint) const;
  [[nodiscard]] std::vector<ControlRequest> control_requests() const;
  void clear_packets();
  // The last SET_LINE_CODING data and SET_CONTROL_LINE_STATE value, if any came.
  [[nodiscard]] std::optional<std::array<std::uint8_t, 7>> line_coding() const;
  [[nodiscard]] std::optional<std::uint16_t> control_line_state() const;
  [[nodiscard]] std::array<std::uint8_t, 26> spi_block() const;
  [[nodiscard]] std::array<std::uint8_t, 6> config2() const;
  [[nodiscard]] bool chip_selected() const;
  // Whether some handle holds the interface, and whether its kernel driver is bound.
  [[nodiscard]] bool claimed(int interface_number) const;
  [[nodiscard]] bool kernel_driver_attached(int interface_number) const;

  // ---- USB side: called by the emulated libusb functions, with libusb's return codes ----
  [[nodiscard]] int usb_open();
  [[nodiscard]] int usb_detach_kernel_driver(int interface_number);
  [[nodiscard]] int usb_claim(const void* owner, int interface_number);
  [[nodiscard]] int usb_release(const void* owner, int interface_number);
  void usb_release_all(const void* owner);
  [[nodiscard]] int usb_bulk(std::uint8_t endpoint, unsigned char* data, int length, int* transferred,
                             unsigned timeout_ms);
  [[nodiscard]] int usb_control(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                std::uint16_t index, unsigned char* data, std::uint16_t length);

 private:
  static constexpr int kInterfaces = 3;

  struct TransferFault {
    std::uint8_t endpoint;
    int code;  // 0: a short write of short_bytes
    std::size_t short_bytes;
    std::size_t skip;  // transfers on the endpoint that pass first
  };
  // The fault that hits this transfer on the endpoint, if any.
  [[nodiscard]] std::optional<TransferFault> take_fault(std::uint8_t endpoint);
  // LIBUSB_SUCCESS when the bridge is plugged and the interface claimed.
  [[nodiscard]] int claim_check(int interface_number) const;
  void record(std::uint8_t endpoint, const unsigned char* data, std::size_t length);

  int command_out(unsigned char* data, int length, int* transferred);
  int reply_in(unsigned char* data, int length, int* transferred);
  int serial_out(unsigned char* data, int length, int* transferred);
  int serial_in(unsigned char* data, int length, int* transferred, unsigned timeout_ms);
  // Executes one complete vendor command; the reply, if the command has one, is queued.
  void execute(const std::vector<std::uint8_t>& packet);
  std::vector<std::uint8_t> spi_data(const std::vector<std::uint8_t>& payload);

  const BridgeConfig config_;
  std::atomic<bool> unplugged_{false};
  std::atomic<bool> hung_{false};
  static_assert(std::atomic<bool>::is_always_lock_free, "hang() must be async-signal-safe");
  GpioLines gpio_;

  // Claims, faults and the packet record.
  mutable std::mutex state_mutex_;
  std::array<const void*, kInterfaces> claimed_by_{};
  std::array<bool, kInterfaces> kernel_driver_ = {true, true, false};
  std::array<int, kInterfaces> claim_error_{};
  std::deque<TransferFault> faults_;
  std::optional<ReplyFault> reply_fault_;
  bool deny_open_ = false;
  bool refuse_clock_base_ = false;
  std::vector<Packet> packets_;
  std::vector<ControlRequest> control_;

  // The vendor interface.
  mutable std::mutex vendor_mutex_;
  std::array<std::uint8_t, 26> spi_block_;
  std::array<std::uint8_t, 6> config2_;
  bool chip_selected_ = false;
  std::deque<std::vector<std::uint8_t>> replies_;
  std::shared_ptr<SpiPeripheral> spi_;

  // The serial port.
  mutable std::mutex serial_mutex_;
  std::condition_variable serial_wake_;
  std::shared_ptr<SerialPeripheral> serial_;
  std::optional<std::array<std::uint8_t, 7>> line_coding_;
  std::optional<std::uint16_t> control_line_state_;
};

}  // namespace emulator
