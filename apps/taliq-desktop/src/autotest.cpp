/*
 * Supplies the screenshot mode with its choices and its output. Each text variable passes through
 * text_variable and, where it has a structure, a parser, so a malformed value ends up the same as
 * an unset one. The picture goes through screenshot_callback, which writes the file and then
 * raises the one shared flag that App::autotest_step polls before it shuts the program down.
 */
#include "autotest.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace taliq_desktop {

namespace {

// Nothing clears it again, so it serves one screenshot per process.
std::atomic<bool> g_screenshot_written{false};

std::optional<std::string> text_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) {
    return std::nullopt;
  }
  std::string text = value;
  // The lossy conversion changes a text only where it is not valid UTF-8, so a difference means
  // invalid bytes.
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
  // Removes one sign only: "+5" gives 5, while "++5" fails the digit check below.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  // from_chars would also take a leading "-" and stop at the first non-digit.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Catches overflow: 4294967295 is accepted, 4294967296 is out of range.
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<LightSourceChoice> parse_light_source(std::string_view text) {
  const std::size_t colon = text.find(':');
  // Without this check npos + 1 would wrap to 0 and both halves would be the whole text.
  // "1310:0:5" passes here but fails later, as "0:5" is not a number.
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
  // Multiplies in size_t: 70000 by 70000 pixels would not fit in 32 bits.
  const std::size_t pixels = std::size_t{image.width} * image.height;
  std::vector<char> buffer(header.begin(), header.end());
  buffer.reserve(header.size() + pixels * 3);
  // Pixel i starts at byte i * 4, so pixel 1 reads bytes 4, 5 and 6 and skips alpha at 7. The
  // second condition stops the loop before it reads past a short buffer.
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
  // fclose may overwrite errno, so the write's error is saved first.
  const int saved_errno = errno;
  // fclose stands first so that the file is closed even after a failed write. It also flushes
  // buffered data, so its own failure counts as a failed write.
  if (std::fclose(file) != 0 || !written) {
    return std::unexpected(std::error_code(written ? errno : saved_errno, std::generic_category()));
  }
  return {};
}

bool screenshot_written() { return g_screenshot_written.load(); }

void screenshot_callback(const std::filesystem::path& path, const ui::Image& image) {
  (void)write_ppm(path, image);
  // Raised after the write, so the program does not begin to end with the file half done, and also
  // after a failure, so it does not wait forever.
  g_screenshot_written.store(true);
}

void remove_pointer(ui::RawInput& input) {
  std::erase_if(input.events, [](const ui::InputEvent& event) {
    return std::holds_alternative<ui::PointerMoved>(event) || std::holds_alternative<ui::PointerButton>(event);
  });
  input.events.emplace_back(ui::PointerGone{});
}

}  // namespace taliq_desktop
