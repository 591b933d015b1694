#pragma once
// What the device thread tests share: repaint handles that count requests or throw, and
// waiting for messages on a channel with a deadline.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "channel.hpp"
#include "repainter.hpp"

namespace taliq_desktop::testing {

// Stands in for the window: counts the repaint requests the threads make.
struct RepaintCounter {
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  void request_repaint() const { ++*count; }
  [[nodiscard]] Repainter handle() const { return Repainter(*this); }
  [[nodiscard]] int requests() const { return count->load(); }
};

// Stands in for the window like RepaintCounter, but its `throw_at`-th request throws
// `exception`, as anything a device thread calls might.
template <class Exception>
struct ThrowingRepaint {
  Exception exception;
  int throw_at = 1;
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  void request_repaint() const {
    if (++*count == throw_at) throw exception;
  }
};

// The next message within the timeout, or none.
template <class T>
std::optional<T> next(Receiver<T>& receiver, std::chrono::milliseconds timeout) {
  auto got = receiver.recv_for(timeout);
  if (!got.has_value()) return std::nullopt;
  return std::move(*got);
}

// Every message that arrives within `window`.
template <class T>
std::vector<T> collect_for(Receiver<T>& receiver, std::chrono::milliseconds window) {
  const auto until = std::chrono::steady_clock::now() + window;
  std::vector<T> got;
  while (true) {
    auto message = receiver.recv_until(until);
    if (!message.has_value()) {
      if (message.error() == RecvError::Closed || std::chrono::steady_clock::now() >= until) return got;
      continue;
    }
    got.push_back(std::move(*message));
  }
}

}  // namespace taliq_desktop::testing
