#pragma once
// The worker thread: the only place where the module is opened and where its FPGA, light
// source and fault locator are driven. It owns the bridge's SPI/GPIO handle while a module is
// connected and starts the power-meter thread when it connects. The window talks to it
// through `Worker`: commands in, events out, and a shared stop flag for measurements. One
// command at a time, so a measurement holds back every later command until it ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
  // An intermediate trace after an averaging round or a probe shot. Only the newest one waits
  // in the channel: a newer trace replaces one the window has not taken yet.
  struct Progress {
    Trace trace;
    // A replaced trace was the first round of an acquisition, which this one stands for too.
    bool replaced_first_round = false;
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

// The window's handle on the worker thread. Move-only; dropping it ends the thread as
// `request_end` does and waits for it.
class Worker {
 public:
  using Clock = std::chrono::steady_clock;

  // Creates both channels and the stop flag (false) and starts the thread. Fails with "failed
  // to spawn thread" when the operating system refuses it.
  [[nodiscard]] static std::expected<Worker, std::string> spawn(Repainter repaint);
  // A handle on channels whose other ends the caller serves itself, without a thread.
  Worker(Sender<WorkerCommand> commands_, Receiver<WorkerEvent> events_, StopFlag stop_);

  Worker(Worker&& other) noexcept = default;
  Worker& operator=(Worker&& other) = delete;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  // Sends Connect / LightSource; a failed send is ignored.
  void connect() const;
  void set_light_source(LightSource setting) const;

  // Asks the thread to end: sets the stop flag, so that a running measurement ends after its
  // round through its own laser-off path, and closes the command channel; the thread then
  // switches the fault locator and the light source off, drops the module and ends. Commands
  // sent afterwards are dropped. Idempotent.
  void request_end();
  // Whether the thread has ended, waiting for it until `deadline` at the latest (a deadline in
  // the past only looks); an ended thread is joined. True for a handle without a thread.
  [[nodiscard]] bool wait_end(Clock::time_point deadline);

  Sender<WorkerCommand> commands;
  Receiver<WorkerEvent> events;
  StopFlag stop;

 private:
  Worker(Sender<WorkerCommand> commands_, Receiver<WorkerEvent> events_, StopFlag stop_, std::thread thread,
         std::future<void> ended);

  std::thread thread_;
  std::future<void> ended_;  // ready once the thread has left `run` and dropped its state
};

// The thread body: handles commands until the command channel closes, waking in between
// only for the fault locator's blink edges. An exception that escapes a command is reported as
// that command's failure ("internal error: {}") after the module's laser has been switched
// off; the thread goes on with the next command.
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

// The measurement's progress callbacks: send a copy of the trace as Progress (in place of a
// Progress the window has not taken yet), ask for a repaint, and answer whether to go on
// (false once the stop flag is set).
[[nodiscard]] bool on_progress(const Sender<WorkerEvent>& events, const Repainter& repaint, const std::atomic<bool>& stop,
                 const Trace& trace);
// The same for the automatic measurement, which marks its probe traces itself.
[[nodiscard]] bool on_probe_progress(const Sender<WorkerEvent>& events, const Repainter& repaint, const std::atomic<bool>& stop,
                       const Trace& trace);

}  // namespace taliq_desktop::worker
