#include "autotest.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "app.hpp"
#include "support/utf8.hpp"

namespace taliq_desktop {

namespace {

std::atomic<bool> g_screenshot_written{false};

std::optional<std::string> text_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) {
    return std::nullopt;
  }
  std::string text = value;
  if (support::utf8_lossy(text) != text) {
    return std::nullopt;
  }
  return text;
}

}  // namespace

std::optional<AutotestTab> parse_autotest_tab(std::string_view text) {
  if (text == "about") return AutotestTab{AutotestTarget::About};
  if (text == "settings") return AutotestTab{AutotestTarget::Settings};
  if (text == "power") return AutotestTab{AutotestTarget::Tab, Tab::PowerMeter};
  if (text == "vfl") return AutotestTab{AutotestTarget::Tab, Tab::Vfl};
  if (text == "ls") return AutotestTab{AutotestTarget::Tab, Tab::LightSource};
  return std::nullopt;
}

std::optional<std::uint32_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  // from_chars would also take a leading "-" and stop at the first non-digit.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<LightSourceChoice> parse_light_source(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const auto wavelength = parse_unsigned(text.substr(0, colon));
  const auto modulation = parse_unsigned(text.substr(colon + 1));
  if (!wavelength || !modulation) {
    return std::nullopt;
  }
  return LightSourceChoice{*wavelength, *modulation};
}

namespace autotest_env {

std::optional<std::string> path() { return text_variable("OTDR_AUTOTEST"); }

std::optional<AutotestTab> tab() {
  const auto text = text_variable("OTDR_AUTOTEST_TAB");
  return text ? parse_autotest_tab(*text) : std::nullopt;
}

std::optional<std::filesystem::path> sor() {
  const char* value = std::getenv("OTDR_AUTOTEST_SOR");
  return value ? std::optional<std::filesystem::path>(value) : std::nullopt;
}

std::optional<std::uint32_t> event() {
  const auto text = text_variable("OTDR_AUTOTEST_EVENT");
  return text ? parse_unsigned(*text) : std::nullopt;
}

std::optional<std::string> during() { return text_variable("OTDR_AUTOTEST_DURING"); }

std::optional<LightSourceChoice> light_source() {
  const auto text = text_variable("OTDR_AUTOTEST_LS");
  return text ? parse_light_source(*text) : std::nullopt;
}

}  // namespace autotest_env

std::expected<void, std::error_code> write_ppm(const std::filesystem::path& path, const ui::Image& image) {
  const std::string header = fmt::format("P6\n{} {}\n255\n", image.width, image.height);
  const std::size_t pixels = std::size_t{image.width} * image.height;
  std::vector<char> buffer(header.begin(), header.end());
  buffer.reserve(header.size() + pixels * 3);
  for (std::size_t i = 0; i < pixels && i * 4 + 2 < image.rgba.size(); ++i) {
    buffer.push_back(static_cast<char>(image.rgba[i * 4]));
    buffer.push_back(static_cast<char>(image.rgba[i * 4 + 1]));
    buffer.push_back(static_cast<char>(image.rgba[i * 4 + 2]));
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  const bool written = std::fwrite(buffer.data(), 1, buffer.size(), file) == buffer.size();
  const int saved_errno = errno;
  if (std::fclose(file) != 0 || !written) {
    return std::unexpected(std::error_code(written ? errno : saved_errno, std::generic_category()));
  }
  return {};
}

bool screenshot_written() { return g_screenshot_written.load(); }

void screenshot_callback(const std::filesystem::path& path, const ui::Image& image) {
  (void)write_ppm(path, image);
  g_screenshot_written.store(true);
}

void remove_pointer(ui::RawInput& input) {
  std::erase_if(input.events, [](const ui::InputEvent& event) {
    return std::holds_alternative<ui::PointerMoved>(event) || std::holds_alternative<ui::PointerButton>(event);
  });
  input.events.emplace_back(ui::PointerGone{});
}

}  // namespace taliq_desktop

// The stage machine; one step per frame. A stage whose condition does not hold waits.
namespace taliq_desktop {

namespace {

bool is_on(const otdr_core::fpga::LightSource& setting) {
  return std::holds_alternative<otdr_core::fpga::LightSource::On>(setting.kind);
}

constexpr double kMarkerA_m = 300.0;
constexpr double kMarkerB_m = 1800.0;

}  // namespace

void App::autotest_step(ui::Context& context) {
  using namespace std::chrono_literals;
  const auto target = autotest_env::tab();
  switch (autotest_stage) {
    case 0:
      if (target && target->target == AutotestTarget::About) {
        show_about = true;
        autotest_stage = 2;
      } else if (target && target->target == AutotestTarget::Settings) {
        show_settings = true;
        autotest_stage = 2;
      } else if (const auto sor = autotest_env::sor()) {
        autotest_stage = 2;
        open_sor(*sor);
        marker_a = kMarkerA_m;
        marker_b = kMarkerB_m;
        if (const auto n = autotest_env::event()) {
          select_event(*n == 0 ? 0 : *n - 1);
        }
      } else if (target) {
        worker.connect();
        autotest_stage = 10;
      } else {
        settings.range_m = 0;
        settings.duration = 10s;
        autotest_stage = 1;
        start_measurement();
      }
      break;
    case 1: {
      const auto during = autotest_env::during();
      const bool want_probe = during == "probe";
      if (during && trace && trace->measured && trace->measured->probe == want_probe &&
          trace->measured->rounds >= 2) {
        autotest_stage = 2;
      } else if (!measure_started) {
        marker_a = kMarkerA_m;
        marker_b = kMarkerB_m;
        autotest_stage = 2;
      }
      break;
    }
    case 2:
    case 3:
    case 4:
      ++autotest_stage;  // three frames for the window to settle
      break;
    case 5:
      context.request_screenshot(
          [path = std::filesystem::path(autotest_path.value_or(""))](const ui::Image& image) {
            screenshot_callback(path, image);
          });
      autotest_stage = 6;
      break;
    case 6:
      if (screenshot_written()) {
        worker.stop->store(true);
        if (is_on(ls_setting)) {
          worker.set_light_source(otdr_core::fpga::LightSource{otdr_core::fpga::LightSource::Off{}});
          autotest_stage = 7;
        } else {
          autotest_stage = 8;
        }
      }
      break;
    case 7:
      if (!is_on(ls_setting)) {
        autotest_stage = 8;
      }
      break;
    case 8:
      if (!measure_started) {
        meter.reset();  // joins the meter thread
        std::fflush(nullptr);
        // The worker thread runs detached and may be inside a transfer; end the process
        // without running destructors under its feet.
        std::_Exit(0);
      }
      break;
    case 10:
      if (module_key && target) {
        autotest_stage = 11;
        if (const auto ls = autotest_env::light_source()) {
          ls_wavelength_nm = ls->wavelength_nm;
          ls_modulation_hz = ls->modulation_hz;
          worker.set_light_source(otdr_core::fpga::LightSource{
              otdr_core::fpga::LightSource::On{ls->wavelength_nm, ls->modulation_hz}});
          meter_wavelength_nm = ls->wavelength_nm;
          send_to_meter(meter::MeterCommand{meter::MeterCommand::SetWavelength{ls->wavelength_nm}});
        }
        if (target->tab != tab) {
          switch_tab(target->tab);
        }
      }
      break;
    case 11: {
      const auto ls = autotest_env::light_source();
      if (ls && !is_on(ls_setting)) {
        break;
      }
      if (tab != Tab::PowerMeter) {
        autotest_stage = 2;
      } else if (last_reading && !ls) {
        autotest_stage = 2;
      } else if (last_reading && last_reading->power_dbm > -50.0) {
        send_to_meter(meter::MeterCommand{meter::MeterCommand::SetReference{}});
        last_reading.reset();
        autotest_stage = 12;
      }
      break;
    }
    case 12:
      if (last_reading && std::abs(last_reading->relative_db) < 0.5 && !meter_history.empty() &&
          Clock::now() - meter_history.front().first > 50s) {
        autotest_stage = 2;
      }
      break;
    default:
      break;  // stage 9 and those above 12 do nothing
  }
}

}  // namespace taliq_desktop
