/*
 * Finds a CH347T bridge through libusb and talks to it: configuration, SPI, chip select and GPIO
 * over a pair of bulk endpoints, and a serial port on two further interfaces. Device::open claims
 * the command interface and checks its endpoints; after that a command is built by the wire
 * functions, sent by write_packet and, where a reply is expected, read and checked by xfer. The
 * Device, its Uart and their Claims share one UsbHandle, so the USB device is closed when the last
 * of them goes. Failures travel up as Error values inside Result, and nothing here retries a
 * failed transfer.
 */
#include "ch347/ch347.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "support/log.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace ch347 {

namespace {

// Applies to one transfer, not to a whole exchange: xfer can wait this long for its write and
// again for its read. Uart::read takes its timeout from the caller instead.
constexpr unsigned kTimeoutMs = 1000;
constexpr int kVendorInterface = 2;
constexpr int kUartControlInterface = 0;
constexpr int kUartDataInterface = 1;
// Compared with the bcdDevice value of the descriptor. From this value on, spi_init checks the
// clock base before it writes the SPI settings.
constexpr std::uint16_t kClockBaseFirmware = 0x0341;

// CDC class requests on the control interface.
constexpr std::uint8_t kSetLineCoding = 0x20;
constexpr std::uint8_t kSetControlLineState = 0x22;
// In the CDC request DTR is bit 0 and RTS is bit 1, so 1 | 2 = 3 raises both lines.
constexpr std::uint16_t kDtrAndRts = 3;

spdlog::logger& logger() {
  // The static pointer keeps the logger alive, so the returned reference stays valid between
  // calls.
  static const std::shared_ptr<spdlog::logger> instance = support::log::get("ch347");
  return *instance;
}

Error protocol(std::string message) { return Error{Error::Protocol{std::move(message)}}; }

// Does no bounds check: the caller must know that at + 1 lies inside the span. The bytes 1A 00
// read as 0x001A, which is 26.
std::uint16_t u16_le(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// Writes two bytes, so at + 1 must be inside the span. The value 0x0104 at offset 2 puts 04 at 2
// and 01 at 3.
void put_u16_le(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value & 0xff);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// One libusb context for the whole process, created on first use. Every open handle keeps
// it alive, so it outlives the last device even at process exit.
Result<std::shared_ptr<libusb_context>> context() {
  // The result is stored whichever way it went: after a failed libusb_init, later calls return the
  // same error without trying again.
  static const Result<std::shared_ptr<libusb_context>> instance = []() -> Result<std::shared_ptr<libusb_context>> {
    libusb_context* raw = nullptr;
    if (const int rc = libusb_init(&raw); rc != LIBUSB_SUCCESS) {
      return std::unexpected(Error{Error::Usb{static_cast<libusb_error>(rc)}});
    }
    // libusb_exit is the deleter, so it runs when the last copy of the pointer is gone, be it this
    // static or one inside a UsbHandle.
    return std::shared_ptr<libusb_context>(raw, libusb_exit);
  }();
  return instance;
}

}  // namespace

namespace detail {

// The opened USB device, shared by the `Device` and its `Uart`.
struct UsbHandle {
  // Released after the destructor body has run, so libusb_close still has a live context to work
  // with.
  std::shared_ptr<libusb_context> context;
  libusb_device_handle* handle = nullptr;

  UsbHandle(std::shared_ptr<libusb_context> ctx, libusb_device_handle* h) : context(std::move(ctx)), handle(h) {}
  // A copy would close the same libusb handle a second time.
  UsbHandle(const UsbHandle&) = delete;
  UsbHandle& operator=(const UsbHandle&) = delete;
  ~UsbHandle() { libusb_close(handle); }
};

// Takes over an interface that is claimed already; the claiming itself happens in Device::claim.
Claim::Claim(std::shared_ptr<UsbHandle> handle, int number) noexcept : handle_(std::move(handle)), number_(number) {}

// The source is left with no handle and number -1, so its destructor releases nothing and the
// interface is given back once.
Claim::Claim(Claim&& other) noexcept
    : handle_(std::move(other.handle_)), number_(std::exchange(other.number_, -1)) {}

Claim& Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    // The interface held so far is given back before the new one is taken over. Without the
    // self-check above, moving a claim onto itself would release it here.
    release();
    handle_ = std::move(other.handle_);
    number_ = std::exchange(other.number_, -1);
  }
  return *this;
}

Claim::~Claim() { release(); }

// Can be called repeatedly: the first call clears both fields, and later ones find nothing to do.
// The interface is released before the handle is dropped, because dropping the last reference
// closes the device.
void Claim::release() noexcept {
  if (handle_ && number_ >= 0) {
    // Nothing useful can be done when releasing fails (the device may be gone).
    (void)libusb_release_interface(handle_->handle, number_);
  }
  handle_.reset();
  number_ = -1;
}

}  // namespace detail

// ---- Error ----------------------------------------------------------------------------

std::string Error::to_string() const {
  // There is one overload per error kind and no catch-all, so a new kind without its own overload
  // fails to compile in std::visit.
  struct Visitor {
    std::string operator()(const NotFound&) const { return "no CH347T (1a86:55db) found"; }
    std::string operator()(const Usb& e) const { return fmt::format("usb: {}", libusb_strerror(e.code)); }
    std::string operator()(const Transfer& e) const { return fmt::format("transfer: {}", libusb_strerror(e.code)); }
    std::string operator()(const Protocol& e) const { return fmt::format("protocol: {}", e.message); }
  };
  return std::visit(Visitor{}, value);
}

// Gives the symbolic libusb name where to_string gives its prose: a busy interface is
// "Usb(LIBUSB_ERROR_BUSY)" here and "usb: Resource busy" there.
std::string Error::debug_string() const {
  struct Visitor {
    std::string operator()(const NotFound&) const { return "NotFound"; }
    std::string operator()(const Usb& e) const { return fmt::format("Usb({})", libusb_error_name(e.code)); }
    std::string operator()(const Transfer& e) const {
      return fmt::format("Transfer({})", libusb_error_name(e.code));
    }
    std::string operator()(const Protocol& e) const { return fmt::format("Protocol(\"{}\")", e.message); }
  };
  return std::visit(Visitor{}, value);
}

// Only the kinds that carry a libusb code have a cause; NotFound and Protocol give an empty
// optional.
std::optional<libusb_error> Error::cause() const {
  if (const auto* usb = std::get_if<Usb>(&value)) {
    return usb->code;
  }
  if (const auto* transfer = std::get_if<Transfer>(&value)) {
    return transfer->code;
  }
  return std::nullopt;
}

bool operator==(const Error& a, const Error& b) {
  // The kind is compared first, because a Usb and a Transfer error with the same code have the
  // same cause() and are still different errors.
  if (a.value.index() != b.value.index()) {
    return false;
  }
  // cause() is empty on both sides for two Protocol errors, so it is the text that tells them
  // apart.
  return a.cause() == b.cause() && a.to_string() == b.to_string();
}

// ---- Wire formats ---------------------------------------------------------------------

namespace wire {

// Puts a 3-byte header before the payload: the opcode, then the payload length in two bytes, low
// byte first. A 10-byte payload gives a 13-byte packet with 0A 00 at offsets 1 and 2. The length
// field limits a payload to 65535 bytes.
std::vector<std::uint8_t> command(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> packet(3 + payload.size());
  packet[0] = opcode;
  put_u16_le(packet, 1, static_cast<std::uint16_t>(payload.size()));
  std::ranges::copy(payload, packet.begin() + 3);
  return packet;
}

// Accepts a reply that is longer than min_len; callers cut off what they don't need. Once this has
// passed, they may index up to min_len - 1 without a further check. An empty reply is refused even
// when min_len is 0.
Result<void> check_reply(std::uint8_t opcode, std::span<const std::uint8_t> reply, std::size_t min_len) {
  // The length is checked first, so a short reply is never indexed.
  if (reply.size() < min_len || reply.empty() || reply[0] != opcode) {
    return std::unexpected(protocol(fmt::format("bad reply to {:#04x}: {}", opcode, support::byte_list(reply))));
  }
  return {};
}

// Starts from the block read from the device, so bytes that no setting covers go back unchanged.
// Offsets count from the start of the block, without the 3-byte packet header.
SpiBlock merge_spi_settings(const SpiBlock& block, const SpiSettings& settings) {
  SpiBlock out = block;
  // Splits the mode number into its two bits: mode 1 gives phase alone, mode 2 polarity alone and
  // mode 3 both. Mode 2 therefore writes 2 at offset 6 and 0 at offset 8.
  const bool polarity = settings.mode >= 2;
  const bool phase = (settings.mode & 1) != 0;
  put_u16_le(out, 2, 0x0104);
  put_u16_le(out, 4, 0);
  put_u16_le(out, 6, polarity ? 2 : 0);
  put_u16_le(out, 8, phase ? 1 : 0);
  // A clock_index of 3 is written as 24, the bytes 18 00.
  put_u16_le(out, 12, static_cast<std::uint16_t>(settings.clock_index * 8));
  put_u16_le(out, 14, settings.msb_first ? 0 : 0x0080);
  put_u16_le(out, 18, settings.extra_word);
  const std::uint8_t flags = static_cast<std::uint8_t>((settings.cfg_bit7 ? 0x80 : 0) | (settings.cfg_bit6 ? 0x40 : 0));
  // Only the top two bits come from the settings; the low six keep what the device reported. A
  // stored 0x01 with cfg_bit7 set and cfg_bit6 clear becomes 0x81.
  out[21] = static_cast<std::uint8_t>((block[21] & 0x3f) | flags);
  return out;
}

// Only the first payload byte depends on the level; the other nine stay zero. spi_transfer sends
// false to select the chip and true to release it.
std::vector<std::uint8_t> chip_select(bool level) {
  std::array<std::uint8_t, 10> payload{};
  payload[0] = level ? 0xC0 : 0x80;
  return command(kOpChipSelect, payload);
}

// Both the stated length and the bytes received must fit: for n = 4 the reply has to say 04 00 at
// offsets 1 and 2 and hold at least 7 bytes. The returned span points into the reply, so the
// caller must keep the reply alive while using it.
Result<std::span<const std::uint8_t>> spi_chunk_reply(std::span<const std::uint8_t> reply, std::size_t n) {
  // A reply too short to state a length is refused like one that states the wrong length.
  const std::size_t stated = reply.size() >= 3 ? u16_le(reply, 1) : 0;
  if (stated != n || reply.size() < n + 3) {
    return std::unexpected(protocol(fmt::format("spi reply len {} (pkt {}), want {}", stated, reply.size(), n)));
  }
  return reply.subspan(3, n);
}

// Turns one byte per pin into two masks with one bit per pin: bit 7 of the byte is the direction
// and bit 6 the level. A byte of 0xC0 for pin 3 sets 0x08 in both masks.
GpioState gpio_state(const PinBytes& reply) {
  GpioState state{0, 0};
  for (std::size_t pin = 0; pin < reply.size(); ++pin) {
    const auto bit = static_cast<std::uint8_t>(1U << pin);
    if ((reply[pin] & 0x80) != 0) {
      state.direction |= bit;
    }
    if ((reply[pin] & 0x40) != 0) {
      state.level |= bit;
    }
  }
  return state;
}

// Builds one byte per pin, since a request covers the pins all at once. A pin is left alone,
// driven as an output or made an input, depending on its bits in enable and output.
PinBytes gpio_set_request(GpioState present, std::uint8_t enable, std::uint8_t output, std::uint8_t value) {
  PinBytes request{};
  for (std::size_t pin = 0; pin < request.size(); ++pin) {
    const auto has = [pin](std::uint8_t mask) { return ((static_cast<unsigned>(mask) >> pin) & 1U) != 0; };
    const std::uint8_t level_bit = has(present.level) ? 0x08 : 0x00;
    if (!has(enable)) {
      // Bits 7, 6 and 4 clear: the chip leaves the pin as it is.
      request[pin] = static_cast<std::uint8_t>((has(present.direction) ? 0x20 : 0x00) | level_bit);
    } else if (has(output)) {
      // Gives 0xF8 for a high output and 0xF0 for a low one; the pin's present level plays no
      // part.
      request[pin] = static_cast<std::uint8_t>(0xF0 | (has(value) ? 0x08 : 0x00));
    } else {
      // The bit in value is ignored for an input; the level bit repeats the level just read.
      request[pin] = static_cast<std::uint8_t>(0xC0 | level_bit);
    }
  }
  return request;
}

// Lays out the 7-byte CDC line coding with the baud rate low byte first. 115200 is 0x0001C200, so
// the bytes are 00 C2 01 00, followed by 00 00 08.
std::array<std::uint8_t, 7> line_coding(std::uint32_t baud) {
  return {static_cast<std::uint8_t>(baud & 0xff),
          static_cast<std::uint8_t>((baud >> 8) & 0xff),
          static_cast<std::uint8_t>((baud >> 16) & 0xff),
          static_cast<std::uint8_t>(baud >> 24),
          0,   // one stop bit
          0,   // no parity
          8};  // data bits
}

}  // namespace wire

// ---- Finding and opening --------------------------------------------------------------

Result<std::optional<DeviceEntry>> find_device() {
  auto ctx = context();
  if (!ctx) {
    return std::unexpected(ctx.error());
  }
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(ctx->get(), &list);
  // A negative count is a libusb error code. No list was handed out in that case, so there is none
  // to free.
  if (count < 0) {
    return std::unexpected(Error{Error::Usb{static_cast<libusb_error>(count)}});
  }
  std::optional<DeviceEntry> found;
  // Stops at the first match, so with several bridges plugged in the order of libusb's list
  // decides.
  for (ssize_t i = 0; i < count && !found; ++i) {
    libusb_device_descriptor desc{};
    // An entry whose descriptor cannot be read is skipped.
    if (libusb_get_device_descriptor(list[i], &desc) != LIBUSB_SUCCESS) {
      continue;
    }
    if (desc.idVendor == kVendorId && desc.idProduct == kProductId) {
      // Takes a reference of its own, because freeing the list below drops the one that the list
      // holds. The deleter gives it back with the last DeviceEntry.
      found = DeviceEntry{std::shared_ptr<libusb_device>(libusb_ref_device(list[i]), libusb_unref_device),
                          desc.bcdDevice, desc.iManufacturer};
    }
  }
  // The 1 makes libusb drop its reference to each listed device along with the list.
  libusb_free_device_list(list, 1);
  return found;
}

Device::Device(std::shared_ptr<detail::UsbHandle> handle, detail::Claim claim, std::optional<std::string> manufacturer,
               std::uint16_t fw, bool detach_kernel_driver)
    : manufacturer_(std::move(manufacturer)),
      usb_device_(std::move(handle)),
      interface_(std::move(claim)),
      fw_(fw),
      detach_kernel_driver_(detach_kernel_driver) {}

Result<Device> Device::open() {
  auto entry = find_device();
  if (!entry) {
    return std::unexpected(entry.error());
  }
  // Two levels are told apart: an error means the search failed, an empty optional means it ran
  // and found no bridge.
  if (!entry->has_value()) {
    return std::unexpected(Error{Error::NotFound{}});
  }
  const DeviceEntry& device = **entry;

  libusb_device_handle* raw = nullptr;
  if (const int rc = libusb_open(device.device.get(), &raw); rc != LIBUSB_SUCCESS) {
    return std::unexpected(Error{Error::Usb{static_cast<libusb_error>(rc)}});
  }
  // From here on UsbHandle closes the device, on the early returns below too. Dereferencing
  // context() is fine because find_device got past the same stored result.
  auto handle = std::make_shared<detail::UsbHandle>(*context(), raw);

  // The manufacturer text is informative only: a device without one (or one that cannot be
  // read) opens all the same.
  std::optional<std::string> manufacturer;
  // Index 0 is how a USB descriptor says that it has no such string.
  if (device.manufacturer_index != 0) {
    std::array<unsigned char, 256> text{};
    const int n = libusb_get_string_descriptor_ascii(raw, device.manufacturer_index, text.data(),
                                                     static_cast<int>(text.size()));
    if (n >= 0) {
      manufacturer = support::utf8_lossy(std::span<const std::uint8_t>(text.data(), static_cast<std::size_t>(n)));
    }
  }

  // Runs after the handle exists, since the Claim keeps a reference to it. On failure the last
  // reference goes out of scope and the device is closed.
  auto claimed = claim(handle, kVendorInterface, true);
  if (!claimed) {
    return std::unexpected(claimed.error());
  }
  return with_interface(std::move(handle), std::move(*claimed), std::move(manufacturer), device.bcd_device);
}

Result<detail::Claim> Device::claim(const std::shared_ptr<detail::UsbHandle>& handle, int number,
                                    bool detach_kernel_driver) {
  // The driver has to go first: while one is bound to the interface, libusb_claim_interface fails
  // with a busy error.
  if (detach_kernel_driver) {
    const int rc = libusb_detach_kernel_driver(handle->handle, number);
    // No driver bound, or a platform without kernel drivers: nothing to detach.
    if (rc != LIBUSB_SUCCESS && rc != LIBUSB_ERROR_NOT_FOUND && rc != LIBUSB_ERROR_NOT_SUPPORTED) {
      return std::unexpected(Error{Error::Usb{static_cast<libusb_error>(rc)}});
    }
  }
  if (const int rc = libusb_claim_interface(handle->handle, number); rc != LIBUSB_SUCCESS) {
    return std::unexpected(Error{Error::Usb{static_cast<libusb_error>(rc)}});
  }
  return detail::Claim(handle, number);
}

namespace {

// Whether the active configuration has a bulk endpoint `address` on interface `number`.
Result<void> find_bulk_endpoint(libusb_device_handle* handle, int number, std::uint8_t address) {
  // libusb allocates this descriptor, so the loops below end through found instead of returning,
  // and the one call that frees it is reached either way.
  libusb_config_descriptor* config = nullptr;
  if (const int rc = libusb_get_active_config_descriptor(libusb_get_device(handle), &config); rc != LIBUSB_SUCCESS) {
    return std::unexpected(Error{Error::Usb{static_cast<libusb_error>(rc)}});
  }
  bool found = false;
  for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
    const libusb_interface& iface = config->interface[i];
    for (int a = 0; a < iface.num_altsetting && !found; ++a) {
      const libusb_interface_descriptor& alt = iface.altsetting[a];
      // The match is on the interface number in the descriptor, not on the index i, which need not
      // agree with it. The endpoint may be in whichever alternate setting lists it.
      if (alt.bInterfaceNumber != number) {
        continue;
      }
      for (int e = 0; e < alt.bNumEndpoints && !found; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        // The address includes the direction in bit 7, so an IN and an OUT endpoint of the same
        // number don't match each other.
        found = ep.bEndpointAddress == address &&
                (ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK;
      }
    }
  }
  libusb_free_config_descriptor(config);
  if (!found) {
    // A missing endpoint is a Usb error with libusb's not-found code, distinct from
    // Error::NotFound, which means that no bridge was there.
    return std::unexpected(Error{Error::Usb{LIBUSB_ERROR_NOT_FOUND}});
  }
  return {};
}

}  // namespace

Result<Device> Device::with_interface(std::shared_ptr<detail::UsbHandle> handle, detail::Claim claimed,
                                      std::optional<std::string> manufacturer, std::uint16_t fw) {
  // The Device owns the claim before the endpoints are checked, so a failed check releases the
  // interface through its destructor. The last argument makes open_uart detach kernel drivers too.
  Device device(std::move(handle), std::move(claimed), std::move(manufacturer), fw, true);
  for (const std::uint8_t address : {device.cmd_out_, device.reply_in_}) {
    if (auto ok = find_bulk_endpoint(device.usb_device_->handle, kVendorInterface, address); !ok) {
      return std::unexpected(ok.error());
    }
  }
  logger().debug("opened CH347, fw {:#06x}", fw);
  return device;
}

// ---- Command exchange -----------------------------------------------------------------

Result<void> Device::write_packet(std::span<const std::uint8_t> packet) {
  logger().trace("out {}", support::byte_list(packet));
  // libusb_bulk_transfer uses one non-const pointer for both directions, so the read-only input is
  // copied first.
  std::vector<std::uint8_t> copy(packet.begin(), packet.end());
  int sent = 0;
  const int rc = libusb_bulk_transfer(usb_device_->handle, cmd_out_, copy.data(), static_cast<int>(copy.size()),
                                      &sent, kTimeoutMs);
  if (rc != LIBUSB_SUCCESS) {
    return std::unexpected(Error{Error::Transfer{static_cast<libusb_error>(rc)}});
  }
  // libusb can report success with fewer bytes sent. That counts as a protocol error, because the
  // device has not had a whole packet.
  if (static_cast<std::size_t>(sent) < packet.size()) {
    return std::unexpected(protocol(fmt::format("short write {}/{}", sent, packet.size())));
  }
  return {};
}

// Does one write and one read, strictly in that order; when the write fails, no read is tried.
// min_len counts the 3-byte header as well.
Result<std::vector<std::uint8_t>> Device::xfer(std::span<const std::uint8_t> command, std::size_t min_len) {
  if (auto sent = write_packet(command); !sent) {
    return std::unexpected(sent.error());
  }
  std::vector<std::uint8_t> reply(wire::kMaxReply);
  int received = 0;
  const int rc = libusb_bulk_transfer(usb_device_->handle, reply_in_, reply.data(), static_cast<int>(reply.size()),
                                      &received, kTimeoutMs);
  if (rc != LIBUSB_SUCCESS) {
    return std::unexpected(Error{Error::Transfer{static_cast<libusb_error>(rc)}});
  }
  // Cuts the buffer to what arrived, so that check_reply judges the real length and not the
  // buffer's.
  reply.resize(static_cast<std::size_t>(received));
  logger().trace("in  {}", support::byte_list(reply));
  // The reply has to repeat the opcode of the command. An empty command has none, so 0 stands in.
  if (auto ok = wire::check_reply(command.empty() ? 0 : command[0], reply, min_len); !ok) {
    return std::unexpected(ok.error());
  }
  return reply;
}

// reply_len includes the header, so 9 returns 6 bytes. A longer reply is cut to that length, while
// a shorter one has already failed in xfer, which keeps the iterators below in range.
Result<std::vector<std::uint8_t>> Device::get_config(std::uint8_t selector, std::size_t reply_len) {
  const std::array<std::uint8_t, 4> command{wire::kOpReadConfig, 0x01, 0x00, selector};
  // The block starts after the 3-byte header, so a shorter reply length could not hold it.
  const std::size_t wanted = std::max<std::size_t>(reply_len, 3);
  auto reply = xfer(command, wanted);
  if (!reply) {
    return std::unexpected(reply.error());
  }
  return std::vector<std::uint8_t>(reply->begin() + 3, reply->begin() + static_cast<std::ptrdiff_t>(wanted));
}

// ---- SPI and GPIO ---------------------------------------------------------------------

Result<SpiBlock> Device::read_spi_config() {
  // 29 is the 3-byte header plus 26 bytes of block, and the copy below needs room for all 26 in
  // SpiBlock.
  auto block = get_config(1, 29);
  if (!block) {
    return std::unexpected(block.error());
  }
  SpiBlock out{};
  std::ranges::copy(*block, out.begin());
  return out;
}

// Reads the present block, changes it and writes it back. On newer firmware the clock base is
// settled in between, before the new settings go out.
Result<void> Device::spi_init(const SpiSettings& settings) {
  auto block = read_spi_config();
  if (!block) {
    return std::unexpected(block.error());
  }
  if (fw_ >= kClockBaseFirmware) {
    auto config2 = get_config(2, 9);
    if (!config2) {
      return std::unexpected(config2.error());
    }
    // Written only when it differs, so calling spi_init again doesn't send the command a second
    // time.
    if ((*config2)[2] != 4) {
      const std::array<std::uint8_t, 4> set_base{wire::kOpClockBase, 0x01, 0x00, 0x04};
      auto reply = xfer(set_base, 4);
      if (!reply) {
        return std::unexpected(reply.error());
      }
      // Index 3 exists because xfer was asked for at least 4 bytes. A value other than 0 there is
      // taken as a refusal.
      if ((*reply)[3] != 0) {
        return std::unexpected(protocol(fmt::format("clock base set failed: {}", support::byte_list(*reply))));
      }
    }
  }
  const SpiBlock merged = wire::merge_spi_settings(*block, settings);
  auto reply = xfer(wire::command(wire::kOpSpiConfig, merged), 4);
  if (!reply) {
    return std::unexpected(reply.error());
  }
  logger().debug("spi_init reply {}", support::byte_list(*reply));
  return {};
}

// Goes through write_packet and not xfer: no reply is read for this command.
Result<void> Device::set_cs(bool level) { return write_packet(wire::chip_select(level)); }

// Works in place: each chunk is sent and then overwritten with the bytes clocked in for it. A
// buffer one byte longer than kSpiChunk takes a full chunk and a 1-byte one. After an error,
// earlier chunks already hold received data and the rest still hold what was to be sent.
Result<void> Device::spi_xfer_chunks(std::span<std::uint8_t> buffer) {
  for (std::size_t at = 0; at < buffer.size(); at += wire::kSpiChunk) {
    const std::span<std::uint8_t> chunk = buffer.subspan(at, std::min(wire::kSpiChunk, buffer.size() - at));
    auto reply = xfer(wire::command(wire::kOpSpiData, chunk), 3);
    if (!reply) {
      return std::unexpected(reply.error());
    }
    auto clocked_in = wire::spi_chunk_reply(*reply, chunk.size());
    if (!clocked_in) {
      return std::unexpected(clocked_in.error());
    }
    std::ranges::copy(*clocked_in, chunk.begin());
  }
  return {};
}

// With raw set, the chip select is left to the caller, who can then keep the chip selected over
// several calls. Otherwise the line goes low before the data and high after it.
Result<void> Device::spi_transfer(bool raw, std::span<std::uint8_t> buffer) {
  if (buffer.empty() || buffer.size() > wire::kMaxSpiTransfer) {
    return std::unexpected(protocol(fmt::format("bad spi length {}", buffer.size())));
  }
  if (raw) {
    return spi_xfer_chunks(buffer);
  }
  // If selecting fails, no data is sent and no release is tried.
  if (auto selected = set_cs(false); !selected) {
    return selected;
  }
  auto result = spi_xfer_chunks(buffer);
  // The chip select is released whatever the chunks gave.
  if (auto released = set_cs(true); !released) {
    // A failed release takes precedence over the result of the chunks, even when they failed too.
    return released;
  }
  return result;
}

// Reading and setting use the same command, and both get the state of the pins back. The 11 bytes
// are the 3-byte header and one byte for each of 8 pins.
Result<PinBytes> Device::gpio(const PinBytes& request) {
  auto reply = xfer(wire::command(wire::kOpGpio, request), 11);
  if (!reply) {
    return std::unexpected(reply.error());
  }
  PinBytes pins{};
  std::copy_n(reply->begin() + 3, pins.size(), pins.begin());
  return pins;
}

Result<GpioState> Device::gpio_get() {
  // All-zero bytes have bits 7, 6 and 4 clear, the pattern that leaves a pin as it is, so this
  // only reads.
  auto pins = gpio(PinBytes{});
  if (!pins) {
    return std::unexpected(pins.error());
  }
  return wire::gpio_state(*pins);
}

Result<void> Device::gpio_set(std::uint8_t enable, std::uint8_t output, std::uint8_t value) {
  // The request carries a byte for the pins that aren't enabled too, and these are filled from the
  // state read here.
  auto present = gpio_get();
  if (!present) {
    return std::unexpected(present.error());
  }
  auto reply = gpio(wire::gpio_set_request(*present, enable, output, value));
  if (!reply) {
    return std::unexpected(reply.error());
  }
  return {};
}

// ---- Serial port ----------------------------------------------------------------------

Uart::Uart(std::shared_ptr<detail::UsbHandle> handle, detail::Claim control, detail::Claim data)
    : usb_device_(std::move(handle)), control_iface_(std::move(control)), data_iface_(std::move(data)) {}

Result<Uart> Device::open_uart(std::uint32_t baud) {
  // The two claims are local until the Uart takes them, so an early return gives back whatever was
  // claimed by then.
  auto control = claim(usb_device_, kUartControlInterface, detach_kernel_driver_);
  if (!control) {
    return std::unexpected(control.error());
  }
  auto data = claim(usb_device_, kUartDataInterface, detach_kernel_driver_);
  if (!data) {
    return std::unexpected(data.error());
  }

  // Comes to 0x00 | 0x20 | 0x01 = 0x21. The casts are there because the three constants belong to
  // different enums.
  constexpr auto kClassOut =
      static_cast<std::uint8_t>(static_cast<int>(LIBUSB_ENDPOINT_OUT) | static_cast<int>(LIBUSB_REQUEST_TYPE_CLASS) |
                                static_cast<int>(LIBUSB_RECIPIENT_INTERFACE));
  auto coding = wire::line_coding(baud);
  int rc = libusb_control_transfer(usb_device_->handle, kClassOut, kSetLineCoding, 0, 0, coding.data(),
                                   static_cast<std::uint16_t>(coding.size()), kTimeoutMs);
  // A control transfer returns the number of bytes moved, 7 for the line coding, so only a
  // negative value is an error.
  if (rc < 0) {
    return std::unexpected(Error{Error::Transfer{static_cast<libusb_error>(rc)}});
  }
  rc = libusb_control_transfer(usb_device_->handle, kClassOut, kSetControlLineState, kDtrAndRts, 0, nullptr, 0,
                               kTimeoutMs);
  if (rc < 0) {
    return std::unexpected(Error{Error::Transfer{static_cast<libusb_error>(rc)}});
  }

  // The Uart holds its own reference to the USB handle and can outlive the Device. If an endpoint
  // check below fails, its destruction releases both interfaces.
  Uart uart(usb_device_, std::move(*control), std::move(*data));
  for (const std::uint8_t address : {uart.tx_out_, uart.rx_in_}) {
    if (auto ok = find_bulk_endpoint(usb_device_->handle, kUartDataInterface, address); !ok) {
      return std::unexpected(ok.error());
    }
  }
  logger().debug("opened CH347 UART at {} baud", baud);
  return uart;
}

Result<std::vector<std::uint8_t>> Uart::read(std::chrono::milliseconds timeout) {
  // libusb takes a timeout of 0 as waiting without limit, so zero and negative values are raised
  // to 1 ms. Values too large for unsigned are capped instead of wrapping round.
  const auto timeout_ms = static_cast<unsigned>(std::clamp<std::chrono::milliseconds::rep>(
      timeout.count(), 1, std::numeric_limits<unsigned>::max()));
  std::vector<std::uint8_t> bytes(wire::kMaxReply);
  int received = 0;
  const int rc = libusb_bulk_transfer(usb_device_->handle, rx_in_, bytes.data(), static_cast<int>(bytes.size()),
                                      &received, timeout_ms);
  // A read that times out is no error: it returns what arrived, possibly nothing.
  if (rc != LIBUSB_SUCCESS && rc != LIBUSB_ERROR_TIMEOUT) {
    return std::unexpected(Error{Error::Transfer{static_cast<libusb_error>(rc)}});
  }
  // received is filled in on a timeout as well, so bytes that came before it are kept.
  bytes.resize(static_cast<std::size_t>(received));
  if (!bytes.empty()) {
    logger().trace("uart in  {}", support::utf8_lossy(bytes));
  }
  return bytes;
}

// Sends the bytes as they are, without the command header, in a single transfer. Unlike in read, a
// timeout is an error here, and part of the data may have gone out by then.
Result<void> Uart::write(std::span<const std::uint8_t> bytes) {
  logger().trace("uart out {}", support::utf8_lossy(bytes));
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  int sent = 0;
  const int rc = libusb_bulk_transfer(usb_device_->handle, tx_out_, copy.data(), static_cast<int>(copy.size()),
                                      &sent, kTimeoutMs);
  if (rc != LIBUSB_SUCCESS) {
    return std::unexpected(Error{Error::Transfer{static_cast<libusb_error>(rc)}});
  }
  if (static_cast<std::size_t>(sent) < bytes.size()) {
    return std::unexpected(protocol(fmt::format("short UART write {}/{}", sent, bytes.size())));
  }
  return {};
}

}  // namespace ch347
