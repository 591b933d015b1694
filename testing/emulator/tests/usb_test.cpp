// The emulated libusb functions behave as libusb does where the driver relies on it.
#include <libusb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "emulator/bus.hpp"

namespace {

// Each instance has its own context and handle, so two of them act as two independent users of the
// device. The handle must be closed before its context exits. Tests declare it after the
// ScopedBus, so it is destroyed while the bus still exists.
struct Opened {
  libusb_context* context = nullptr;
  libusb_device_handle* handle = nullptr;
  ~Opened() {
    libusb_close(handle);
    libusb_exit(context);
  }
};

// Returns void with an out parameter because gtest's ASSERT macros need a void function. Exactly
// one plugged device is expected.
void open_first(Opened& opened) {
  ASSERT_EQ(libusb_init(&opened.context), LIBUSB_SUCCESS);
  libusb_device** list = nullptr;
  ASSERT_EQ(libusb_get_device_list(opened.context, &list), 1);
  ASSERT_EQ(libusb_open(list[0], &opened.handle), LIBUSB_SUCCESS);
  // The 1 drops the list's device references; the open handle keeps its own.
  libusb_free_device_list(list, 1);
}

TEST(EmulatedUsb, ClaimNeedsTheKernelDriverDetachedAndOneOwner) {
  emulator::ScopedBus bus;
  const auto bridge = bus.plug();
  Opened a;
  Opened b;
  open_first(a);
  open_first(b);

  EXPECT_EQ(libusb_claim_interface(a.handle, 0), LIBUSB_ERROR_BUSY);  // the serial driver holds it
  EXPECT_EQ(libusb_detach_kernel_driver(a.handle, 0), LIBUSB_SUCCESS);
  EXPECT_EQ(libusb_detach_kernel_driver(a.handle, 0), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(libusb_claim_interface(a.handle, 0), LIBUSB_SUCCESS);
  EXPECT_EQ(libusb_claim_interface(b.handle, 0), LIBUSB_ERROR_BUSY);

  // Closing a handle releases what it claimed.
  libusb_close(a.handle);
  // Keeps ~Opened from closing the same handle twice; libusb_close ignores null.
  a.handle = nullptr;
  EXPECT_FALSE(bridge->claimed(0));
  EXPECT_EQ(libusb_claim_interface(b.handle, 0), LIBUSB_SUCCESS);
}

TEST(EmulatedUsb, TransfersNeedTheInterfaceClaimed) {
  emulator::ScopedBus bus;
  bus.plug();
  Opened opened;
  open_first(opened);
  unsigned char packet[] = {0xCA, 0x01, 0x00, 0x01};
  // Starts at -1 so that the 0 checked below proves the failed transfer wrote the count.
  int moved = -1;
  EXPECT_EQ(libusb_bulk_transfer(opened.handle, emulator::kCommandOut, packet, 4, &moved, 1000),
            LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(moved, 0);
  // The command endpoint belongs to interface 2, which can be claimed without detaching a kernel
  // driver, unlike interface 0.
  ASSERT_EQ(libusb_claim_interface(opened.handle, 2), LIBUSB_SUCCESS);
  EXPECT_EQ(libusb_bulk_transfer(opened.handle, emulator::kCommandOut, packet, 4, &moved, 1000), LIBUSB_SUCCESS);
  EXPECT_EQ(moved, 4);

  // A reply that does not fit the buffer overflows, as on a real bus.
  unsigned char small[8];
  EXPECT_EQ(libusb_bulk_transfer(opened.handle, emulator::kReplyIn, small, 8, &moved, 1000), LIBUSB_ERROR_OVERFLOW);
}

TEST(EmulatedUsb, AHungBridgeHoldsEveryTransferPastItsTimeoutUntilReleased) {
  emulator::ScopedBus bus;
  const auto bridge = bus.plug();
  Opened opened;
  open_first(opened);
  ASSERT_EQ(libusb_claim_interface(opened.handle, 2), LIBUSB_SUCCESS);
  bridge->hang(true);
  // Atomic because this thread reads it while the transfer thread may be writing it.
  std::atomic<bool> done{false};
  std::thread transfer([&] {
    unsigned char packet[] = {0xCA, 0x01, 0x00, 0x01};
    int moved = -1;
    // Despite its 10 ms timeout, the held transfer ends in success once released, not in a timeout
    // error.
    EXPECT_EQ(libusb_bulk_transfer(opened.handle, emulator::kCommandOut, packet, 4, &moved, 10), LIBUSB_SUCCESS);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // ten times its timeout
  EXPECT_FALSE(done.load());
  bridge->hang(false);
  transfer.join();
  EXPECT_TRUE(done.load());
}

TEST(EmulatedUsb, UnknownClassRequestsStall) {
  emulator::ScopedBus bus;
  const auto bridge = bus.plug();
  Opened opened;
  open_first(opened);
  ASSERT_EQ(libusb_detach_kernel_driver(opened.handle, 0), LIBUSB_SUCCESS);
  ASSERT_EQ(libusb_claim_interface(opened.handle, 0), LIBUSB_SUCCESS);
  // libusb reports a stalled control request as LIBUSB_ERROR_PIPE. The bridge still records the
  // request, but no line coding gets set.
  EXPECT_EQ(libusb_control_transfer(opened.handle, 0x21, 0x23, 0, 0, nullptr, 0, 1000), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(bridge->control_requests().size(), 1U);
  EXPECT_FALSE(bridge->line_coding().has_value());
}

}  // namespace
