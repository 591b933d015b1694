#pragma once
// An unbounded multi-producer channel between the program's threads (UI, worker, meter).
// `channel<T>()` gives a Sender and a Receiver over one queue. Senders are copyable; the
// channel is closed for the receiver once every Sender is gone and the queue is drained,
// and closed for senders once the Receiver is gone. All operations are thread-safe; a
// moved-from Sender or Receiver may only be destroyed or assigned to.

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace taliq_desktop {

namespace detail {

template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

// What a receive gives besides a value.
enum class RecvError {
  Empty,     // nothing waiting (try_recv) or nothing arrived in time (recv_for)
  Closed,    // every sender is gone and nothing is left
};

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      detach();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  Sender(Sender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // Queues the value. False (and the value is dropped) when the receiver is gone.
  bool send(T value) const {
    if (!state_) {
      return false;
    }
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) {
        return false;
      }
      state_->queue.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return true;
  }

  // Queues the value at the back after taking out every queued value it supersedes, so that
  // a receiver that falls behind finds only the newest of them. `supersedes(value, queued)`
  // answers for each queued value, under the channel's lock, and may carry into `value` what
  // it must keep of the one it replaces. False (and the value is dropped) when the receiver
  // is gone.
  template <typename Supersedes>
    requires std::predicate<Supersedes&, T&, const T&>
  bool send_superseding(T value, Supersedes supersedes) const {
    if (!state_) {
      return false;
    }
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) {
        return false;
      }
      auto& queue = state_->queue;
      for (auto it = queue.begin(); it != queue.end();) {
        if (supersedes(value, std::as_const(*it))) {
          dropped.push_back(std::move(*it));
          it = queue.erase(it);
        } else {
          ++it;
        }
      }
      queue.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return true;  // what was taken out is destroyed here, outside the lock
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void attach() {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  void detach() {
    if (!state_) {
      return;
    }
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) {
      state_->ready.notify_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The oldest waiting value, without blocking.
  [[nodiscard]] std::expected<T, RecvError> try_recv() {
    std::unique_lock lock(state_->mutex);
    return take(lock);
  }

  // The oldest value, waiting at most `timeout` for one to arrive.
  template <typename Rep, typename Period>
  [[nodiscard]] std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take(lock);
  }

  // The oldest value, waiting until `deadline` at the latest.
  template <typename Clock, typename Duration>
  [[nodiscard]] std::expected<T, RecvError> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_until(lock, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take(lock);
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // Called with the state's mutex held.
  std::expected<T, RecvError> take(std::unique_lock<std::mutex>&) {
    if (state_->queue.empty()) {
      return std::unexpected(state_->senders == 0 ? RecvError::Closed : RecvError::Empty);
    }
    T value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return value;
  }

  void close() {
    if (!state_) {
      return;
    }
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      // Values still queued are destroyed here, outside the lock, not when the last sender goes.
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A new channel: one sender (copy it for more) and its receiver.
template <typename T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace taliq_desktop
