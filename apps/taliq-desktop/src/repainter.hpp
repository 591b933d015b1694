#pragma once
// What the device threads hold of the window: a way to ask for another frame, so that every
// message they send is drawn soon after it arrives. The shell's RepaintHandle is one; tests
// pass a counter. Keeping this apart from the shell keeps SDL out of the threads' code.

#include <concepts>
#include <functional>
#include <type_traits>
#include <utility>

namespace taliq_desktop {

// Copyable; safe from any thread as long as the handle it wraps is.
class Repainter {
 public:
  Repainter() = default;  // asks for nothing

  template <class Handle>
    requires(!std::same_as<std::remove_cvref_t<Handle>, Repainter>) && requires(const Handle& handle) {
      handle.request_repaint();
    }
  explicit Repainter(Handle handle) : request_([handle = std::move(handle)] { handle.request_repaint(); }) {}

  void request_repaint() const {
    if (request_) request_();
  }

 private:
  std::function<void()> request_;
};

}  // namespace taliq_desktop
