/*
 * Handles the text side of a command and reply protocol. take_line cuts one line at a time out of
 * the receive buffer, judge_line decides whether that line settles a command, and split_fields
 * breaks a line into the trimmed fields that the parsers work on. Numbers must fill their field
 * completely, so a partly numeric field is refused instead of being read up to the first odd
 * character.
 */
#include "otdr_core/mcu.hpp"

#include <charconv>
#include <limits>
#include <system_error>

#include "support/overloaded.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace otdr_core::mcu {
namespace {

// Takes the place of an ANS code that cannot be parsed. It must not be 0, since judge_line reads 0
// as success.
constexpr std::uint32_t unreadable_code = std::numeric_limits<std::uint32_t>::max();

// Decimal digits with an optional leading "+", within 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // from_chars does not accept a plus sign. Only one is removed, so "++5" still fails, as does
  // "-5" for an unsigned type.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses "12x", and the error check refuses 4294967296, which exceeds 32 bits.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A decimal floating-point number as a whole: an optional sign, digits with an optional
// point and exponent, or inf, infinity, nan in any case.
std::optional<double> parse_f64(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // With the plus gone, "+-5" would otherwise be read as -5.
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view strip_trailing(std::string_view text, std::string_view suffix) {
  while (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return text;
}

// The text to replace must not be empty: an empty one is found at every position without moving
// on, and the loop would not end.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t hit = text.find(from, at);
    // Without a further hit the length is far larger than the text, and substr cuts it to what
    // remains, so the tail is copied before the return.
    out.append(text.substr(at, hit - at));
    if (hit == std::string_view::npos) return out;
    out.append(to);
    at = hit + from.size();
  }
}

// The command up to its first "?" or blank: "PM? 1310" gives "PM".
std::string_view keyword(std::string_view command) {
  return command.substr(0, command.find_first_of("? "));
}

}  // namespace

std::string McuError::to_string() const {
  return std::visit(
      support::Overloaded{
          [](const Bus& e) { return fmt::format("bus: {}", e.text); },
          [](const NoReply& e) { return fmt::format("no reply to {}", e.command); },
          [](const Rejected& e) { return fmt::format("{} rejected (ANS{})", e.command, e.code); },
          [](const Unexpected& e) { return fmt::format("unexpected reply to {}: {}", e.command, e.reply); },
      },
      kind);
}

bool DeviceInfo::has_control(std::string_view name) const {
  return std::find(controls.begin(), controls.end(), name) != controls.end();
}

// The first word is dropped and the rest split at commas: "PM 1310, -3.2" gives "1310" and "-3.2".
// The result has at least one field, because a line without a blank yields a single empty one, and
// a trailing comma adds an empty one at the end.
std::vector<std::string> split_fields(std::string_view line) {
  const std::size_t blank = line.find(' ');
  std::string_view rest = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  std::vector<std::string> fields;
  while (true) {
    const std::size_t comma = rest.find(',');
    fields.emplace_back(support::trim_white_space(rest.substr(0, comma)));
    if (comma == std::string_view::npos) return fields;
    rest.remove_prefix(comma + 1);
  }
}

std::optional<PmReading> parse_pm_reply(std::span<const std::string> fields) {
  if (fields.size() != 6) return std::nullopt;
  const auto wavelength = parse_u32(fields[0]);
  if (!wavelength) return std::nullopt;
  const auto power = parse_f64(fields[1]);
  if (!power) return std::nullopt;
  // The unit has to go first, as parse_f64 refuses leftover characters: "0.50dB" is parsed as
  // 0.50.
  const auto relative = parse_f64(strip_trailing(fields[3], "dB"));
  if (!relative) return std::nullopt;
  const auto reference = parse_f64(fields[5]);
  if (!reference) return std::nullopt;
  return PmReading{*wavelength, *power, fields[2], *relative, replace_all(fields[4], "uW", "\u00B5W"),
                   *reference};
}

namespace detail {

// An ANS line is judged by its code, whichever command it follows: "ANS0" is an answer, "ANS5" a
// rejection with code 5, and a bare "ANS" a rejection with unreadable_code. Another line counts
// only if its first word equals the command's keyword, so "PM 1310,..." answers "PM? 1310" and
// unrelated lines are skipped.
LineVerdict judge_line(std::string_view command, std::string_view line) {
  if (line.starts_with("ANS")) {
    const std::uint32_t code = parse_u32(support::trim_white_space(line.substr(3))).value_or(unreadable_code);
    if (code == 0) return Answer{};
    return McuError{McuError::Rejected{std::string(command), code}};
  }
  if (line.substr(0, line.find(' ')) == keyword(command)) return Answer{};
  return Skip{};
}

// A line ends only at CR directly followed by LF. Without that pair the buffer stays untouched, so
// a partial line can be completed by later bytes. A bare CR LF gives an empty string, which
// differs from no line at all.
std::optional<std::string> take_line(std::vector<std::uint8_t>& rx) {
  for (std::size_t i = 0; i + 1 < rx.size(); ++i) {
    if (rx[i] == '\r' && rx[i + 1] == '\n') {
      std::string line = support::utf8_lossy(std::span<const std::uint8_t>(rx.data(), i));
      // The text is copied out before this erase, which also removes the two terminator bytes.
      rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(i + 2));
      return line;
    }
  }
  return std::nullopt;
}

std::expected<std::vector<std::uint32_t>, std::string> parse_wavelengths(
    std::span<const std::string> fields) {
  std::vector<std::uint32_t> wavelengths;
  for (const std::string& field : fields) {
    const auto value = parse_u32(field);
    // The error is the offending field itself, and the values read so far are dropped. An empty
    // field fails too.
    if (!value) return std::unexpected(field);
    wavelengths.push_back(*value);
  }
  return wavelengths;
}

DeviceInfo make_device_info(std::span<const std::string> info, std::vector<std::string> controls) {
  // A short reply gives empty strings for the missing positions instead of reading past the end.
  auto field = [&](std::size_t i) { return i < info.size() ? info[i] : std::string(); };
  return DeviceInfo{field(2), field(1), field(4), std::move(controls)};
}

void log_line(std::string_view command, std::string_view line) {
  static const auto logger = support::log::get("otdr_core::mcu");
  logger->debug("{} -> {}", command, line);
}

}  // namespace detail
}  // namespace otdr_core::mcu
