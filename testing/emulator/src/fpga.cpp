/*
 * Emulates a register device on a byte-wise serial bus. Chip select frames the bytes, the first
 * byte of a frame is the register address, and what follows either stores a 16-bit value or clocks
 * data out. Writing the trigger register runs a shot on the fibre model, which fills the FIFO and
 * holds the busy pin for a set time. The register, read-out and status helpers run under the mutex
 * that exchange() has taken.
 */
#include "emulator/fpga.hpp"

#include <algorithm>
#include <array>

namespace emulator {
namespace {

// The register map as the FPGA's firmware has it (kept apart from the core's tables, so that
// tests compare two independent statements of it).
constexpr std::uint8_t kTrigger = 0xA0;
constexpr std::uint8_t kRange = 0xA2;
constexpr std::uint8_t kPhase = 0xA3;
constexpr std::uint8_t kLaser = 0xA4;
constexpr std::uint8_t kFifo = 0xB0;
constexpr std::uint8_t kModuleId = 0xB1;
constexpr std::uint8_t kStatus = 0xB2;
constexpr std::uint8_t kHwVersion = 0xB3;
constexpr std::uint8_t kCtrl = 0xC1;

constexpr std::uint16_t kCtrlShot = 3;
constexpr std::uint16_t kCtrlLightCheck = 2;
constexpr std::uint16_t kLightCheckRange = 6;

// Pulse widths by REG_LASER bits 0-5 (code 18 is 10000 ns).
constexpr std::array<std::uint32_t, 19> kPulseNs{0,   3,   5,   10,   20,   30,   50,   80,   100,  200,
                                                 300, 500, 800, 1000, 2000, 3000, 5000, 8000, 10000};
// Wavelengths by REG_LASER bits 9-11; code 2 and 7 are unused.
constexpr std::array<std::uint32_t, 8> kWavelengthNm{1310, 1550, 0, 1625, 1650, 850, 1300, 0};

// The read registers are contiguous from 0xB0 to 0xB3, so a range test is enough.
bool is_read_register(std::uint8_t address) {
  return address >= kFifo && address <= kHwVersion;
}

}  // namespace

Fpga::Fpga(FpgaConfig config, fibre::Scenario scenario, GpioLines& lines)
    : config_(std::move(config)), lines_(lines), model_(std::move(scenario)) {}

// Either edge starts an empty frame, so a write cut short before its third byte has no effect. A
// FIFO frame counts as a read-out from its fourth byte on, and ending it also discards samples not
// yet read.
void Fpga::chip_select(bool active) {
  const std::lock_guard lock(mutex_);
  // A read-out empties the FIFO: reading it again without a new shot gives no data.
  if (!active && selected_ && !frame_.empty() && frame_[0] == kFifo && frame_.size() > 3) fifo_.clear();
  selected_ = active;
  frame_.clear();
}

std::uint8_t Fpga::exchange(std::uint8_t mosi) {
  const std::lock_guard lock(mutex_);
  if (!selected_) return 0xFF;
  const std::size_t at = frame_.size();
  frame_.push_back(mosi);
  const std::uint8_t address = frame_[0];
  // Replies to a read start after three bytes, so byte 3 of the frame is data offset 0.
  if (is_read_register(address)) return at < 3 ? 0x00 : read_byte(address, at - 3);
  // A write takes effect on its third byte, without waiting for deselection; further bytes in the
  // frame are ignored.
  if (at == 2) write_register(address, static_cast<std::uint16_t>((frame_[1] << 8) | frame_[2]));
  return 0x00;
}

void Fpga::write_register(std::uint8_t address, std::uint16_t value) {
  registers_[address] = value;
  writes_.emplace_back(address, value);
  // The value is stored and logged first; any value written to the trigger register fires.
  if (address == kTrigger) fire();
}

void Fpga::fire() {
  const std::uint16_t ctrl = registers_[kCtrl];
  // With any other control value the trigger is ignored: FIFO, shot count and busy pin stay as
  // they were.
  if (ctrl != kCtrlShot && ctrl != kCtrlLightCheck) return;
  const bool light_check = ctrl == kCtrlLightCheck;
  const std::uint16_t range = light_check ? kLightCheckRange : registers_[kRange];
  const auto timing = config_.ranges.contains(range) ? config_.ranges.at(range) : RangeTiming{};
  const std::uint16_t laser = registers_[kLaser];

  fibre::ShotSettings settings;
  // For example, 0x0303 gives wavelength code 1 (1550 nm), laser bit set and pulse code 3 (10 ns).
  // Unused wavelength codes fall back to 1310 nm.
  settings.wavelength_nm = kWavelengthNm[(laser >> 9) & 7];
  if (settings.wavelength_nm == 0) settings.wavelength_nm = 1310;
  const std::size_t pulse_code = laser & 0x3F;
  // Code 0 and codes above 18 fall back to 3 ns, which also keeps the index inside the table.
  settings.pulse_ns = pulse_code < kPulseNs.size() && pulse_code > 0 ? kPulseNs[pulse_code] : 3;
  settings.phase = static_cast<std::uint8_t>(registers_[kPhase]);
  settings.front_delay_s = timing.front_delay_s;
  settings.samples =
      light_check ? std::max(timing.record_samples, kLightCheckSamples) : timing.record_samples;
  settings.laser_on = !light_check && (laser & 0x100) != 0;

  // Samples are ready at once and replace any unread ones; only the busy pin models the time a
  // shot takes. Shots are numbered from the count before the increment.
  fifo_ = model_.shot(settings, shots_++);
  lines_.drive_for(kBusyPin, true, config_.busy_time);
}

std::uint8_t Fpga::read_byte(std::uint8_t address, std::size_t at) {
  auto word_byte = [at](std::uint16_t word) {
    return static_cast<std::uint8_t>(at == 0 ? word >> 8 : at == 1 ? word & 0xFF : 0);
  };
  switch (address) {
    case kFifo: {
      const std::size_t sample = at / 3;
      if (sample >= fifo_.size()) return 0xFF;
      // Samples go out as three bytes, most significant first: offset 4 is sample 1, shifted right
      // by 8, its middle byte.
      return static_cast<std::uint8_t>(fifo_[sample] >> (8 * (2 - at % 3)));
    }
    case kModuleId:
      return word_byte(config_.module_id);
    case kStatus:
      return word_byte(status());
    case kHwVersion:
      return word_byte(config_.hw_version);
    default:
      return 0x00;
  }
}

std::uint16_t Fpga::status() const {
  // Without a ready_after value the device never becomes ready.
  const bool ready = config_.ready_after && std::chrono::steady_clock::now() - made_ >= *config_.ready_after;
  return ready ? config_.ready_status : config_.not_ready_status;
}

void Fpga::set_scenario(fibre::Scenario scenario) {
  const std::lock_guard lock(mutex_);
  model_.set_scenario(std::move(scenario));
}

std::vector<Fpga::Write> Fpga::writes() const {
  const std::lock_guard lock(mutex_);
  return writes_;
}

std::uint16_t Fpga::reg(std::uint8_t address) const {
  const std::lock_guard lock(mutex_);
  const auto found = registers_.find(address);
  return found == registers_.end() ? 0 : found->second;
}

std::size_t Fpga::shots() const {
  const std::lock_guard lock(mutex_);
  return shots_;
}

bool Fpga::vfl_lit() const {
  const GpioLines::HostLine line = lines_.host(kVflPin);
  // The pin is active low, and counts as lit only while the host drives it as an output.
  return line.output && !line.level;
}

}  // namespace emulator
