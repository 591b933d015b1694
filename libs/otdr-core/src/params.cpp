/*
 * Opens a calibration SQLite file read-only and turns rows of its tables into typed records. Every
 * table lookup goes through query_rows, which compiles a fixed statement, binds its parameters,
 * reduces each cell to a double and lets a small reader function narrow the doubles to the
 * record's field types. A caller first gets a connection from open or open_readable and passes it
 * to the lookups, which keep no state of their own. Engine failures come back as database errors.
 * Of the lookups, only those for splice, calibration and single-range FPGA rows turn an empty
 * result into a not-found error; the list lookups return an empty list.
 */
#include "otdr_core/params.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "support/numeric.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace otdr_core::params {
namespace {

ParamsError database_error(std::string message) {
  return ParamsError{ParamsError::Database{std::move(message)}};
}

// The engine keeps one message per connection and later calls replace it, so the text is copied
// into a string here, before anything else uses the handle.
ParamsError engine_error(sqlite3* db) { return database_error(sqlite3_errmsg(db)); }

ParamsError not_found(std::string table, std::string key) {
  return ParamsError{ParamsError::NotFound{std::move(table), std::move(key)}};
}

// ---- Column values ----

// A decimal number: optional sign, digits with an optional point and exponent, or inf,
// infinity and nan in any case. Anything else, also a partly numeric text, gives 0.
double parse_decimal(std::string_view text) {
  // from_chars accepts a minus but no plus, so one plus is dropped. "+-5" keeps its plus and is
  // then refused, giving 0 instead of -5.
  if (text.starts_with('+') && !text.substr(1).starts_with('-')) {
    text.remove_prefix(1);
  }
  // from_chars also takes "nan(chars)", which is no decimal number.
  if (text.empty() || text.find('(') != std::string_view::npos) {
    return 0.0;
  }
  const char* end = text.data() + text.size();
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The test on ptr makes sure that the whole text was a number: "1e999x" is out of range too but
  // ends early, and falls through to 0.
  if (ec == std::errc::result_out_of_range && ptr == end) {
    // Beyond double's range: the wider type tells an overflow (infinity) from an
    // underflow (rounds to zero).
    long double wide = 0.0L;
    auto [wide_ptr, wide_ec] = std::from_chars(text.data(), end, wide);
    if (wide_ec != std::errc{} || wide_ptr != end) {
      return 0.0;
    }
    // Where long double is the wider type, "1e400" is finite there but above double's limit of
    // about 1.8e308 and becomes infinity, while "1e-400" passes this test and the cast below
    // rounds it to 0.
    if (std::fabs(wide) > std::numeric_limits<double>::max()) {
      constexpr double kInf = std::numeric_limits<double>::infinity();
      return wide > 0 ? kInf : -kInf;
    }
    return static_cast<double>(wide);
  }
  return ec == std::errc{} && ptr == end ? value : 0.0;
}

// ---- Field conversions ----

std::uint32_t to_u32(double v) { return support::saturating_cast<std::uint32_t>(v); }
std::uint8_t to_u8(double v) { return support::saturating_cast<std::uint8_t>(v); }
std::uint64_t to_u64(double v) { return support::saturating_cast<std::uint64_t>(v); }

// The nearest 32-bit float. Spelled out beyond float's range, where a plain conversion
// is undefined: values that round past the largest float become infinities.
float to_f32(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr double kOverflow = 0x1.ffffffp127;  // the largest float plus half its ulp
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // The bound itself belongs to infinity: it lies halfway between the largest float and 2^128, and
  // a tie rounds to the even neighbour, which is 2^128.
  if (v >= kOverflow || v <= -kOverflow) {
    return v > 0 ? kInf : -kInf;
  }
  // Values between the largest float and the halfway point round back to the largest float. NaN
  // fails both range tests and reaches the plain cast, which keeps it NaN.
  if (v > kMax || v < -kMax) {
    return static_cast<float>(v > 0 ? kMax : -kMax);
  }
  return static_cast<float>(v);
}

// ---- Statements ----

using Param = std::variant<std::int64_t, std::string>;

// Ties a statement's life to its owner, so each early return in the functions below releases it
// without a call of its own.
struct Finalize {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// Compiling a statement reads the file's schema: it fails for a file that is not a database
// or is locked, and for a table or column the statement names that the file lacks.
std::expected<Statement, ParamsError> prepare(sqlite3* handle, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // The length is passed because a string_view need not end in a zero byte.
  const int rc = sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement statement(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(engine_error(handle));
  }
  return statement;
}

// Goes by the type stored in this row's cell, which in SQLite may differ from row to row within a
// column. The type is asked for before the value is fetched, since fetching may convert the cell.
// The statement must be standing on a row.
std::expected<Value, ParamsError> read_column(sqlite3* db, sqlite3_stmt* statement, int i) {
  switch (sqlite3_column_type(statement, i)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(statement, i);
    case SQLITE_FLOAT:
      return sqlite3_column_double(statement, i);
    case SQLITE_TEXT: {
      const unsigned char* text = sqlite3_column_text(statement, i);
      if (text == nullptr) {
        return std::unexpected(engine_error(db));
      }
      // Asked after the text, so that it counts the bytes of the form just returned. Passing the
      // size to the string also keeps zero bytes inside the text.
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, i));
      return std::string(reinterpret_cast<const char*>(text), size);
    }
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, i));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, i));
      // A blob of length zero also comes back as a null pointer, so only the error code tells it
      // from a failed allocation.
      if (bytes == nullptr && sqlite3_errcode(db) == SQLITE_NOMEM) {
        return std::unexpected(engine_error(db));
      }
      return bytes == nullptr ? std::vector<std::uint8_t>{}
                              : std::vector<std::uint8_t>(bytes, bytes + size);
    }
    default:
      // An SQL NULL, which value_f64 later counts as 0.
      return nullptr;
  }
}

// Runs a fixed statement with its bound parameters and turns every row into a record with
// `read`, which gets the row's columns as numbers (value_f64). Any engine failure discards
// the rows read so far.
template <class Reader>
auto query_rows(const CalibrationDb& db, std::string_view sql, std::initializer_list<Param> params,
                Reader read)
    -> std::expected<std::vector<std::invoke_result_t<Reader, std::span<const double>>>,
                     ParamsError> {
  using Record = std::invoke_result_t<Reader, std::span<const double>>;
  sqlite3* handle = db.native_handle();

  auto prepared = prepare(handle, sql);
  if (!prepared) {
    return std::unexpected(std::move(prepared.error()));
  }
  const Statement statement = std::move(*prepared);
  sqlite3_stmt* raw = statement.get();

  // SQLite numbers placeholders from 1, so the first entry of params fills ?1.
  int index = 1;
  for (const Param& param : params) {
    // The parameters outlive the statement's steps, so the engine need not copy texts.
    const int rc = std::holds_alternative<std::int64_t>(param)
                       ? sqlite3_bind_int64(raw, index, std::get<std::int64_t>(param))
                       : sqlite3_bind_text(raw, index, std::get<std::string>(param).data(),
                                           static_cast<int>(std::get<std::string>(param).size()),
                                           nullptr);
    // More parameters than placeholders fail here. Fewer go unnoticed: an unbound placeholder is
    // NULL, which equals nothing, so the query would just find no rows.
    if (rc != SQLITE_OK) {
      return std::unexpected(engine_error(handle));
    }
    ++index;
  }

  std::vector<Record> records;
  std::vector<double> columns;
  for (;;) {
    const int rc = sqlite3_step(raw);
    // The only successful exit; a query that matches nothing arrives here at once and returns an
    // empty list.
    if (rc == SQLITE_DONE) {
      return records;
    }
    if (rc != SQLITE_ROW) {
      return std::unexpected(engine_error(handle));
    }
    columns.clear();
    for (int i = 0, n = sqlite3_column_count(raw); i < n; ++i) {
      auto value = read_column(handle, raw, i);
      if (!value) {
        return std::unexpected(std::move(value.error()));
      }
      columns.push_back(value_f64(*value));
    }
    // The span points into a buffer that the next row overwrites, so a reader must copy the
    // numbers out and not keep the span.
    records.push_back(read(std::span<const double>(columns)));
  }
}

// The decimal digits of a number, for parameters bound as text.
Param text(std::uint32_t value) { return fmt::format("{}", value); }
Param text(std::string_view value) { return std::string(value); }
// Whether a parameter is bound as text or as an integer matters when the column has no type
// affinity: there SQLite finds '1550' and 1550 unequal. Keep the kind each query uses.
Param integer(std::uint32_t value) { return std::int64_t{value}; }

// The readers address columns by position, so their indices must follow the SELECT list; this one
// serves both kProbeSql and kRangeSql.
RangePulse read_range_pulse(std::span<const double> c) { return {to_u32(c[0]), to_u32(c[1])}; }

std::uint32_t read_u32(std::span<const double> c) { return to_u32(c[0]); }

// Fills the record in the column order of kSpliceSql. Only the sixth column,
// simulate_gear_deviation, stays a double; the others are narrowed to 8 bits.
MeasureSpliceParam read_splice(std::span<const double> c) {
  return {to_u8(c[0]), to_u8(c[1]), to_u8(c[2]), to_u8(c[3]), to_u8(c[4]), c[5], to_u8(c[6])};
}

FpgaMeasureParam read_fpga(std::span<const double> c) {
  return {to_u32(c[0]), to_u32(c[1]), to_u64(c[2]), to_f32(c[3]),
          to_u64(c[4]), to_u8(c[5]),  to_u32(c[6])};
}

// Adding 0 makes SQLite sort by number even if the column holds text, where '10000' would come
// before '500'. This list runs from the longest range to the shortest.
constexpr std::string_view kProbeSql =
    "SELECT range, pulse_width FROM AUTO_MEASURE_DEV_DEFAULT WHERE wave = ?1 "
    "ORDER BY range + 0 DESC";
// Gives one row per distinct range, in ascending order. pick_range_pulse relies on such an order,
// as it takes the first entry that is long enough and falls back on the last.
constexpr std::string_view kRangeSql =
    "SELECT range, pulse_width FROM AUTO_MEASURE_PARAM WHERE wave = ?1 AND module_num = ?2 "
    "GROUP BY range ORDER BY range + 0";
constexpr std::string_view kWavelengthSql =
    "SELECT wave FROM OTDR_MODULE_PARAM WHERE module_num = ?1 ORDER BY wave + 0";
// Matches a pulse width stored plainly or with a leading underscore: for 100 both '100' and '_100'
// are found. ?3 appears twice but is bound once.
constexpr std::string_view kSpliceSql =
    "SELECT section, laser_power, tia_position, after_amplifier, apd_position, "
    "simulate_gear_deviation, splice_mode "
    "FROM MEASURE_SPLICE_PARAM "
    "WHERE module_num = ?1 AND wave = ?2 AND (pulse_width = ?3 OR pulse_width = '_' || ?3) "
    "ORDER BY section + 0";
constexpr std::string_view kPulseSql =
    "SELECT pulse_width FROM OTDR_RANGE_PULSE_WIDTH_PARAM WHERE module_num = ?1 AND range = ?2 "
    "ORDER BY pulse_width + 0";
// Here ?1 is the wavelength and ?2 the module key, the reverse of kSpliceSql, and the caller has
// to bind them in this order.
constexpr std::string_view kCalibrationSql =
    "SELECT fiber_refract, fiber_back_scatter, device_calibrate, user_calibrate, "
    "false_fiber_calibrate "
    "FROM OTDR_MEASURE_PARAM WHERE wave = ?1 AND module_info = ?2 LIMIT 1";
constexpr std::string_view kFpgaSql =
    "SELECT range, hardware_collet_point, compound_cnt, hardware_dpi, insert_cnt, fpga_add_cnt, "
    "ave_collect_time "
    "FROM FPGA_MEASURE_PARAM WHERE measure_mode = '0' ORDER BY range + 0";

// check_readable compiles exactly this list, so a new query must be added here to have its tables
// and columns checked.
constexpr std::array kStatements{kProbeSql,  kRangeSql,       kWavelengthSql, kSpliceSql,
                                 kPulseSql, kCalibrationSql, kFpgaSql};

// The engine opens its file with a plain open(2), which waits for a writer on a FIFO (and on
// some devices) for as long as it takes: only a regular file, or a path that names nothing
// (the engine reports that itself), may go to it.
bool names_other_than_regular_file(const std::string& name) {
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file passes. A failing stat gives false
  // and leaves the report to the engine.
  return ::stat(name.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

// The first finding of the integrity check without the heading of the list it begins.
std::string first_finding(std::string_view findings) {
  constexpr std::string_view kHeading = "*** in database main ***\n";
  if (findings.starts_with(kHeading)) {
    findings.remove_prefix(kHeading.size());
  }
  // Without a line break find returns npos, and substr then yields the whole remaining text.
  return std::string(findings.substr(0, findings.find('\n')));
}

}  // namespace

// The _v2 form accepts a null handle and, if statements are still alive, puts off the real close
// until they are finalized.
void CalibrationDb::Close::operator()(sqlite3* handle) const noexcept { sqlite3_close_v2(handle); }

double value_f64(const Value& value) {
  if (const auto* integer_value = std::get_if<std::int64_t>(&value)) {
    return static_cast<double>(*integer_value);
  }
  if (const auto* real = std::get_if<double>(&value)) {
    return *real;
  }
  if (const auto* text_value = std::get_if<std::string>(&value)) {
    // Trimmed first because from_chars does not skip leading blanks and parse_decimal refuses
    // trailing ones: " 12 " gives 12.
    return parse_decimal(support::trim_white_space(*text_value));
  }
  // Blobs and NULL count as 0, so a reader cannot tell a missing cell from a stored zero.
  return 0.0;
}

std::expected<CalibrationDb, ParamsError> open(const std::filesystem::path& path) {
  std::string name = path.native();
  // The lossy conversion leaves valid UTF-8 unchanged, so a difference means the name holds other
  // bytes. The message uses the converted text, which can be displayed.
  if (std::string shown = support::utf8_lossy(name); shown != name) {
    return std::unexpected(database_error(fmt::format("path is not UTF-8: {}", shown)));
  }
  // The engine reads names that begin with "file:" as URIs whose options could change what
  // is opened; as a relative path the name means the file itself.
  if (name.starts_with("file:")) {
    name.insert(0, "./");
  }
  // Has to come before the engine touches the path, because its open is the call that could block.
  if (names_other_than_regular_file(name)) {
    return std::unexpected(database_error("not a regular file"));
  }
  sqlite3* handle = nullptr;
  // Without the create flag a missing file is an error and no empty database is left behind.
  const int rc = sqlite3_open_v2(name.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
  // Takes ownership before rc is checked: a failed open usually still yields a handle, which holds
  // the message and must be closed. The error copies that message before db is destroyed on
  // return.
  CalibrationDb db(handle);
  if (rc != SQLITE_OK) {
    return std::unexpected(handle != nullptr ? engine_error(handle)
                                             : database_error(sqlite3_errstr(rc)));
  }
  // Success here does not yet show that the file is a database, since SQLite reads the content
  // only when it is needed; check_readable forces that.
  return db;
}

// Compiles each query without running it, so missing tables or columns and a foreign file format
// show up, but the rows' values are not looked at.
std::expected<void, ParamsError> check_readable(const CalibrationDb& db) {
  for (const std::string_view sql : kStatements) {
    if (auto prepared = prepare(db.native_handle(), sql); !prepared) {
      return std::unexpected(std::move(prepared.error()));
    }
  }
  return {};
}

std::expected<CalibrationDb, ParamsError> open_readable(const std::filesystem::path& path) {
  auto db = open(path);
  if (db) {
    if (auto readable = check_readable(*db); !readable) {
      // Returning here destroys db and with it closes the connection.
      return std::unexpected(std::move(readable.error()));
    }
  }
  return db;
}

std::expected<void, ParamsError> check_integrity(const CalibrationDb& db) {
  sqlite3* handle = db.native_handle();
  // One finding is enough to refuse the file and keeps a badly damaged one quick to check.
  auto prepared = prepare(handle, "PRAGMA integrity_check(1)");
  if (!prepared) {
    return std::unexpected(std::move(prepared.error()));
  }
  sqlite3_stmt* statement = prepared->get();
  if (sqlite3_step(statement) != SQLITE_ROW) {
    return std::unexpected(engine_error(handle));
  }
  const unsigned char* text = sqlite3_column_text(statement, 0);
  if (text == nullptr) {
    return std::unexpected(engine_error(handle));
  }
  // This view points into memory of the statement, so it is valid only while prepared lives and is
  // not stepped again; first_finding returns a copy.
  const std::string_view findings(reinterpret_cast<const char*>(text),
                                  static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
  if (findings == "ok") {
    return {};
  }
  return std::unexpected(database_error(first_finding(findings)));
}

// The key is four upper-case hex digits with leading zeros, so 0x42 gives "0042". Two ids share
// the rows of another module: 0x1501 uses key "1002" and 0x200D uses "2001".
std::string module_key(std::uint16_t module_id) {
  std::string key = fmt::format("{:04X}", module_id);
  if (key == "1501") {
    return "1002";
  }
  if (key == "200D") {
    return "2001";
  }
  return key;
}

std::expected<std::vector<RangePulse>, ParamsError> auto_probe_list(const CalibrationDb& db,
                                                                    std::uint32_t wavelength_nm) {
  // The wavelength is bound as an integer here, while the other wavelength lookups bind it as
  // text.
  return query_rows(db, kProbeSql, {integer(wavelength_nm)}, read_range_pulse);
}

std::expected<std::vector<RangePulse>, ParamsError> auto_range_list(const CalibrationDb& db,
                                                                    std::string_view module_key,
                                                                    std::uint32_t wavelength_nm) {
  return query_rows(db, kRangeSql, {text(wavelength_nm), text(module_key)}, read_range_pulse);
}

std::expected<std::vector<std::uint32_t>, ParamsError> wavelengths(const CalibrationDb& db,
                                                                   std::string_view module_key) {
  return query_rows(db, kWavelengthSql, {text(module_key)}, read_u32);
}

std::expected<std::vector<MeasureSpliceParam>, ParamsError> splice_params(
    const CalibrationDb& db, std::string_view module_key, std::uint32_t wavelength_nm,
    std::uint32_t pulse_ns) {
  auto rows = query_rows(db, kSpliceSql, {text(module_key), text(wavelength_nm), text(pulse_ns)},
                         read_splice);
  // Only a query that ran and matched nothing becomes not-found; an engine error is passed on
  // unchanged by the last return.
  if (rows && rows->empty()) {
    return std::unexpected(not_found("MEASURE_SPLICE_PARAM",
                                     fmt::format("{}/{}/{}", module_key, wavelength_nm, pulse_ns)));
  }
  return rows;
}

std::expected<std::vector<std::uint32_t>, ParamsError> pulse_widths(const CalibrationDb& db,
                                                                    std::string_view module_key,
                                                                    std::uint32_t range_m) {
  return query_rows(db, kPulseSql, {text(module_key), integer(range_m)}, read_u32);
}

std::expected<OtdrMeasureParam, ParamsError> otdr_measure_param(const CalibrationDb& db,
                                                                std::string_view module_key,
                                                                std::uint32_t wavelength_nm) {
  auto rows = query_rows(db, kCalibrationSql, {text(wavelength_nm), text(module_key)},
                         [wavelength_nm](std::span<const double> c) {
                           // The wavelength is not among the selected columns, so the sixth field
                           // is filled from the argument.
                           return OtdrMeasureParam{c[0], c[1], c[2], c[3], c[4], wavelength_nm};
                         });
  if (!rows) {
    return std::unexpected(std::move(rows.error()));
  }
  if (rows->empty()) {
    return std::unexpected(
        not_found("OTDR_MEASURE_PARAM", fmt::format("{}/{}", module_key, wavelength_nm)));
  }
  return rows->front();
}

std::expected<std::vector<FpgaMeasureParam>, ParamsError> fpga_measure_params(
    const CalibrationDb& db) {
  return query_rows(db, kFpgaSql, {}, read_fpga);
}

std::expected<FpgaMeasureParam, ParamsError> fpga_measure_param(const CalibrationDb& db,
                                                                std::uint32_t range_m) {
  auto rows = fpga_measure_params(db);
  if (!rows) {
    return std::unexpected(std::move(rows.error()));
  }
  for (const FpgaMeasureParam& row : *rows) {
    // Compares after conversion to a number, so a range stored as the text '5000' or as the
    // integer 5000 matches alike. If several rows share the range, the first one wins.
    if (row.range == range_m) {
      return row;
    }
  }
  return std::unexpected(not_found("FPGA_MEASURE_PARAM", fmt::format("{} m", range_m)));
}

}  // namespace otdr_core::params
