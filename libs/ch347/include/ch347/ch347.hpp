#pragma once
// Driver for the CH347T USB bridge: finds the first bridge on the bus, opens it, and
// carries SPI transfers with chip select, GPIO reads and writes, and the serial port.
// It knows nothing of what is connected behind the bridge.
//
// Transport is libusb-1.0, used directly, with one context for the process. The byte
// layouts of the chip's vendor commands are pure functions in `ch347::wire`; `Device` and
// `Uart` only move those bytes over USB.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <libusb.h>

namespace ch347 {

inline constexpr std::uint16_t kVendorId = 0x1a86;
inline constexpr std::uint16_t kProductId = 0x55db;

// The driver's error. `Usb` and `Transfer` keep the libusb error code whole, so a caller can
// tell a refused permission (LIBUSB_ERROR_ACCESS) or a timed-out transfer
// (LIBUSB_ERROR_TIMEOUT, the cancelled kind) from other failures.
struct Error {
  // No device with vendor 0x1a86 and product 0x55db in the device list.
  struct NotFound {};
  // Listing, opening, claiming an interface or finding an endpoint failed.
  struct Usb {
    libusb_error code;
  };
  // A bulk or control transfer failed or reached its timeout.
  struct Transfer {
    libusb_error code;
  };
  // The chip's answer cannot be accepted.
  struct Protocol {
    std::string message;
  };

  std::variant<NotFound, Usb, Transfer, Protocol> value;

  // "no CH347T (1a86:55db) found", "usb: {}", "transfer: {}", "protocol: {}".
  [[nodiscard]] std::string to_string() const;
  // The variant with its payload: NotFound, Usb(LIBUSB_ERROR_ACCESS), Protocol("short write 3/4").
  [[nodiscard]] std::string debug_string() const;
  // The libusb code underneath `Usb` and `Transfer`; none for the other two.
  [[nodiscard]] std::optional<libusb_error> cause() const;

  template <typename V>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<V>(value);
  }
};

[[nodiscard]] bool operator==(const Error& a, const Error& b);

template <typename T>
using Result = std::expected<T, Error>;

// The SPI set-up the caller asks for; the connect step passes mode 3, clock index 2, MSB first.
struct SpiSettings {
  std::uint8_t mode = 0;  // 0 to 3, the usual clock polarity/phase numbering
  std::uint8_t clock_index = 0;
  bool msb_first = true;
  std::uint16_t extra_word = 0;
  bool cfg_bit7 = false;
  bool cfg_bit6 = false;
};

using SpiBlock = std::array<std::uint8_t, 26>;
using PinBytes = std::array<std::uint8_t, 8>;

// GPIO state as two masks, bit i for pin i.
struct GpioState {
  std::uint8_t direction;  // set: the pin is an output
  std::uint8_t level;
  friend bool operator==(const GpioState&, const GpioState&) = default;
};

// The chip's wire formats, as pure functions on bytes.
namespace wire {

inline constexpr std::uint8_t kOpReadConfig = 0xCA;
inline constexpr std::uint8_t kOpSpiConfig = 0xC0;
inline constexpr std::uint8_t kOpClockBase = 0xE1;
inline constexpr std::uint8_t kOpChipSelect = 0xC1;
inline constexpr std::uint8_t kOpSpiData = 0xC2;
inline constexpr std::uint8_t kOpGpio = 0xCC;

inline constexpr std::size_t kMaxReply = 512;
inline constexpr std::size_t kSpiChunk = 507;
inline constexpr std::size_t kMaxSpiTransfer = 4096;

// Opcode, payload length as u16 little-endian, payload.
[[nodiscard]] std::vector<std::uint8_t> command(std::uint8_t opcode, std::span<const std::uint8_t> payload);

// A reply is accepted when it holds at least min_len bytes and repeats the opcode; otherwise
// Protocol "bad reply to {:#04x}: {:02x?}".
[[nodiscard]] Result<void> check_reply(std::uint8_t opcode, std::span<const std::uint8_t> reply,
                                       std::size_t min_len);

// The SPI block with the settings merged in; the bytes the settings do not own are kept.
[[nodiscard]] SpiBlock merge_spi_settings(const SpiBlock& block, const SpiSettings& settings);

// The 13-byte chip-select packet; level false drives chip select active.
[[nodiscard]] std::vector<std::uint8_t> chip_select(bool level);

// Checks a SPI data reply against a chunk of n bytes and returns the n bytes clocked in.
[[nodiscard]] Result<std::span<const std::uint8_t>> spi_chunk_reply(std::span<const std::uint8_t> reply,
                                                                    std::size_t n);

// The direction and level masks of a GPIO reply's eight pin bytes.
[[nodiscard]] GpioState gpio_state(const PinBytes& reply);

// The request pin bytes that change the enabled pins and leave the others as they are.
[[nodiscard]] PinBytes gpio_set_request(GpioState present, std::uint8_t enable, std::uint8_t output,
                                        std::uint8_t value);

// The seven data bytes of the CDC SET_LINE_CODING request: 8 data bits, no parity, 1 stop bit.
[[nodiscard]] std::array<std::uint8_t, 7> line_coding(std::uint32_t baud);

}  // namespace wire

class Uart;

namespace detail {
struct UsbHandle;
// A claimed interface of a shared handle; released when dropped.
class Claim {
 public:
  Claim() = default;
  Claim(std::shared_ptr<UsbHandle> handle, int number) noexcept;
  Claim(Claim&& other) noexcept;
  Claim& operator=(Claim&& other) noexcept;
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim();

  [[nodiscard]] int number() const noexcept { return number_; }

 private:
  void release() noexcept;
  std::shared_ptr<UsbHandle> handle_;
  int number_ = -1;
};
}  // namespace detail

// The first 1a86:55db entry of the device list, or none; a listing failure is Usb.
struct DeviceEntry {
  std::shared_ptr<libusb_device> device;
  std::uint16_t bcd_device;
  std::uint8_t manufacturer_index;
};
[[nodiscard]] Result<std::optional<DeviceEntry>> find_device();

// The open bridge: interface 2 with its command endpoints. Owned and used by one thread at a
// time; every call blocks, each transfer for at most 1 s. A `Uart` opened from it may live on
// another thread at the same time: they share the USB handle but no endpoint.
class Device {
 public:
  // Opens the first bridge on the bus and claims interface 2 (detaching the kernel driver).
  // Errors: NotFound; Usb when listing, opening, claiming or finding an endpoint fails.
  [[nodiscard]] static Result<Device> open();

  Device(Device&&) noexcept = default;
  Device& operator=(Device&&) noexcept = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() = default;

  // Sends one command packet, reading no reply. Errors: Transfer; Protocol "short write {}/{}".
  [[nodiscard]] Result<void> write_packet(std::span<const std::uint8_t> packet);
  // Sends one command packet and reads its reply (at most 512 bytes), which must hold min_len
  // bytes and repeat the opcode. Errors: those of write_packet, Transfer, Protocol.
  [[nodiscard]] Result<std::vector<std::uint8_t>> xfer(std::span<const std::uint8_t> command,
                                                       std::size_t min_len);
  // Bytes 3 to reply_len - 1 of configuration block `selector`.
  [[nodiscard]] Result<std::vector<std::uint8_t>> get_config(std::uint8_t selector, std::size_t reply_len);

  // The 26-byte SPI configuration block (selector 1).
  [[nodiscard]] Result<SpiBlock> read_spi_config();
  // Merges the settings into the SPI block and writes it back; on firmware 0x0341 and later
  // first makes sure the clock base is 4 (Protocol "clock base set failed: {:02x?}").
  [[nodiscard]] Result<void> spi_init(const SpiSettings& settings);
  // Drives chip select: false makes it active, true releases it.
  [[nodiscard]] Result<void> set_cs(bool level);
  // Full-duplex exchange in place, in chunks of at most 507 bytes. A chunk whose reply does
  // not confirm it ends the call (Protocol "spi reply len {} (pkt {}), want {}"); earlier
  // chunks are already replaced.
  [[nodiscard]] Result<void> spi_xfer_chunks(std::span<std::uint8_t> buffer);
  // 1 to 4096 bytes (else Protocol "bad spi length {}", nothing sent), framed by chip select
  // unless raw; the chip select is released even after a failed chunk.
  [[nodiscard]] Result<void> spi_transfer(bool raw, std::span<std::uint8_t> buffer);

  // One GPIO command: eight request pin bytes in, eight reply pin bytes out.
  [[nodiscard]] Result<PinBytes> gpio(const PinBytes& request);
  // Direction and level of the eight lines, changing none.
  [[nodiscard]] Result<GpioState> gpio_get();
  // Sets the enabled pins: outputs to the value bits, the others to inputs.
  [[nodiscard]] Result<void> gpio_set(std::uint8_t enable, std::uint8_t output, std::uint8_t value);

  // Claims interfaces 0 and 1 and sets the line to baud, 8N1, DTR and RTS on. Errors: Usb
  // when claiming fails, Transfer when a line request fails. The device stays usable either way.
  [[nodiscard]] Result<Uart> open_uart(std::uint32_t baud);

  [[nodiscard]] std::uint16_t fw() const noexcept { return fw_; }
  [[nodiscard]] const std::optional<std::string>& manufacturer() const noexcept { return manufacturer_; }

 private:
  Device(std::shared_ptr<detail::UsbHandle> handle, detail::Claim claim, std::optional<std::string> manufacturer,
         std::uint16_t fw, bool detach_kernel_driver);
  // Claims interface `number`, detaching its kernel driver first when asked.
  [[nodiscard]] static Result<detail::Claim> claim(const std::shared_ptr<detail::UsbHandle>& handle, int number,
                                                   bool detach_kernel_driver);
  // Finds the two command endpoints on interface 2 and builds the device.
  [[nodiscard]] static Result<Device> with_interface(std::shared_ptr<detail::UsbHandle> handle,
                                                     detail::Claim claim, std::optional<std::string> manufacturer,
                                                     std::uint16_t fw);

  std::uint8_t cmd_out_ = 0x06;
  std::uint8_t reply_in_ = 0x86;
  std::optional<std::string> manufacturer_;
  std::shared_ptr<detail::UsbHandle> usb_device_;
  detail::Claim interface_;
  std::uint16_t fw_ = 0;
  bool detach_kernel_driver_ = false;
};

// The bridge's serial port on interfaces 0 (control) and 1 (data). Owned by one thread; it
// buffers nothing, every read returns what one bulk transfer brought.
class Uart {
 public:
  Uart(Uart&&) noexcept = default;
  Uart& operator=(Uart&&) noexcept = default;
  Uart(const Uart&) = delete;
  Uart& operator=(const Uart&) = delete;
  ~Uart() = default;

  // At most 512 bytes that arrived within the timeout, possibly none. A timeout below 1 ms is
  // taken as 1 ms (libusb would read 0 as "wait forever"). Errors: Transfer.
  [[nodiscard]] Result<std::vector<std::uint8_t>> read(std::chrono::milliseconds timeout);
  // Sends the bytes in one transfer (1 s timeout). Errors: Transfer; Protocol "short UART write {}/{}".
  [[nodiscard]] Result<void> write(std::span<const std::uint8_t> bytes);

 private:
  friend class Device;
  Uart(std::shared_ptr<detail::UsbHandle> handle, detail::Claim control, detail::Claim data);

  std::uint8_t tx_out_ = 0x04;
  std::uint8_t rx_in_ = 0x84;
  std::shared_ptr<detail::UsbHandle> usb_device_;
  // Declared data after control so the data interface is released first.
  detail::Claim control_iface_;
  detail::Claim data_iface_;
};

}  // namespace ch347

template <>
struct fmt::formatter<ch347::Error> : fmt::formatter<std::string> {
  auto format(const ch347::Error& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(error.to_string(), ctx);
  }
};
