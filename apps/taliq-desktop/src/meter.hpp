#pragma once
// The power-meter thread: owns the module's microcontroller link, whose exchanges block for
// up to 1.5 s, and reads the power meter while the window asks it to. The window talks to it
// only through `Meter`: commands in, readings or error texts out. The worker's connect step
// starts it; the window owns the handle and ends the thread by dropping it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "channel.hpp"
#include "otdr_core/ch347_bus.hpp"
#include "otdr_core/mcu.hpp"
#include "repainter.hpp"

namespace taliq_desktop::meter {

// The microcontroller link over the bridge's serial port.
using Link = otdr_core::mcu::Mcu<ch347::Uart>;

// What the thread sends the window: a reading, or the display text of a failed exchange.
using Reading = std::variant<otdr_core::mcu::PmReading, std::string>;

// The window's requests, in tag order.
struct MeterCommand {
  // Later readings ask "PM? {}" at this wavelength.
  struct SetWavelength {
    std::uint32_t wavelength_nm;
    bool operator==(const SetWavelength&) const = default;
  };
  // On: read at once and then keep reading; off: stop reading.
  struct SetPolling {
    bool on;
    bool operator==(const SetPolling&) const = default;
  };
  // "PMREF": the present power becomes the 0 dB reference of the relative reading.
  struct SetReference {
    bool operator==(const SetReference&) const = default;
  };

  std::variant<SetWavelength, SetPolling, SetReference> kind;

  bool operator==(const MeterCommand&) const = default;
};

// How long the thread waits for a command before it reads again while polling.
inline constexpr std::chrono::milliseconds kPollWait{300};
// The wavelength the thread starts with when the module lists none.
inline constexpr std::uint32_t kDefaultWavelengthNm = 1310;

// The window's handle on one meter thread. Move-only; dropping it (or `close`) closes the
// command channel and waits for the thread, which takes at most the exchange under way plus
// one wait of 300 ms. Used on the window's thread.
class Meter {
 public:
  // Starts the thread with the link at the first of `wavelengths` (1310 nm when there is
  // none). Fails with a text when the operating system refuses the thread; the link is
  // dropped then.
  [[nodiscard]] static std::expected<Meter, std::string> spawn(Link link, otdr_core::mcu::DeviceInfo device_info,
                                                               std::vector<std::uint32_t> wavelengths,
                                                               Repainter repaint);

  Meter(Meter&& other) noexcept = default;
  Meter& operator=(Meter&& other) noexcept;
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;
  ~Meter();

  // Queues a command; does nothing once the command channel is closed or the thread is gone.
  void send(MeterCommand command) const;

  // Closes the command channel and waits for the thread to end. Idempotent.
  void close() noexcept;

  Receiver<Reading> readings;
  std::optional<Sender<MeterCommand>> commands;
  otdr_core::mcu::DeviceInfo device_info;
  std::vector<std::uint32_t> wavelengths;  // from "PMWAVELENGTH?"; empty without "OPM"
  std::optional<std::thread> thread;

 private:
  Meter(Receiver<Reading> readings_, Sender<MeterCommand> commands_, otdr_core::mcu::DeviceInfo device_info_,
        std::vector<std::uint32_t> wavelengths_, std::thread thread_);
};

// The thread's entry: runs `run` and then drops the link, which releases the serial port.
void thread_entry(Link link, std::uint32_t wavelength_nm, Receiver<MeterCommand> commands, Sender<Reading> readings,
                  Repainter repaint);

// The loop: waits up to 300 ms for a command, handles it, and reads the power meter after
// every command (except the one that turns polling off) and every wait without one, while
// polling is on. Every message to the window is followed by a repaint request; sends to a
// window that is gone are ignored. Returns once the command channel is closed.
void run(Link& link, std::uint32_t wavelength_nm, Receiver<MeterCommand>& commands, const Sender<Reading>& readings,
         const Repainter& repaint);

}  // namespace taliq_desktop::meter
