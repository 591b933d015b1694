#pragma once
// The module vendor's calibration database ("usbOTDR.db", SQLite 3), always opened
// read-only: seven fixed queries that turn its rows into small records, the module key
// that selects a module's rows, and the settings of one acquisition built from them.
// Nothing is cached: every call runs its statement afresh on the caller's thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "otdr_core/fpga.hpp"
#include "otdr_core/measure_error.hpp"
#include "otdr_core/measure_settings.hpp"
#include "otdr_core/params_error.hpp"
#include "otdr_core/process.hpp"

struct sqlite3;

namespace otdr_core::params {

// One open, read-only connection. Move-only; the destructor closes it. Use it on one
// thread at a time; each thread opens its own.
class CalibrationDb {
 public:
  CalibrationDb(CalibrationDb&&) noexcept = default;
  CalibrationDb& operator=(CalibrationDb&&) noexcept = default;
  CalibrationDb(const CalibrationDb&) = delete;
  CalibrationDb& operator=(const CalibrationDb&) = delete;
  ~CalibrationDb() = default;

  // The engine's connection, for the queries of this module.
  [[nodiscard]] sqlite3* native_handle() const noexcept { return handle_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* handle) const noexcept;
  };
  explicit CalibrationDb(sqlite3* handle) noexcept : handle_(handle) {}
  friend std::expected<CalibrationDb, ParamsError> open(const std::filesystem::path& path);

  std::unique_ptr<sqlite3, Close> handle_;
};

// One range and pulse-width pair of the automatic measurement's lists.
struct RangePulse {
  std::uint32_t range_m;
  std::uint32_t pulse_ns;
  bool operator==(const RangePulse&) const = default;
};

// One row of FPGA_MEASURE_PARAM: the acquisition geometry of a range.
struct FpgaMeasureParam {
  std::uint32_t range;                  // metres
  std::uint32_t hardware_collet_point;  // nominal raw samples per shot
  std::uint64_t compound_cnt;           // interleave phases per round
  float hardware_dpi;                   // 8, 16 or 32 select a front offset
  std::uint64_t insert_cnt;             // interpolation factor
  std::uint8_t fpga_add_cnt;
  std::uint32_t ave_collect_time;  // microseconds per shot
  bool operator==(const FpgaMeasureParam&) const = default;
};

// One row of OTDR_MEASURE_PARAM: fibre and distance calibration of a wavelength.
struct OtdrMeasureParam {
  double fiber_refract;
  double fiber_back_scatter;  // dB, the backscatter coefficient a trace carries
  double device_calibrate;    // metres
  double user_calibrate;      // metres
  double false_fiber_calibrate;  // metres
  std::uint32_t wave;            // the wavelength the row was looked up for
  bool operator==(const OtdrMeasureParam&) const = default;
};

// One row of MEASURE_SPLICE_PARAM: one receiver gain section.
struct MeasureSpliceParam {
  std::uint8_t section;
  std::uint8_t laser_power;
  std::uint8_t tia_position;
  std::uint8_t after_amplifier;
  std::uint8_t apd_position;
  double simulate_gear_deviation;
  std::uint8_t splice_mode;
  bool operator==(const MeasureSpliceParam&) const = default;
};

// The most raw samples the record of one round may hold (compound_cnt shots of the shot
// length) and the most points a trace may have (insert_cnt x compound_cnt x
// hardware_collet_point). The largest rows of a real module ask for about 25000 of either;
// these bounds leave forty times that and keep a record's sums and a trace to a few MB.
inline constexpr std::uint64_t MAX_RECORD_SAMPLES = std::uint64_t{1} << 20;
inline constexpr std::uint64_t MAX_TRACE_POINTS = std::uint64_t{1} << 20;

// Everything one acquisition needs, built by measure_params.
struct MeasureParams {
  fpga::AcqConfig acq;
  process::ProcessParams proc;
  OtdrMeasureParam cal;
  std::uint64_t phase_step;  // the FPGA phase moves by twice this from one phase to the next
  std::chrono::nanoseconds shot_timeout;
};

// One column value as the engine returns it: null, integer, real, text or blob.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string,
                           std::vector<std::uint8_t>>;

// The number a column value stands for: integers and reals as they are, texts parsed as a
// decimal number after trimming Unicode white space; null, blobs and texts that do not
// parse give 0.
[[nodiscard]] double value_f64(const Value& value);

// Opens the database read-only; never creates or writes the file, and never waits: a path
// that names a FIFO, a device, a socket or a directory (also through a symbolic link) fails
// with Database "not a regular file" before the engine sees it. Fails with Database for a
// path that is not UTF-8 ("path is not UTF-8: ...") and with the engine's text otherwise.
[[nodiscard]] std::expected<CalibrationDb, ParamsError> open(const std::filesystem::path& path);

// Whether the queries below can read the file, without running them: fails with Database and
// the engine's text ("file is not a database", "database is locked", "no such table: ...",
// "no such column: ...") otherwise. An open succeeds on any existing file; this tells a
// file that is no calibration database from one that merely lacks rows.
[[nodiscard]] std::expected<void, ParamsError> check_readable(const CalibrationDb& db);

// open, then check_readable: a connection the queries below can use, or why not.
[[nodiscard]] std::expected<CalibrationDb, ParamsError> open_readable(const std::filesystem::path& path);

// Whether the engine's own integrity check finds the file sound; fails with Database and the
// engine's text for a file it cannot read ("file is not a database", "database disk image is
// malformed"), or its first finding ("On tree page 3 cell 0: Rowid 48 out of order"). Reads
// the whole file, so it takes time in proportion to its size.
[[nodiscard]] std::expected<void, ParamsError> check_integrity(const CalibrationDb& db);

// The module key of a 16-bit FPGA module id: four upper-case hex digits, with 0x1501 read
// as "1002" and 0x200D as "2001".
[[nodiscard]] std::string module_key(std::uint16_t module_id);

// The queries. Lists may be empty; the single-row lookups fail with NotFound. Every one can
// fail with Database.
// Probe shots of the automatic measurement, largest range first.
[[nodiscard]] std::expected<std::vector<RangePulse>, ParamsError> auto_probe_list(
    const CalibrationDb& db, std::uint32_t wavelength_nm);
// Final ranges of the automatic measurement, each range once, smallest first.
[[nodiscard]] std::expected<std::vector<RangePulse>, ParamsError> auto_range_list(
    const CalibrationDb& db, std::string_view module_key, std::uint32_t wavelength_nm);
// The module's wavelengths, ascending.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, ParamsError> wavelengths(
    const CalibrationDb& db, std::string_view module_key);
// The gain sections of a wavelength and pulse width (also rows stored as "_<pulse>"), in
// section order; NotFound when there are none.
[[nodiscard]] std::expected<std::vector<MeasureSpliceParam>, ParamsError> splice_params(
    const CalibrationDb& db, std::string_view module_key, std::uint32_t wavelength_nm,
    std::uint32_t pulse_ns);
// The pulse widths allowed for a range, ascending.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, ParamsError> pulse_widths(
    const CalibrationDb& db, std::string_view module_key, std::uint32_t range_m);
// The calibration row of a wavelength; NotFound when there is none.
[[nodiscard]] std::expected<OtdrMeasureParam, ParamsError> otdr_measure_param(
    const CalibrationDb& db, std::string_view module_key, std::uint32_t wavelength_nm);
// The acquisition geometry of every range (measure_mode 0 rows only), ascending.
[[nodiscard]] std::expected<std::vector<FpgaMeasureParam>, ParamsError> fpga_measure_params(
    const CalibrationDb& db);
// The first of those rows whose range equals range_m; NotFound when there is none.
[[nodiscard]] std::expected<FpgaMeasureParam, ParamsError> fpga_measure_param(
    const CalibrationDb& db, std::uint32_t range_m);

// The settings of one acquisition for the settings and module: FPGA row, gain section 1 and
// calibration row, looked up in that order. Fails with Params for a failing query, Other for
// gain rows without section 1 ("no gain section 1") and for an FPGA row that cannot drive a
// measurement: compound_cnt 0, or a shot, record or trace beyond the bounds above (the text
// names the field and its value). Only reads.
[[nodiscard]] std::expected<MeasureParams, measure::MeasureError> measure_params(
    const CalibrationDb& db, std::string_view module_key,
    const measure::MeasureSettings& settings);

// The range and pulse of the final automatic acquisition: the first entry whose range
// reaches 1.3 times the fibre length, else the last; 500 m and 10 ns for an empty list or a
// length of 50 m or less. Never fails.
[[nodiscard]] RangePulse pick_range_pulse(std::span<const RangePulse> ranges,
                                          double fiber_length_m);

}  // namespace otdr_core::params
