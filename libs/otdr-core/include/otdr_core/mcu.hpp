#pragma once
// The module's microcontroller link: an ASCII line protocol over the bridge's serial port
// that tells who the module is and which extra functions it has, lists the power meter's
// wavelengths, reads the power meter and takes the reference for relative readings.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "otdr_core/transport.hpp"

namespace otdr_core::mcu {

// The transport the link needs: `read` waits up to the timeout and returns what arrived
// (possibly nothing); `write` sends all bytes. Both fail with a display text.
template <class P>
concept McuPort = requires(P& port, std::chrono::milliseconds timeout, std::span<const std::uint8_t> bytes) {
  { port.read(timeout) } -> TransportResult<std::vector<std::uint8_t>>;
  { port.write(bytes) } -> TransportResult<void>;
};

struct McuError {
  struct Bus {  // the transport failed; its display text
    std::string text;
    bool operator==(const Bus&) const = default;
  };
  struct NoReply {  // no answering line within 1.5 s
    std::string command;
    bool operator==(const NoReply&) const = default;
  };
  struct Rejected {  // an ANS line with a code other than 0 (4294967295 when unreadable)
    std::string command;
    std::uint32_t code;
    bool operator==(const Rejected&) const = default;
  };
  struct Unexpected {  // an answer of the wrong shape
    std::string command;
    std::string reply;
    bool operator==(const Unexpected&) const = default;
  };

  std::variant<Bus, NoReply, Rejected, Unexpected> kind;

  // "bus: {}", "no reply to {}", "{} rejected (ANS{})", "unexpected reply to {}: {}".
  [[nodiscard]] std::string to_string() const;

  bool operator==(const McuError&) const = default;
};

// The module's identity from "DEVICEINFO?" (fields 2, 1 and 4, empty when missing) and its
// function list from "GETDEVICECONTROL?".
struct DeviceInfo {
  std::string reply_field_2;
  std::string reply_field_1;
  std::string reply_field_4;
  std::vector<std::string> controls;

  // Whether `controls` holds exactly this text (case-sensitive): "OPM", "LS", "VFL".
  [[nodiscard]] bool has_control(std::string_view name) const;

  bool operator==(const DeviceInfo&) const = default;
};

// One power-meter reading, from the six fields of a "PM? {}" reply.
struct PmReading {
  std::uint32_t wavelength_nm;
  double power_dbm;
  std::string info;
  double relative_db;
  std::string power_uw;  // as sent, with "uW" written "µW"
  double reference_dbm;

  bool operator==(const PmReading&) const = default;
};

// The text after the first blank of a line, cut at every comma (a trailing empty piece
// stays), each piece trimmed of white space.
[[nodiscard]] std::vector<std::string> split_fields(std::string_view line);

// A reading from exactly six fields; none when there are not six or a number is unreadable.
[[nodiscard]] std::optional<PmReading> parse_pm_reply(std::span<const std::string> fields);

namespace detail {

// What a received line means for the exchange of a command.
struct Answer {};
struct Skip {};
using LineVerdict = std::variant<Answer, Skip, McuError>;
[[nodiscard]] LineVerdict judge_line(std::string_view command, std::string_view line);

// Takes the first CR LF terminated line out of `rx` (invalid UTF-8 replaced), if there is one.
[[nodiscard]] std::optional<std::string> take_line(std::vector<std::uint8_t>& rx);

// The wavelengths of a "PMWAVELENGTH?" reply, or the first field that is no number.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, std::string> parse_wavelengths(
    std::span<const std::string> fields);

[[nodiscard]] DeviceInfo make_device_info(std::span<const std::string> info,
                                          std::vector<std::string> controls);

void log_line(std::string_view command, std::string_view line);

}  // namespace detail

// The link: the transport and the bytes received but not yet used. One exchange at a time,
// from one thread at a time; an exchange blocks for up to 1.5 s plus the last read's wait.
// The link stays usable after any error.
template <McuPort Port>
class Mcu {
 public:
  explicit Mcu(Port port_) : port(std::move(port_)) {}

  // Sends the command and returns the first line that answers it: an "ANS0"-coded line or
  // one whose first word is the command's keyword. Other lines are dropped, and so are bytes
  // left over from an earlier exchange. NoReply after 1.5 s, Rejected for a non-zero code,
  // Bus when the transport fails.
  [[nodiscard]] std::expected<std::string, McuError> transact(std::string_view command);

  // A command answered by an "ANS" line; a keyword line is Unexpected.
  [[nodiscard]] std::expected<void, McuError> command(std::string_view command);

  // A query: the fields of the answer (split_fields); an answer without a blank is Unexpected.
  [[nodiscard]] std::expected<std::vector<std::string>, McuError> query(std::string_view command);

  // "DEVICEINFO?" then "GETDEVICECONTROL?".
  [[nodiscard]] std::expected<DeviceInfo, McuError> device_info();

  // "PMWAVELENGTH?": each field a wavelength in nm; a field that is no number is Unexpected.
  [[nodiscard]] std::expected<std::vector<std::uint32_t>, McuError> pm_wavelengths();

  // "PM? {}" at the wavelength; an answer without six readable fields is Unexpected.
  [[nodiscard]] std::expected<PmReading, McuError> pm_read(std::uint32_t wavelength_nm);

  Port port;
  std::vector<std::uint8_t> rx;

 private:
  static constexpr auto reply_timeout = std::chrono::milliseconds(1500);
  static constexpr auto read_wait = std::chrono::milliseconds(200);
};

template <McuPort Port>
std::expected<std::string, McuError> Mcu<Port>::transact(std::string_view command) {
  using Clock = std::chrono::steady_clock;
  rx.clear();
  const std::string out = fmt::format("{}\r\n", command);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(out.data());
  if (auto written = port.write(std::span<const std::uint8_t>(bytes, out.size())); !written.has_value()) {
    return std::unexpected(McuError{McuError::Bus{failure_text(written.error())}});
  }
  const auto deadline = Clock::now() + reply_timeout;
  while (true) {
    std::optional<std::string> line = detail::take_line(rx);
    if (!line) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        return std::unexpected(McuError{McuError::NoReply{std::string(command)}});
      }
      // Rounded up, so that the wait never becomes zero (which a transport may read as
      // "wait forever").
      const auto wait = std::min(read_wait, std::max(std::chrono::ceil<std::chrono::milliseconds>(left),
                                                     std::chrono::milliseconds(1)));
      auto got = port.read(wait);
      if (!got.has_value()) {
        return std::unexpected(McuError{McuError::Bus{failure_text(got.error())}});
      }
      rx.insert(rx.end(), got->begin(), got->end());
      continue;
    }
    detail::log_line(command, *line);
    detail::LineVerdict verdict = detail::judge_line(command, *line);
    if (std::holds_alternative<detail::Answer>(verdict)) return std::move(*line);
    if (auto* error = std::get_if<McuError>(&verdict)) return std::unexpected(std::move(*error));
  }
}

template <McuPort Port>
std::expected<void, McuError> Mcu<Port>::command(std::string_view command) {
  auto line = transact(command);
  if (!line.has_value()) return std::unexpected(std::move(line.error()));
  if (!line->starts_with("ANS")) {
    return std::unexpected(McuError{McuError::Unexpected{std::string(command), std::move(*line)}});
  }
  return {};
}

template <McuPort Port>
std::expected<std::vector<std::string>, McuError> Mcu<Port>::query(std::string_view command) {
  auto line = transact(command);
  if (!line.has_value()) return std::unexpected(std::move(line.error()));
  if (line->find(' ') == std::string::npos) {
    return std::unexpected(McuError{McuError::Unexpected{std::string(command), std::move(*line)}});
  }
  return split_fields(*line);
}

template <McuPort Port>
std::expected<DeviceInfo, McuError> Mcu<Port>::device_info() {
  auto info = query("DEVICEINFO?");
  if (!info.has_value()) return std::unexpected(std::move(info.error()));
  auto controls = query("GETDEVICECONTROL?");
  if (!controls.has_value()) return std::unexpected(std::move(controls.error()));
  return detail::make_device_info(*info, std::move(*controls));
}

template <McuPort Port>
std::expected<std::vector<std::uint32_t>, McuError> Mcu<Port>::pm_wavelengths() {
  static constexpr std::string_view command = "PMWAVELENGTH?";
  auto fields = query(command);
  if (!fields.has_value()) return std::unexpected(std::move(fields.error()));
  auto wavelengths = detail::parse_wavelengths(*fields);
  if (!wavelengths.has_value()) {
    return std::unexpected(
        McuError{McuError::Unexpected{std::string(command), std::move(wavelengths.error())}});
  }
  return std::move(*wavelengths);
}

template <McuPort Port>
std::expected<PmReading, McuError> Mcu<Port>::pm_read(std::uint32_t wavelength_nm) {
  const std::string command = fmt::format("PM? {}", wavelength_nm);
  auto fields = query(command);
  if (!fields.has_value()) return std::unexpected(std::move(fields.error()));
  if (auto reading = parse_pm_reply(*fields)) return std::move(*reading);
  return std::unexpected(McuError{McuError::Unexpected{command, fmt::format("{}", fmt::join(*fields, ","))}});
}

}  // namespace otdr_core::mcu

template <>
struct fmt::formatter<otdr_core::mcu::McuError> : fmt::formatter<std::string> {
  auto format(const otdr_core::mcu::McuError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(error.to_string(), ctx);
  }
};
