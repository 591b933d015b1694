/*
 * Drives SPI setup, SPI transfers and GPIO calls through a real Device against an emulated USB
 * bridge, then compares the recorded packets, the returned result and the state left in the
 * emulator. A bridge has to be plugged into the scoped bus before the device is opened. The
 * SpiInit tests build that pair themselves because they vary the bridge, while the Spi and Gpio
 * fixtures build it in SetUp and clear the packet record afterwards. Faults are armed on the
 * bridge just before the call under test and hit a coming transfer or reply, so an extra or
 * reordered command in the driver moves the fault to another step.
 */
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ch347/ch347.hpp"
#include "emulated_bridge.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using ch347::Device;
using ch347::Error;
using emulator::BridgeConfig;

// The expected block bytes, such as clock word 0x10 for index 2, are tied to these values, so
// changing a setting here means changing them too.
const ch347::SpiSettings kConnect{.mode = 3, .clock_index = 2, .msb_first = true};
// Both packets state 0x0A payload bytes, little-endian, and differ only in the first of them: 0x80
// selects and 0xC0 releases.
const Bytes kSelect{0xC1, 0x0A, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes kRelease{0xC1, 0x0A, 0x00, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Answers each byte with its complement and records the chip-select edges it saw.
class InvertingSpi : public emulator::SpiPeripheral {
 public:
  void chip_select(bool active) override {
    // The lock keeps the list consistent if the bridge calls in from a thread other than the
    // test's.
    const std::lock_guard lock(mutex);
    edges.push_back(active);
  }
  // A complement never equals its input, so a buffer the driver forgot to overwrite cannot pass
  // for a reply.
  std::uint8_t exchange(std::uint8_t mosi) override { return static_cast<std::uint8_t>(~mosi); }

  std::mutex mutex;
  std::vector<bool> edges;
};

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns a Device.
Device open_device() {
  auto device = Device::open();
  EXPECT_TRUE(device.has_value()) << device.error().to_string();
  return std::move(*device);
}

std::vector<std::uint8_t> opcodes(const std::vector<Bytes>& packets) {
  std::vector<std::uint8_t> out;
  for (const Bytes& p : packets) {
    // Using at() makes an empty packet throw and fail the test instead of reading past its end.
    out.push_back(p.at(0));
  }
  return out;
}

// Firmware 0x0340 gets the first read alone. From 0x0341 on, a second read fetches the clock base,
// and the set command follows only when that base is not already 4.
TEST(SpiInit, ClockBaseDependsOnFirmwareAndConfig2) {
  struct Case {
    const char* name;
    std::uint16_t fw;
    std::uint8_t clock_base;
    std::vector<Bytes> commands;
  };
  const Bytes read1{0xCA, 0x01, 0x00, 0x01};
  const Bytes read2{0xCA, 0x01, 0x00, 0x02};
  const Bytes set_base{0xE1, 0x01, 0x00, 0x04};
  const Case cases[] = {
      {"old firmware", 0x0340, 2, {read1}},
      {"base already 4", 0x0341, 4, {read1, read2}},
      {"base to set", 0x0341, 2, {read1, read2, set_base}},
      {"newer firmware", 0x0400, 0, {read1, read2, set_base}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emulator::ScopedBus bus;
    BridgeConfig config{.bcd_device = c.fw};
    // Byte 2 of the second config block is the clock base. With the old firmware it stays 2, since
    // that path never reads it.
    config.config2[2] = c.clock_base;
    const auto bridge = bus.plug(config);
    Device device = open_device();

    ASSERT_TRUE(device.spi_init(kConnect).has_value());
    auto commands = bridge->packets(emulator::kCommandOut);
    // One more than the listed commands, for the block write that ends each successful init. The
    // check must abort here, because back() and pop_back() below need a non-empty list.
    ASSERT_EQ(commands.size(), c.commands.size() + 1);
    const Bytes written = commands.back();
    commands.pop_back();
    EXPECT_EQ(commands, c.commands);

    // The written block is the chip's block with the settings merged in.
    const auto merged = ch347::wire::merge_spi_settings(config.spi_block, kConnect);
    // The header is the opcode and the little-endian length 0x001A, the 26 bytes of the block.
    Bytes expected{0xC0, 0x1A, 0x00};
    expected.insert(expected.end(), merged.begin(), merged.end());
    EXPECT_EQ(written, expected);
    EXPECT_EQ(bridge->spi_block(), merged);
    // Three commands mean the set was sent, so the bridge must now hold base 4. The shorter cases
    // have nothing to confirm.
    if (c.commands.size() == 3) {
      EXPECT_EQ(bridge->config2()[2], 4);
    }
  }
}

TEST(SpiInit, WritesTheConnectBlockAndLogsTheReply) {
  emulator::ScopedBus bus;
  const auto bridge = bus.plug();
  Device device = open_device();
  ch347_test::LogCapture log;
  ASSERT_TRUE(device.spi_init(kConnect).has_value());

  const auto block = bridge->spi_block();
  // Takes bytes 2 to 19, the range holding the 16-bit settings. Most are overwritten, but the
  // 0x00, 0x02 pair in the middle is block bytes 10 and 11, which the merge keeps from the chip.
  // The 0x10 after it is clock index 2 times 8.
  const Bytes fields(block.begin() + 2, block.begin() + 20);
  EXPECT_EQ(fields, (Bytes{0x04, 0x01, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x02,
                           0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  // Compares the last record alone, so earlier log lines from the same call do not matter.
  EXPECT_EQ(lines.back(), "debug spi_init reply [c0, 01, 00, 00]");
}

TEST(SpiInit, RefusedClockBaseStopsBeforeTheBlockIsWritten) {
  emulator::ScopedBus bus;
  const auto bridge = bus.plug();
  bridge->refuse_clock_base(true);
  Device device = open_device();

  const auto result = device.spi_init(kConnect);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "protocol: clock base set failed: [e1, 01, 00, ff]");
  // Two reads and the refused set, with no 0xC0: the driver must not write a block whose clock
  // setting relies on a base the chip did not accept.
  EXPECT_EQ(opcodes(bridge->packets(emulator::kCommandOut)), (std::vector<std::uint8_t>{0xCA, 0xCA, 0xE1}));
  EXPECT_EQ(bridge->spi_block(), bridge->config().spi_block);
}

TEST(SpiInit, BadBlockReplyEndsTheCall) {
  emulator::ScopedBus bus;
  const auto bridge = bus.plug();
  // A framed block takes 3 + 26 = 29 bytes, so 28 is one short. The fault is armed before the open
  // and still has to hit the first read of spi_init, which works because opening consumes no
  // reply.
  bridge->corrupt_next_reply({.keep_bytes = 28});
  Device device = open_device();
  const auto result = device.spi_init(kConnect);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<Error::Protocol>());
  EXPECT_EQ(bridge->packets(emulator::kCommandOut).size(), 1U);
}

// Members are destroyed in reverse order, so the device closes while the bridge and bus still
// exist. The peripheral is held here as well as attached, so that tests can read its recorded
// edges.
class Spi : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = bus_.plug();
    bridge_->attach_spi(spi_);
    device_.emplace(open_device());
    bridge_->clear_packets();
  }

  emulator::ScopedBus bus_;
  std::shared_ptr<emulator::Bridge> bridge_;
  std::shared_ptr<InvertingSpi> spi_ = std::make_shared<InvertingSpi>();
  std::optional<Device> device_;
};

// A chunk of 507 bytes plus the 3-byte header makes a 510-byte packet. The longest case is 8 * 507
// = 4056 bytes with 40 left over.
TEST_F(Spi, TransfersAreCutIntoChunksOf507) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> chunks;
  };
  const Case cases[] = {
      {1, {1}},
      {507, {507}},
      {508, {507, 1}},
      {4096, {507, 507, 507, 507, 507, 507, 507, 507, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    bridge_->clear_packets();
    Bytes buffer(c.length);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      // The pattern repeats after 256 bytes, which does not divide 507, so neighbouring chunks
      // start with different values and a swapped or repeated chunk shows up.
      buffer[i] = static_cast<std::uint8_t>(i * 7);
    }
    // The raw flag leaves out chip select, which is why each recorded packet below must be a 0xC2.
    ASSERT_TRUE(device_->spi_transfer(true, buffer).has_value());

    std::vector<std::size_t> chunks;
    std::size_t at = 0;
    for (const Bytes& packet : bridge_->packets(emulator::kCommandOut)) {
      ASSERT_EQ(packet[0], 0xC2);
      // The length is little-endian: 0xFB, 0x01 gives 507.
      const auto n = static_cast<std::size_t>(packet[1] | (packet[2] << 8));
      ASSERT_EQ(packet.size(), n + 3);
      // The position runs on across packets, which checks that the chunks join without a gap or
      // overlap.
      for (std::size_t i = 0; i < n; ++i, ++at) {
        ASSERT_EQ(packet[3 + i], static_cast<std::uint8_t>(at * 7));
      }
      chunks.push_back(n);
    }
    EXPECT_EQ(chunks, c.chunks);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], static_cast<std::uint8_t>(~(i * 7))) << i;
    }
  }
}

TEST_F(Spi, BadLengthsAreRefusedBeforeAnythingIsSent) {
  // These are the values just outside the accepted range of 1 to 4096.
  for (const std::size_t length : {std::size_t{0}, std::size_t{4097}}) {
    Bytes buffer(length);
    for (const bool raw : {true, false}) {
      const auto result = device_->spi_transfer(raw, buffer);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().to_string(), fmt::format("protocol: bad spi length {}", length));
    }
  }
  // Looks at the packets of all endpoints: even the framed form must check the length before it
  // selects the chip.
  EXPECT_TRUE(bridge_->packets().empty());
}

TEST_F(Spi, FramedTransferSelectsAndReleases) {
  Bytes buffer{0x01, 0x02, 0x03};
  ASSERT_TRUE(device_->spi_transfer(false, buffer).has_value());
  EXPECT_EQ(buffer, (Bytes{0xFE, 0xFD, 0xFC}));
  EXPECT_EQ(bridge_->packets(emulator::kCommandOut),
            (std::vector<Bytes>{kSelect, {0xC2, 0x03, 0x00, 0x01, 0x02, 0x03}, kRelease}));
  EXPECT_EQ(spi_->edges, (std::vector<bool>{true, false}));
  EXPECT_FALSE(bridge_->chip_selected());
}

// Spoils the reply to the second chunk: it states the chunk's length but carries 10 bytes.
class SpoilSecondChunk : public emulator::SpiPeripheral {
 public:
  explicit SpoilSecondChunk(emulator::Bridge& bridge) : bridge_(bridge) {}
  void chip_select(bool /*active*/) override {}
  std::uint8_t exchange(std::uint8_t mosi) override {
    // Byte 508 is the first of the second chunk. Its reply has not been sent at that moment, so
    // the next reply to be cut is this chunk's own.
    if (++count_ == 508) {
      bridge_.corrupt_next_reply({.keep_bytes = 10});
    }
    return static_cast<std::uint8_t>(~mosi);
  }

 private:
  // A plain reference, because the bridge shares ownership of this object and a shared pointer
  // back would form a cycle.
  emulator::Bridge& bridge_;
  std::size_t count_ = 0;
};

TEST_F(Spi, FailedChunkStopsTheRestAndStillReleasesChipSelect) {
  bridge_->attach_spi(std::make_shared<SpoilSecondChunk>(*bridge_));
  // Splits into 507, 507 and 186 bytes, which leaves a third chunk to be skipped after the
  // failure.
  Bytes buffer(1200, 0x0f);
  const auto result = device_->spi_transfer(false, buffer);
  ASSERT_FALSE(result.has_value());
  // The stated length matches what was wanted, so the error comes from the packet size alone.
  EXPECT_EQ(result.error().to_string(), "protocol: spi reply len 507 (pkt 10), want 507");
  const auto commands = bridge_->packets(emulator::kCommandOut);
  EXPECT_EQ(opcodes(commands), (std::vector<std::uint8_t>{0xC1, 0xC2, 0xC2, 0xC1}));
  EXPECT_EQ(commands.back(), kRelease);
  EXPECT_EQ(buffer[506], 0xF0);   // first chunk replaced
  EXPECT_EQ(buffer[507], 0x0F);   // second chunk untouched
  EXPECT_EQ(buffer[1199], 0x0F);  // third chunk never sent
}

TEST_F(Spi, ReleaseFailureIsTheResult) {
  // Select and data pass; the release is the third command.
  bridge_->fail_next_transfer(emulator::kCommandOut, LIBUSB_ERROR_PIPE, 2);
  Bytes buffer{0x01};
  const auto result = device_->spi_transfer(false, buffer);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (Error{Error::Transfer{LIBUSB_ERROR_PIPE}}));
  // The buffer already holds the reply when the release fails, so an error result does not mean
  // unchanged data.
  EXPECT_EQ(buffer, Bytes{0xFE});
}

// The release is still attempted after a failed chunk, but its success must not hide the chunk's
// error.
TEST_F(Spi, ChunkFailureWinsOverASuccessfulRelease) {
  bridge_->fail_next_transfer(emulator::kReplyIn, LIBUSB_ERROR_TIMEOUT);
  Bytes buffer{0x01};
  const auto result = device_->spi_transfer(false, buffer);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (Error{Error::Transfer{LIBUSB_ERROR_TIMEOUT}}));
  EXPECT_EQ(bridge_->packets(emulator::kCommandOut).back(), kRelease);
  EXPECT_FALSE(bridge_->chip_selected());
}

TEST_F(Spi, SelectFailureSendsNothingElse) {
  bridge_->fail_next_transfer(emulator::kCommandOut, LIBUSB_ERROR_PIPE);
  Bytes buffer{0x01};
  const auto result = device_->spi_transfer(false, buffer);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (Error{Error::Transfer{LIBUSB_ERROR_PIPE}}));
  // A transfer the bridge fails is not recorded, so an empty list shows that neither data nor a
  // release followed the failed select.
  EXPECT_TRUE(bridge_->packets().empty());
}

class Gpio : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = bus_.plug();
    device_.emplace(open_device());
    bridge_->clear_packets();
  }

  emulator::ScopedBus bus_;
  std::shared_ptr<emulator::Bridge> bridge_;
  std::optional<Device> device_;
};

TEST_F(Gpio, GetSendsEightZeroBytesAndReadsTheMasks) {
  bridge_->gpio().drive(6, true);
  ASSERT_TRUE(device_->gpio_set(0x08, 0x08, 0x08).has_value());
  bridge_->clear_packets();

  const auto state = device_->gpio_get();
  ASSERT_TRUE(state.has_value());
  // The masks are direction, then level. Pin 3 is the output (0x08), and the levels combine pin 3
  // and the driven pin 6: 0x08 | 0x40 = 0x48.
  EXPECT_EQ(*state, (ch347::GpioState{0x08, 0x48}));
  EXPECT_EQ(bridge_->packets(emulator::kCommandOut),
            (std::vector<Bytes>{{0xCC, 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}}));
}

// The cases share one bridge and must run in this order: the second expects 0x28 for pin 3 because
// the first made it a high output.
TEST_F(Gpio, SetSendsThePinBytes) {
  struct Case {
    const char* name;
    std::uint8_t enable, output, value;
    Bytes pins;
  };
  // Pins 3 and 6 high; pin 3 an output after the first case.
  const Case cases[] = {
      {"pin 3 output high", 0x08, 0x08, 0x08, {0x00, 0x00, 0x00, 0xF8, 0x00, 0x00, 0x08, 0x00}},
      {"pin 6 input", 0x40, 0x00, 0x00, {0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0xC8, 0x00}},
      {"pin 3 output low", 0x08, 0x08, 0x00, {0x00, 0x00, 0x00, 0xF0, 0x00, 0x00, 0x08, 0x00}},
  };
  bridge_->gpio().drive(6, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bridge_->clear_packets();
    ASSERT_TRUE(device_->gpio_set(c.enable, c.output, c.value).has_value());
    const auto commands = bridge_->packets(emulator::kCommandOut);
    // The request carries the present direction and level of pins that are not enabled, so a set
    // cannot be built without reading first.
    ASSERT_EQ(commands.size(), 2U);  // read the state, then set
    Bytes expected{0xCC, 0x08, 0x00};
    expected.insert(expected.end(), c.pins.begin(), c.pins.end());
    EXPECT_EQ(commands[1], expected);
  }
  EXPECT_EQ(bridge_->gpio().host(3), (emulator::GpioLines::HostLine{true, false}));
  EXPECT_EQ(bridge_->gpio().host(6), (emulator::GpioLines::HostLine{false, false}));
}

TEST_F(Gpio, InputFollowsWhatThePeripheralDrives) {
  // The first read has to finish within the 50 ms. The sleep starts after it, so by the second
  // read the drive has ended however long the first one took.
  bridge_->gpio().drive_for(6, true, std::chrono::milliseconds(50));
  const auto busy = device_->gpio_get();
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->level & 0x40, 0x40);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  const auto ready = device_->gpio_get();
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->level & 0x40, 0);
}

TEST_F(Gpio, ShortReplyIsRefused) {
  // A full reply is 3 + 8 = 11 bytes. With 10 the opcode is still right, so the length check is
  // what refuses it.
  bridge_->corrupt_next_reply({.keep_bytes = 10});
  const auto state = device_->gpio_get();
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().to_string(), "protocol: bad reply to 0xcc: [cc, 08, 00, 00, 00, 00, 00, 00, 00, 00]");
}

TEST_F(Gpio, FailedReadSendsNoSet) {
  bridge_->fail_next_transfer(emulator::kReplyIn, LIBUSB_ERROR_TIMEOUT);
  const auto result = device_->gpio_set(0x08, 0x08, 0x08);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (Error{Error::Transfer{LIBUSB_ERROR_TIMEOUT}}));
  // The single command is the state read. Sending a set after it failed would put made-up
  // directions and levels on the other pins.
  EXPECT_EQ(bridge_->packets(emulator::kCommandOut).size(), 1U);
  EXPECT_EQ(bridge_->gpio().host(3), (emulator::GpioLines::HostLine{}));
}

}  // namespace
