#pragma once
// Waiting for a condition that another thread or process makes true.

#include <chrono>
#include <functional>
#include <thread>

namespace taliq_desktop::testing {

// Waits up to `limit` for the condition, looking again every `poll`; whether it came true.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                       std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (; std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(poll)) {
    if (condition()) return true;
  }
  return condition();
}

}  // namespace taliq_desktop::testing
