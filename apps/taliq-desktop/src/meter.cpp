/*
 * Runs a power meter on its own thread, which takes over the link and is reached through two
 * channels: commands go in, readings or error texts come out. The loop waits a limited time for a
 * command, applies it, and takes a reading when polling is on. Closing the command channel is the
 * signal to stop, which is why shutting down drops the sender before joining.
 */
#include "meter.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "internal_error.hpp"
#include "support/overloaded.hpp"

namespace taliq_desktop::meter {
namespace {

// The reading is sent before the repaint is requested, so the frame that follows can find it. A
// failed send is ignored.
void deliver(const Sender<Reading>& readings, const Repainter& repaint, Reading reading) {
  (void)readings.send(std::move(reading));
  repaint.request_repaint();
}

void read_power(Link& link, std::uint32_t wavelength_nm, const Sender<Reading>& readings, const Repainter& repaint) {
  auto reading = link.pm_read(wavelength_nm);
  if (reading.has_value()) {
    deliver(readings, repaint, std::move(*reading));
  } else {
    deliver(readings, repaint, reading.error().to_string());
  }
}

}  // namespace

Meter::Meter(Receiver<Reading> readings_, Sender<MeterCommand> commands_, otdr_core::mcu::DeviceInfo device_info_,
             std::vector<std::uint32_t> wavelengths_, std::thread thread_)
    : readings(std::move(readings_)),
      commands(std::move(commands_)),
      device_info(std::move(device_info_)),
      wavelengths(std::move(wavelengths_)),
      thread(std::move(thread_)) {}

std::expected<Meter, std::string> Meter::spawn(Link link, otdr_core::mcu::DeviceInfo device_info,
                                               std::vector<std::uint32_t> wavelengths, Repainter repaint) {
  // Without a wavelength list the default applies until a SetWavelength command arrives.
  const std::uint32_t start_nm = wavelengths.empty() ? kDefaultWavelengthNm : wavelengths.front();
  auto [command_tx, command_rx] = channel<MeterCommand>();
  auto [reading_tx, reading_rx] = channel<Reading>();
  try {
    std::thread thread(thread_entry, std::move(link), start_nm, std::move(command_rx), std::move(reading_tx),
                       std::move(repaint));
    return Meter(std::move(reading_rx), std::move(command_tx), std::move(device_info), std::move(wavelengths),
                 std::move(thread));
  } catch (const std::system_error& error) {
    // std::thread throws when the system cannot start a thread; the caller gets this as text.
    return std::unexpected(std::string("failed to spawn thread: ") + error.what());
  }
}

Meter& Meter::operator=(Meter&& other) noexcept {
  if (this != &other) {
    // The old thread has to be stopped and joined first, because overwriting a joinable
    // std::thread ends the process.
    close();
    readings = std::move(other.readings);
    commands = std::move(other.commands);
    device_info = std::move(other.device_info);
    wavelengths = std::move(other.wavelengths);
    thread = std::move(other.thread);
  }
  return *this;
}

Meter::~Meter() { close(); }

void Meter::send(MeterCommand command) const {
  if (commands) (void)commands->send(std::move(command));
}

// The order matters: the loop returns only once it finds the channel closed, so joining first
// would wait forever. The join may last as long as the exchange in progress. The joinable test
// covers a moved-from Meter, and a second call does nothing.
void Meter::close() noexcept {
  commands.reset();
  if (thread && thread->joinable()) thread->join();
  thread.reset();
}

// The parameters are taken by value so that the thread owns them for as long as run uses its
// references.
void thread_entry(Link link, std::uint32_t wavelength_nm, Receiver<MeterCommand> commands, Sender<Reading> readings,
                  Repainter repaint) {
  run(link, wavelength_nm, commands, readings, repaint);
}

void run(Link& link, std::uint32_t wavelength_nm, Receiver<MeterCommand>& commands, const Sender<Reading>& readings,
         const Repainter& repaint) {
  bool polling = false;
  while (true) {
    auto command = commands.recv_for(kPollWait);
    // A timeout also comes without a command but falls through, and that is what paces the
    // polling.
    if (!command.has_value() && command.error() == RecvError::Closed) return;
    // An exception that escapes a pass is reported like a failed exchange; the thread lives on.
    const auto pass = [&] {
      // Starting from polling means a timeout, or a new wavelength while polling, leads to a
      // reading in this same pass, already at the new wavelength.
      bool read_now = polling;
      if (command.has_value()) {
        std::visit(support::Overloaded{
                       [&](const MeterCommand::SetWavelength& set) { wavelength_nm = set.wavelength_nm; },
                       [&](const MeterCommand::SetPolling& set) {
                         polling = set.on;
                         // Switching on reads at once instead of after the next wait; switching
                         // off suppresses this pass's reading too.
                         read_now = set.on;
                       },
                       [&](const MeterCommand::SetReference&) {
                         // Only a failure is delivered; success shows up in later readings.
                         if (auto done = link.command("PMREF"); !done.has_value()) {
                           deliver(readings, repaint, done.error().to_string());
                         }
                       },
                   },
                   command->kind);
      }
      if (read_now) read_power(link, wavelength_nm, readings, repaint);
    };
    run_guarded(pass, [&](std::exception_ptr error) {
      deliver(readings, repaint, internal_error_text(std::move(error)));
    });
  }
}

}  // namespace taliq_desktop::meter
