#include "worker.hpp"

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "homepage.hpp"
#include "internal_error.hpp"
#include "otdr_core/ch347_bus.hpp"
#include "otdr_core/params.hpp"
#include "support/log.hpp"
#include "support/overloaded.hpp"

namespace taliq_desktop::worker {
namespace {

using namespace std::chrono_literals;
using otdr_core::fpga::FpgaError;

spdlog::logger& logger() {
  static const auto log = support::log::get("taliq_desktop::worker");
  return *log;
}

// The FPGA's SPI set-up.
constexpr ch347::SpiSettings kSpiSettings{.mode = 3, .clock_index = 2, .msb_first = true, .extra_word = 0};
constexpr std::uint32_t kUartBaud = 115200;
// How long the worker waits for a command when no blink edge is due.
constexpr auto kIdleWait = 3600s;

bool is_on(const LightSource& setting) { return std::holds_alternative<LightSource::On>(setting.kind); }

// An open module: the bridge's SPI/GPIO handle and what the connect step read.
struct Module {
  ch347::Device device;
  std::string key;
  std::uint16_t hw_version;
};

// The state of the worker thread, created when the thread starts.
class WorkerThread {
 public:
  WorkerThread(Sender<WorkerEvent> events, Repainter repaint, StopFlag stop)
      : events_(std::move(events)), repaint_(std::move(repaint)), stop_(std::move(stop)) {}

  // When the next blink edge is due, if one is.
  [[nodiscard]] std::optional<otdr_core::vfl::Vfl::Clock::time_point> next_toggle() const {
    return module_ ? vfl_.next_toggle : std::nullopt;
  }

  // Runs one step of the loop (a command, a blink edge, the end); an exception that escapes it
  // fails that step instead of ending the process from this thread.
  template <class Step>
  void guarded(Step&& step) noexcept {
    run_guarded(std::forward<Step>(step), [this](std::exception_ptr error) { fail_internally(std::move(error)); });
  }

  // A blink edge after a wait that ended without a command. A failed edge is tried again a
  // half period later (the fault locator schedules the next edge before it drives the line),
  // so a broken bus is not hammered.
  void blink_edge() {
    if (!module_) return;
    if (auto edge = vfl_.tick(module_->device, otdr_core::vfl::Vfl::Clock::now()); !edge.has_value()) {
      error("VFL: " + edge.error().to_string());
    }
  }

  // The command channel closed: lasers off, module dropped. A laser whose switch-off write
  // failed is named in a warning, since the process is about to end.
  void finish() {
    for (const auto& failure : switch_off()) {
      logger().warn("could not switch off {} while closing: {}", failure.what, failure.error);
    }
    module_.reset();
  }

  void handle(WorkerCommand& command) {
    std::visit(support::Overloaded{
                   [&](WorkerCommand::Connect&) { reconnect(); },
                   [&](WorkerCommand::Measure& measure) { run_measurement(measure.db_path, measure.settings); },
                   [&](WorkerCommand::Vfl& vfl) { set_vfl(vfl.mode, vfl.rate_hz); },
                   [&](WorkerCommand::LightSource& light) { set_light_source(light.setting); },
               },
               command.kind);
  }

 private:
  // A laser whose switch-off write failed.
  struct OffFailure {
    std::string_view what;
    std::string error;
  };

  // What is left of a command that threw: the measurement may have stopped between its shots
  // with the laser enabled, so the laser register is written off (the light source's off
  // sequence clears its enable bit) before the failure is reported.
  void fail_internally(std::exception_ptr exception) {
    if (module_) (void)otdr_core::fpga::set_light_source(module_->device, LightSource{LightSource::Off{}});
    if (is_on(std::exchange(light_source_, LightSource{LightSource::Off{}}))) {
      emit(WorkerEvent{WorkerEvent::LightSource{light_source_}});
    }
    error(internal_error_text(std::move(exception)));
  }

  void emit(WorkerEvent event) {
    (void)events_.send(std::move(event));
    repaint_.request_repaint();
  }
  void error(std::string text) { emit(WorkerEvent{WorkerEvent::Error{std::move(text)}}); }

  void reconnect() {
    switch_off();
    module_.reset();
    (void)connect();
  }

  // Opens the module: bridge, SPI set-up, microcontroller and meter thread (optional), FPGA
  // probe. Whether a module is open now; a failure has been reported.
  bool connect() {
    auto opened = ch347::Device::open();
    if (!opened.has_value()) {
      error("connect: " + device_error(opened.error()));
      return false;
    }
    std::optional<ch347::Device> device(std::move(*opened));
    if (auto set_up = device->spi_init(kSpiSettings); !set_up.has_value()) {
      device.reset();
      error("connect: " + set_up.error().to_string());
      return false;
    }
    std::optional<meter::Meter> meter = start_meter(*device);
    auto info = otdr_core::fpga::probe(*device);
    if (!info.has_value()) {
      meter.reset();
      device.reset();
      error("connect: " + info.error().to_string());
      return false;
    }
    std::string key = otdr_core::params::module_key(info->module_id);
    emit(WorkerEvent{WorkerEvent::Connected{ConnectedInfo{std::move(meter), key, info->hw_version}}});
    module_.emplace(Module{std::move(*device), std::move(key), info->hw_version});
    return true;
  }

  // The power-meter thread over the bridge's serial port, once the microcontroller has told
  // who it is. None of this is fatal: without it the module still measures.
  std::optional<meter::Meter> start_meter(ch347::Device& device) {
    auto unavailable = [](const std::string& problem) {
      logger().warn("power meter / VFL unavailable: {}", problem);
      return std::optional<meter::Meter>();
    };
    auto uart = device.open_uart(kUartBaud);
    if (!uart.has_value()) return unavailable(uart.error().to_string());
    meter::Link link(std::move(*uart));
    auto info = link.device_info();
    if (!info.has_value()) return unavailable(info.error().to_string());
    std::vector<std::uint32_t> wavelengths;
    if (info->has_control("OPM")) {
      auto listed = link.pm_wavelengths();
      if (!listed.has_value()) return unavailable(listed.error().to_string());
      wavelengths = std::move(*listed);
    }
    auto meter = meter::Meter::spawn(std::move(link), std::move(*info), std::move(wavelengths), repaint_);
    if (!meter.has_value()) return unavailable(meter.error());
    return std::move(*meter);
  }

  // Lasers off, announcing only what was on. Bus errors do not stop it (the module may be
  // gone); the lasers whose write failed are returned.
  std::vector<OffFailure> switch_off() {
    std::vector<OffFailure> failed;
    ch347::Device* device = module_ ? &module_->device : nullptr;
    if (vfl_.mode != VflMode::Off) {
      if (device != nullptr) {
        if (auto off = vfl_.set(*device, VflMode::Off, vfl_.rate_hz); !off) {
          failed.push_back({"the fault locator", off.error().to_string()});
        }
      }
      (void)vfl_.switch_off();  // Off also when the write failed, as the module may be gone
      emit(WorkerEvent{WorkerEvent::Vfl{VflMode::Off, vfl_.rate_hz}});
    }
    const LightSource was = std::exchange(light_source_, LightSource{LightSource::Off{}});
    if (is_on(was)) {
      if (device != nullptr) {
        if (auto off = otdr_core::fpga::set_light_source(*device, light_source_); !off) {
          failed.push_back({"the light source", off.error().to_string()});
        }
      }
      emit(WorkerEvent{WorkerEvent::LightSource{light_source_}});
    }
    return failed;
  }

  void run_measurement(const std::filesystem::path& db_path, const MeasureSettings& settings) {
    if (!module_ && !connect()) return;
    // The acquisition writes the laser register itself, so the light source goes off without a
    // command of its own.
    if (is_on(light_source_)) {
      light_source_ = LightSource{LightSource::Off{}};
      emit(WorkerEvent{WorkerEvent::LightSource{light_source_}});
    }
    auto trace = measure(db_path, settings);
    if (trace.has_value()) {
      emit(WorkerEvent{WorkerEvent::Finished{std::move(*trace)}});
      return;
    }
    if (drops_module(trace.error())) {
      switch_off();
      module_.reset();
    }
    error(std::move(trace.error()));
  }

  // One measurement on the open module; the database is open only for its length.
  std::expected<Trace, std::string> measure(const std::filesystem::path& db_path, const MeasureSettings& settings) {
    auto db = otdr_core::params::open(db_path);
    if (!db.has_value()) return std::unexpected(db.error().to_string());
    const std::atomic<bool>& stop = *stop_;
    if (settings.range_m == 0) {
      auto probe_progress = [&](const Trace& trace) { return on_probe_progress(events_, repaint_, stop, trace); };
      auto result = otdr_core::measure::measure_auto(module_->device, *db, module_->key, settings, probe_progress);
      if (!result.has_value()) return std::unexpected(result.error().to_string());
      return std::move(result->trace);
    }
    auto params = otdr_core::params::measure_params(*db, module_->key, settings);
    if (!params.has_value()) return std::unexpected(params.error().to_string());
    auto progress = [&](const Trace& trace) { return on_progress(events_, repaint_, stop, trace); };
    auto trace = otdr_core::measure::acquire(module_->device, *params, settings, progress);
    if (!trace.has_value()) return std::unexpected(trace.error().to_string());
    return std::move(*trace);
  }

  void set_vfl(VflMode mode, std::uint8_t rate_hz) {
    if (!module_) {
      error("VFL: not connected");
      return;
    }
    if (auto set = vfl_.set(module_->device, mode, rate_hz); !set.has_value()) {
      error("VFL: " + set.error().to_string());
      return;
    }
    emit(WorkerEvent{WorkerEvent::Vfl{mode, rate_hz}});
  }

  void set_light_source(const LightSource& setting) {
    if (!module_) {
      error("light source: not connected");
      return;
    }
    if (auto set = otdr_core::fpga::set_light_source(module_->device, setting); !set.has_value()) {
      error("light source: " + set.error().to_string());
      return;
    }
    light_source_ = setting;
    emit(WorkerEvent{WorkerEvent::LightSource{setting}});
  }

  Sender<WorkerEvent> events_;
  Repainter repaint_;
  StopFlag stop_;
  std::optional<Module> module_;
  otdr_core::vfl::Vfl vfl_;
  LightSource light_source_{LightSource::Off{}};
};

}  // namespace

bool same_vfl(VflMode a_mode, std::uint8_t a_rate_hz, VflMode b_mode, std::uint8_t b_rate_hz) {
  return a_mode == b_mode && (a_mode != VflMode::Blink || a_rate_hz == b_rate_hz);
}

std::expected<Worker, std::string> Worker::spawn(Repainter repaint) {
  auto [command_tx, command_rx] = channel<WorkerCommand>();
  auto [event_tx, event_rx] = channel<WorkerEvent>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> ended;
  std::future<void> ended_future = ended.get_future();
  auto body = [commands = std::move(command_rx), events = std::move(event_tx), repaint = std::move(repaint), stop,
               ended = std::move(ended)]() mutable {
    run(std::move(commands), std::move(events), repaint, std::move(stop));
    ended.set_value();
    repaint.request_repaint();  // the window may be waiting for this thread to end
  };
  try {
    std::thread thread(std::move(body));
    return Worker(std::move(command_tx), std::move(event_rx), std::move(stop), std::move(thread),
                  std::move(ended_future));
  } catch (const std::system_error&) {
    return std::unexpected(std::string("failed to spawn thread"));
  }
}

Worker::Worker(Sender<WorkerCommand> commands_, Receiver<WorkerEvent> events_, StopFlag stop_)
    : commands(std::move(commands_)), events(std::move(events_)), stop(std::move(stop_)) {}

Worker::Worker(Sender<WorkerCommand> commands_, Receiver<WorkerEvent> events_, StopFlag stop_, std::thread thread,
               std::future<void> ended)
    : commands(std::move(commands_)),
      events(std::move(events_)),
      stop(std::move(stop_)),
      thread_(std::move(thread)),
      ended_(std::move(ended)) {}

Worker::~Worker() {
  request_end();
  if (thread_.joinable()) thread_.join();
}

void Worker::request_end() {
  if (stop) stop->store(true);
  { auto closed = std::move(commands); }
}

bool Worker::wait_end(Clock::time_point deadline) {
  if (!thread_.joinable()) return true;
  if (ended_.wait_until(deadline) != std::future_status::ready) return false;
  thread_.join();
  return true;
}

void Worker::connect() const { (void)commands.send(WorkerCommand{WorkerCommand::Connect{}}); }

void Worker::set_light_source(LightSource setting) const {
  (void)commands.send(WorkerCommand{WorkerCommand::LightSource{std::move(setting)}});
}

void run(Receiver<WorkerCommand> commands, Sender<WorkerEvent> events, Repainter repaint, StopFlag stop) {
  WorkerThread worker(std::move(events), std::move(repaint), std::move(stop));
  while (true) {
    const auto edge = worker.next_toggle();
    auto command = edge ? commands.recv_until(*edge) : commands.recv_for(kIdleWait);
    if (command.has_value()) {
      worker.guarded([&] { worker.handle(*command); });
    } else if (command.error() == RecvError::Closed) {
      worker.guarded([&] { worker.finish(); });
      return;
    } else {
      worker.guarded([&] { worker.blink_edge(); });
    }
  }
}

std::string device_error(const ch347::Error& error) {
  if (error.is<ch347::Error::Usb>() && error.cause() == LIBUSB_ERROR_ACCESS) return permission_message(error);
  return error.to_string();
}

std::string permission_message(const ch347::Error& error) {
  return fmt::format(
      "{}: no access to the module. Install the udev rule 60-otdr-ch347.rules (see Installing on {}) and plug the "
      "module in again",
      error.to_string(), kHomepageUrl);
}

bool drops_module(std::string_view error_text) {
  return error_text.find("bus") != std::string_view::npos || error_text.find("usb") != std::string_view::npos ||
         error_text.find("timeout") != std::string_view::npos;
}

bool on_progress(const Sender<WorkerEvent>& events, const Repainter& repaint, const std::atomic<bool>& stop,
                 const Trace& trace) {
  // While the window is not taking its events (a file dialog is open), the traces would pile
  // up: a new one replaces the one still waiting.
  auto replaces = [](WorkerEvent& newer, const WorkerEvent& queued) {
    const auto* old = std::get_if<WorkerEvent::Progress>(&queued.kind);
    if (old == nullptr) return false;
    auto& progress = std::get<WorkerEvent::Progress>(newer.kind);
    progress.replaced_first_round |= old->replaced_first_round || old->trace.rounds < 2;
    return true;
  };
  (void)events.send_superseding(WorkerEvent{WorkerEvent::Progress{trace}}, replaces);
  repaint.request_repaint();
  return !stop.load();
}

bool on_probe_progress(const Sender<WorkerEvent>& events, const Repainter& repaint, const std::atomic<bool>& stop,
                       const Trace& trace) {
  return on_progress(events, repaint, stop, trace);
}

}  // namespace taliq_desktop::worker
