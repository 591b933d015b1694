/*
 * Runs the driver's open and command exchange against an emulated USB bus. A test first creates a
 * ScopedBus, plugs in bridges as needed and then calls Device::open; the DeviceExchange fixture
 * does this in SetUp and hands its tests an opened device. Faults are set on the bridge or the bus
 * just before the call that should meet them, and the checks look at the returned Error, the
 * recorded packets and the captured log.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "ch347/ch347.hpp"
#include "emulated_bridge.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using ch347::Device;
using ch347::Error;
using emulator::BridgeConfig;

// The same packet that get_config builds for selector 1: the opcode, a payload length of 1 and the
// selector.
const Bytes kReadSpiBlock{0xCA, 0x01, 0x00, 0x01};

TEST(DeviceOpen, EmptyBusIsNotFound) {
  emulator::ScopedBus bus;
  const auto device = Device::open();
  ASSERT_FALSE(device.has_value());
  // An empty bus is no libusb failure: the search succeeds with an empty optional, which open
  // turns into NotFound.
  EXPECT_TRUE(device.error().is<Error::NotFound>());
  EXPECT_EQ(device.error().to_string(), "no CH347T (1a86:55db) found");
}

TEST(DeviceOpen, TakesTheFirstBridgeTheListNames) {
  emulator::ScopedBus bus;
  // Has the right vendor but a product id one above the bridge's 0x55db, so it fails if only the
  // vendor were compared.
  bus.plug(BridgeConfig{.vendor_id = 0x1a86, .product_id = 0x55dc, .bcd_device = 0x0100});  // another product
  const auto first = bus.plug(BridgeConfig{.bcd_device = 0x0241, .manufacturer = "first"});
  const auto second = bus.plug(BridgeConfig{.bcd_device = 0x0341, .manufacturer = "second"});

  auto device = Device::open();
  ASSERT_TRUE(device.has_value()) << device.error().to_string();
  EXPECT_EQ(device->fw(), 0x0241);
  EXPECT_EQ(device->manufacturer(), "first");
  // Only the bridge that was opened may have interface 2 claimed; a claim on the second would mean
  // that the search went on too far.
  EXPECT_TRUE(first->claimed(2));
  EXPECT_FALSE(second->claimed(2));
}

TEST(DeviceOpen, LogsTheFirmwareAndReleasesTheInterfaceWhenDropped) {
  emulator::ScopedBus bus;
  const auto bridge = bus.plug(BridgeConfig{.bcd_device = 0x0341, .manufacturer = std::nullopt});
  // Created before open, because the one record of interest is written during that call.
  ch347_test::LogCapture log;
  {
    // The inner scope destroys the device, so the check after it sees whether the interface was
    // given back.
    auto device = Device::open();
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->manufacturer(), std::nullopt);
    EXPECT_TRUE(bridge->claimed(2));
  }
  EXPECT_FALSE(bridge->claimed(2));
  // The capture includes trace records, so the exact match also shows that opening sends no
  // command packet: write_packet would have added a line.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"debug opened CH347, fw 0x0341"});
}

TEST(DeviceOpen, UsbFailuresKeepTheLibusbCode) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas capture nothing. The device list case
    // ignores its bridge and sets the fault on the bus.
    void (*inject)(emulator::Bridge&);
    libusb_error code;
    const char* text;
  };
  const Case cases[] = {
      {"permission denied", [](emulator::Bridge& b) { b.deny_open(true); }, LIBUSB_ERROR_ACCESS,
       "usb: Access denied (insufficient permissions)"},
      {"interface busy", [](emulator::Bridge& b) { b.deny_claim(2, LIBUSB_ERROR_BUSY); }, LIBUSB_ERROR_BUSY,
       "usb: Resource busy"},
      {"device list", [](emulator::Bridge&) { emulator::bus().fail_device_list(LIBUSB_ERROR_NO_MEM); },
       LIBUSB_ERROR_NO_MEM, "usb: Insufficient memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a bus of its own, created before inject because the fault is set on that bus
    // or its bridge.
    emulator::ScopedBus bus;
    c.inject(*bus.plug());
    const auto device = Device::open();
    ASSERT_FALSE(device.has_value());
    // Has to be an ASSERT: std::get on the next line throws if the error is of another kind.
    ASSERT_TRUE(device.error().is<Error::Usb>());
    EXPECT_EQ(std::get<Error::Usb>(device.error().value).code, c.code);
    EXPECT_EQ(device.error().to_string(), c.text);
  }
}

// The devices are dropped at the end of each round, yet one context is still alive afterwards,
// because the static in context() holds a reference to it.
TEST(DeviceOpen, SharesOneLibusbContextAcrossOpens) {
  emulator::ScopedBus bus;
  bus.plug();
  for (int i = 0; i < 3; ++i) {
    auto device = Device::open();
    ASSERT_TRUE(device.has_value());
  }
  EXPECT_EQ(emulator::bus().contexts_created(), 1U);
  EXPECT_EQ(emulator::bus().contexts_alive(), 1U);
}

class DeviceExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = bus_.plug();
    auto device = Device::open();
    ASSERT_TRUE(device.has_value()) << device.error().to_string();
    device_.emplace(std::move(*device));
    // Discards what opening may have recorded, so a test sees just its own packets.
    bridge_->clear_packets();
  }

  // Members are destroyed in reverse order, so device_ closes while the bridge and the bus still
  // exist. Keep this order.
  emulator::ScopedBus bus_;
  std::shared_ptr<emulator::Bridge> bridge_;
  std::optional<Device> device_;
};

TEST_F(DeviceExchange, XferSendsOnePacketAndLogsBothDirections) {
  ch347_test::LogCapture log;
  const auto reply = device_->xfer(kReadSpiBlock, 29);
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  ASSERT_EQ(reply->size(), 29U);

  // 0x1A is 26, the length of the block; with the 3 header bytes that makes the 29 asked for.
  Bytes expected_reply{0xCA, 0x1A, 0x00};
  const auto block = bridge_->config().spi_block;
  expected_reply.insert(expected_reply.end(), block.begin(), block.end());
  EXPECT_EQ(*reply, expected_reply);
  // Comparing the whole list shows that the exchange was one write followed by one read, with no
  // extra packet.
  EXPECT_EQ(bridge_->packets(),
            (std::vector<emulator::Packet>{{emulator::kCommandOut, kReadSpiBlock}, {emulator::kReplyIn, *reply}}));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], "trace out [ca, 01, 00, 01]");
  EXPECT_EQ(lines[1], "trace in  [ca, 1a, 00, 00, 00, 04, 01, 00, 00, 00, 00, 00, 00, 00, 02, 30, 00, 00, 00, 00, "
                      "00, 00, 00, 07, 01, e8, 03, 00, 00]");
}

TEST_F(DeviceExchange, GetConfigDropsBytesBeyondTheReplyLength) {
  // Nine bytes of reply less the 3-byte header leave six.
  const auto six = device_->get_config(2, 9);
  ASSERT_TRUE(six.has_value());
  const auto config2 = bridge_->config().config2;
  EXPECT_EQ(*six, Bytes(config2.begin(), config2.end()));

  // Block 1 is 29 bytes long; asking for 10 keeps reply bytes 3 to 9.
  const auto seven = device_->get_config(1, 10);
  ASSERT_TRUE(seven.has_value());
  const auto block = bridge_->config().spi_block;
  EXPECT_EQ(*seven, Bytes(block.begin(), block.begin() + 7));
}

TEST_F(DeviceExchange, BadRepliesAreProtocolErrors) {
  // The two cases fail different parts of one condition: the first has the full 9 bytes but
  // another opcode, the second the right opcode but 8 bytes.
  struct Case {
    const char* name;
    emulator::ReplyFault fault;
    const char* text;
  };
  const Case cases[] = {
      {"other opcode, long enough", {.opcode = 0xC2},
       "protocol: bad reply to 0xca: [c2, 06, 00, 00, 00, 02, 00, 00, 00]"},
      {"one byte short", {.keep_bytes = 8}, "protocol: bad reply to 0xca: [ca, 06, 00, 00, 00, 02, 00, 00]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bridge_->corrupt_next_reply(c.fault);
    const auto reply = device_->get_config(2, 9);
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(reply.error().is<Error::Protocol>());
    EXPECT_EQ(reply.error().to_string(), c.text);
    // The next exchange goes through again.
    EXPECT_TRUE(device_->get_config(2, 9).has_value());
  }
}

TEST_F(DeviceExchange, ShortWriteIsProtocolError) {
  // The bridge takes 3 of the 4 bytes while the transfer itself succeeds, so the driver has to
  // compare the counts.
  bridge_->short_next_write(emulator::kCommandOut, 3);
  const auto sent = device_->write_packet(kReadSpiBlock);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), (Error{Error::Protocol{"short write 3/4"}}));
  EXPECT_EQ(sent.error().to_string(), "protocol: short write 3/4");

  // xfer returns the write's error unchanged and reads no reply.
  bridge_->short_next_write(emulator::kCommandOut, 3);
  // Empties the record so that the check at the end covers this xfer alone.
  bridge_->clear_packets();
  const auto reply = device_->xfer(kReadSpiBlock, 29);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().to_string(), "protocol: short write 3/4");
  EXPECT_TRUE(bridge_->packets(emulator::kReplyIn).empty());
}

TEST_F(DeviceExchange, TransferFailuresKeepTheKind) {
  struct Case {
    const char* name;
    std::uint8_t endpoint;
    libusb_error code;
    const char* text;
  };
  // The first case fails in the read and the second in the write that precedes it; both must come
  // out as Transfer errors.
  const Case cases[] = {
      {"no reply within the timeout", emulator::kReplyIn, LIBUSB_ERROR_TIMEOUT, "transfer: Operation timed out"},
      {"command stalled", emulator::kCommandOut, LIBUSB_ERROR_PIPE, "transfer: Pipe error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bridge_->fail_next_transfer(c.endpoint, c.code);
    const auto reply = device_->xfer(kReadSpiBlock, 29);
    ASSERT_FALSE(reply.has_value());
    // Equality includes the kind, so a Usb error with the same code would fail here.
    EXPECT_EQ(reply.error(), (Error{Error::Transfer{c.code}}));
    EXPECT_EQ(reply.error().to_string(), c.text);
    // The same command then goes through, so a failed transfer leaves the Device usable.
    EXPECT_TRUE(device_->xfer(kReadSpiBlock, 29).has_value());
  }
}

TEST_F(DeviceExchange, CommandWithoutReplyTimesOut) {
  // The write succeeds, but the bridge has no answer to this opcode, so the error comes from the
  // read and the length check is not reached.
  const Bytes unknown{0x55, 0x00, 0x00, 0x00};
  const auto reply = device_->xfer(unknown, 3);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), (Error{Error::Transfer{LIBUSB_ERROR_TIMEOUT}}));
}

TEST_F(DeviceExchange, UnplugFailsEveryLaterTransferWithNoDevice) {
  bridge_->unplug();
  const Error gone{Error::Transfer{LIBUSB_ERROR_NO_DEVICE}};
  EXPECT_EQ(device_->xfer(kReadSpiBlock, 29).error(), gone);
  EXPECT_EQ(device_->write_packet(kReadSpiBlock).error(), gone);
  // The error passes unchanged through xfer and gpio up to gpio_get.
  EXPECT_EQ(device_->gpio_get().error(), gone);
  EXPECT_EQ(gone.to_string(), "transfer: No such device (it may have been disconnected)");
  // An unplugged bridge is no longer listed, so a new open reports NotFound and not a USB error.
  EXPECT_TRUE(Device::open().error().is<Error::NotFound>());
}

}  // namespace
