// The measurement sequence on an in-memory FPGA: light check, warm-up, rounds and their phases,
// saturation, progress and stop, the laser-off writes after every outcome, and the automatic
// measurement's probe loop.
#include "otdr_core/measure.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "memory_bus.hpp"
#include "support/log.hpp"
#include "taliq_fixtures/calibration_db.hpp"

namespace otdr_core::measure {
namespace {

using namespace std::chrono_literals;
using otdr_core::testing::fifo_bytes;
using otdr_core::testing::MemoryBus;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Write = MemoryBus::Write;

// An FPGA at register level over MemoryBus: it keeps REG_PHASE, REG_RANGE and REG_CTRL, and
// each REG_TRIGGER loads the FIFO with the samples `samples` gives for that shot. A chosen
// register write can be made to fail.
class ShotBus {
 public:
  // One trigger as the FPGA would see it: the register values in force at that moment. A register
  // not written by then reads as 0.
  struct Shot {
    std::size_t index;   // from 0, light checks included
    std::uint16_t ctrl;  // 2 light check, 3 laser shot
    std::uint8_t phase;
    std::uint16_t range_code;
  };
  using Samples = std::function<std::vector<std::uint32_t>(const Shot&)>;

  // Enough flat samples for any read of these tests: no light, no signal.
  static std::vector<std::uint32_t> flat(const Shot&) { return std::vector<std::uint32_t>(30000, 2000); }

  MemoryBus memory;
  // Called once per trigger, after the shot is already in `shots`, so it can choose the data by
  // index, control word or phase.
  Samples samples = flat;
  std::vector<Shot> shots;
  // The `occurrence`-th (from 0) write of this register and value fails.
  std::optional<Write> fail_write;
  // Counts only writes equal to `fail_write`; writes of other values to the same register do not
  // advance it.
  int fail_occurrence = 0;

  std::expected<void, std::string> set_inputs(std::uint8_t mask) { return memory.set_inputs(mask); }
  std::expected<void, std::string> set_outputs(std::uint8_t mask, std::uint8_t value) {
    return memory.set_outputs(mask, value);
  }
  std::expected<std::uint8_t, std::string> read_inputs() { return memory.read_inputs(); }

  // Selecting the chip marks the next transfer as the register frame; the transfers after it,
  // until the next selection, carry read-out data.
  std::expected<void, std::string> chip_select(bool active) {
    header_next_ = active;
    return memory.chip_select(active);
  }

  // Splits the traffic in two: write frames are decoded here and may fail or trigger a shot, while
  // read headers and their data go straight to MemoryBus.
  std::expected<void, std::string> transfer(std::span<std::uint8_t> buffer) {
    // The exchange clears the flag at once, so a data byte that happens to equal a register
    // address is never taken for a frame.
    const bool header = std::exchange(header_next_, false);
    if (!header || (buffer[0] >= fpga::REG_FIFO && buffer[0] <= fpga::REG_HW_VERSION)) return memory.transfer(buffer);
    const Write write{buffer[0], static_cast<std::uint16_t>((buffer[1] << 8) | buffer[2])};
    // The count advances only when the write matches, because && skips its right side otherwise.
    // Returning before MemoryBus sees the frame keeps a failed write out of `memory.writes`, which
    // the tests rely on when they list what was written.
    if (fail_write == write && seen_[write]++ == fail_occurrence) return std::unexpected(MemoryBus::failure);
    auto sent = memory.transfer(buffer);
    if (!sent) return sent;
    // Recorded only once the transfer has succeeded, so a shot carries values that really reached
    // the bus.
    registers_[write.first] = write.second;
    if (write.first == fpga::REG_TRIGGER) {
      // `shots.size()` is read before the push, so the first shot gets index 0.
      shots.push_back({shots.size(), registers_[fpga::REG_CTRL], static_cast<std::uint8_t>(registers_[fpga::REG_PHASE]),
                       registers_[fpga::REG_RANGE]});
      // Replaces the whole FIFO, so nothing unread from an earlier shot leaks into this one. A
      // read past the supplied samples gets 0xFF bytes from MemoryBus.
      memory.fifo = fifo_bytes(samples(shots.back()));
    }
    return sent;
  }

  // The phases of the laser shots after the warm-up shot.
  std::vector<int> round_phases() const {
    std::vector<int> phases;
    bool warm_up = true;
    for (const Shot& shot : shots) {
      // Light checks run with control word 2 and say nothing about the order of the rounds.
      if (shot.ctrl != 3) continue;
      // The exchange is true for the first laser shot alone, which drops exactly one shot. Phases
      // 32 (warm-up), 32, 16 give {32, 16}. A bus that ran several acquisitions would still lose
      // only its first warm-up.
      if (!std::exchange(warm_up, false)) phases.push_back(shot.phase);
    }
    return phases;
  }

  // The register writes after the last REG_TRIGGER.
  std::vector<Write> writes_after_last_shot() const {
    const auto& w = memory.writes;
    auto last = std::find_if(w.rbegin(), w.rend(), [](const Write& x) { return x.first == fpga::REG_TRIGGER; });
    // The base of a reverse iterator points one past the element it names, so the trigger itself
    // is left out. With no trigger at all it is begin(), and every write is returned.
    return {last.base(), w.end()};
  }

 private:
  bool header_next_ = false;
  std::map<std::uint8_t, std::uint16_t> registers_;
  // How often the write chosen in `fail_write` has been seen so far.
  std::map<Write, int> seen_;
};

// Checks the interface here, where a mismatch is easier to read than inside the templates that
// take the bus.
static_assert(fpga::FpgaBus<ShotBus>);

// Collects the records of the "otdr_core::measure" target while it lives.
class LogCapture {
 public:
  LogCapture() {
    // The ring joins the shared sink, so records still reach the sinks already there.
    support::log::sink()->add_sink(ring_);
    // Debug has to be enabled for this target, since some tests look for debug messages such as
    // the light check level.
    support::log::set_filter("otdr_core::measure=debug,info");
  }
  ~LogCapture() {
    support::log::sink()->remove_sink(ring_);
    // Sets plain "info", whatever filter was active before the capture began.
    support::log::set_filter("info");
  }
  // Returns the messages of exactly this level, oldest first; more severe ones are not included.
  std::vector<std::string> messages(spdlog::level::level_enum level) const {
    std::vector<std::string> found;
    for (const auto& record : ring_->last_raw()) {
      if (record.level == level && record.logger_name == "otdr_core::measure") {
        found.emplace_back(record.payload.begin(), record.payload.end());
      }
    }
    return found;
  }

 private:
  // Holds the last 64 records of all targets that pass the filter; older ones are overwritten.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
};

// Parameters of a small acquisition: `phases` shots of `samples` samples per round, 1310 nm,
// 100 ns (laser word 0x0008 when off), range code 5.
params::MeasureParams small_params(std::uint64_t phases = 2, std::size_t samples = 64) {
  params::MeasureParams p{};
  p.acq = {.wavelength_nm = 1310, .range_m = 5000, .pulse_ns = 100, .add_cnt = 4, .laser_power = 1,
           .laser_power_mode = 0, .tia = 3, .pos_nm = 1, .apd = 2, .samples = samples};
  p.proc = {.compound_cnt = phases, .insert_cnt = 1, .spacing_m = 0.5, .offset_m = 0.0,
            .points = static_cast<std::uint32_t>(samples), .range_m = 5000, .hardware_dpi = 0.0F, .level_offset = 0};
  p.cal = {.fiber_refract = 1.4677, .fiber_back_scatter = -79.4, .device_calibrate = 2.1, .user_calibrate = 0,
           .false_fiber_calibrate = 0, .wave = 1310};
  // The phase falls by twice this step per shot, so 16 / phases spreads the shots over a span of
  // 32: two phases give step 8 and phases 32 and 16. Zero phases would divide by zero, and more
  // than 16 would give step 0, so both use 1.
  p.phase_step = phases == 0 || phases > 16 ? 1 : 16 / phases;
  p.shot_timeout = 100ms;
  return p;
}

MeasureSettings settings_for(std::chrono::nanoseconds duration) {
  return {.duration = duration, .ior = 1.468, .wavelength_nm = 1310, .range_m = 5000, .pulse_ns = 100};
}

// A callback that records every trace and answers true for the first `go_on` of them.
struct Recorder {
  std::size_t go_on = std::numeric_limits<std::size_t>::max();
  std::vector<Trace> traces = {};
  bool operator()(const Trace& trace) {
    traces.push_back(trace);
    // The trace is stored before the comparison, so the call that brings the count to `go_on` is
    // the one that answers false. With `go_on` 2 the first call continues and the second stops,
    // which makes `go_on` the number of rounds run.
    return traces.size() < go_on;
  }
};

// The order matters to the tests, which compare it element by element: control word 2, control
// word 0, then the laser word.
const std::vector<Write> kLaserOff{{fpga::REG_CTRL, 2}, {fpga::REG_CTRL, 0}, {fpga::REG_LASER, 0x0008}};

std::vector<std::uint32_t> filled(std::size_t count, std::uint32_t value) { return std::vector<std::uint32_t>(count, value); }

// A light-check read-out whose level (the mean of the last 500 of 4000 samples, each divided
// by 500 before adding) is exactly `level`.
std::vector<std::uint32_t> light_record(std::uint32_t level) {
  // Every sample starts at a multiple of 500, so the division loses nothing. For level 917505 the
  // quotient is 1835 and each sample is 917500.
  std::vector<std::uint32_t> samples(4000, 500 * (level / 500));
  // Each remaining unit becomes one sample raised by 500, placed inside the averaged last 500. For
  // 917505 five samples become 918000, and 495 * 1835 + 5 * 1836 = 917505.
  for (std::uint32_t i = 0; i < level % 500; ++i) samples[3500 + i] += 500;
  return samples;
}

TEST(Acquire, LightCheckLevels) {
  struct Case {
    const char* name;
    std::uint32_t light;
    std::optional<MeasureError> error;
  };
  const Case cases[] = {
      {"at the limit", LIGHT_LIMIT, std::nullopt},
      {"above the limit", LIGHT_LIMIT + 1, MeasureError{MeasureError::LightDetected{LIGHT_LIMIT + 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShotBus bus;
    // Only the light check sees the light level; laser shots stay flat so that saturation cannot
    // decide the outcome.
    bus.samples = [&](const ShotBus::Shot& shot) { return shot.ctrl == 2 ? light_record(c.light) : ShotBus::flat(shot); };
    Recorder progress;
    auto result = acquire(bus, small_params(), settings_for(0s), progress);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
      EXPECT_EQ(bus.shots.size(), 1U);  // no laser shot after the light check
      EXPECT_TRUE(progress.traces.empty());
      EXPECT_EQ(bus.writes_after_last_shot(), kLaserOff);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      // Duration 0 still runs one full round.
      EXPECT_EQ(result->rounds, 1U);
    }
  }
}

TEST(Acquire, LightCheckWithoutDataIsRetriedOnce) {
  struct Case {
    const char* name;
    std::size_t empty_checks;  // light checks that read nothing but 0xFFFFFF
    bool succeeds;
  };
  for (const Case& c : {Case{"retry succeeds", 1, true}, Case{"retry reads nothing either", 2, false}}) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ShotBus bus;
    bus.samples = [&](const ShotBus::Shot& shot) {
      // The light checks come first, so their indices are 0 and 1: one empty check spoils only
      // index 0, two spoil the retry as well.
      return shot.ctrl == 2 && shot.index < c.empty_checks ? filled(4000, fpga::INVALID_SAMPLE) : ShotBus::flat(shot);
    };
    auto result = acquire(bus, small_params(), settings_for(0s), Recorder{});
    // One warning in both cases: a second empty check ends in the error and does not log the
    // message again.
    EXPECT_THAT(log.messages(spdlog::level::warn),
                ElementsAre("FPGA returned no data in the light check; waiting for it"));
    // The wait for the FPGA reads the status between the two light checks.
    EXPECT_THAT(bus.memory.ops, ::testing::Contains("xfer b20000"));
    if (c.succeeds) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      // The flat record gives 500 * (2000 / 500) = 2000.
      EXPECT_THAT(log.messages(spdlog::level::debug), ::testing::Contains("light check level 2000"));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), (MeasureError{MeasureError::Fpga{fpga::FpgaError{fpga::FpgaError::NoData{}}}}));
      EXPECT_EQ(bus.writes_after_last_shot(), kLaserOff);
    }
  }
}

TEST(Acquire, OnlyRoundShotsAreTestedForSaturation) {
  struct Case {
    const char* name;
    std::uint32_t warm_up;
    std::uint32_t rounds;
    std::optional<std::uint32_t> saturated;
  };
  // 50 samples of 917505 average to 50 * (917505 / 50) = 917500: below the limit.
  const Case cases[] = {
      {"saturated warm-up shot", 0xFFFFF, 2000, std::nullopt},
      {"per-sample division keeps 917505 below", 2000, LIGHT_LIMIT + 1, std::nullopt},
      {"saturated round shot", 2000, 950000, 950000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShotBus bus;
    bus.samples = [&](const ShotBus::Shot& shot) {
      if (shot.ctrl == 2) return ShotBus::flat(shot);
      // The single light check is index 0 here, so index 1 is the warm-up shot and everything
      // later belongs to a round.
      return filled(50, shot.index == 1 ? c.warm_up : c.rounds);
    };
    auto result = acquire(bus, small_params(2, 50), settings_for(0s), Recorder{});
    if (c.saturated) {
      ASSERT_FALSE(result.has_value());
      // 950000 divides evenly by the 50 samples, 19000 each, so the reported level equals the
      // sample value with no rounding.
      EXPECT_EQ(result.error(), MeasureError{MeasureError::Saturated{*c.saturated}});
      EXPECT_EQ(bus.shots.size(), 3U);  // the first round shot ended it
      EXPECT_EQ(bus.writes_after_last_shot(), kLaserOff);
    } else {
      EXPECT_TRUE(result.has_value());
    }
  }
}

TEST(Acquire, RoundPhases) {
  struct Case {
    std::uint64_t phases;
    std::uint64_t phase_step;
    std::vector<int> expected;
  };
  // The phase starts at 32, drops by twice the step after each shot and wraps in 8 bits. With step
  // 1 the 17th shot reaches 0 and the 18th 254. With step 200 the drop is 144, so 32 - 144 = -112
  // becomes 144, and the next shot is 0.
  const Case cases[] = {
      {16, 1, {32, 30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2}},
      {8, 2, {32, 28, 24, 20, 16, 12, 8, 4}},
      {1, 16, {32}},
      {20, 1, {32, 30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0, 254, 252, 250}},
      {1, 200, {32}},  // 2 * 200 wraps to 144; one shot only
      {3, 200, {32, 144, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.phases << " phases, step " << c.phase_step);
    ShotBus bus;
    auto p = small_params(c.phases);
    // Overrides the step small_params derived, so that count and step can be varied independently.
    p.phase_step = c.phase_step;
    ASSERT_TRUE(acquire(bus, p, settings_for(0s), Recorder{}).has_value());
    EXPECT_EQ(bus.round_phases(), c.expected);
    EXPECT_EQ(bus.shots.at(1).phase, FIRST_PHASE);  // the warm-up shot
  }
}

TEST(Acquire, TraceHoldsTheAccumulatedShots) {
  // Each phase has its own level, so a mixed-up interleave changes the trace.
  auto level = [](std::uint8_t phase, std::size_t i) {
    // The highest value, at i % 7 = 6 and phase 32, is 2000 + 180000 + 16000 = 198000, far below
    // the saturation limit.
    return static_cast<std::uint32_t>(2000 + 30000 * (i % 7) + 500 * std::size_t{phase});
  };
  ShotBus bus;
  bus.samples = [&](const ShotBus::Shot& shot) {
    std::vector<std::uint32_t> s(64);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = level(shot.phase, i);
    // The light check reads more than these 64 samples, so it gets the long flat record.
    return shot.ctrl == 2 ? ShotBus::flat(shot) : s;
  };
  const auto p = small_params(4, 64);
  const auto settings = settings_for(1h);
  // The hour never runs out; the second callback ends the run, which fixes the number of rounds at
  // two.
  auto result = acquire(bus, p, settings, Recorder{.go_on = 2});
  ASSERT_TRUE(result.has_value());

  // Rebuilds the expected data by hand: the same samples, added under the shot's position in the
  // round, with no bus involved.
  process::Accumulator expected(4, 64);
  for (int round = 0; round < 2; ++round) {
    std::uint8_t phase = 32;
    // Four phases give step 4, so the phase falls by 8: 32, 24, 16, 8.
    for (std::uint64_t j = 0; j < 4; ++j, phase = static_cast<std::uint8_t>(phase - 8)) {
      std::vector<std::uint32_t> s(64);
      for (std::size_t i = 0; i < s.size(); ++i) s[i] = level(phase, i);
      expected.add(j, s);
    }
    // Adding samples does not count a round; whoever fills the accumulator does so once all phases
    // are in.
    ++expected.rounds;
  }
  EXPECT_EQ(*result, make_trace(p, settings, expected));
  // Two traces of nothing but zeros would also compare equal, so at least one sample must be above
  // 0.
  EXPECT_THAT(result->samples, ::testing::Contains(::testing::Gt(0)));
  // The index comes from the user's settings, not from the calibration's 1.4677.
  EXPECT_EQ(result->group_index, 1.468);
  EXPECT_EQ(result->backscatter_db, -79.4);
  EXPECT_EQ(result->spacing_m, 0.5);
  EXPECT_EQ(result->wavelength_nm, 1310U);
  EXPECT_EQ(result->range_m, 5000U);
  EXPECT_EQ(result->pulse_ns, 100U);
  EXPECT_EQ(result->rounds, 2U);
  EXPECT_FALSE(result->probe);
}

TEST(Acquire, ProgressAfterEveryRoundUntilStopOrDeadline) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds duration;
    std::size_t go_on;
    std::size_t min_rounds;
    std::size_t max_rounds;
  };
  // Rounds are counted exactly wherever the callback or a zero or negative duration ends the run.
  // The longest duration would overflow if simply added to the current time, and it must still
  // allow a second round. Only the 100 ms case depends on the machine's speed, hence its wide
  // bounds.
  const Case cases[] = {
      {"duration 0 gives one round", 0s, 1000, 1, 1},
      {"stop after the first round", 1h, 1, 1, 1},
      {"stop after three rounds", 1h, 3, 3, 3},
      {"duration beyond the clock's end", std::chrono::nanoseconds::max(), 2, 2, 2},
      {"negative duration", -1s, 1000, 1, 1},
      {"the deadline ends the rounds", 100ms, 1000000, 1, 1000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShotBus bus;
    Recorder progress{.go_on = c.go_on};
    auto result = acquire(bus, small_params(), settings_for(c.duration), progress);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_GE(result->rounds, c.min_rounds);
    EXPECT_LE(result->rounds, c.max_rounds);
    ASSERT_EQ(progress.traces.size(), result->rounds);
    // Each callback sees the running total, so the traces carry 1, 2, 3 and so on without gaps.
    for (std::size_t i = 0; i < progress.traces.size(); ++i) EXPECT_EQ(progress.traces[i].rounds, i + 1);
    // The result is the trace last reported, not a further accumulation.
    EXPECT_EQ(progress.traces.back(), *result);
    // small_params gives two phases per round, and round_phases already leaves out the warm-up.
    EXPECT_EQ(bus.round_phases().size(), 2 * result->rounds);
    EXPECT_EQ(bus.writes_after_last_shot(), kLaserOff);
  }
}

TEST(Acquire, WithoutPhasesRoundsCountButFireNothing) {
  ShotBus bus;
  Recorder progress{.go_on = 3};
  // The hour leaves the callback as the only thing that ends these empty rounds.
  auto result = acquire(bus, small_params(0), settings_for(1h), progress);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->rounds, 3U);
  EXPECT_EQ(progress.traces.size(), 3U);
  EXPECT_TRUE(result->samples.empty());
  EXPECT_EQ(bus.shots.size(), 2U);  // light check and warm-up only
}

TEST(Acquire, LaserOffAfterBusFailures) {
  struct Case {
    const char* name;
    std::string fail_op;
    int fail_index;
  };
  // Transfers 0-7 are the eight light-check writes, 8 the FIFO header, 9-14 its read-out.
  const Case cases[] = {
      {"first light-check write", "xfer", 0},
      {"light-check read-out", "xfer", 9},
      {"warm-up shot set-up", "xfer", 15},
      {"busy line during a round", "in", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShotBus bus;
    bus.memory.fail_op = c.fail_op;
    // MemoryBus fails this one call only, so the laser-off writes that follow can still go
    // through.
    bus.memory.fail_index = c.fail_index;
    auto result = acquire(bus, small_params(), settings_for(0s), Recorder{});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "bus: transfer: LIBUSB_ERROR_IO");
    // Guards the iterator arithmetic below. When the very first write fails, the three laser-off
    // writes are the only ones recorded.
    ASSERT_GE(bus.memory.writes.size(), 3U);
    EXPECT_THAT(std::vector<Write>(bus.memory.writes.end() - 3, bus.memory.writes.end()), ElementsAreArray(kLaserOff));
  }
}

TEST(Acquire, FailingLaserOffWriteReplacesTheResult) {
  struct Case {
    const char* name;
    Write write;
    int occurrence;
    bool light;  // light on the fibre: the pending result is an error already
    // The laser-off sequence stops at the write that fails, so this lists just the ones before it.
    std::vector<Write> written;  // after the last shot
  };
  const Write ctrl2{fpga::REG_CTRL, 2};
  const Write ctrl0{fpga::REG_CTRL, 0};
  const Write laser{fpga::REG_LASER, 0x0008};
  const Case cases[] = {
      {"REG_CTRL 2 after a good run", ctrl2, 1, false, {}},  // the light check wrote the first
      {"REG_CTRL 0 after a good run", ctrl0, 0, false, {ctrl2}},
      {"laser word after a good run", laser, 0, false, {ctrl2, ctrl0}},
      {"REG_CTRL 0 after light on the fibre", ctrl0, 0, true, {ctrl2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShotBus bus;
    bus.fail_write = c.write;
    bus.fail_occurrence = c.occurrence;
    // Light checks see this level too: 500 * (950000 / 500) = 950000 is above the limit and ends
    // the run before any laser shot.
    if (c.light) bus.samples = [](const ShotBus::Shot&) { return filled(4000, 950000); };
    Recorder progress;
    auto result = acquire(bus, small_params(), settings_for(0s), progress);
    ASSERT_FALSE(result.has_value());
    // The bus error wins over both a finished trace and a pending light error, since the caller
    // must learn that the laser may still be on.
    EXPECT_EQ(result.error().to_string(), "bus: transfer: LIBUSB_ERROR_IO");
    EXPECT_EQ(bus.writes_after_last_shot(), c.written);
    // The callback runs before the laser is switched off, so the good runs have already reported
    // their one round.
    EXPECT_EQ(progress.traces.size(), c.light ? 0U : 1U);
  }
}

TEST(Acquire, LaserWordWithoutCodeWritesOnlyTheControlWord) {
  ShotBus bus;
  auto p = small_params();
  p.acq.pulse_ns = 7;  // no pulse code: the shot set-up refuses it, and there is no laser word to clear
  auto result = acquire(bus, p, settings_for(0s), Recorder{});
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().to_string(), HasSubstr("bus: unsupported pulse/wavelength in AcqConfig"));
  EXPECT_EQ(bus.writes_after_last_shot(), (std::vector<Write>{{fpga::REG_CTRL, 2}, {fpga::REG_CTRL, 0}}));
}

TEST(Trace, LevelsInDb) {
  Trace trace{};
  trace.samples = {0, 1, 1500, 65535};
  // ElementsAre compares doubles exactly, so each level must be the same double as the literal.
  EXPECT_THAT(trace.levels_db(), ElementsAre(0.0, 0.001, 1.5, 65.535));
}

// ---- The probe loop ----

struct ProbeCase {
  const char* name;
  std::vector<params::RangePulse> probes;
  // One entry per probe; those the loop should never reach hold 0.
  std::vector<double> lengths;  // what each probe finds
  std::optional<std::size_t> stop_in;  // the probe whose callback answers false
  std::size_t probes_run;
  // The length counts only if the loop would have ended at that probe anyway. Length 200 with a
  // next range of 1000 m would go on, as 1.3 * 200 = 260, so stopping there reports 0; length 2500
  // gives 3250, above 1000, and is kept.
  double length_m;
  bool stopped;
};

TEST(ProbeLoop, Decisions) {
  // Any comparison with not-a-number is false, so this case fixes which way the loop's test must
  // fall: towards ending.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<params::RangePulse> three{{3000, 100}, {1000, 30}, {300, 10}};
  const ProbeCase cases[] = {
      {"next range below 1.3 x length ends the loop", three, {2500, 0, 0}, std::nullopt, 1, 2500, false},
      {"next range at 1.3 x length goes on", {{10000, 100}, {3250, 30}, {300, 10}}, {2500, 1000, 0}, std::nullopt, 2,
       1000, false},
      {"length 0 lets every probe run", three, {0, 0, 0}, std::nullopt, 3, 0, false},
      {"not-a-number length ends the loop", three, {nan, 0, 0}, std::nullopt, 1, nan, false},
      {"empty list", {}, {}, std::nullopt, 0, 0, false},
      {"stop while the next probe would run", three, {200, 0, 0}, 0, 1, 0, true},
      {"stop where the loop ends anyway", three, {2500, 0, 0}, 0, 1, 2500, true},
      {"stop in the last probe", three, {0, 0, 200}, 2, 3, 200, true},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t run = 0;
    auto found = detail::run_probes(c.probes, [&](const params::RangePulse& probe) {
      EXPECT_EQ(probe, c.probes.at(run));
      // The position is taken before the count moves on, so the lengths and the stop index refer
      // to the probe being run.
      const std::size_t i = run++;
      // An empty `stop_in` compares unequal to every index, so those cases never stop.
      return std::expected<detail::ProbeResult, MeasureError>(detail::ProbeResult{c.lengths.at(i), c.stop_in == i});
    });
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(run, c.probes_run);
    // Not-a-number differs even from itself, so EXPECT_EQ could not pass here.
    if (std::isnan(c.length_m)) {
      EXPECT_TRUE(std::isnan(found->length_m));
    } else {
      EXPECT_EQ(found->length_m, c.length_m);
    }
    EXPECT_EQ(found->stopped, c.stopped);
  }
}

TEST(ProbeLoop, FailureEndsIt) {
  const std::vector<params::RangePulse> probes{{3000, 100}, {1000, 30}};
  std::size_t run = 0;
  // The return type is spelled out because the body returns only std::unexpected, from which the
  // expected type would not be deduced.
  auto found = detail::run_probes(probes, [&](const params::RangePulse&) -> std::expected<detail::ProbeResult, MeasureError> {
    ++run;
    return std::unexpected(MeasureError{MeasureError::Saturated{950000}});
  });
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), MeasureError{MeasureError::Saturated{950000}});
  EXPECT_EQ(run, 1U);
}

TEST(ProbeSettings, DurationByRange) {
  const MeasureSettings user = settings_for(20s);
  // 79999 and 80000 m sit on either side of the switch from 1 s to 3 s, and the user's 20 s must
  // not appear. Range and pulse come from the probe, index and wavelength from the user.
  for (const auto& [range, duration] : {std::pair{79999U, 1s}, std::pair{80000U, 3s}, std::pair{260000U, 3s}}) {
    const MeasureSettings probe = detail::probe_settings(user, {range, 500});
    EXPECT_EQ(probe, (MeasureSettings{.duration = duration, .ior = 1.468, .wavelength_nm = 1310, .range_m = range,
                                      .pulse_ns = 500}));
  }
}

// ---- The automatic measurement against the fixture database ----

class MeasureAuto : public ::testing::Test {
 protected:
  // A fatal assertion here makes the framework skip the test body, so the tests may dereference
  // `db_` without checking it.
  void SetUp() override {
    ASSERT_TRUE(taliq_fixtures::write_calibration_db(dir_ / "usbOTDR.db").has_value());
    auto opened = params::open(dir_ / "usbOTDR.db");
    ASSERT_TRUE(opened.has_value());
    db_.emplace(std::move(*opened));
  }
  // Declared before `db_`, so the database is destroyed first, while its directory object still
  // exists.
  const taliq_fixtures::TempDir dir_;
  std::optional<params::CalibrationDb> db_;
};

TEST_F(MeasureAuto, StopDuringTheFirstProbe) {
  // The fixture's probes are 40000, 10000 and 2500 m; a flat trace has no fibre, so the next
  // probe would run.
  LogCapture log;
  ShotBus bus;
  // The probe's only round makes the callback answer false, which stops the probing.
  Recorder progress{.go_on = 1};
  auto result = measure_auto(bus, *db_, "2001", settings_for(10s), progress);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_THAT(log.messages(spdlog::level::debug), ::testing::Contains("auto probe 40000 m / 1000 ns: length 0.0 m"));
  // The final acquisition still runs after the stop, but the callback is not asked again.
  ASSERT_EQ(progress.traces.size(), 1U);
  EXPECT_TRUE(progress.traces[0].probe);
  EXPECT_EQ(progress.traces[0].range_m, 40000U);
  EXPECT_EQ(progress.traces[0].pulse_ns, 1000U);
  EXPECT_EQ(result->fiber_length_m, 0.0);
  // With length 0 the final range is 500 m and the pulse 10 ns; duration, index and wavelength
  // stay as the user set them.
  EXPECT_EQ(result->settings, (MeasureSettings{.duration = 10s, .ior = 1.468, .wavelength_nm = 1310, .range_m = 500,
                                               .pulse_ns = 10}));
  // The stop cuts the final acquisition to a single round despite its 10 s duration.
  EXPECT_EQ(result->trace.rounds, 1U);
  EXPECT_EQ(result->trace.range_m, 500U);
  EXPECT_FALSE(result->trace.probe);
  // Range codes of the laser shots: the probe's warm-up and round at 40000 m (8), then the
  // final acquisition's warm-up and one round of 16 phases at 500 m (2).
  std::vector<int> codes;
  for (const auto& shot : bus.shots) {
    if (shot.ctrl == 3) codes.push_back(shot.range_code);
  }
  // Three shots are the probe's warm-up and two phases; the 17 that follow are one warm-up and 16
  // phases.
  std::vector<int> expected(3, 8);
  expected.insert(expected.end(), 17, 2);
  EXPECT_EQ(codes, expected);
}

TEST_F(MeasureAuto, FailuresOfTheQueriesAndProbes) {
  ShotBus bus;
  // The light check stays flat and passes, so the failure comes from a laser shot.
  bus.samples = [](const ShotBus::Shot& shot) { return shot.ctrl == 3 ? filled(30000, 0xFFFFF) : ShotBus::flat(shot); };
  Recorder progress;
  auto saturated = measure_auto(bus, *db_, "2001", settings_for(10s), progress);
  ASSERT_FALSE(saturated.has_value());
  // The first probe (40000 m) reads 12481 samples per shot.
  EXPECT_EQ(saturated.error(), MeasureError{MeasureError::Saturated{fpga::mean(filled(12481, 0xFFFFF))}});
  // The first round never completes, so there is nothing to report.
  EXPECT_TRUE(progress.traces.empty());
  EXPECT_EQ(bus.shots.size(), 3U);  // the first probe's light check, warm-up and first shot: no final acquisition

  // A fresh bus, so that an empty shot list proves the query failed before the hardware was used.
  ShotBus idle;
  auto no_rows = measure_auto(idle, *db_, "2001", MeasureSettings{.wavelength_nm = 1625}, progress);
  ASSERT_FALSE(no_rows.has_value());
  EXPECT_TRUE(std::holds_alternative<MeasureError::Params>(no_rows.error().kind)) << no_rows.error().to_string();
  EXPECT_TRUE(idle.shots.empty());
}

}  // namespace
}  // namespace otdr_core::measure
