#pragma once
// A worker handle on two channels whose other ends a test holds: it reads the commands the
// App sends and sends the events the device thread would. Test code only.

#include <atomic>
#include <memory>
#include <utility>

#include "channel.hpp"
#include "worker.hpp"

namespace taliq_desktop {

struct ChannelWorker {
  worker::Worker worker;
  Receiver<worker::WorkerCommand> commands;
  Sender<worker::WorkerEvent> events;
};

inline ChannelWorker channel_worker() {
  auto [command_tx, command_rx] = channel<worker::WorkerCommand>();
  auto [event_tx, event_rx] = channel<worker::WorkerEvent>();
  return {worker::Worker{std::move(command_tx), std::move(event_rx), std::make_shared<std::atomic<bool>>(false)},
          std::move(command_rx), std::move(event_tx)};
}

}  // namespace taliq_desktop
