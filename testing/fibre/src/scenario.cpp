/*
 * Turns scenario text into a Scenario and checks that its values are usable. parse splits the text
 * into numbered lines of words, and a LineReader applies each in turn to a record that starts with
 * the defaults, so a later line overrides an earlier scalar but adds to the event lists. The
 * finished record then goes through validate, which also works on a record built by hand. The
 * first error ends the work: errors from reading a line carry its number, those from validate
 * carry 0.
 */
#include "emulator/fibre/scenario.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

namespace emulator::fibre {

// With 1310:0.35 and 1550:0.2, a wavelength of 1430 gives f = 120 / 240 = 0.5 and so 0.275.
double value_at(const PerWavelength& table, std::uint32_t wavelength_nm) {
  if (table.empty()) {
    return 0.0;
  }
  // The first key not below the wavelength; end() means the wavelength lies above every key, and
  // the last entry applies.
  const auto above = table.lower_bound(wavelength_nm);
  if (above == table.end()) {
    return std::prev(above)->second;
  }
  if (above->first == wavelength_nm || above == table.begin()) {
    return above->second;
  }
  // Here the wavelength lies strictly between two keys, so the unsigned differences cannot wrap
  // and the divisor is not zero.
  const auto below = std::prev(above);
  const double f = static_cast<double>(wavelength_nm - below->first) /
                   static_cast<double>(above->first - below->first);
  return below->second + f * (above->second - below->second);
}

std::string ScenarioError::to_string() const {
  return line == 0 ? message : fmt::format("line {}: {}", line, message);
}

namespace {

std::expected<void, ScenarioError> fail(std::string message) {
  return std::unexpected(ScenarioError{0, std::move(message)});
}

// Both bounds are strict, since the model puts its own front and end reflections at 0 and
// length_m.
bool inside(const Scenario& s, double position_m) {
  return std::isfinite(position_m) && position_m > 0.0 && position_m < s.length_m;
}

std::expected<void, ScenarioError> check_event(const Scenario& s, std::string_view kind, double position_m,
                                               double loss_db) {
  if (!inside(s, position_m)) {
    return fail(fmt::format("{} at {} m lies outside the {} m fibre", kind, position_m, s.length_m));
  }
  if (!std::isfinite(loss_db)) {
    return fail(fmt::format("{} at {} m has no finite loss", kind, position_m));
  }
  return {};
}

std::expected<void, ScenarioError> check_reflectance(std::string_view what, double reflectance_db) {
  // Written as a negated comparison so that NaN fails too. Minus infinity passes; the model turns
  // it into a reflection of zero counts.
  if (!(reflectance_db < 0.0)) {
    return fail(fmt::format("{} reflectance {} dB must be below 0 dB", what, reflectance_db));
  }
  return {};
}

}  // namespace

std::expected<void, ScenarioError> validate(const Scenario& s) {
  // The length is checked before any event, because inside() measures positions against it.
  if (!(s.length_m > 0.0) || !std::isfinite(s.length_m)) {
    return fail("the fibre needs a positive length");
  }
  if (!(s.group_index > 0.0) || !std::isfinite(s.group_index)) {
    return fail("the group index must be positive");
  }
  // An empty table passes, as value_at then reads 0.
  for (const auto& [nm, db_km] : s.attenuation_db_km) {
    if (!(db_km >= 0.0) || !std::isfinite(db_km)) {
      return fail(fmt::format("attenuation at {} nm must be a non-negative number", nm));
    }
  }
  for (const auto& [nm, db] : s.backscatter_db) {
    if (!std::isfinite(db)) {
      return fail(fmt::format("backscatter at {} nm must be a number", nm));
    }
  }
  for (const Splice& e : s.splices) {
    if (auto ok = check_event(s, "splice", e.position_m, e.loss_db); !ok) {
      return ok;
    }
  }
  for (const Connector& e : s.connectors) {
    if (auto ok = check_event(s, "connector", e.position_m, e.loss_db); !ok) {
      return ok;
    }
    if (auto ok = check_reflectance("connector", e.reflectance_db); !ok) {
      return ok;
    }
  }
  for (const Bend& e : s.bends) {
    // A bend has a loss per wavelength, so the 0.0 only satisfies check_event, which here tests
    // just the position; the losses follow below.
    if (auto ok = check_event(s, "bend", e.position_m, 0.0); !ok) {
      return ok;
    }
    for (const auto& [nm, db] : e.loss_db) {
      if (!std::isfinite(db)) {
        return fail(fmt::format("bend at {} m has no finite loss at {} nm", e.position_m, nm));
      }
    }
  }
  if (auto ok = check_reflectance("front", s.front_reflectance_db); !ok) {
    return ok;
  }
  if (auto ok = check_reflectance("end", s.end_reflectance_db); !ok) {
    return ok;
  }
  // Zero is allowed for both, giving a receiver without offset or noise, whereas start_level below
  // must be above zero.
  for (const auto& [name, value] : {std::pair{"baseline", s.baseline_counts}, std::pair{"noise", s.noise_counts}}) {
    if (!(value >= 0.0) || !std::isfinite(value)) {
      return fail(fmt::format("{} must be a non-negative number of counts", name));
    }
  }
  if (!(s.start_counts > 0.0) || !std::isfinite(s.start_counts)) {
    return fail("start_level must be a positive number of counts");
  }
  return {};
}

namespace {

// One line of the text, split into blank-separated words.
struct Line {
  // Counts newlines from 1, so settings separated by ';' on one text line share a number.
  std::size_t number;
  // Views into the text given to parse, so that text must outlive them.
  std::vector<std::string_view> words;
};

// Scans once, character by character. "length 2000; noise 0 # quiet" followed by "saturated" on
// the next line gives three entries, numbered 1, 1 and 2.
std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t number = 1;
  Line current{number, {}};
  std::size_t i = 0;
  bool comment = false;
  auto flush = [&] {
    // Blank and comment-only lines are dropped, so each stored line has at least one word.
    // LineReader::read relies on that when it takes the front word.
    if (!current.words.empty()) {
      lines.push_back(std::move(current));
    }
    current = Line{number, {}};
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      // Raised before the flush: the finished line already holds its own number, and flush gives
      // the new one to the line that starts next.
      ++number;
      comment = false;
      flush();
      ++i;
    } else if (comment) {
      // Only a newline ends a comment, so a ';' inside one does not start a new setting.
      ++i;
    } else if (c == '#') {
      comment = true;
      ++i;
    } else if (c == ';') {
      flush();
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else {
      const std::size_t start = i;
      // A word also ends at ';' or '#' without a blank before it: "2000#x" reads as 2000.
      while (i < text.size() && text[i] != '\n' && text[i] != ';' && text[i] != '#' && text[i] != ' ' &&
             text[i] != '\t' && text[i] != '\r') {
        ++i;
      }
      current.words.push_back(text.substr(start, i - start));
    }
  }
  // Stores a last line that has no newline after it.
  flush();
  return lines;
}

// Accepts a word only if all of it is a number that fits T. "12km", an empty word, a leading '+'
// and, for unsigned types, "-1" all give nullopt. std::from_chars ignores the locale, so the
// decimal point is always '.'.
template <typename T>
std::optional<T> number(std::string_view word) {
  T value{};
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc{} || end != word.data() + word.size()) {
    return std::nullopt;
  }
  return value;
}

// Reads the words of one line into the scenario; an error message when they do not fit.
class LineReader {
 public:
  LineReader(const Line& line, Scenario& scenario) : line_(line), s_(scenario) {}

  std::expected<void, ScenarioError> read() {
    // Dispatches on the first word; the rest are its arguments, possibly none, and each handler
    // checks their count itself.
    const std::string_view key = line_.words.front();
    const auto args = std::span(line_.words).subspan(1);
    if (key == "length") return scalar(args, s_.length_m);
    if (key == "group_index") return scalar(args, s_.group_index);
    if (key == "baseline") return scalar(args, s_.baseline_counts);
    if (key == "noise") return scalar(args, s_.noise_counts);
    if (key == "start_level") return scalar(args, s_.start_counts);
    if (key == "front_reflectance") return scalar(args, s_.front_reflectance_db);
    if (key == "end_reflectance") return scalar(args, s_.end_reflectance_db);
    if (key == "seed") return seed(args);
    if (key == "attenuation") return table(args, s_.attenuation_db_km);
    if (key == "backscatter") return table(args, s_.backscatter_db);
    if (key == "splice") return splice(args);
    if (key == "connector") return connector(args);
    if (key == "bend") return bend(args);
    if (key == "light_on_fibre") return flag(args, s_.light_on_fibre);
    if (key == "saturated") return flag(args, s_.saturated);
    return error(fmt::format("unknown keyword \"{}\"", key));
  }

 private:
  using Args = std::span<const std::string_view>;

  std::expected<void, ScenarioError> error(std::string message) const {
    return std::unexpected(ScenarioError{line_.number, std::move(message)});
  }

  std::expected<void, ScenarioError> arity(Args args, std::size_t count) const {
    if (args.size() != count) {
      return error(fmt::format("\"{}\" takes {} value{}, not {}", line_.words.front(), count,
                               count == 1 ? "" : "s", args.size()));
    }
    return {};
  }

  std::expected<double, ScenarioError> real(std::string_view word) const {
    if (auto value = number<double>(word)) {
      return *value;
    }
    return std::unexpected(ScenarioError{line_.number, fmt::format("\"{}\" is not a number", word)});
  }

  // Reads `count` numbers into the given fields, all or none.
  std::expected<void, ScenarioError> reals(Args args, std::initializer_list<std::reference_wrapper<double>> out) const {
    // Checking the count first keeps args[i++] below within range.
    if (auto ok = arity(args, out.size()); !ok) {
      return ok;
    }
    std::size_t i = 0;
    // The reference_wrapper converts to double&, so the assignment reaches the caller's own
    // variable.
    for (double& field : out) {
      auto value = real(args[i++]);
      if (!value) {
        return std::unexpected(value.error());
      }
      field = *value;
    }
    return {};
  }

  std::expected<void, ScenarioError> scalar(Args args, double& field) const { return reals(args, {field}); }

  std::expected<void, ScenarioError> seed(Args args) const {
    if (auto ok = arity(args, 1); !ok) {
      return ok;
    }
    auto value = number<std::uint64_t>(args[0]);
    if (!value) {
      return error(fmt::format("\"{}\" is not a seed (a whole number)", args[0]));
    }
    s_.seed = *value;
    return {};
  }

  // The keyword alone switches the field on; there is no text form for switching it off.
  std::expected<void, ScenarioError> flag(Args args, bool& field) const {
    if (auto ok = arity(args, 0); !ok) {
      return ok;
    }
    field = true;
    return {};
  }

  // "1310:0.35 1550:0.2": entries replace those of the same wavelength.
  std::expected<void, ScenarioError> table(Args args, PerWavelength& out) const {
    if (args.empty()) {
      return error(fmt::format("\"{}\" needs wavelength:value pairs", line_.words.front()));
    }
    for (std::string_view pair : args) {
      const auto colon = pair.find(':');
      const auto nm = number<std::uint32_t>(pair.substr(0, colon));
      // Without a colon, substr(0, npos) is the whole word, so "1310" does parse as a wavelength
      // and only the colon test rejects it. It must also come before substr(colon + 1), which
      // would wrap to 0.
      if (colon == std::string_view::npos || !nm) {
        return error(fmt::format("\"{}\" is not a wavelength:value pair", pair));
      }
      auto value = real(pair.substr(colon + 1));
      if (!value) {
        return std::unexpected(value.error());
      }
      // Entries for other wavelengths stay: "attenuation 1310:0.35" replaces the default at 1310
      // and keeps the one at 1300.
      out[*nm] = *value;
    }
    return {};
  }

  std::expected<void, ScenarioError> splice(Args args) const {
    Splice e{};
    // Reads into a local, so a bad line adds no splice.
    auto ok = reals(args, {e.position_m, e.loss_db});
    if (ok) {
      s_.splices.push_back(e);
    }
    return ok;
  }

  std::expected<void, ScenarioError> connector(Args args) const {
    Connector e{};
    auto ok = reals(args, {e.position_m, e.loss_db, e.reflectance_db});
    if (ok) {
      s_.connectors.push_back(e);
    }
    return ok;
  }

  std::expected<void, ScenarioError> bend(Args args) const {
    if (args.size() < 2) {
      return error("\"bend\" takes a position and wavelength:loss pairs");
    }
    Bend e{};
    auto position = real(args[0]);
    if (!position) {
      return std::unexpected(position.error());
    }
    e.position_m = *position;
    // This table starts empty, unlike the attenuation defaults, so the bend knows only the
    // wavelengths given. With a single pair, value_at applies that loss at every wavelength.
    if (auto ok = table(args.subspan(1), e.loss_db); !ok) {
      return ok;
    }
    s_.bends.push_back(std::move(e));
    return {};
  }

  const Line& line_;
  // A reference, which is why the const methods can still write to the scenario.
  Scenario& s_;
};

}  // namespace

std::expected<Scenario, ScenarioError> parse(std::string_view text) {
  Scenario scenario;
  bool has_length = false;
  for (const Line& line : split_lines(text)) {
    if (auto ok = LineReader(line, scenario).read(); !ok) {
      return std::unexpected(ok.error());
    }
    // Remembered by keyword, because the default length of 0 would look the same as an explicit
    // "length 0"; the latter is left for validate to reject.
    has_length = has_length || line.words.front() == "length";
  }
  if (!has_length) {
    return std::unexpected(ScenarioError{0, "no fibre length given"});
  }
  // Runs only after all lines are read, so an event may stand before the "length" line that its
  // position is checked against.
  if (auto ok = validate(scenario); !ok) {
    return std::unexpected(ok.error());
  }
  return scenario;
}

}  // namespace emulator::fibre
