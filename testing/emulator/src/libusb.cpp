// The libusb-1.0 functions the bridge driver calls, with the signatures of <libusb.h>,
// answering from the emulated bus. A test program links this in place of the real libusb.

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "emulator/bus.hpp"

// Carries no state of its own; the bus keeps the counts of contexts created and alive.
struct libusb_context {
  int unused = 0;
};

// The count starts at 1 for the device list that creates the object. The shared pointer keeps the
// bridge alive after the bus has dropped it, so calls on an old device still reach a valid object.
struct libusb_device {
  std::atomic<int> references{1};
  std::shared_ptr<emulator::Bridge> bridge;
};

// Owns one reference to its device, taken in libusb_open and given back in libusb_close. Its
// address also identifies the claimant when interfaces are claimed and released.
struct libusb_device_handle {
  libusb_device* device;
  std::shared_ptr<emulator::Bridge> bridge;
};

namespace {

// A CH347T in its mode with UART, SPI and I2C: CDC control and data interfaces, then the
// vendor interface with its command endpoints.
libusb_endpoint_descriptor kControlEndpoints[] = {
    {7, LIBUSB_DT_ENDPOINT, 0x83, LIBUSB_TRANSFER_TYPE_INTERRUPT, 16, 1, 0, 0, nullptr, 0},
};
// 512 bytes is the packet size of bulk endpoints at USB high speed.
libusb_endpoint_descriptor kDataEndpoints[] = {
    {7, LIBUSB_DT_ENDPOINT, emulator::kSerialIn, LIBUSB_TRANSFER_TYPE_BULK, 512, 0, 0, 0, nullptr, 0},
    {7, LIBUSB_DT_ENDPOINT, emulator::kSerialOut, LIBUSB_TRANSFER_TYPE_BULK, 512, 0, 0, 0, nullptr, 0},
};
libusb_endpoint_descriptor kVendorEndpoints[] = {
    {7, LIBUSB_DT_ENDPOINT, emulator::kReplyIn, LIBUSB_TRANSFER_TYPE_BULK, 512, 0, 0, 0, nullptr, 0},
    {7, LIBUSB_DT_ENDPOINT, emulator::kCommandOut, LIBUSB_TRANSFER_TYPE_BULK, 512, 0, 0, 0, nullptr, 0},
};
// The third number in a row is the interface number and the fifth the endpoint count, which must
// match the length of the endpoint array it points to.
libusb_interface_descriptor kAltSettings[] = {
    {9, LIBUSB_DT_INTERFACE, 0, 0, 1, LIBUSB_CLASS_COMM, 2, 1, 0, kControlEndpoints, nullptr, 0},
    {9, LIBUSB_DT_INTERFACE, 1, 0, 2, LIBUSB_CLASS_DATA, 0, 0, 0, kDataEndpoints, nullptr, 0},
    {9, LIBUSB_DT_INTERFACE, 2, 0, 2, LIBUSB_CLASS_VENDOR_SPEC, 0, 0, 0, kVendorEndpoints, nullptr, 0},
};
libusb_interface kInterfaces[] = {{&kAltSettings[0], 1}, {&kAltSettings[1], 1}, {&kAltSettings[2], 1}};
// The interface count of 3 must match kInterfaces. 0x80 marks a bus-powered device, and 50 units
// of 2 mA declare 100 mA.
libusb_config_descriptor kConfig = {9, LIBUSB_DT_CONFIG, 0, 3, 1, 0, 0x80, 50, kInterfaces, nullptr, 0};

// These indices link the device descriptor to the string lookup. They start at 1 because USB uses
// index 0 to say that there is no string.
constexpr std::uint8_t kManufacturerIndex = 1;
constexpr std::uint8_t kProductIndex = 2;

}  // namespace

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** ctx) {
  emulator::bus().context_created();
  auto* created = new libusb_context;
  if (ctx != nullptr) {
    *ctx = created;
  }
  return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
  // A null context leaves the count of live contexts unchanged.
  if (ctx != nullptr) {
    emulator::bus().context_destroyed();
    delete ctx;
  }
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* /*ctx*/, libusb_device*** list) {
  // An error set through fail_device_list() is returned before anything is allocated, and *list is
  // left untouched.
  if (const int error = emulator::bus().device_list_error(); error != 0) {
    return error;
  }
  const auto bridges = emulator::bus().bridges();
  // The extra slot holds the null terminator that libusb_free_device_list relies on: two bridges
  // need three slots, and the call returns 2.
  auto** devices = new libusb_device*[bridges.size() + 1];
  for (std::size_t i = 0; i < bridges.size(); ++i) {
    // Each listing makes new device objects, so the same bridge has a different libusb_device
    // pointer in every list. Compare devices by their properties rather than by pointers from
    // separate lists.
    devices[i] = new libusb_device;
    devices[i]->bridge = bridges[i];
  }
  devices[bridges.size()] = nullptr;
  *list = devices;
  return static_cast<ssize_t>(bridges.size());
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) {
  dev->references.fetch_add(1);
  return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* dev) {
  // fetch_sub returns the value before the decrement, so 1 means that this was the last reference.
  // Being atomic, it lets exactly one caller delete the device.
  if (dev != nullptr && dev->references.fetch_sub(1) == 1) {
    delete dev;
  }
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
  if (list == nullptr) {
    return;
  }
  // With zero, only the array is freed and the caller takes over the list's references. With
  // non-zero, a device that was opened survives, because its handle holds a reference of its own.
  if (unref_devices != 0) {
    for (libusb_device** dev = list; *dev != nullptr; ++dev) {
      libusb_unref_device(*dev);
    }
  }
  delete[] list;
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
  // Answers from the configuration without asking whether the bridge is still plugged in, unlike
  // the calls below that return LIBUSB_ERROR_NO_DEVICE.
  const emulator::BridgeConfig& config = dev->bridge->config();
  *desc = libusb_device_descriptor{};
  desc->bLength = LIBUSB_DT_DEVICE_SIZE;
  desc->bDescriptorType = LIBUSB_DT_DEVICE;
  // Binary-coded decimal for USB 2.0.
  desc->bcdUSB = 0x0200;
  desc->bDeviceClass = LIBUSB_CLASS_MISCELLANEOUS;
  desc->bMaxPacketSize0 = 64;
  desc->idVendor = config.vendor_id;
  desc->idProduct = config.product_id;
  desc->bcdDevice = config.bcd_device;
  // A bridge configured without a manufacturer reports index 0, and asking for that string then
  // ends in a pipe error.
  desc->iManufacturer = config.manufacturer ? kManufacturerIndex : 0;
  desc->iProduct = kProductIndex;
  desc->bNumConfigurations = 1;
  return LIBUSB_SUCCESS;
}

// Every device gets a pointer to the same static descriptor, so callers must treat it as
// read-only.
int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* dev, libusb_config_descriptor** config) {
  if (!dev->bridge->plugged()) {
    return LIBUSB_ERROR_NO_DEVICE;
  }
  *config = &kConfig;
  return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor* /*config*/) {
  // The descriptor is static.
}

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** dev_handle) {
  // The bridge decides whether it can be opened. On failure its code is passed on, no reference is
  // taken and *dev_handle is not written.
  if (const int rc = dev->bridge->usb_open(); rc != LIBUSB_SUCCESS) {
    return rc;
  }
  *dev_handle = new libusb_device_handle{libusb_ref_device(dev), dev->bridge};
  return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* dev_handle) {
  if (dev_handle == nullptr) {
    return;
  }
  // Claims are released first, while the handle's address still identifies their owner. The unref
  // may delete the device, but the handle's own shared pointer keeps the bridge alive until the
  // handle goes too.
  dev_handle->bridge->usb_release_all(dev_handle);
  libusb_unref_device(dev_handle->device);
  delete dev_handle;
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* dev_handle) { return dev_handle->device; }

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* dev_handle, uint8_t desc_index,
                                                   unsigned char* data, int length) {
  const emulator::Bridge& bridge = *dev_handle->bridge;
  if (!bridge.plugged()) {
    return LIBUSB_ERROR_NO_DEVICE;
  }
  std::string text;
  if (desc_index == kManufacturerIndex && bridge.config().manufacturer) {
    text = *bridge.config().manufacturer;
  } else if (desc_index == kProductIndex) {
    text = "USB To UART+SPI+I2C";
  } else {
    return LIBUSB_ERROR_PIPE;  // no such string: the device stalls the request
  }
  // Rejecting these lengths keeps length - 1 from turning into a huge unsigned size, and leaves
  // room for the terminator.
  if (length <= 0) {
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  // As libusb does: at most length - 1 characters and a terminating NUL.
  const auto n = std::min(text.size(), static_cast<std::size_t>(length - 1));
  // With a length of 8 the product string is cut to its first 7 characters, followed by the NUL,
  // and the call returns 7; the terminator is not counted.
  std::memcpy(data, text.data(), n);
  data[n] = 0;
  return static_cast<int>(n);
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* dev_handle, int interface_number) {
  // Only the interface number is passed on, so the bridge is not told which handle asked.
  return dev_handle->bridge->usb_detach_kernel_driver(interface_number);
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* dev_handle, int interface_number) {
  // The handle goes along as the owner's identity; release and close pass the same pointer.
  return dev_handle->bridge->usb_claim(dev_handle, interface_number);
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* dev_handle, int interface_number) {
  return dev_handle->bridge->usb_release(dev_handle, interface_number);
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* dev_handle, unsigned char endpoint, unsigned char* data,
                                     int length, int* actual_length, unsigned int timeout) {
  // A local count lets callers pass a null actual_length. It is handed back whatever the result
  // code, so bytes moved before an error or timeout can still be reported.
  int transferred = 0;
  const int rc = dev_handle->bridge->usb_bulk(endpoint, data, length, &transferred, timeout);
  if (actual_length != nullptr) {
    *actual_length = transferred;
  }
  return rc;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* dev_handle, uint8_t request_type, uint8_t bRequest,
                                        uint16_t wValue, uint16_t wIndex, unsigned char* data, uint16_t wLength,
                                        unsigned int /*timeout*/) {
  // The timeout is not used here; the bridge's result is returned unchanged.
  return dev_handle->bridge->usb_control(request_type, bRequest, wValue, wIndex, data, wLength);
}

// The texts of libusb 1.0.26 in English, so messages read as they do with the real library.
const char* LIBUSB_CALL libusb_strerror(int errcode) {
  switch (errcode) {
    case LIBUSB_SUCCESS: return "Success";
    case LIBUSB_ERROR_IO: return "Input/Output Error";
    case LIBUSB_ERROR_INVALID_PARAM: return "Invalid parameter";
    case LIBUSB_ERROR_ACCESS: return "Access denied (insufficient permissions)";
    case LIBUSB_ERROR_NO_DEVICE: return "No such device (it may have been disconnected)";
    case LIBUSB_ERROR_NOT_FOUND: return "Entity not found";
    case LIBUSB_ERROR_BUSY: return "Resource busy";
    case LIBUSB_ERROR_TIMEOUT: return "Operation timed out";
    case LIBUSB_ERROR_OVERFLOW: return "Overflow";
    case LIBUSB_ERROR_PIPE: return "Pipe error";
    case LIBUSB_ERROR_INTERRUPTED: return "System call interrupted (perhaps due to signal)";
    case LIBUSB_ERROR_NO_MEM: return "Insufficient memory";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "Operation not supported or unimplemented on this platform";
    case LIBUSB_ERROR_OTHER: return "Other error";
    // Also covers positive values, since the listed codes are zero or negative.
    default: return "Unknown error";
  }
}

const char* LIBUSB_CALL libusb_error_name(int errcode) {
  switch (errcode) {
    // Zero is both LIBUSB_SUCCESS and LIBUSB_TRANSFER_COMPLETED, hence the double name.
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    default: return "**UNKNOWN**";
  }
}

}  // extern "C"
