/*
 * Checks the serial port of the device against an emulated bridge: opening and closing, read
 * timing, logging, failures, and use alongside SPI. Text queued in a scripted peripheral reaches
 * the test through the port's read, and what the port writes is collected there or in the bridge's
 * packet record. The port is opened from an already open device, and each test keeps it as a
 * local, so it closes before the fixture's device does. Log captures start after the setup whose
 * records the test does not want to see.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ch347/ch347.hpp"
#include "emulated_bridge.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using ch347::Device;
using ch347::Error;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Sends the queued chunks, one per host read, and keeps what the host wrote.
class ScriptedSerial : public emulator::SerialPeripheral {
 public:
  // Appends to one buffer, so the boundaries between host writes are lost here. Tests that need
  // them look at the bridge's packets.
  void receive(std::span<const std::uint8_t> data) override {
    const std::lock_guard lock(mutex_);
    received_.insert(received_.end(), data.begin(), data.end());
  }
  // Hands out bytes from the front chunk only and never joins two chunks. What exceeds max stays
  // at the front for the next read, and an empty result means there is nothing to send.
  std::vector<std::uint8_t> transmit(std::size_t max) override {
    const std::lock_guard lock(mutex_);
    if (pending_.empty()) {
      return {};
    }
    Bytes& front = pending_.front();
    const std::size_t n = std::min(max, front.size());
    Bytes out(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    // A used-up chunk is removed at once, otherwise the next read would return nothing although
    // more chunks wait.
    if (front.empty()) {
      pending_.pop_front();
    }
    return out;
  }

  void queue(Bytes chunk) {
    const std::lock_guard lock(mutex_);
    pending_.push_back(std::move(chunk));
  }
  Bytes received() {
    const std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  // Guards both containers, since a test may queue from a second thread while the bridge is asking
  // for data.
  std::mutex mutex_;
  std::deque<Bytes> pending_;
  Bytes received_;
};

class UartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = bus_.plug();
    bridge_->attach_serial(serial_);
    // Opened in place instead of through a helper, so that ASSERT can stop the setup before a
    // failed result is moved from.
    auto device = Device::open();
    ASSERT_TRUE(device.has_value()) << device.error().to_string();
    device_.emplace(std::move(*device));
  }

  ch347::Uart open_uart() {
    auto uart = device_->open_uart(115200);
    EXPECT_TRUE(uart.has_value()) << uart.error().to_string();
    return std::move(*uart);
  }

  emulator::ScopedBus bus_;
  std::shared_ptr<emulator::Bridge> bridge_;
  std::shared_ptr<ScriptedSerial> serial_ = std::make_shared<ScriptedSerial>();
  std::optional<Device> device_;
};

TEST_F(UartTest, OpenSetsTheLineAndClaimsBothInterfaces) {
  ch347_test::LogCapture log;
  {
    ch347::Uart uart = open_uart();
    const auto requests = bridge_->control_requests();
    ASSERT_EQ(requests.size(), 2U);
    // These are the USB CDC requests for line coding and control line state. The first four data
    // bytes are the baud rate, little-endian: 0x0001C200 is 115200. Value 3 in the second request
    // raises both DTR and RTS.
    EXPECT_EQ(requests[0], (emulator::ControlRequest{0x21, 0x20, 0, 0, {0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08}}));
    EXPECT_EQ(requests[1], (emulator::ControlRequest{0x21, 0x22, 3, 0, {}}));
    EXPECT_EQ(bridge_->control_line_state(), 3);
    for (const int iface : {0, 1}) {
      EXPECT_TRUE(bridge_->claimed(iface)) << iface;
      EXPECT_FALSE(bridge_->kernel_driver_attached(iface)) << iface;
    }
    EXPECT_EQ(log.lines(), std::vector<std::string>{"debug opened CH347 UART at 115200 baud"});
  }
  // Dropping the port releases its interfaces and leaves the device's.
  EXPECT_FALSE(bridge_->claimed(0));
  EXPECT_FALSE(bridge_->claimed(1));
  EXPECT_TRUE(bridge_->claimed(2));
}

// The cases follow the steps of the open in order. From the second on, something is already
// claimed when the failure comes, so the driver has to undo it.
TEST_F(UartTest, OpenFailuresLeaveTheDeviceUsable) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain function pointer.
    void (*inject)(emulator::Bridge&);
    const char* text;
  };
  const Case cases[] = {
      {"control interface", [](emulator::Bridge& b) { b.deny_claim(0, LIBUSB_ERROR_BUSY); }, "usb: Resource busy"},
      {"data interface", [](emulator::Bridge& b) { b.deny_claim(1, LIBUSB_ERROR_ACCESS); },
       "usb: Access denied (insufficient permissions)"},
      {"line coding", [](emulator::Bridge& b) { b.fail_next_transfer(emulator::kControl, LIBUSB_ERROR_TIMEOUT); },
       "transfer: Operation timed out"},
      {"control line state",
       [](emulator::Bridge& b) { b.fail_next_transfer(emulator::kControl, LIBUSB_ERROR_PIPE, 1); },
       "transfer: Pipe error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.inject(*bridge_);
    const auto uart = device_->open_uart(115200);
    ASSERT_FALSE(uart.has_value());
    EXPECT_EQ(uart.error().to_string(), c.text);
    EXPECT_FALSE(bridge_->claimed(0));
    EXPECT_FALSE(bridge_->claimed(1));
    // A GPIO call still has to work, which shows that the cleanup left the device's own interface
    // claimed.
    EXPECT_TRUE(device_->gpio_get().has_value());
    // Denials last until they are lifted, and the cases share one bridge, so code 0 allows the
    // claims again. The transfer failures are used up by the open itself.
    bridge_->deny_claim(0, 0);
    bridge_->deny_claim(1, 0);
  }
}

TEST_F(UartTest, SilentReadReturnsNothingAfterTheTimeout) {
  ch347::Uart uart = open_uart();
  const auto start = std::chrono::steady_clock::now();
  const auto read = uart.read(200ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  // A timeout counts as a normal result without data, not as an error.
  EXPECT_TRUE(read->empty());
  // Only the lower bound is checked, so a busy machine cannot fail the test. The steady clock
  // keeps clock adjustments out of the measurement.
  EXPECT_GE(waited, 200ms);
}

TEST_F(UartTest, ReadReturnsOneTransferOfAtMost512Bytes) {
  ch347::Uart uart = open_uart();
  // One chunk larger than a transfer: the first read gets 512 bytes and the other 88 must still be
  // there for the second.
  serial_->queue(Bytes(600, 'x'));
  const auto first = uart.read(100ms);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 512U);
  const auto second = uart.read(100ms);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->size(), 88U);
}

TEST_F(UartTest, ReadWaitsForALateAnswer) {
  ch347::Uart uart = open_uart();
  // The thread joins when it goes out of scope, before the port and the fixture members it uses
  // are destroyed.
  std::jthread late([this] {
    std::this_thread::sleep_for(30ms);
    serial_->queue(bytes("OK\r\n"));
  });
  const auto read = uart.read(1000ms);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, bytes("OK\r\n"));
}

TEST_F(UartTest, TrafficIsLoggedAsText) {
  ch347::Uart uart = open_uart();
  ch347_test::LogCapture log;
  ASSERT_TRUE(uart.write(bytes("DEVICEINFO?\r\n")).has_value());
  // The byte 0xff is not valid UTF-8, so the log shows it as the replacement character, EF BF BD
  // in UTF-8.
  serial_->queue(Bytes{'O', 'K', 0xff, '\r', '\n'});
  ASSERT_TRUE(uart.read(100ms).has_value());
  ASSERT_TRUE(uart.read(10ms).has_value());  // nothing arrives: no record
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"trace uart out DEVICEINFO?\r\n", "trace uart in  OK\xEF\xBF\xBD\r\n"}));
  EXPECT_EQ(serial_->received(), bytes("DEVICEINFO?\r\n"));
  EXPECT_EQ(bridge_->packets(emulator::kSerialOut), std::vector<Bytes>{bytes("DEVICEINFO?\r\n")});
}

TEST_F(UartTest, EmptyWriteIsLoggedAndSent) {
  ch347::Uart uart = open_uart();
  ch347_test::LogCapture log;
  ASSERT_TRUE(uart.write({}).has_value());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"trace uart out "});
  // An empty write still goes out as one transfer of length zero instead of being skipped.
  EXPECT_EQ(bridge_->packets(emulator::kSerialOut), std::vector<Bytes>{Bytes{}});
}

TEST_F(UartTest, WriteAndReadFailures) {
  ch347::Uart uart = open_uart();
  // The bridge accepts 2 of the 5 bytes. The transfer itself succeeds, so the driver has to
  // compare the counts to notice.
  bridge_->short_next_write(emulator::kSerialOut, 2);
  EXPECT_EQ(uart.write(bytes("PM?\r\n")).error().to_string(), "protocol: short UART write 2/5");

  bridge_->fail_next_transfer(emulator::kSerialOut, LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(uart.write(bytes("PM?\r\n")).error(), (Error{Error::Transfer{LIBUSB_ERROR_TIMEOUT}}));

  bridge_->fail_next_transfer(emulator::kSerialIn, LIBUSB_ERROR_PIPE);
  EXPECT_EQ(uart.read(100ms).error(), (Error{Error::Transfer{LIBUSB_ERROR_PIPE}}));

  // Comes last because, unlike the single failures above, it makes each later transfer fail.
  bridge_->unplug();
  EXPECT_EQ(uart.read(100ms).error(), (Error{Error::Transfer{LIBUSB_ERROR_NO_DEVICE}}));
  EXPECT_EQ(uart.write(bytes("x")).error(), (Error{Error::Transfer{LIBUSB_ERROR_NO_DEVICE}}));
}

// libusb takes a timeout of 0 as unlimited, so passing it on unchanged would block this read on a
// silent line.
TEST_F(UartTest, ZeroTimeoutDoesNotWaitForever) {
  ch347::Uart uart = open_uart();
  const auto read = uart.read(0ms);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->empty());
}

// An SPI peripheral that answers each byte with its complement.
class InvertingSpi : public emulator::SpiPeripheral {
 public:
  // Ignored, as the test using this class looks at the data alone.
  void chip_select(bool /*active*/) override {}
  std::uint8_t exchange(std::uint8_t mosi) override { return static_cast<std::uint8_t>(~mosi); }
};

// Echoes every write back to the host.
class EchoSerial : public emulator::SerialPeripheral {
 public:
  void receive(std::span<const std::uint8_t> data) override {
    const std::lock_guard lock(mutex_);
    pending_.insert(pending_.end(), data.begin(), data.end());
  }
  std::vector<std::uint8_t> transmit(std::size_t max) override {
    const std::lock_guard lock(mutex_);
    // The echo is one byte stream, so a read may return part of a line or bytes of several writes.
    const std::size_t n = std::min(max, pending_.size());
    Bytes out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }

 private:
  std::mutex mutex_;
  Bytes pending_;
};

TEST_F(UartTest, SerialPortAndSpiWorkFromTwoThreadsAtOnce) {
  bridge_->attach_spi(std::make_shared<InvertingSpi>());
  bridge_->attach_serial(std::make_shared<EchoSerial>());
  ch347::Uart uart = open_uart();
  // Counted atomically because a failed ASSERT in the thread would return from its lambda only.
  // Declared before the thread, so it outlives it even when an ASSERT below leaves the test early.
  std::atomic<int> failures{0};

  std::jthread meter([&uart, &failures] {
    for (int i = 0; i < 200; ++i) {
      const Bytes line = bytes(fmt::format("PM? {}\r\n", i));
      if (!uart.write(line).has_value()) {
        ++failures;
      }
      Bytes echoed;
      // Collects until the whole line is back, since one read need not return it complete.
      while (echoed.size() < line.size()) {
        const auto read = uart.read(100ms);
        // An empty read after 100 ms means the echo is lost. Returning here keeps the test from
        // looping forever.
        if (!read.has_value() || read->empty()) {
          ++failures;
          return;
        }
        echoed.insert(echoed.end(), read->begin(), read->end());
      }
      if (echoed != line) {
        ++failures;
      }
    }
  });
  for (int i = 0; i < 200; ++i) {
    // 600 bytes take two chunks, 507 and 93, and the checked last byte lies in the second. This
    // gives the serial traffic a chance to fall between chunks.
    Bytes buffer(600, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(device_->spi_transfer(false, buffer).has_value());
    ASSERT_EQ(buffer[599], static_cast<std::uint8_t>(~i));
    ASSERT_TRUE(device_->gpio_get().has_value());
  }
  // Waits for the thread before the count is read, otherwise late failures would be missed.
  meter.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
