/*
 * Checks how acquisition settings become register words, how those words travel as bus frames, and
 * how samples, status words and failures come back. The pure functions are tested on plain values;
 * the others run against a MemoryBus, whose fifo, levels, ready words and fail_op set the device's
 * side of the exchange and whose ops and writes record the traffic. Comparing whole recordings
 * pins the order of the steps as well as their content. An operation that is made to fail leaves
 * no entry, so the recording ends or has a gap there.
 */
#include "otdr_core/fpga.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "memory_bus.hpp"
#include "support/log.hpp"

namespace otdr_core::fpga {
namespace {

using namespace std::chrono_literals;
using otdr_core::testing::fifo_bytes;
using otdr_core::testing::MemoryBus;
using ::testing::ElementsAre;
using Write = MemoryBus::Write;

// Every setting here is supported, so a test can copy it, spoil one field and know which one
// caused the error. The order is wavelength, range, pulse, add count, laser power, power mode,
// tia, pos_nm, apd and samples.
const AcqConfig base_config{1310, 5000, 100, 4, 1, 2, 3, 1, 2, 4000};

// Collects the records of the "otdr_core::fpga" target while it lives.
class LogCapture {
 public:
  // The sink and the filter are shared by the whole process. Debug records have to be enabled for
  // this target, or the frame log of write_reg would not reach the ring.
  LogCapture() {
    support::log::sink()->add_sink(ring);
    support::log::set_filter("otdr_core::fpga=debug,info");
  }
  // Sets a fixed filter, not the one found at the start, so two captures should not overlap: the
  // first to end would turn off debug records for the other.
  ~LogCapture() {
    support::log::sink()->remove_sink(ring);
    support::log::set_filter("info");
  }
  // The messages of the records at the level.
  std::vector<std::string> messages(spdlog::level::level_enum level) const {
    std::vector<std::string> found;
    for (const auto& record : ring->last_raw()) {
      // Records of other loggers reach the ring too, at info and above, so the name is compared as
      // well as the level. The level must match exactly: asking for debug does not return
      // warnings.
      if (record.level == level && record.logger_name == "otdr_core::fpga") {
        found.emplace_back(record.payload.begin(), record.payload.end());
      }
    }
    return found;
  }

 private:
  // Holds the newest 64 records and drops older ones, which bounds what one capture can check.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
};

TEST(FpgaPure, Mean) {
  struct Case {
    std::vector<std::uint32_t> samples;
    std::uint32_t mean;
  };
  // Each sample is divided by the count before it is added, which keeps the sum within 32 bits but
  // loses every remainder: three 2s give 3 * (2 / 3) = 0, and 10 and 11 give 5 + 5 = 10.
  for (const Case& c : {Case{{2, 2, 2}, 0}, Case{{7}, 7}, Case{{}, 0}, Case{{3, 3, 3}, 3},
                        Case{{0xFFFFFF, 0xFFFFFF}, 0xFFFFFE}, Case{{10, 11}, 10}}) {
    SCOPED_TRACE(::testing::PrintToString(c.samples));
    EXPECT_EQ(mean(c.samples), c.mean);
  }
}

TEST(FpgaPure, CodeTables) {
  auto with = [](std::uint32_t wavelength, std::uint32_t range, std::uint32_t pulse,
                 std::uint8_t power_mode) {
    AcqConfig c = base_config;
    c.wavelength_nm = wavelength;
    c.range_m = range;
    c.pulse_ns = pulse;
    c.laser_power_mode = power_mode;
    return c;
  };
  struct Case {
    AcqConfig config;
    std::optional<std::uint16_t> range;
    std::optional<std::uint16_t> laser_on;
  };
  // The laser word is the power mode at bit 12, the wavelength code at bit 9, the laser-on bit
  // 0x100 and the pulse code at the bottom. For 1625 nm, 100 ns and mode 7 that is 0x7000 + 3 *
  // 0x200 + 0x100 + 8 = 0x7708. An unsupported range leaves the laser word valid, and the reverse.
  const Case cases[] = {
      {with(1310, 100, 3, 0), 0, 0x0101},
      {with(1550, 260000, 20000, 0), 12, 0x0312},  // 20000 ns shares code 18 with 10000 ns
      {with(1550, 40000, 10000, 0), 8, 0x0312},
      {with(1625, 5000, 100, 7), 5, 0x7708},  // 1625 nm has code 3
      {with(1300, 2500, 30, 9), 4, 0x1D05},   // power mode masked to 3 bits
      {with(850, 1000, 30, 0), std::nullopt, 0x0B05},
      {with(1490, 5000, 100, 0), 5, std::nullopt},
      {with(1310, 5000, 40, 0), 5, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.debug_string());
    EXPECT_EQ(range_code(c.config), c.range);
    EXPECT_EQ(laser_word(c.config, true), c.laser_on);
    if (c.laser_on) {
      // Switching the laser off clears bit 0x100 and leaves the rest of the word alone.
      EXPECT_EQ(laser_word(c.config, false), *c.laser_on & ~0x100);
    }
  }
  // Oversized settings are cut to their low bits so that they cannot spill into the neighbouring
  // field: 0xFF gives 3, 0xFE gives 2, 0x05 gives 1 and 0x0A gives 2, placed at bits 0, 2, 4 and
  // 6.
  EXPECT_EQ(frontend_word(AcqConfig{1310, 5000, 100, 1, 0xFF, 0, 0xFE, 0x05, 0x0A, 0}),
            3 + 2 * 4 + 1 * 16 + 2 * 64);
}

TEST(FpgaPure, ReadyWords) {
  // The accepted words have 0x7F as the high byte or 0x9C as the low byte. 0x9C7F below has both
  // values in the wrong places and is refused.
  for (int word : {0x7F00, 0x129C, 0x7FFF, 0x009C}) {
    EXPECT_TRUE(status_ready(static_cast<std::uint16_t>(word))) << word;
  }
  for (int word : {0x7E9B, 0x8000, 0x0000, 0x9C7F, 0xFFFF}) {
    EXPECT_FALSE(status_ready(static_cast<std::uint16_t>(word))) << word;
  }
}

TEST(FpgaPure, SampleDecoding) {
  // Three bytes make one sample, high byte first. Eleven bytes hold three samples, and the two
  // left over are dropped.
  const std::vector<std::uint8_t> bytes{0x01, 0x02, 0x03, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x07, 0xAA, 0xBB};
  EXPECT_THAT(decode_samples(bytes), ElementsAre(0x010203u, 0xFFFFFFu, 7u));
  // No samples at all count as invalid, which is why read_samples reports NoData for a count of 0.
  EXPECT_TRUE(all_invalid(std::vector<std::uint32_t>{}));
  EXPECT_TRUE(all_invalid(std::vector<std::uint32_t>{0xFFFFFF, 0xFFFFFF}));
  EXPECT_FALSE(all_invalid(std::vector<std::uint32_t>{0xFFFFFF, 0xFFFFFE, 0xFFFFFF}));
}

TEST(FpgaPure, ModulationLabels) {
  struct Case {
    std::uint32_t hz;
    const char* label;
  };
  // Only whole thousands are shown in kHz, so 1500 stays in Hz.
  for (const Case c : {Case{0, "CW"}, Case{270, "270 Hz"}, Case{330, "330 Hz"}, Case{1000, "1 kHz"},
                       Case{2000, "2 kHz"}, Case{1500, "1500 Hz"}, Case{999, "999 Hz"}}) {
    EXPECT_EQ(modulation_label(c.hz), c.label);
  }
}

TEST(FpgaWriteReg, OneFrameAndItsLogRecord) {
  LogCapture log;
  MemoryBus bus;
  ASSERT_TRUE(write_reg(bus, REG_LASER, 0x1234).has_value());
  EXPECT_THAT(bus.ops, ElementsAre("cs+", "xfer a41234", "cs-"));
  EXPECT_THAT(log.messages(spdlog::level::debug), ElementsAre("fpga write a41234"));
}

TEST(FpgaWriteReg, ReleasesChipSelectAfterAFailedTransfer) {
  struct Case {
    const char* fail_op;
    std::vector<std::string> ops;
  };
  // Once chip select is taken it must be released even if the transfer fails, or the device would
  // stay selected. A failed release is reported as an error too, although the frame itself went
  // out.
  const Case cases[] = {
      {"cs+", {}},
      {"xfer", {"cs+", "cs-"}},
      {"cs-", {"cs+", "xfer a10001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_op);
    MemoryBus bus;
    bus.fail_op = c.fail_op;
    auto written = write_reg(bus, REG_ADD_CNT, 1);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().to_string(), "bus: transfer: LIBUSB_ERROR_IO");
    EXPECT_EQ(bus.ops, c.ops);
  }
}

TEST(FpgaReadSamples, OneFrameInPiecesOfAtMost2048Bytes) {
  std::vector<std::uint32_t> samples(4000, 0x123456);
  // A distinct last sample shows that the short final piece arrives: 4000 * 3 = 12000 bytes are
  // five pieces of 2048 and one of 1760, all under one chip select.
  samples[3999] = 0x000001;
  MemoryBus bus;
  bus.fifo = fifo_bytes(samples);
  EXPECT_EQ(read_samples(bus, 4000).value(), samples);
  EXPECT_THAT(bus.ops, ElementsAre("cs+", "xfer b00000", "xfer 2048", "xfer 2048", "xfer 2048", "xfer 2048",
                                   "xfer 2048", "xfer 1760", "cs-"));
}

TEST(FpgaReadSamples, NoDataAndFailures) {
  MemoryBus empty;
  EXPECT_EQ(read_samples(empty, 10).error(), (FpgaError{FpgaError::NoData{}}));
  EXPECT_EQ(read_samples(empty, 0).error(), (FpgaError{FpgaError::NoData{}}));

  MemoryBus one_valid;
  std::vector<std::uint32_t> samples(10, 0xFFFFFF);
  // One sample other than 0xFFFFFF is enough to make the read valid, and the invalid ones around
  // it are returned unchanged.
  samples[4] = 0xFFFFF0;
  one_valid.fifo = fifo_bytes(samples);
  EXPECT_EQ(read_samples(one_valid, 10).value(), samples);

  // The second piece fails: the read stops there and still releases the chip select.
  MemoryBus failing;
  failing.fail_op = "xfer";
  // Transfers count from 0 and the header is the first, so index 2 is the second data piece.
  failing.fail_index = 2;
  EXPECT_EQ(read_samples(failing, 2000).error().to_string(), "bus: transfer: LIBUSB_ERROR_IO");
  EXPECT_THAT(failing.ops, ElementsAre("cs+", "xfer b00000", "xfer 2048", "cs-"));

  MemoryBus header_fails;
  header_fails.fail_op = "xfer";
  EXPECT_FALSE(read_u16(header_fails, REG_STATUS).has_value());
  EXPECT_THAT(header_fails.ops, ElementsAre("cs+", "cs-"));
}

TEST(FpgaConfigure, WriteSequence) {
  MemoryBus bus;
  ASSERT_TRUE(configure(bus, base_config, 0x21).has_value());
  // The order matters as much as the values: the trigger comes last, after all settings are in
  // place. The laser word is 0x2000 for power mode 2, 0x100 for laser on and 8 for 100 ns.
  EXPECT_THAT(bus.writes, ElementsAre(Write{REG_PHASE, 0x21}, Write{REG_ADD_CNT, 4}, Write{REG_RANGE, 5},
                                      Write{REG_PHASE, 0x21}, Write{REG_LASER, 0x2108},
                                      Write{REG_FRONTEND, 1 + 3 * 4 + 1 * 16 + 2 * 64}, Write{REG_CTRL, 3},
                                      Write{REG_TRIGGER, 0}));
}

TEST(FpgaConfigure, AddCountIsRaisedToOneThenMasked) {
  struct Case {
    std::uint8_t add_cnt;
    std::uint16_t written;
  };
  // The raise to 1 comes before the mask to four bits, so 16 still ends up as 0, while 0 becomes
  // 1.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{15, 15}, Case{16, 0}, Case{17, 1}, Case{255, 15}}) {
    SCOPED_TRACE(int{c.add_cnt});
    AcqConfig config = base_config;
    config.add_cnt = c.add_cnt;
    MemoryBus bus;
    ASSERT_TRUE(configure(bus, config, 0).has_value());
    EXPECT_EQ(bus.writes.at(1), (Write{REG_ADD_CNT, c.written}));
  }
}

TEST(FpgaConfigure, UnsupportedSettingsWriteNothing) {
  AcqConfig bad_wavelength = base_config;
  bad_wavelength.wavelength_nm = 1490;
  AcqConfig bad_range = base_config;
  bad_range.range_m = 1000;
  // With both settings wrong, the pulse and wavelength error wins, so the laser word is checked
  // before the range. Both checks come before any bus traffic, which leaves no half-configured
  // device.
  AcqConfig both_bad = bad_range;
  both_bad.pulse_ns = 7;
  struct Case {
    AcqConfig config;
    std::string text;
  };
  const Case cases[] = {
      {bad_wavelength, "bus: unsupported pulse/wavelength in " + bad_wavelength.debug_string()},
      {bad_range, "bus: unsupported range 1000"},
      {both_bad, "bus: unsupported pulse/wavelength in " + both_bad.debug_string()},
  };
  for (const Case& c : cases) {
    MemoryBus bus;
    auto configured = configure(bus, c.config, 0);
    ASSERT_FALSE(configured.has_value());
    EXPECT_EQ(configured.error().to_string(), c.text);
    EXPECT_TRUE(bus.ops.empty());
  }
}

TEST(FpgaConfigure, StopsAtTheFirstFailedWrite) {
  MemoryBus bus;
  bus.fail_op = "xfer";
  // Each register write is one transfer, so the first three writes succeed and the fourth ends the
  // sequence.
  bus.fail_index = 3;
  EXPECT_FALSE(configure(bus, base_config, 0).has_value());
  EXPECT_EQ(bus.writes.size(), 3u);
}

TEST(FpgaLightCheck, MeanOfTheLast500Samples) {
  // The large values in the first 3500 samples would swamp the result if any of them were counted.
  // In the tail, 499 samples add 1000 / 500 = 2 each and the last adds 3, giving 1001.
  std::vector<std::uint32_t> samples(4000, 0xF00000);
  std::fill(samples.begin() + 3500, samples.end(), 1000);
  samples[3999] = 1500;  // adds 1500 / 500 = 3
  MemoryBus bus;
  bus.fifo = fifo_bytes(samples);
  // Bit 0x40 is set in the first two readings and clear in the third, so three polls are expected
  // before the samples are read.
  bus.levels = {0x40, 0x48, 0x00};
  EXPECT_EQ(light_check(bus).value(), 1000u - 2u + 3u);
  EXPECT_THAT(bus.writes, ElementsAre(Write{REG_PHASE, 0}, Write{REG_ADD_CNT, 4}, Write{REG_RANGE, 6},
                                      Write{REG_PHASE, 0}, Write{REG_LASER, 1}, Write{REG_FRONTEND, 60},
                                      Write{REG_CTRL, 2}, Write{REG_TRIGGER, 0}));
  EXPECT_EQ(std::count(bus.ops.begin(), bus.ops.end(), "in"), 3);

  MemoryBus silent;
  EXPECT_EQ(light_check(silent).error(), (FpgaError{FpgaError::NoData{}}));
}

TEST(FpgaWaitIdle, PollsUntilGpio6IsLow) {
  MemoryBus bus;
  // Only bit 0x40 decides: 0xFF is still busy, while 0xBF, with every other bit set, is idle.
  bus.levels = {0x40, 0xFF, 0x40, 0xBF};
  EXPECT_TRUE(wait_idle(bus, 1000ms).has_value());
  EXPECT_EQ(bus.ops.size(), 4u);

  MemoryBus busy;
  busy.idle_levels = 0x40;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_idle(busy, 30ms).error().to_string(), "timeout waiting for acquisition data");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  MemoryBus failing;
  // A bus failure ends the wait with its own error instead of being polled away until the timeout.
  failing.fail_op = "in";
  EXPECT_EQ(wait_idle(failing, 30ms).error().to_string(), "bus: transfer: LIBUSB_ERROR_IO");
}

TEST(FpgaWaitReady, ReadyAtOnceOrLateWithAWarning) {
  {
    LogCapture log;
    MemoryBus bus;
    bus.ready = 0x129C;
    EXPECT_EQ(wait_ready(bus, 3000ms).value(), 0x129C);
    EXPECT_TRUE(log.messages(spdlog::level::warn).empty());
  }
  LogCapture log;
  MemoryBus bus;
  bus.not_ready = 0x7E9B;
  bus.ready_after = 150ms;
  EXPECT_EQ(wait_ready(bus, 3000ms).value(), 0x7F00);
  const std::vector<std::string> warnings = log.messages(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  ASSERT_THAT(warnings[0], ::testing::StartsWith("FPGA answered after "));
  EXPECT_THAT(warnings[0], ::testing::EndsWith(" ms"));
  // The prefix is 20 characters long, and stoi stops at the space before the unit.
  const int ms = std::stoi(warnings[0].substr(20));
  EXPECT_GE(ms, 150);
  EXPECT_LT(ms, 400);  // one 50 ms poll late, and slack for a loaded machine
}

TEST(FpgaWaitReady, NoFpgaCarriesTheLastWord) {
  MemoryBus bus;
  bus.not_ready = 0x8000;
  // The device becomes ready long after the 120 ms limit, so the error has to carry the last word
  // that was read.
  bus.ready_after = 10s;
  auto status = wait_ready(bus, 120ms);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().to_string(), "FPGA not responding (CRC 0x8000)");

  // A zero timeout still reads the status once.
  MemoryBus ready;
  EXPECT_EQ(wait_ready(ready, 0ms).value(), 0x7F00);
}

TEST(FpgaProbe, ReadsStatusVersionAndModuleId) {
  MemoryBus bus;
  EXPECT_EQ(probe(bus).value(), (FpgaInfo{0x7F00, 0x0103, 0x200D}));
  // Pin 0x40 is made an input first, as wait_idle reads it later. Each register read sends a
  // three-byte header and then fetches two bytes, and two writes of zero come before the last
  // read.
  EXPECT_THAT(bus.ops, ElementsAre("inputs 40", "cs+", "xfer b20000", "xfer 2", "cs-", "cs+", "xfer b30000",
                                   "xfer 2", "cs-", "cs+", "xfer c10000", "cs-", "cs+", "xfer a80000", "cs-",
                                   "cs+", "xfer b10000", "xfer 2", "cs-"));

  MemoryBus absent;
  absent.ready_after = 10s;
  absent.not_ready = 0xFFFF;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe(absent).error(), (FpgaError{FpgaError::NoFpga{0xFFFF}}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3000ms);
}

TEST(FpgaLightSource, WriteSequences) {
  struct Case {
    LightSource setting;
    std::uint16_t a, b, c, last;
  };
  // The laser word is built up in steps: the wavelength code at bit 9, then bit 0x80, then 0x100
  // unless the source is off. After the front-end write, the modulation code is added at bit 12:
  // 270 Hz has code 2, so 0x0380 becomes 0x2380. Off ends with the same code 1 as an unmodulated
  // source.
  const Case cases[] = {
      {LightSource{LightSource::On{1550, 270}}, 0x0200, 0x0280, 0x0380, 0x2380},
      {LightSource{LightSource::On{1310, 0}}, 0x0000, 0x0080, 0x0180, 0x1180},
      {LightSource{LightSource::On{850, 2000}}, 0x0A00, 0x0A80, 0x0B80, 0x5B80},
      {LightSource{LightSource::Off{}}, 0x0000, 0x0080, 0x0080, 0x1080},
  };
  for (const Case& c : cases) {
    MemoryBus bus;
    ASSERT_TRUE(set_light_source(bus, c.setting).has_value());
    EXPECT_THAT(bus.writes, ElementsAre(Write{REG_LASER, c.a}, Write{REG_LASER, c.b}, Write{REG_LASER, c.c},
                                        Write{REG_FRONTEND, 1}, Write{REG_LASER, c.last}));
  }
}

TEST(FpgaLightSource, UnsupportedOrFailing) {
  struct Case {
    LightSource setting;
    const char* text;
  };
  for (const Case& c :
       {Case{LightSource{LightSource::On{1490, 0}}, "bus: light source: unsupported wavelength 1490"},
        Case{LightSource{LightSource::On{1550, 500}}, "bus: light source: unsupported modulation 500"}}) {
    MemoryBus bus;
    EXPECT_EQ(set_light_source(bus, c.setting).error().to_string(), c.text);
    EXPECT_TRUE(bus.ops.empty());
  }
  MemoryBus bus;
  bus.fail_op = "xfer";
  // The third write fails, so the front-end register is not reached.
  bus.fail_index = 2;
  EXPECT_FALSE(set_light_source(bus, LightSource{LightSource::Off{}}).has_value());
  EXPECT_THAT(bus.writes, ElementsAre(Write{REG_LASER, 0x0000}, Write{REG_LASER, 0x0080}));
}

}  // namespace
}  // namespace otdr_core::fpga
