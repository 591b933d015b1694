/*
 * Models pins shared between a host, which sets direction and level through apply(), and emulated
 * devices, which drive levels from the other side. A pin reads as the host's level while it is an
 * output, otherwise as the device's. Host changes are logged and passed to a listener.
 */
#include "emulator/peripheral.hpp"

#include <utility>

namespace emulator {

void GpioLines::drive(unsigned pin, bool level) {
  const std::lock_guard lock(mutex_);
  drive_.at(pin) = Drive{level};
}

void GpioLines::drive_for(unsigned pin, bool level, std::chrono::nanoseconds duration) {
  const std::lock_guard lock(mutex_);
  // Replaces any earlier drive of the pin, including its remaining time.
  drive_.at(pin) = Drive{level, std::chrono::steady_clock::now() + duration};
}

bool GpioLines::driven_locked(unsigned pin, std::chrono::steady_clock::time_point now) const {
  // The caller must hold mutex_. Expiry is worked out on reading, with no timer: a pin driven high
  // for 5 ms reads low once 5 ms have passed.
  const Drive& d = drive_.at(pin);
  return now < d.until ? d.level : !d.level;
}

bool GpioLines::driven(unsigned pin) const {
  const std::lock_guard lock(mutex_);
  return driven_locked(pin, std::chrono::steady_clock::now());
}

GpioLines::HostLine GpioLines::host(unsigned pin) const {
  const std::lock_guard lock(mutex_);
  return host_.at(pin);
}

std::vector<GpioLines::Change> GpioLines::changes() const {
  const std::lock_guard lock(mutex_);
  return changes_;
}

void GpioLines::set_listener(Listener listener) {
  const std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

std::array<std::uint8_t, GpioLines::kCount> GpioLines::apply(const std::array<std::uint8_t, kCount>& request) {
  std::array<std::uint8_t, kCount> reply{};
  std::vector<Change> made;
  Listener listener;
  {
    const std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (unsigned pin = 0; pin < kCount; ++pin) {
      // For example, 0xF8 makes the pin a high output and the reply is 0xC0; 0x00 changes nothing
      // and just reads the pin.
      const std::uint8_t byte = request[pin];
      HostLine& line = host_[pin];
      const HostLine before = line;
      // Bit 7 applies the byte; bit 6 sets the direction from bit 5, bit 4 the level from bit 3.
      if ((byte & 0x80) != 0) {
        if ((byte & 0x40) != 0) {
          line.output = (byte & 0x20) != 0;
        }
        if ((byte & 0x10) != 0) {
          line.level = (byte & 0x08) != 0;
        }
      }
      // Repeating the current setting is neither logged nor reported.
      if (line != before) {
        made.push_back(Change{now, pin, line});
      }
      const bool level = line.output ? line.level : driven_locked(pin, now);
      reply[pin] = static_cast<std::uint8_t>((line.output ? 0x80 : 0) | (level ? 0x40 : 0));
    }
    changes_.insert(changes_.end(), made.begin(), made.end());
    // Copied so that it can be called after the lock is released, which lets a listener call back
    // into this object.
    listener = listener_;
  }
  if (listener) {
    for (const Change& change : made) {
      listener(change.pin, change.line);
    }
  }
  return reply;
}

}  // namespace emulator
