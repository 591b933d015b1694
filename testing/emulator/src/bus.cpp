/*
 * Keeps the list of emulated bridges, an injected enumeration error and the context counts, all
 * guarded by one mutex. An unplugged bridge stays in the list until clear(); bridges() filters it
 * out, so a listing shows what was plugged in at the moment of the call.
 */
#include "emulator/bus.hpp"

#include <algorithm>

namespace emulator {

std::shared_ptr<Bridge> Bus::plug(BridgeConfig config) {
  auto bridge = std::make_shared<Bridge>(std::move(config));
  const std::lock_guard lock(mutex_);
  bridges_.push_back(bridge);
  return bridge;
}

void Bus::clear() {
  // The list is swapped out under the lock so that unplug() runs with the bus mutex already
  // released.
  std::vector<std::shared_ptr<Bridge>> gone;
  {
    const std::lock_guard lock(mutex_);
    gone.swap(bridges_);
    list_error_ = 0;
  }
  // Handles a test left open fail from now on instead of reaching a bridge no longer listed.
  for (const auto& bridge : gone) {
    bridge->unplug();
  }
}

void Bus::fail_device_list(int code) {
  const std::lock_guard lock(mutex_);
  list_error_ = code;
}

std::vector<std::shared_ptr<Bridge>> Bus::bridges() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Bridge>> listed;
  std::ranges::copy_if(bridges_, std::back_inserter(listed), [](const auto& b) { return b->plugged(); });
  return listed;
}

int Bus::device_list_error() const {
  const std::lock_guard lock(mutex_);
  return list_error_;
}

std::size_t Bus::contexts_created() const {
  const std::lock_guard lock(mutex_);
  return contexts_created_;
}

std::size_t Bus::contexts_alive() const {
  const std::lock_guard lock(mutex_);
  return contexts_alive_;
}

void Bus::context_created() {
  const std::lock_guard lock(mutex_);
  ++contexts_created_;
  ++contexts_alive_;
}

void Bus::context_destroyed() {
  const std::lock_guard lock(mutex_);
  --contexts_alive_;
}

Bus& bus() {
  // Built on first use, and the language makes that initialization thread-safe.
  static Bus instance;
  return instance;
}

}  // namespace emulator
