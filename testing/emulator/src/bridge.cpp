/*
 * Plays the bridge's side of each USB call. A bulk transfer passes the hang flag and the claim
 * check, then goes by endpoint to the vendor or the serial half. A vendor command is executed as
 * it is written and its reply queued, so a later read on the reply endpoint only fetches it;
 * serial bytes pass straight to and from the attached peripheral. Claims, faults and the packet
 * record, the vendor state and the serial state have a mutex each. No method holds two of these at
 * once, so they have no lock order to respect; keep it that way.
 */
#include "emulator/bridge.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include <libusb.h>

namespace emulator {

namespace {

// Of these commands, chip select never gets a reply, and a GPIO command gets one only when its
// payload has eight bytes.
constexpr std::uint8_t kOpReadConfig = 0xCA;
constexpr std::uint8_t kOpSpiConfig = 0xC0;
constexpr std::uint8_t kOpClockBase = 0xE1;
constexpr std::uint8_t kOpChipSelect = 0xC1;
constexpr std::uint8_t kOpSpiData = 0xC2;
constexpr std::uint8_t kOpGpio = 0xCC;

constexpr std::uint8_t kSetLineCoding = 0x20;
constexpr std::uint8_t kSetControlLineState = 0x22;
// Host to device (bit 7 clear), class request (bits 6-5 are 01), addressed to an interface (low
// bits 1).
constexpr std::uint8_t kClassInterfaceOut = 0x21;

// The interface an endpoint belongs to: 2 the vendor interface, 1 the serial data interface.
int interface_of(std::uint8_t endpoint) {
  switch (endpoint) {
    case kCommandOut:
    case kReplyIn:
      return 2;
    case kSerialOut:
    case kSerialIn:
      return 1;
    default:
      // claim_check turns the -1 into LIBUSB_ERROR_NOT_FOUND.
      return -1;
  }
}

// Opcode, length as u16 little-endian, data.
std::vector<std::uint8_t> frame(std::uint8_t opcode, std::span<const std::uint8_t> data) {
  // 26 data bytes give a 29-byte reply with length bytes 1A 00; 300 would give 2C 01. The length
  // field holds at most 65535, which SPI data cannot exceed because its command states its own
  // length in the same 16 bits.
  std::vector<std::uint8_t> reply(3 + data.size());
  reply[0] = opcode;
  reply[1] = static_cast<std::uint8_t>(data.size() & 0xff);
  reply[2] = static_cast<std::uint8_t>(data.size() >> 8);
  std::ranges::copy(data, reply.begin() + 3);
  return reply;
}

}  // namespace

// config_ keeps the values as given, while spi_block_ and config2_ are working copies that
// commands change. They read from config_, not from the moved-from parameter, which works because
// config_ is declared before them.
Bridge::Bridge(BridgeConfig config)
    : config_(std::move(config)), spi_block_(config_.spi_block), config2_(config_.config2) {}

// ---- Peripherals and faults ------------------------------------------------------------

void Bridge::attach_spi(std::shared_ptr<SpiPeripheral> peripheral) {
  const std::lock_guard lock(vendor_mutex_);
  spi_ = std::move(peripheral);
}

void Bridge::attach_serial(std::shared_ptr<SerialPeripheral> peripheral) {
  const std::lock_guard lock(serial_mutex_);
  serial_ = std::move(peripheral);
  // A read already waiting then asks the new peripheral at once.
  serial_wake_.notify_all();
}

void Bridge::deny_open(bool deny) {
  const std::lock_guard lock(state_mutex_);
  deny_open_ = deny;
}

void Bridge::deny_claim(int interface_number, int code) {
  const std::lock_guard lock(state_mutex_);
  // at() throws std::out_of_range for an interface other than 0 to 2, a negative one included. A
  // code of 0 lets claims through again.
  claim_error_.at(static_cast<std::size_t>(interface_number)) = code;
}

void Bridge::fail_next_transfer(std::uint8_t endpoint, int code, std::size_t skip) {
  const std::lock_guard lock(state_mutex_);
  faults_.push_back(TransferFault{endpoint, code, 0, skip});
}

void Bridge::short_next_write(std::uint8_t endpoint, std::size_t bytes, std::size_t skip) {
  const std::lock_guard lock(state_mutex_);
  faults_.push_back(TransferFault{endpoint, 0, bytes, skip});
}

void Bridge::corrupt_next_reply(ReplyFault fault) {
  const std::lock_guard lock(state_mutex_);
  // Only one reply fault is held: a second call before the next reply replaces the first.
  reply_fault_ = fault;
}

void Bridge::refuse_clock_base(bool refuse) {
  const std::lock_guard lock(state_mutex_);
  refuse_clock_base_ = refuse;
}

void Bridge::unplug() {
  // Set before the mutex is taken, so a serial read cannot miss it: it either sees the flag at its
  // next check or is already waiting when the notification comes.
  unplugged_ = true;
  // Wakes a serial read that waits for data, so it fails at once.
  const std::lock_guard lock(serial_mutex_);
  serial_wake_.notify_all();
}

std::optional<Bridge::TransferFault> Bridge::take_fault(std::uint8_t endpoint) {
  const std::lock_guard lock(state_mutex_);
  // Faults for one endpoint are used in the order they were added, and only the first of them
  // counts down its skip. With skips 0 and 1 queued, the first transfer is hit, the second passes
  // and the third is hit.
  const auto it = std::ranges::find(faults_, endpoint, &TransferFault::endpoint);
  if (it == faults_.end()) {
    return std::nullopt;
  }
  if (it->skip > 0) {
    --it->skip;
    return std::nullopt;
  }
  TransferFault fault = *it;
  faults_.erase(it);
  return fault;
}

// ---- Inspection ------------------------------------------------------------------------

std::vector<Packet> Bridge::packets() const {
  const std::lock_guard lock(state_mutex_);
  return packets_;
}

std::vector<std::vector<std::uint8_t>> Bridge::packets(std::uint8_t endpoint) const {
  const std::lock_guard lock(state_mutex_);
  std::vector<std::vector<std::uint8_t>> out;
  for (const Packet& p : packets_) {
    if (p.endpoint == endpoint) {
      out.push_back(p.bytes);
    }
  }
  return out;
}

std::vector<ControlRequest> Bridge::control_requests() const {
  const std::lock_guard lock(state_mutex_);
  return control_;
}

void Bridge::clear_packets() {
  const std::lock_guard lock(state_mutex_);
  // Only the records go; queued faults, unread replies and the last line coding stay.
  packets_.clear();
  control_.clear();
}

std::optional<std::array<std::uint8_t, 7>> Bridge::line_coding() const {
  const std::lock_guard lock(serial_mutex_);
  return line_coding_;
}

std::optional<std::uint16_t> Bridge::control_line_state() const {
  const std::lock_guard lock(serial_mutex_);
  return control_line_state_;
}

std::array<std::uint8_t, 26> Bridge::spi_block() const {
  const std::lock_guard lock(vendor_mutex_);
  return spi_block_;
}

std::array<std::uint8_t, 6> Bridge::config2() const {
  const std::lock_guard lock(vendor_mutex_);
  return config2_;
}

bool Bridge::chip_selected() const {
  const std::lock_guard lock(vendor_mutex_);
  return chip_selected_;
}

bool Bridge::claimed(int interface_number) const {
  const std::lock_guard lock(state_mutex_);
  return claimed_by_.at(static_cast<std::size_t>(interface_number)) != nullptr;
}

bool Bridge::kernel_driver_attached(int interface_number) const {
  const std::lock_guard lock(state_mutex_);
  return kernel_driver_.at(static_cast<std::size_t>(interface_number));
}

void Bridge::record(std::uint8_t endpoint, const unsigned char* data, std::size_t length) {
  const std::lock_guard lock(state_mutex_);
  // Copies the bytes, as the buffer belongs to the host and may be reused after the call.
  packets_.push_back(Packet{endpoint, std::vector<std::uint8_t>(data, data + length)});
}

// ---- Opening and claiming --------------------------------------------------------------

int Bridge::usb_open() {
  const std::lock_guard lock(state_mutex_);
  if (unplugged_) {
    return LIBUSB_ERROR_NO_DEVICE;
  }
  return deny_open_ ? LIBUSB_ERROR_ACCESS : LIBUSB_SUCCESS;
}

int Bridge::usb_detach_kernel_driver(int interface_number) {
  const std::lock_guard lock(state_mutex_);
  if (unplugged_) {
    return LIBUSB_ERROR_NO_DEVICE;
  }
  if (interface_number < 0 || interface_number >= kInterfaces) {
    return LIBUSB_ERROR_NOT_FOUND;
  }
  // Interfaces 0 and 1 start with a driver bound and 2 without, so detaching from 2, or twice from
  // the same interface, gives LIBUSB_ERROR_NOT_FOUND. Releasing an interface does not bind the
  // driver again.
  auto& attached = kernel_driver_[static_cast<std::size_t>(interface_number)];
  if (!attached) {
    return LIBUSB_ERROR_NOT_FOUND;
  }
  attached = false;
  return LIBUSB_SUCCESS;
}

int Bridge::usb_claim(const void* owner, int interface_number) {
  const std::lock_guard lock(state_mutex_);
  if (unplugged_) {
    return LIBUSB_ERROR_NO_DEVICE;
  }
  if (interface_number < 0 || interface_number >= kInterfaces) {
    return LIBUSB_ERROR_NOT_FOUND;
  }
  const auto i = static_cast<std::size_t>(interface_number);
  // An injected error wins over the busy check, so a test sees its own code whatever the state of
  // the interface.
  if (claim_error_[i] != 0) {
    return claim_error_[i];
  }
  // A bound kernel driver or another handle holds the interface.
  if (kernel_driver_[i] || (claimed_by_[i] != nullptr && claimed_by_[i] != owner)) {
    return LIBUSB_ERROR_BUSY;
  }
  // Claiming again with the same owner succeeds and changes nothing.
  claimed_by_[i] = owner;
  return LIBUSB_SUCCESS;
}

int Bridge::usb_release(const void* owner, int interface_number) {
  const std::lock_guard lock(state_mutex_);
  if (interface_number < 0 || interface_number >= kInterfaces ||
      claimed_by_[static_cast<std::size_t>(interface_number)] != owner) {
    return LIBUSB_ERROR_NOT_FOUND;
  }
  // The claim is dropped even when the bridge is unplugged, so claimed() turns false although the
  // caller gets LIBUSB_ERROR_NO_DEVICE.
  claimed_by_[static_cast<std::size_t>(interface_number)] = nullptr;
  return unplugged_ ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_SUCCESS;
}

void Bridge::usb_release_all(const void* owner) {
  const std::lock_guard lock(state_mutex_);
  for (auto& holder : claimed_by_) {
    if (holder == owner) {
      holder = nullptr;
    }
  }
}

int Bridge::claim_check(int interface_number) const {
  const std::lock_guard lock(state_mutex_);
  if (unplugged_) {
    return LIBUSB_ERROR_NO_DEVICE;
  }
  // Asks only whether some handle holds the interface, since bulk and control calls carry no
  // owner.
  if (interface_number < 0 || claimed_by_[static_cast<std::size_t>(interface_number)] == nullptr) {
    return LIBUSB_ERROR_NOT_FOUND;
  }
  return LIBUSB_SUCCESS;
}

// ---- Transfers -------------------------------------------------------------------------

int Bridge::usb_bulk(std::uint8_t endpoint, unsigned char* data, int length, int* transferred,
                     unsigned timeout_ms) {
  *transferred = 0;
  // Polls an atomic instead of waiting on a condition variable, so hang() needs neither a lock nor
  // a notification and can run in a signal handler. After hang(false) a blocked transfer goes on
  // within about 5 ms.
  while (hung_.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Checked after the hang, so an unplug or release that happened while the transfer was blocked
  // is noticed.
  if (const int rc = claim_check(interface_of(endpoint)); rc != LIBUSB_SUCCESS) {
    return rc;
  }
  switch (endpoint) {
    case kCommandOut:
      return command_out(data, length, transferred);
    case kReplyIn:
      return reply_in(data, length, transferred);
    case kSerialOut:
      return serial_out(data, length, transferred);
    case kSerialIn:
      return serial_in(data, length, transferred, timeout_ms);
    default:
      return LIBUSB_ERROR_NOT_FOUND;
  }
}

int Bridge::command_out(unsigned char* data, int length, int* transferred) {
  auto size = static_cast<std::size_t>(length);
  // An injected error returns before record(), so packets() does not show that command. A cut one
  // is recorded at its cut length and reported as a success with fewer bytes, so the host must
  // compare the transferred count to notice.
  if (auto fault = take_fault(kCommandOut)) {
    if (fault->code != 0) {
      return fault->code;
    }
    size = std::min(size, fault->short_bytes);
    record(kCommandOut, data, size);
    *transferred = static_cast<int>(size);
    return LIBUSB_SUCCESS;
  }
  record(kCommandOut, data, size);
  *transferred = length;
  execute(std::vector<std::uint8_t>(data, data + size));
  return LIBUSB_SUCCESS;
}

int Bridge::reply_in(unsigned char* data, int length, int* transferred) {
  std::vector<std::uint8_t> reply;
  {
    const std::lock_guard lock(vendor_mutex_);
    // This return comes before take_fault, so a read that finds no reply neither uses up a fault
    // nor counts towards its skip.
    if (replies_.empty()) {
      // Nothing to answer: the host's read runs into its timeout.
      return LIBUSB_ERROR_TIMEOUT;
    }
    // Taken off the queue before the fault and size checks, so a read that fails in either loses
    // the reply and the next read gets the one behind it.
    reply = std::move(replies_.front());
    replies_.pop_front();
  }
  if (auto fault = take_fault(kReplyIn)) {
    // The reply is lost with the failed read.
    return fault->code;
  }
  // A reply larger than the host's buffer is not delivered in part, and it is not recorded.
  if (reply.size() > static_cast<std::size_t>(length)) {
    return LIBUSB_ERROR_OVERFLOW;
  }
  std::ranges::copy(reply, data);
  record(kReplyIn, data, reply.size());
  *transferred = static_cast<int>(reply.size());
  return LIBUSB_SUCCESS;
}

void Bridge::execute(const std::vector<std::uint8_t>& packet) {
  if (packet.size() < 3) {
    return;
  }
  const std::uint8_t opcode = packet[0];
  // The length counts the payload without the three header bytes: CA 01 00 01 states 1 and is 4
  // bytes long, and it asks for the SPI block.
  const std::size_t stated = static_cast<std::size_t>(packet[1] | (packet[2] << 8));
  if (packet.size() != stated + 3) {
    return;  // a malformed command is ignored, so no reply comes
  }
  const std::vector<std::uint8_t> payload(packet.begin() + 3, packet.end());

  // The flag belongs to state_mutex_, so it is copied here rather than read under vendor_mutex_
  // below.
  bool refuse_clock_base = false;
  {
    const std::lock_guard lock(state_mutex_);
    refuse_clock_base = refuse_clock_base_;
  }

  std::optional<std::vector<std::uint8_t>> reply;
  {
    const std::lock_guard lock(vendor_mutex_);
    switch (opcode) {
      case kOpReadConfig:
        if (payload.size() == 1 && payload[0] == 1) {
          reply = frame(opcode, spi_block_);
        } else if (payload.size() == 1 && payload[0] == 2) {
          reply = frame(opcode, config2_);
        } else {
          // Any other selector still gets a reply, with no data: the opcode and a zero length.
          reply = frame(opcode, {});
        }
        break;
      case kOpSpiConfig:
        // The block is replaced as a whole or not at all; any other size leaves it alone and
        // answers status 1.
        if (payload.size() == spi_block_.size()) {
          std::ranges::copy(payload, spi_block_.begin());
        }
        reply = frame(opcode, std::array<std::uint8_t, 1>{payload.size() == spi_block_.size() ? std::uint8_t{0}
                                                                                                : std::uint8_t{1}});
        break;
      case kOpClockBase: {
        // A refused or wrongly sized command answers 0xff and leaves config2_ as it was.
        const bool ok = !refuse_clock_base && payload.size() == 1;
        if (ok) {
          config2_[2] = payload[0];
        }
        reply = frame(opcode, std::array<std::uint8_t, 1>{ok ? std::uint8_t{0} : std::uint8_t{0xff}});
        break;
      }
      case kOpChipSelect:
        // Bit 7 must be set for the byte to count: 0x80 selects the chip, 0xC0 deselects it and
        // 0x00 changes nothing.
        if (!payload.empty() && (payload[0] & 0x80) != 0) {
          // Bit 6 of the first byte is the chip-select level: clear drives it low (active).
          const bool active = (payload[0] & 0x40) == 0;
          // The peripheral hears only real changes, so a repeated select does not look like the
          // start of a new frame. A deselect before the first select is not passed on either.
          if (active != chip_selected_) {
            chip_selected_ = active;
            if (spi_) {
              spi_->chip_select(active);
            }
          }
        }
        break;  // no reply
      case kOpSpiData:
        reply = frame(opcode, spi_data(payload));
        break;
      case kOpGpio:
        // A payload of another size leaves the lines alone and gets no reply, so the host's read
        // times out.
        if (payload.size() == GpioLines::kCount) {
          std::array<std::uint8_t, GpioLines::kCount> request{};
          std::ranges::copy(payload, request.begin());
          reply = frame(opcode, gpio_.apply(request));
        }
        break;
      default:
        break;  // unknown commands go unanswered
    }
  }
  if (!reply) {
    return;
  }
  {
    const std::lock_guard lock(state_mutex_);
    // The fault is applied as a reply is queued, not as it is read, so it must be set before the
    // command is sent. Commands without a reply leave it pending. The opcode is replaced before
    // the cut, and a keep_bytes beyond the reply's size cuts nothing.
    if (reply_fault_) {
      if (reply_fault_->opcode) {
        (*reply)[0] = *reply_fault_->opcode;
      }
      if (reply_fault_->keep_bytes) {
        reply->resize(std::min(reply->size(), *reply_fault_->keep_bytes));
      }
      reply_fault_.reset();
    }
  }
  const std::lock_guard lock(vendor_mutex_);
  replies_.push_back(std::move(*reply));
}

// Runs with vendor_mutex_ held by execute, which guards spi_ and keeps the peripheral from being
// swapped in the middle of a transfer. The result is as long as the payload, one byte read for
// each byte sent.
std::vector<std::uint8_t> Bridge::spi_data(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> miso(payload.size(), 0xff);  // MISO idles high with nothing attached
  if (spi_) {
    std::ranges::transform(payload, miso.begin(), [this](std::uint8_t mosi) { return spi_->exchange(mosi); });
  }
  return miso;
}

int Bridge::serial_out(unsigned char* data, int length, int* transferred) {
  auto size = static_cast<std::size_t>(length);
  // Unlike a cut vendor command, a cut serial write still takes effect: the peripheral receives
  // the bytes that fit, so "PMREF" cut to 2 arrives as "PM". An injected error delivers and
  // records nothing.
  if (auto fault = take_fault(kSerialOut)) {
    if (fault->code != 0) {
      return fault->code;
    }
    size = std::min(size, fault->short_bytes);
  }
  record(kSerialOut, data, size);
  *transferred = static_cast<int>(size);
  std::shared_ptr<SerialPeripheral> peripheral;
  {
    const std::lock_guard lock(serial_mutex_);
    peripheral = serial_;
    if (peripheral) {
      // Called under serial_mutex_, as transmit is in serial_in, so the bridge never runs the two
      // at the same time.
      peripheral->receive(std::span<const std::uint8_t>(data, size));
    }
  }
  // A waiting read asks for the answer now instead of at its next poll.
  serial_wake_.notify_all();
  return LIBUSB_SUCCESS;
}

int Bridge::serial_in(unsigned char* data, int length, int* transferred, unsigned timeout_ms) {
  // Taken before any waiting, so an injected failure answers at once.
  if (auto fault = take_fault(kSerialIn)) {
    return fault->code;
  }
  // libusb waits forever on a timeout of 0.
  const auto deadline = timeout_ms == 0 ? std::chrono::steady_clock::time_point::max()
                                        : std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock lock(serial_mutex_);
  for (;;) {
    // Tested on every pass, so an unplug ends even a read without a deadline.
    if (unplugged_) {
      return LIBUSB_ERROR_NO_DEVICE;
    }
    if (serial_) {
      std::vector<std::uint8_t> bytes = serial_->transmit(static_cast<std::size_t>(length));
      if (!bytes.empty()) {
        // Protects the host's buffer should a peripheral return more than it was asked for; the
        // surplus is dropped.
        bytes.resize(std::min(bytes.size(), static_cast<std::size_t>(length)));
        std::ranges::copy(bytes, data);
        *transferred = static_cast<int>(bytes.size());
        // record() takes state_mutex_, so the serial lock is given up first.
        lock.unlock();
        record(kSerialIn, data, bytes.size());
        return LIBUSB_SUCCESS;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    // Checked after transmit, so even a read with a very short timeout asks the peripheral once.
    if (now >= deadline) {
      return LIBUSB_ERROR_TIMEOUT;
    }
    // A peripheral may answer later without being woken, so look again after a short while.
    serial_wake_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                               std::chrono::milliseconds(1)));
  }
}

int Bridge::usb_control(std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                        unsigned char* data, std::uint16_t length) {
  // Control requests need interface 0 claimed; the serial data endpoints need interface 1.
  if (const int rc = claim_check(0); rc != LIBUSB_SUCCESS) {
    return rc;
  }
  if (auto fault = take_fault(kControl)) {
    if (fault->code != 0) {
      return fault->code;
    }
  }
  {
    const std::lock_guard lock(state_mutex_);
    // Recorded before it is judged, so control_requests() also shows requests that are then
    // stalled, but not those that failed by injection. Without a data pointer the length counts as
    // 0.
    control_.push_back(ControlRequest{request_type, request, value, index,
                                      std::vector<std::uint8_t>(data, data + (data != nullptr ? length : 0))});
  }
  if (request_type != kClassInterfaceOut || index != 0) {
    return LIBUSB_ERROR_PIPE;
  }
  const std::lock_guard lock(serial_mutex_);
  // As in libusb, success is the number of data bytes moved: 7 here, and 0 for the control line
  // state, whose setting travels in the value field.
  if (request == kSetLineCoding && length == 7 && data != nullptr) {
    std::array<std::uint8_t, 7> coding{};
    std::copy_n(data, coding.size(), coding.begin());
    line_coding_ = coding;
    return length;
  }
  if (request == kSetControlLineState && length == 0) {
    control_line_state_ = value;
    return 0;
  }
  return LIBUSB_ERROR_PIPE;  // the chip stalls requests it does not know
}

}  // namespace emulator
