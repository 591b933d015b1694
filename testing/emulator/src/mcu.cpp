/*
 * Answers a line-based command protocol from configured values. Received bytes gather until a CRLF
 * completes a command; each command is recorded and, unless the device is silent, its answer is
 * queued with a due time. Later reads move due answers into an output buffer and drain it. One
 * mutex guards this shared state; the answer helpers run while receive() holds it. The wavelength
 * of the last good power reading and the stored reference carry over between commands.
 */
#include "emulator/mcu.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace emulator {
namespace {

std::string joined(const std::vector<std::string>& fields) {
  return fmt::format("{}", fmt::join(fields, ","));
}

// Cuts at the first '?' or space: "PM? 1310" gives "PM", while "PMREF" has neither and comes back
// whole.
std::string keyword(const std::string& command) {
  return command.substr(0, command.find_first_of("? "));
}

}  // namespace

Mcu::Mcu(McuConfig config) : config_(std::move(config)) {}

void Mcu::configure(McuConfig config) {
  const std::lock_guard lock(mutex_);
  config_ = std::move(config);
}

std::vector<std::string> Mcu::commands() const {
  const std::lock_guard lock(mutex_);
  return commands_;
}

std::optional<double> Mcu::reference_dbm() const {
  const std::lock_guard lock(mutex_);
  return reference_dbm_;
}

void Mcu::receive(std::span<const std::uint8_t> bytes) {
  const std::lock_guard lock(mutex_);
  partial_.append(bytes.begin(), bytes.end());
  // One call may complete several commands or none. An unfinished tail stays in partial_, so a
  // CRLF split between two calls is still found.
  for (std::size_t end; (end = partial_.find("\r\n")) != std::string::npos;) {
    std::string command = partial_.substr(0, end);
    partial_.erase(0, end + 2);
    commands_.push_back(command);
    // The command is already recorded, but answer() does not run, so a silent PM? or PMREF changes
    // neither last_nm_ nor the reference.
    if (config_.silent) continue;
    std::string text;
    // Stray lines share one Pending entry with the answer, so they fall due together and count
    // once towards `merge`.
    for (const std::string& stray : config_.stray_lines) text += stray + "\r\n";
    text += answer(command) + "\r\n";
    pending_.push_back(Pending{std::chrono::steady_clock::now() + config_.reply_delay, std::move(text)});
  }
}

std::vector<std::uint8_t> Mcu::transmit(std::size_t max) {
  const std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // Held-back answers go out together once `merge` of them are due.
  const auto due = static_cast<std::size_t>(
      std::count_if(pending_.begin(), pending_.end(), [now](const Pending& p) { return p.due <= now; }));
  if (due >= std::max<std::size_t>(config_.merge, 1)) {
    // Stops at the first entry not yet due, which keeps answers in command order even if a shorter
    // reply_delay was configured in between.
    while (!pending_.empty() && pending_.front().due <= now) {
      outgoing_ += pending_.front().text;
      pending_.pop_front();
    }
  }
  std::size_t count = std::min(outgoing_.size(), max);
  // A max_read of 0 means no cap. Whatever is cut off stays in outgoing_ for the next call.
  if (config_.max_read > 0) count = std::min(count, config_.max_read);
  std::vector<std::uint8_t> bytes(outgoing_.begin(), outgoing_.begin() + static_cast<std::ptrdiff_t>(count));
  outgoing_.erase(0, count);
  return bytes;
}

std::string Mcu::answer(const std::string& command) {
  const std::string word = keyword(command);
  // Rejection goes by keyword and comes first: an entry for "PM" catches "PM? 1310" but not
  // "PMREF".
  if (const auto code = config_.reject.find(word); code != config_.reject.end()) {
    return fmt::format("ANS{}", code->second);
  }
  if (command == "DEVICEINFO?") return "DEVICEINFO " + joined(config_.device_info);
  if (command == "GETDEVICECONTROL?") return "GETDEVICECONTROL " + joined(config_.controls);
  if (command == "PMWAVELENGTH?") {
    std::vector<std::string> wavelengths;
    for (const auto& [nm, power] : config_.power_dbm) wavelengths.push_back(std::to_string(nm));
    return "PMWAVELENGTH " + joined(wavelengths);
  }
  if (command.starts_with("PM? ")) return pm_answer(command.substr(4));
  if (command == "PMREF") {
    // The reference is the power at the wavelength of the last reading.
    const auto power = config_.power_dbm.find(last_nm_);
    if (power == config_.power_dbm.end()) return "ANS1";
    reference_dbm_ = power->second;
    return "ANS0";
  }
  return "ANS1";
}

std::string Mcu::pm_answer(const std::string& argument) {
  std::uint32_t nm = 0;
  const auto [end, error] = std::from_chars(argument.data(), argument.data() + argument.size(), nm);
  const auto power = config_.power_dbm.find(nm);
  // The whole argument must be a number, so "1310x" and an empty argument get ANS2, and last_nm_
  // keeps its earlier value.
  if (error != std::errc() || end != argument.data() + argument.size() || power == config_.power_dbm.end()) {
    return "ANS2";
  }
  last_nm_ = nm;
  const double dbm = power->second;
  // Until PMREF has stored a reference, the reading is its own, and the difference prints as
  // +0.00dB.
  const double reference = reference_dbm_.value_or(dbm);
  // 0 dBm is 1 mW, or 1000 uW, so -10 dBm gives 100.000uW.
  const double microwatts = 1000.0 * std::pow(10.0, dbm / 10.0);
  return fmt::format("PM {},{:.2f},OK,{:+.2f}dB,{:.3f}uW,{:.2f}", nm, dbm, dbm - reference, microwatts,
                     reference);
}

}  // namespace emulator
