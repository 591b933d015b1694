#pragma once
// The worker thread: the only place where the module is opened and where its FPGA, light
// source and fault locator are driven. It owns the bridge's SPI/GPIO handle while a module is
// connected and starts the power-meter thread when it connects. The window talks to it
// through `Worker`: commands in, events out, and a shared stop flag for measurements. One
// command at a time, so a measurement holds back every later command until it ends.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "channel.hpp"
#include "ch347/ch347.hpp"
#include "meter.hpp"
#include "otdr_core/fpga.hpp"
#include "otdr_core/measure.hpp"
#include "otdr_core/measure_settings.hpp"
#include "otdr_core/vfl.hpp"
#include "repainter.hpp"

namespace taliq_desktop::worker {

using otdr_core::fpga::LightSource;
using otdr_core::measure::MeasureSettings;
using otdr_core::measure::Trace;
using otdr_core::vfl::VflMode;

// The window's requests, in tag order.
struct WorkerCommand {
  // (Re)connect the module.
  struct Connect {
    bool operator==(const Connect&) const = default;
  };
  // One measurement; connects first when no module is open.
  struct Measure {
    std::filesystem::path db_path;  // the calibration database
    MeasureSettings settings;
    bool operator==(const Measure&) const = default;
  };
  // Set the fault locator; the rate only counts for Blink.
  struct Vfl {
    VflMode mode;
    std::uint8_t rate_hz;
    bool operator==(const Vfl&) const = default;
  };
  // Set the light source.
  struct LightSource {
    worker::LightSource setting;
    bool operator==(const LightSource&) const = default;
  };

  std::variant<Connect, Measure, Vfl, LightSource> kind;

  bool operator==(const WorkerCommand&) const = default;
};

// A module that was opened.
struct ConnectedInfo {
  std::optional<meter::Meter> meter;  // present when the microcontroller answered; the window owns it
  std::string module_key;             // selects the module's calibration rows
  std::uint16_t hw_version;           // the FPGA's hardware version
};

// What the worker reports, in tag order. Every event is followed by a repaint request.
struct WorkerEvent {
  struct Connected {
    ConnectedInfo info;
  };
  // An intermediate trace after an averaging round or a probe shot.
  struct Progress {
    Trace trace;
  };
  // The final trace of a measurement.
  struct Finished {
    Trace trace;
  };
  // The fault locator's new state; the rate only counts for Blink.
  struct Vfl {
    VflMode mode;
    std::uint8_t rate_hz;
  };
  // The light source's new setting.
  struct LightSource {
    worker::LightSource setting;
  };
  // A failure text for the status line.
  struct Error {
    std::string text;
  };

  std::variant<Connected, Progress, Finished, Vfl, LightSource, Error> kind;
};

// Two fault-locator settings are the same when their modes are, and for Blink their rates too.
[[nodiscard]] bool same_vfl(VflMode a_mode, std::uint8_t a_rate_hz, VflMode b_mode, std::uint8_t b_rate_hz);

// The stop flag: set by the window to end a measurement after its current round.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The window's handle on the worker thread.
struct Worker {
  // Creates both channels and the stop flag (false) and starts the thread, which runs
  // detached: nobody waits for it. It ends once `commands` is dropped, after switching the
  // lasers off. Fails with "failed to spawn thread" when the operating system refuses it.
  [[nodiscard]] static std::expected<Worker, std::string> spawn(Repainter repaint);

  // Sends Connect / LightSource; a failed send is ignored.
  void connect() const;
  void set_light_source(LightSource setting) const;

  Sender<WorkerCommand> commands;
  Receiver<WorkerEvent> events;
  StopFlag stop;
};

// The thread body: handles commands until the command channel closes, waking in between
// only for the fault locator's blink edges.
void run(Receiver<WorkerCommand> commands, Sender<WorkerEvent> events, Repainter repaint, StopFlag stop);

// The text a failure to open the bridge is shown with: the permission message for a refused
// access, the driver's text otherwise.
[[nodiscard]] std::string device_error(const ch347::Error& error);

// The driver's text, then how to get access to the module: the udev rule and where the
// installation is described.
[[nodiscard]] std::string permission_message(const ch347::Error& error);

// Whether a measurement failure means the module is gone: its text contains "bus", "usb" or
// "timeout" (case-sensitive).
[[nodiscard]] bool drops_module(std::string_view error_text);

// The measurement's progress callbacks: send a copy of the trace as Progress, ask for a
// repaint, and answer whether to go on (false once the stop flag is set).
[[nodiscard]] bool on_progress(const Sender<WorkerEvent>& events, const Repainter& repaint, const std::atomic<bool>& stop,
                 const Trace& trace);
// The same for the automatic measurement, which marks its probe traces itself.
[[nodiscard]] bool on_probe_progress(const Sender<WorkerEvent>& events, const Repainter& repaint, const std::atomic<bool>& stop,
                       const Trace& trace);

}  // namespace taliq_desktop::worker
