#include "otdr_core/analysis.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <numbers>
#include <span>
#include <utility>

#include "support/numeric.hpp"

namespace otdr_core::analysis {
namespace {

using Levels = std::span<const double>;
__extension__ using i128 = __int128;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double LOWEST = std::numeric_limits<double>::lowest();

// Instruments store 0 dB or a coefficient for another pulse reference in place of the
// fibre's backscatter coefficient; any value outside this range gives reflectances that
// cannot exist, so a typical single-mode coefficient stands in for it.
constexpr double MIN_BACKSCATTER_DB = -90.0;
constexpr double MAX_BACKSCATTER_DB = -70.0;
constexpr double TYPICAL_BACKSCATTER_DB = -80.0;

// A last tenth of the trace whose levels lie within FIBRE_TAIL_DEVIATION_DB of its line (the
// median deviation) and that falls by no more than MAX_FIBRE_ATTENUATION_DB_KM (multimode
// fibre at 850 nm falls by about 3 dB/km) is backscatter, not noise.
constexpr double FIBRE_TAIL_DEVIATION_DB = 0.1;
constexpr double MAX_FIBRE_ATTENUATION_DB_KM = 5.0;

// A reflection of a pulse shorter than this many samples is spread by the smoothing (whose
// long kernel spans 16 samples below 10 us). Its area in dB keeps its height only while it
// is small: the smoothing of levels is linear, a receiver's bandwidth acts on power.
constexpr std::size_t SMOOTHING_SPAN = 16;
constexpr double SPREAD_PEAK_DB = 3.0;

// A launch tail falls faster than this; a fibre (about 0.0001 dB per metre) far slower.
constexpr double LAUNCH_FALL_DB = 0.01;

// The end search: how far past a point (at least END_MIN_REACH samples) the end reflection
// and its tail may stand before the levels must lie the margin lower; a reflection rising
// END_REFLECTION_DB above the fibre there is the end; without one, the end lies where the
// level has fallen END_FALL_DB.
constexpr std::size_t END_MIN_REACH = 20;
// How long a receiver's recovery tail after the end may stay within the margin of the fibre.
constexpr std::size_t END_TAIL_PULSES = 30;
constexpr std::size_t END_MIN_TAIL = 400;
constexpr double END_FALL_DB = 1.0;
constexpr double END_REFLECTION_DB = 1.0;
constexpr double CLIPPED_TOP_DB = 0.01;
// How much more than the fibre the levels may fall over a quarter of a pulse length past a
// step's ramp: the noise of a long pulse's smoothed levels.
constexpr double RAMP_END_DB = 0.1;
// A level this many margins above the noise floor is clear of it; backscatter that stands
// less than one margin more above it where it falls has faded into the noise.
constexpr double CLEAR_MARGINS = 2.0;

// The noise an event must stand above is the section's, or the fibre's just before it over
// this many windows where that is larger: the backscatter's noise grows as it fades, and a
// long section's deviation is that of its clean start.
constexpr std::size_t LOCAL_NOISE_WINDOWS = 2;

// The standard error of a section's slope above which the section is too short to give its
// attenuation.
constexpr double MAX_ATTENUATION_ERROR_DB_KM = 0.03;
// A single-mode fibre's section falls by no more than this.
constexpr double MAX_SECTION_ATTENUATION_DB_KM = 1.0;
constexpr double MIN_SLOPE_POINTS = 4.0;

// Line B over the fibre behind an event spans up to this many windows, but no more levels
// than LONG_LINE_LEVELS where a window is shorter.
constexpr std::size_t LONG_LINE_WINDOWS = 4;
constexpr std::size_t LONG_LINE_LEVELS = 200;

// How many windows of fibre before an event its level and loss are read from; where those
// span more than LOCAL_LINE_LEVELS levels, that many or LONG_LINE_WINDOWS windows: a long
// pulse's windows span kilometres, over which steps too small to be events tilt a line.
constexpr std::size_t LOCAL_LINE_WINDOWS = 20;
constexpr std::size_t LOCAL_LINE_LEVELS = 660;

// A reflection close behind another rises at least this far above the fibre between them
// (the peak the candidate scan asks for: half a dB above the line before it).
constexpr double CLOSE_RISE_DB = 0.5;
// The fewest levels of fibre on either side of a step between the scan's windows.
constexpr std::size_t SHORT_LINE_LEVELS = 20;

// A level at or below 0 dB is a sample without signal: instruments and this module write 0
// where the receiver saw nothing, before the front connector and in the noise past the end.
bool no_signal(double level) { return level <= 0.0; }

std::size_t sat_sub(std::size_t a, std::size_t b) { return b > a ? 0 : a - b; }

// A line's slope in dB per level as a fibre's attenuation in dB/km, and back.
double db_per_km(double slope, double spacing_m) { return slope / spacing_m * -1000.0; }
double slope_of(double db_km, double spacing_m) { return -db_km * spacing_m / 1000.0; }

// Half a pulse length in levels, at least two: how long a rise or fall must hold, and the
// distance over which a level's change is read.
std::size_t half_pulse(std::size_t pw) { return std::max<std::size_t>(pw / 2, 2); }

// A pulse length in levels, SHORT_LINE_LEVELS at least: the shortest line of fibre beside a
// step between the scan's windows.
std::size_t short_line(std::size_t pw) { return std::max(pw, SHORT_LINE_LEVELS); }

// Position of v in the IEEE total order of doubles, as a signed integer.
std::int64_t total_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}
bool total_less(double a, double b) { return total_key(a) < total_key(b); }

// The larger of two values; a not-a-number side is ignored.
double larger(double a, double b) {
  if (std::isnan(a)) {
    return b;
  }
  if (std::isnan(b)) {
    return a;
  }
  return b > a ? b : a;
}

// Largest level in [a, b), skipping not-a-number; LOWEST when there is none.
double max_level(Levels levels, std::size_t a, std::size_t b) {
  double best = LOWEST;
  for (std::size_t j = a; j < b; ++j) {
    if (levels[j] > best) {
      best = levels[j];
    }
  }
  return best;
}

struct Line {
  double slope;
  double intercept;
  [[nodiscard]] double at(std::size_t x) const { return slope * static_cast<double>(x) + intercept; }
};

// The levels are summed as integers, exactly and independently of the order of summation:
// in thousandths of a dB (what the module and SOR files with the usual scale factor give), or
// in millionths when some level is not a whole thousandth (other scale factors), each
// rounded to the nearest millionth. Levels that are not finite, or too large to count in
// these units, cannot be summed: a window holding one has not-a-number sums, as a
// sequential sum over it would.
constexpr double MAX_LEVEL_DB = 1e6;  // keeps every sum within 128 bits

bool summable(double v) { return std::isfinite(v) && std::abs(v) <= MAX_LEVEL_DB; }

// The nearest integer of a value within the range of the units (half away from zero).
std::int64_t nearest(double x) {
  return x >= 0.0 ? static_cast<std::int64_t>(x + 0.5) : -static_cast<std::int64_t>(0.5 - x);
}

// Whether a level scaled to thousandths is a whole number of them.
bool whole_thousandths(double scaled, std::int64_t nearest_whole) {
  return std::abs(scaled - static_cast<double>(nearest_whole)) <= 1e-6;
}

double level_scale(Levels levels) {
  for (const double v : levels) {
    if (summable(v) && !whole_thousandths(v * 1000.0, nearest(v * 1000.0))) {
      return 1e6;
    }
  }
  return 1000.0;
}

std::int64_t units(double v, double scale) { return summable(v) ? nearest(v * scale) : 0; }

// An exact integer sum as a double; the 64-bit conversion is far cheaper where it suffices.
double to_double(i128 v) {
  const auto narrow = static_cast<std::int64_t>(v);
  return narrow == v ? static_cast<double>(narrow) : static_cast<double>(v);
}

// Least-squares lines over windows of one width m from the exact sums of L(x) and x * L(x)
// in units. In the window's own index j = x - a the sums of j and j^2 are the same for
// every window, so a line costs a few integer products and one division.
class WidthFit {
 public:
  explicit WidthFit(std::size_t count, double scale) : m_(static_cast<i128>(count)), m64_(count) {
    sj_ = m_ * (m_ - 1) / 2;
    const i128 sjj = m_ * (m_ - 1) * (2 * m_ - 1) / 6;
    per_slope_unit_ = 1.0 / (static_cast<double>(m_ * sjj - sj_ * sj_) * scale);
    per_mean_unit_ = 1.0 / (static_cast<double>(m_) * scale);
    mean_j_ = static_cast<double>(sj_) / static_cast<double>(m_);
    sj64_ = static_cast<std::uint64_t>(sj_);
  }

  // Whether levels of at most `largest` units in magnitude give a slope numerator
  // m * sum(j * L) - sum(j) * sum(L) = m * sum((j - mean j) * L) within 64 bits: it is at
  // most m^3 / 4 * largest (kept below 2^62, far from any rounding of the bound).
  [[nodiscard]] bool fits_64(std::int64_t largest) const {
    const double m = static_cast<double>(m_);
    return m * m * m * static_cast<double>(largest) < 0x1p64;
  }

  // The same line as operator() where fits_64 holds, in 64-bit arithmetic modulo 2^64:
  // the terms may wrap, the numerator they give is exact.
  [[nodiscard]] Line narrow(std::size_t a, std::int64_t sy, std::uint64_t sxy) const {
    const auto usy = static_cast<std::uint64_t>(sy);
    const std::uint64_t sjy = sxy - static_cast<std::uint64_t>(a) * usy;
    const auto numerator = static_cast<std::int64_t>(m64_ * sjy - sj64_ * usy);
    const double slope = static_cast<double>(numerator) * per_slope_unit_;
    const double mean_x = static_cast<double>(a) + mean_j_;
    return Line{slope, static_cast<double>(sy) * per_mean_unit_ - slope * mean_x};
  }

  // The line over [a, a + m) from the sums of L(x) and of x * L(x) over it.
  [[nodiscard]] Line operator()(std::size_t a, i128 sy, i128 sxy) const {
    const i128 sjy = sxy - static_cast<i128>(a) * sy;
    const double slope = to_double(m_ * sjy - sj_ * sy) * per_slope_unit_;
    const double mean_x = static_cast<double>(a) + mean_j_;
    return Line{slope, to_double(sy) * per_mean_unit_ - slope * mean_x};
  }

 private:
  i128 m_;
  i128 sj_;
  std::uint64_t m64_;
  std::uint64_t sj64_ = 0;
  double per_slope_unit_;  // 1 / (m * sum of j^2 - (sum of j)^2) in dB per unit
  double per_mean_unit_;   // 1 / m in dB per unit
  double mean_j_;
};

// The line over [a, b) summed directly; nothing when it is degenerate (fewer than two points).
std::optional<Line> fit_direct(Levels levels, std::size_t a, std::size_t b, double scale) {
  if (b < a + 2) {
    return std::nullopt;
  }
  i128 sy = 0;
  i128 sxy = 0;
  for (std::size_t j = a; j < b; ++j) {
    if (!summable(levels[j])) {
      return Line{NaN, NaN};
    }
    const std::int64_t u = units(levels[j], scale);
    sy += u;
    sxy += static_cast<i128>(u) * static_cast<i128>(j);
  }
  return WidthFit(b - a, scale)(a, sy, sxy);
}

// An allocator that leaves new elements uninitialised: the prefix sums overwrite every one,
// and clearing tens of megabytes first costs as much as filling them.
template <typename T>
struct Uninitialised : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = Uninitialised<U>;
  };
  Uninitialised() = default;
  template <typename U>
  explicit Uninitialised(const Uninitialised<U>& /*other*/) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
template <typename T>
using SumVector = std::vector<T, Uninitialised<T>>;

// Means and lines over any window of the trace in constant time, from prefix sums.
class WindowSums {
 public:
  explicit WindowSums(Levels levels) : y_(levels.size() + 1) {
    const std::size_t n = levels.size();
    y_[0] = 0;
    // First the units of each level (in y_[j + 1]), in thousandths unless some level is not
    // a whole thousandth; then the prefix sums over them.
    bool any_bad = false;
    std::int64_t largest = 0;
    const auto fill_units = [&](double scale) {
      for (std::size_t j = 0; j < n; ++j) {
        const double v = levels[j];
        if (!summable(v)) {
          any_bad = true;
          y_[j + 1] = 0;
          continue;
        }
        const double scaled = v * scale;
        const std::int64_t u = nearest(scaled);
        if (scale == 1000.0 && !whole_thousandths(scaled, u)) {
          return false;
        }
        y_[j + 1] = u;
        largest = std::max(largest, u < 0 ? -u : u);
      }
      return true;
    };
    scale_ = 1000.0;
    if (!fill_units(scale_)) {
      scale_ = 1e6;
      any_bad = false;
      largest = 0;
      fill_units(scale_);
    }
    largest_ = largest;
    // The sums of x * level fit 64 bits for the traces met in practice (thousandths of a dB,
    // up to some million levels), which halves the memory the scan streams through.
    const i128 bound = static_cast<i128>(largest) * static_cast<i128>(n) * static_cast<i128>(n);
    if (bound < (i128{1} << 62)) {
      xy64_.resize(n + 1);
      xy64_[0] = 0;
      for (std::size_t j = 0; j < n; ++j) {
        xy64_[j + 1] = xy64_[j] + y_[j + 1] * static_cast<std::int64_t>(j);
        y_[j + 1] += y_[j];
      }
    } else {
      xy128_.resize(n + 1);
      xy128_[0] = 0;
      for (std::size_t j = 0; j < n; ++j) {
        xy128_[j + 1] = xy128_[j] + static_cast<i128>(y_[j + 1]) * static_cast<i128>(j);
        y_[j + 1] += y_[j];
      }
    }
    if (any_bad) {
      bad_.resize(n + 1);
      for (std::size_t j = 0; j < n; ++j) {
        bad_[j + 1] = bad_[j] + (summable(levels[j]) ? 0 : 1);
      }
    }
  }

  // The sum of x * level over [a, b) in units.
  [[nodiscard]] i128 sum_xy(std::size_t a, std::size_t b) const {
    return xy64_.empty() ? xy128_[b] - xy128_[a] : static_cast<i128>(xy64_[b] - xy64_[a]);
  }

  // The same sum modulo 2^64.
  [[nodiscard]] std::uint64_t sum_xy_low(std::size_t a, std::size_t b) const {
    return xy64_.empty() ? static_cast<std::uint64_t>(xy128_[b]) - static_cast<std::uint64_t>(xy128_[a])
                         : static_cast<std::uint64_t>(xy64_[b]) - static_cast<std::uint64_t>(xy64_[a]);
  }

  // Whether [a, b) holds a level that cannot be summed.
  [[nodiscard]] bool holds_bad(std::size_t a, std::size_t b) const { return !bad_.empty() && bad_[b] != bad_[a]; }

  // Mean of [a, b); 0.0 when empty.
  [[nodiscard]] double mean(std::size_t a, std::size_t b) const {
    if (b <= a) {
      return 0.0;
    }
    if (holds_bad(a, b)) {
      return NaN;
    }
    return static_cast<double>(y_[b] - y_[a]) / scale_ / static_cast<double>(b - a);
  }

  // The means of the windows [j, j + width) of one width, as a function of j.
  class MeanOf {
   public:
    MeanOf(const WindowSums& sums, std::size_t width)
        : sums_(sums), width_(width), per_unit_(1.0 / (sums.scale_ * static_cast<double>(width))) {}
    [[nodiscard]] double operator()(std::size_t j) const {
      const std::size_t b = j + width_;
      return sums_.holds_bad(j, b) ? NaN : static_cast<double>(sums_.y_[b] - sums_.y_[j]) * per_unit_;
    }

   private:
    const WindowSums& sums_;
    std::size_t width_;
    double per_unit_;
  };
  [[nodiscard]] MeanOf mean_of(std::size_t width) const { return MeanOf(*this, width); }

  // The least-squares line of L(x) against x over [a, b); nothing when it is degenerate.
  [[nodiscard]] std::optional<Line> fit(std::size_t a, std::size_t b) const {
    if (b < a + 2) {
      return std::nullopt;
    }
    if (holds_bad(a, b)) {
      return Line{NaN, NaN};
    }
    return fitter(b - a)(a, b);
  }

  // A line over [a, b) of the width the fitter was made for (at least two points).
  class Fitter {
   public:
    Fitter(const WindowSums& sums, std::size_t width)
        : sums_(sums), fit_(width, sums.scale_), narrow_(fit_.fits_64(sums.largest_)) {}
    [[nodiscard]] Line operator()(std::size_t a, std::size_t b) const {
      if (sums_.holds_bad(a, b)) {
        return Line{NaN, NaN};
      }
      const std::int64_t sy = sums_.y_[b] - sums_.y_[a];
      if (narrow_) {
        return fit_.narrow(a, sy, sums_.sum_xy_low(a, b));
      }
      return fit_(a, sy, sums_.sum_xy(a, b));
    }

   private:
    const WindowSums& sums_;
    WidthFit fit_;
    bool narrow_;  // the line's integer sums fit 64 bits
  };
  [[nodiscard]] Fitter fitter(std::size_t width) const { return Fitter(*this, width); }

 private:
  double scale_;
  std::int64_t largest_ = 0;        // the largest magnitude of a level in units
  SumVector<std::int64_t> y_;     // prefix sums of the levels in units
  SumVector<std::int64_t> xy64_;  // prefix sums of x * level in units, when they fit
  SumVector<i128> xy128_;         // the same otherwise
  std::vector<std::uint32_t> bad_;  // prefix counts of levels that cannot be summed; empty: none
};

// max_level over a window [i, i + width) that slides forward one index at a time, in
// amortised constant time and with the same value: the queue keeps the indices of a
// non-increasing run of levels, not-a-number levels never enter it, and of equal levels the
// earliest stays in front, as in the sequential scan that only replaces on a greater level.
// The queue is a ring: it never holds more than two windows' indices (the window's own and
// those left from before a jump), so it stays in the cache however long the trace.
class SlidingMax {
 public:
  SlidingMax(Levels levels, std::size_t width)
      : levels_(levels), width_(width), queue_(std::bit_ceil(2 * width + 1)), mask_(queue_.size() - 1) {}

  // The maximum of [i, i + width) within the levels; i must not decrease from call to call.
  double operator()(std::size_t i) {
    next_ = std::max(next_, i);  // levels before the window never enter
    for (const std::size_t end = std::min(i + width_, levels_.size()); next_ < end; ++next_) {
      const double v = levels_[next_];
      if (std::isnan(v)) {
        continue;
      }
      while (tail_ > head_ && queue_[(tail_ - 1) & mask_].level < v) {
        --tail_;
      }
      queue_[tail_++ & mask_] = {next_, v};
    }
    while (head_ < tail_ && queue_[head_ & mask_].index < i) {
      ++head_;
    }
    if (head_ == tail_) {
      return LOWEST;
    }
    const double best = queue_[head_ & mask_].level;
    return best > LOWEST ? best : LOWEST;
  }

 private:
  struct Entry {
    std::size_t index;
    double level;
  };
  Levels levels_;
  std::size_t width_;
  std::vector<Entry> queue_;  // live entries from head_ to tail_ (counts, taken by mask)
  std::size_t mask_;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
  std::size_t next_ = 0;  // the next index to enter
};

// The lines of the windows [a, a + w) of one width, each fitted once while the windows a scan
// asks for lie within `span` starts of each other: line B of index i is line A of index
// i + pw + w.
class WindowLines {
 public:
  WindowLines(const WindowSums& sums, std::size_t w, std::size_t span)
      : fit_(sums.fitter(w)), w_(w), starts_(std::bit_ceil(span), NONE), lines_(starts_.size()) {}

  [[nodiscard]] Line operator()(std::size_t a) {
    const std::size_t slot = a & (starts_.size() - 1);
    if (starts_[slot] != a) {
      starts_[slot] = a;
      lines_[slot] = fit_(a, a + w_);
    }
    return lines_[slot];
  }

 private:
  static constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
  WindowSums::Fitter fit_;
  std::size_t w_;
  std::vector<std::size_t> starts_;
  std::vector<Line> lines_;
};

// The step score from the lines before and after i and the peak just after i.
double score_from(const Line& before, const Line& after, double peak, std::size_t i, double splice_loss_db) {
  const double at_i = before.at(i);
  return larger(std::abs(at_i - after.at(i)) / splice_loss_db, 2.0 * (peak - at_i));
}

// Whether score_from(before, after, peak, i, splice_loss_db) > 1, without its division
// where that cannot decide: a step no larger than the threshold gives a quotient of at
// most 1, and the larger of two values exceeds 1 exactly when one of them does.
bool exceeds_one(const Line& before, const Line& after, double peak, std::size_t i, double splice_loss_db) {
  const double at_i = before.at(i);
  if (2.0 * (peak - at_i) > 1.0) {
    return true;
  }
  const double step = std::abs(at_i - after.at(i));
  if (splice_loss_db > 0.0 && !(step > splice_loss_db)) {
    return false;
  }
  return step / splice_loss_db > 1.0;
}

// Whether step_score has windows inside the trace at i.
bool scorable(std::size_t n, std::size_t w, std::size_t pw, std::size_t i) {
  return w > 2 && w <= i && i <= n && pw <= n - i && w <= n - i - pw;
}

std::vector<std::optional<double>> scores_with(const WindowSums& sums, Levels levels, std::size_t w, std::size_t pw,
                                               const AnalysisParams& params, std::size_t first, std::size_t last) {
  const std::size_t n = levels.size();
  if (last < first) {
    return {};
  }
  std::vector<std::optional<double>> scores(last - first + 1);
  const std::size_t lo = std::max(first, w);
  const std::size_t hi = std::min(last, sat_sub(n, pw + w));
  if (w <= 2 || lo > hi) {
    return scores;
  }
  SlidingMax peak(levels, pw);
  const auto fit = sums.fitter(w);
  for (std::size_t i = lo; i <= hi; ++i) {
    scores[i - first] = score_from(fit(i - w, i), fit(i + pw, i + pw + w), peak(i), i, params.splice_loss_db);
  }
  return scores;
}

// The first level with signal: a leading run of no-signal levels is the instrument's
// offset before its front connector, not part of the trace.
std::size_t signal_start(Levels levels) {
  std::size_t z = 0;
  while (z < levels.size() && no_signal(levels[z])) {
    ++z;
  }
  return z;
}

// The launch peak: the largest of the levels in [from, to) in total order, the last of equal
// ones.
std::size_t launch_peak(Levels levels, std::size_t from, std::size_t to) {
  std::size_t peak = from;
  for (std::size_t j = from + 1; j < to; ++j) {
    if (!total_less(levels[j], levels[peak])) {
      peak = j;
    }
  }
  return peak;
}

// Where the search for the launch peak ends: at `to`, or before a reflection that rises, a
// pulse length or more after the highest level so far, more than CLOSE_RISE_DB above the
// lowest level since, for half a pulse length. A launch reel shorter than the search (a
// kilometre at 2.5 us) ends in such a reflection, which is no launch.
std::size_t launch_search_end(Levels levels, std::size_t from, std::size_t to, std::size_t pw) {
  const std::size_t hold = half_pulse(pw);
  std::size_t top = from;
  double lowest = levels[from];
  for (std::size_t j = from + 1; j < to; ++j) {
    if (j >= top + pw && levels[j] > lowest + CLOSE_RISE_DB) {
      const auto end = std::min(j + hold, levels.size());
      if (std::all_of(levels.begin() + static_cast<std::ptrdiff_t>(j), levels.begin() + static_cast<std::ptrdiff_t>(end),
                      [&](double v) { return v > lowest + CLOSE_RISE_DB; })) {
        return j;
      }
    }
    if (levels[j] > levels[top]) {
      top = j;
      lowest = levels[j];
    } else {
      lowest = std::min(lowest, levels[j]);
    }
  }
  return to;
}

// The foot of the rise that ends at `top`: back while the level before is lower, never
// below `floor`.
std::size_t rise_foot(Levels levels, std::size_t top, std::size_t floor) {
  while (top > floor && levels[top - 1] < levels[top]) {
    --top;
  }
  return top;
}

// The foot of a reflection whose highest level is at `top`: back over its top, the levels
// more than half its height above the lowest level within `reach` before it, then down its
// rise, never below `floor`. A long pulse draws a reflection as a plateau, whose levels the
// noise or the averaging leaves uneven.
std::size_t reflection_foot(Levels levels, std::size_t top, std::size_t floor, std::size_t reach) {
  const std::size_t from = std::max(floor, sat_sub(top, reach));
  const double base = *std::min_element(levels.begin() + static_cast<std::ptrdiff_t>(from),
                                        levels.begin() + static_cast<std::ptrdiff_t>(top) + 1, total_less);
  const double half = (levels[top] + base) / 2.0;
  std::size_t crest = top;
  while (crest > floor && levels[crest - 1] > half) {
    --crest;
  }
  return rise_foot(levels, crest, floor);
}

// Where the fibre starts behind the launch: from `from` (one or two pulse lengths past the
// launch peak) on, past the levels that still fall by more than LAUNCH_FALL_DB per sample, the
// launch reflection's tail, which real receivers draw out over tens of pulse lengths; at most
// a tenth of the trace.
std::size_t launch_settled(Levels levels, std::size_t from, std::size_t pw) {
  const std::size_t m = half_pulse(pw);
  const std::size_t last = std::max(from, levels.size() / 10);
  std::size_t j = from;
  while (j < last && levels[j] - levels[j + m] > LAUNCH_FALL_DB * static_cast<double>(m)) {
    ++j;
  }
  return j;
}

// The noise floor: the median (upper of two) of the last tenth of the trace in total order,
// leaving out the no-signal levels, which would otherwise pull it to 0 dB on nearly every
// trace; 0 when the last tenth holds nothing else.
double noise_floor(Levels levels) {
  const std::size_t count = levels.size() / 10;
  std::vector<double> tail;
  tail.reserve(count);
  for (auto it = levels.end() - static_cast<std::ptrdiff_t>(count); it != levels.end(); ++it) {
    if (!no_signal(*it)) {
      tail.push_back(*it);
    }
  }
  if (tail.empty()) {
    return 0.0;
  }
  const auto middle = tail.begin() + static_cast<std::ptrdiff_t>(tail.size() / 2);
  std::nth_element(tail.begin(), middle, tail.end(), total_less);
  return *middle;
}

// Where a trace that ends in a receiver's recovery tail would reach the noise: its last tenth
// keeps falling, each of its quarters lower than the one before by a quarter of the margin,
// so that its median is a level of the tail and lies above much of the fibre. The noise lies
// below the tail's end, which stands for it. Nothing when the last tenth is no such tail:
// noise, or a fall into it, stays level for the rest.
std::optional<double> recovery_floor(const WindowSums& sums, std::size_t n, double margin) {
  const std::size_t quarter = n / 40;
  if (quarter < 2) {
    return std::nullopt;
  }
  const std::size_t from = n - 4 * quarter;
  double before = sums.mean(from, from + quarter);
  for (std::size_t q = 1; q < 4; ++q) {
    const double here = sums.mean(from + q * quarter, from + (q + 1) * quarter);
    if (!(here < before - margin / 4.0)) {
      return std::nullopt;
    }
    before = here;
  }
  return before;
}

// Whether the trace never reaches the noise: its last tenth is still a line of backscatter
// (the fibre runs past the end of the trace), falling as a fibre does and lying close to the
// line apart from reflections, so that no noise floor can be read from it. Noise deviates
// from any line by far more; a receiver's recovery tail falls far faster than any fibre.
bool ends_on_fibre(const WindowSums& sums, Levels levels, double spacing_m) {
  const std::size_t n = levels.size();
  const std::size_t from = n - n / 10;
  const auto line = sums.fit(from, n);
  if (!line) {
    return false;
  }
  const double attenuation_db_km = db_per_km(line->slope, spacing_m);
  if (!(attenuation_db_km > 0.0 && attenuation_db_km <= MAX_FIBRE_ATTENUATION_DB_KM)) {
    return false;
  }
  std::vector<double> deviations(n - from);
  for (std::size_t j = from; j < n; ++j) {
    deviations[j - from] = std::abs(levels[j] - line->at(j));
  }
  const auto middle = deviations.begin() + static_cast<std::ptrdiff_t>(deviations.size() / 2);
  std::nth_element(deviations.begin(), middle, deviations.end());
  return *middle < FIBRE_TAIL_DEVIATION_DB;
}

// Whether [a, b) holds the fibre going on behind `at`: backscatter that stands above `noise`
// and falls as a fibre does (by no more than `max_db_km`), along a line that stands above
// `lowest` at `at`, the least the fibre before could have stepped down to. A reflection
// followed by a step of less than the margin is no end, however long the pulse.
bool fibre_goes_on(const WindowSums& sums, double spacing_m, std::size_t at, std::size_t a, std::size_t b,
                   double lowest, double noise, double max_db_km = MAX_FIBRE_ATTENUATION_DB_KM) {
  if (b < a + 2) {
    return false;
  }
  const auto line = sums.fit(a, b);
  if (!line || !(sums.mean(a, b) > noise && line->at(at) > lowest)) {
    return false;
  }
  const double attenuation_db_km = db_per_km(line->slope, spacing_m);
  return attenuation_db_km >= -1.0 && attenuation_db_km <= max_db_km;
}

// The end point E and where the backscatter has faded into the noise, at E or before it.
struct EndPoint {
  std::size_t e;
  std::size_t fade;
  std::size_t foot = e;  // where the end's reflection rises from, if one stands out
};

// The end point E, about a pulse length before the fall into the noise, as the candidate
// scan and the end's measurement window expect it. The trace enters the noise at the first l
// from `first` on where the mean of the 3pw levels from l lies below noise + margin (none:
// E = n - 1). Real receivers recover from the end reflection over many pulse lengths, and
// their tails hold plateaus and ghost reflections, so the fibre's end is found from the
// front: it is the first point whose level (the mean of the pw levels from it) lies more
// than the margin above every level from a reach after it up to the noise, and whose fibre
// (the lower of its level and the level a reach before it, which leaves out a reflection)
// lies more than the margin above every level from a tail's length on. Then either the
// end reflection stands out near it (E a pulse length before its top), or E is the last
// point before the fall that is still within END_FALL_DB of that level.
EndPoint end_point(const WindowSums& sums, Levels levels, double spacing_m, std::size_t pw, std::size_t first,
                   double noise, double margin) {
  const std::size_t n = levels.size();
  const auto mean_3pw = sums.mean_of(3 * pw);
  std::size_t entry = first;
  while (entry + 3 * pw <= n && !(mean_3pw(entry) < noise + margin)) {
    ++entry;
  }
  if (entry + 3 * pw > n) {
    return {n - 1, n - 1};
  }
  const auto level = sums.mean_of(pw);  // the level at j: the mean of the pw levels from j
  const std::size_t reach = std::max(4 * pw, END_MIN_REACH);
  const std::size_t tail = std::max(END_TAIL_PULSES * pw, END_MIN_TAIL);
  // From the noise entry back: the highest level from a reach after j on, and the highest of
  // the lower of each level and the level a reach later (which leaves out narrow reflections,
  // ghosts, in the tail) from a tail's length after j on; the level reached at the entry
  // stands for the points past it.
  // The levels from j up to the entry that the walk looks back on, each computed once.
  std::vector<double> seen(std::bit_ceil(tail + reach + 1));
  const std::size_t mask = seen.size() - 1;
  const auto seen_at = [&](std::size_t k) { return seen[k & mask]; };
  seen[entry & mask] = level(entry);
  const double reached = mean_3pw(entry);
  double after_reach = reached;
  double after_tail = reached;
  std::size_t fall = entry;
  for (std::size_t j = entry; j-- > first;) {
    const double here = level(j);
    seen[j & mask] = here;
    if (j + reach <= entry) {
      after_reach = larger(after_reach, seen_at(j + reach));
    }
    if (const std::size_t p = j + tail; p <= entry) {
      after_tail = larger(after_tail, p + reach <= entry ? std::min(seen_at(p), seen_at(p + reach)) : seen_at(p));
    }
    if (here > after_reach + margin) {
      // Within a reach of the fibre's start, the level there stands for the one a reach back.
      const double fibre = std::min(here, level(j >= first + reach ? j - reach : first));
      if (fibre > after_tail + margin && !fibre_goes_on(sums, spacing_m, j, j + reach, std::min(j + 2 * reach, entry),
                                                         fibre - margin, noise + margin)) {
        fall = j;
      }
    }
  }
  const std::size_t from = sat_sub(fall, reach);
  const std::size_t to = std::min(fall + reach, n);
  const double clear = noise + CLEAR_MARGINS * margin;
  // The fibre's own fall, where it stands clear of the noise: a long pulse's reach spans
  // kilometres, over which the fibre before a weak end falls by nearly the margin, and the
  // fall is found there, up to a reach before the end. The fibre a reach before it stands
  // higher than a weak end's reflection, which stands higher above the fibre's line.
  const auto before_fall = sums.fit(sat_sub(fall, reach), fall);
  const bool along_fibre = before_fall && before_fall->slope < 0.0 && level(fall) >= clear + margin &&
                           db_per_km(before_fall->slope, spacing_m) <= MAX_SECTION_ATTENUATION_DB_KM;
  const double slope = along_fibre ? before_fall->slope : 0.0;
  const auto above_fibre = [&](std::size_t j) {
    return levels[j] - slope * (static_cast<double>(j) - static_cast<double>(fall));
  };
  // Of equal highest levels the last: a connector clipped at full scale may stand as high as
  // the end's reflection within the reach, but the end lies behind it.
  std::size_t top = from;
  for (std::size_t j = from; j < to; ++j) {
    if (above_fibre(j) >= above_fibre(top)) {
      top = j;
    }
  }
  // So is a reflection as high behind fibre that stands clear of the noise, within the levels
  // the fall's level a reach on averages: the averaging leaves clipped tops a few thousandths
  // of a dB apart, and a connector close before the end may stand at the fall.
  const double highest = levels[top];
  double dip = highest;
  for (std::size_t j = top + 1; j < std::min(to + pw, n); ++j) {
    dip = std::min(dip, levels[j]);
    if (dip < highest - END_REFLECTION_DB && dip > clear && levels[j] >= highest - CLIPPED_TOP_DB) {
      top = j;
      break;
    }
  }
  while (top > first && levels[top - 1] == levels[top]) {
    --top;  // to the start of a clipped top
  }
  // The reflection holds for a pulse length: a noise spike does not.
  const double held = level(sat_sub(top, pw / 2));
  // Its foot: back from the top over a clipped top, whose levels the averaging leaves a
  // thousandth of a dB or so apart, then down its rise.
  std::size_t crest = top;
  while (crest > first && levels[crest - 1] >= levels[top] - CLIPPED_TOP_DB) {
    --crest;
  }
  const std::size_t foot = rise_foot(levels, crest, first);
  // Against the fibre a pulse length before its foot, carried on to the top.
  const double fibre_at_top =
      level(sat_sub(foot, pw)) + slope * (static_cast<double>(top) - static_cast<double>(sat_sub(foot, pw)));
  if (held > fibre_at_top + END_REFLECTION_DB && held > clear) {
    // A pulse length before the reflection's foot: its rise may last longer than a pulse.
    const std::size_t e = std::max(sat_sub(foot, pw), first);
    return {e, e, std::max(foot, e)};
  }
  // The fibre behind a step's ramp that starts within the pulse length from j: the first
  // level up to a pulse length and a half on that the levels fall from, over a quarter of a
  // pulse length, by no more than the fibre does and RAMP_END_DB, where a line over half
  // a pulse length from it stands clear of the noise and falls as single-mode fibre does (the
  // end's own fall, in power linear over the pulse, falls faster).
  const auto fibre_behind_ramp = [&](std::size_t j) -> std::optional<std::size_t> {
    const std::size_t quarter = std::max<std::size_t>(pw / 4, 1);
    const std::size_t span = std::max({pw / 2, quarter, END_MIN_REACH});
    const double fibre_fall = -slope * static_cast<double>(quarter) + RAMP_END_DB;
    for (std::size_t b = j + 1; b <= j + pw + pw / 2 && b + span <= n; ++b) {
      if (levels[b] - levels[b + quarter] > fibre_fall) {
        continue;  // on the ramp
      }
      return fibre_goes_on(sums, spacing_m, b, b, b + span, LOWEST, clear + margin, MAX_SECTION_ATTENUATION_DB_KM)
                 ? std::optional(b)
                 : std::nullopt;
    }
    return std::nullopt;
  };
  // The edge follows the fibre's own fall from `base` on.
  std::size_t base = fall;
  const auto edge = [&](std::size_t j) {
    return level(base) + slope * (static_cast<double>(j) - static_cast<double>(base)) - END_FALL_DB;
  };
  std::size_t e = fall;
  for (;;) {
    while (e + 1 + pw <= n && e + 1 < base + 2 * reach && level(e + 1) >= edge(e + 1)) {
      ++e;
    }
    // A step of more than END_FALL_DB within the reach before the end meets the margin with
    // the fibre's fall over it: where fibre clear of the noise goes on behind the step's ramp,
    // the edge goes on from there (a 2 dB splice 3 km before a weak end at 10 us had been the
    // end, or was lost from the total).
    if (!(e + 1 + pw <= n && level(e + 1) < edge(e + 1))) {
      break;
    }
    const auto fibre = fibre_behind_ramp(e);
    if (!fibre) {
      break;
    }
    base = *fibre;
    e = *fibre;
  }
  // Backscatter that fades into the noise rather than falling into it has not shown the
  // fibre's end: its reflection may still stand clear above the noise further on. Where the
  // backscatter stands less than a margin more than clear above the noise, it holds no event
  // and bends away from the fibre's line: the scan stops there.
  if (level(fall) < clear + margin) {
    std::size_t fade = first;
    while (fade < e && !(mean_3pw(fade) < clear + margin)) {
      ++fade;
    }
    // A fibre never clear of the noise has not faded: its noise floor is no floor.
    for (std::size_t j = entry; fade > first + reach && j + pw <= n; ++j) {
      if (level(j) > clear) {
        const std::size_t peak = launch_peak(levels, j, std::min(j + reach, n));
        return {std::max(sat_sub(reflection_foot(levels, peak, entry, reach), pw), entry), fade};
      }
    }
    return {e, fade > first + reach ? fade : e};
  }
  return {e, e};
}

struct Candidate {
  std::size_t index;
  bool end;
  bool close = false;   // a reflection rising from the tail of the one before it
  bool hidden = false;  // a step between the scan's windows
  bool past_ramp = false;  // a step the smoothing spread past the pulse length between them
};

// Where the trace after a reflection at or after `from` has come back down to `level`:
// the first index from the reflection's top on at or below it, `limit` at most. The
// receiver and the smoothing spread a reflection over more than a pulse length, and nothing
// inside that tail is a level of the fibre.
std::size_t settled(Levels levels, std::size_t from, std::size_t width, std::size_t limit, double level) {
  const std::size_t top_end = std::min(from + width, limit);
  if (top_end <= from) {
    return from;
  }
  std::size_t j = launch_peak(levels, from, top_end);
  while (j < limit && levels[j] > level) {
    ++j;
  }
  return j;
}

// The root mean square deviation of the levels in [a, b) from a line (over one level at
// least).
double rms_about(Levels levels, const Line& line, std::size_t a, std::size_t b) {
  double squares = 0.0;
  for (std::size_t j = a; j < b; ++j) {
    const double d = levels[j] - line.at(j);
    squares += d * d;
  }
  return std::sqrt(squares / static_cast<double>(std::max<std::size_t>(sat_sub(b, a), 1)));
}

// The root mean square deviation of the levels in [a, b) from their line; 0 without one.
double deviation(const WindowSums& sums, Levels levels, std::size_t a, std::size_t b) {
  const auto line = sums.fit(a, b);
  return line ? rms_about(levels, *line, a, b) : 0.0;
}

// The noise of levels at `level`, given the noise `rms` of levels at `measured_at`: a
// receiver's noise has the same power all along, so in dB it grows tenfold with every 5 dB
// the backscatter falls. Where the backscatter fades, it grows from one event to the next.
double noise_at(double rms, double measured_at, double level) {
  return rms * std::pow(10.0, std::max(measured_at - level, 0.0) / 5.0);
}

struct Rise {
  std::size_t index;  // the first level of the rise
  double fibre;       // the lowest level before it, the fibre between the reflections
};

// A reflection rising from `from` on, before `to`: the first level more than `rise` above
// the lowest level since `from`, that stays so for `width` levels.
std::optional<Rise> rise_behind(Levels levels, std::size_t from, std::size_t to, std::size_t width, double rise) {
  if (from >= to) {
    return std::nullopt;
  }
  double lowest = levels[from];
  std::size_t above = 0;
  for (std::size_t j = from + 1; j < to; ++j) {
    if (levels[j] > lowest + rise) {
      if (++above == width) {
        return Rise{j + 1 - width, lowest};
      }
    } else {
      above = 0;
      lowest = std::min(lowest, levels[j]);
    }
  }
  return std::nullopt;
}

// A step down in [from, to): the first j, at least `width` levels on, where the mean of the
// `width` levels from j lies more than `drop` below the line of the fibre from `from` to j.
std::optional<std::size_t> step_behind(const WindowSums& sums, std::size_t from, std::size_t to, std::size_t width,
                                       double drop) {
  const auto mean = sums.mean_of(width);
  for (std::size_t j = from + width; j + width <= to; ++j) {
    const auto line = sums.fit(from, j);
    if (line && mean(j) < line->at(j + width / 2) - drop) {
      return j;
    }
  }
  return std::nullopt;
}

// A step in the fibre from `from` on that the scan's windows cannot reach: an index in
// [from + width, to) where the line of the fibre before it and the line of the fibre a pulse
// length on (where the pulse has drawn the step out) lie more than `threshold` apart, the
// furthest apart of those within the pulse length that follows. The line before spans
// `width` levels at least and a window at most, which a field trace's slow ripple moves
// less; the line after spans `width`, ending by `limit`, which a next step a window on does
// not tilt. Both must fall alike, as fibre does (a line over another step's ramp does not),
// and stand apart by more than five times the noise of the fibre the search starts on, as
// an event's step must. A reflection of CLOSE_RISE_DB or more between them is no step: the
// search goes on behind its tail.
std::optional<std::size_t> hidden_step(const WindowSums& sums, Levels levels, std::size_t from, std::size_t to,
                                       std::size_t limit, std::size_t pw, std::size_t width, std::size_t w,
                                       double threshold) {
  const auto a_from = [&](std::size_t j) { return std::max(from, sat_sub(j, w)); };
  const auto b_end = [&](std::size_t j) { return std::min(j + pw + width, limit); };
  const auto before = [&](std::size_t j) { return *sums.fit(a_from(j), j); };
  const auto after = [&](std::size_t j) { return *sums.fit(j + pw, b_end(j)); };
  const auto apart = [&](std::size_t j) { return std::abs(before(j).at(j) - after(j).at(j)); };
  SlidingMax top(levels.first(limit), pw + width);
  std::optional<double> least_apart;  // five times the noise, once asked for
  const auto fibre_either_side = [&](std::size_t j) {
    if (!least_apart) {
      least_apart = 5.0 * deviation(sums, levels, from, from + width);
    }
    return std::abs(before(j).slope - after(j).slope) * static_cast<double>(width) <= threshold / 2.0 &&
           apart(j) > *least_apart;
  };
  for (std::size_t j = from + width; j < to && j + pw + width <= limit; ++j) {
    if (!(apart(j) > threshold)) {
      continue;
    }
    // The fibre falls: the highest it stands over the lines' span is at their starts. A
    // smaller bump is a step's own reflection, which the step's measurement finds.
    const Line a = before(j);
    if (top(j) > std::max(a.at(j), after(j).at(j + pw)) + std::max(threshold, CLOSE_RISE_DB)) {
      j = settled(levels, j, pw + width, limit, a.at(j)) + pw + width;
      from = j - width;
      least_apart.reset();
      continue;
    }
    if (!fibre_either_side(j)) {
      continue;
    }
    std::size_t best = j;
    for (std::size_t i = j + 1; i <= j + pw && i + pw + width <= limit; ++i) {
      if (!total_less(apart(i), apart(best)) && fibre_either_side(i)) {
        best = i;
      }
    }
    return best;
  }
  return std::nullopt;
}

// The step candidates before the end point E, then the end candidate.
std::vector<Candidate> candidates(const WindowSums& sums, Levels levels, double spacing_m, std::size_t pw,
                                  std::size_t w, std::size_t start, std::optional<std::size_t> early_step,
                                  std::size_t fade, std::size_t end, double noise, const AnalysisParams& params) {
  std::vector<Candidate> found;
  if (early_step) {
    found.push_back({*early_step, false});
  }
  // The scan stops where the backscatter has faded into the noise: nothing past it is an event
  // but the end.
  const std::size_t e = fade;
  const std::size_t first = start + w;
  // Whether the levels in [from, to) lie along a line that changes by less than `tolerance`
  // over a window: fibre a gainer raised, which is no reflection's tail.
  const auto lies_flat = [&](std::size_t from, std::size_t to, double tolerance) {
    const auto line = sums.fit(from, to);
    return line && std::abs(line->slope) * static_cast<double>(w) < tolerance;
  };
  // The scan cannot see a reflection rising between its windows, closer behind the launch
  // or a candidate than three pulse lengths plus a window, which a technician sees at once
  // (a launch reel's end, a connector close behind another): look for it between the tail
  // before and where the scan goes on, which then goes on behind it.
  const auto look_behind = [&](std::size_t tail, std::size_t i, double rise) {
    while (const auto close = rise_behind(levels, tail, std::min(i, e), half_pulse(pw), rise)) {
      found.push_back({close->index, false, true});
      tail = settled(levels, close->index, 4 * pw, e, close->fibre);
      // A gainer's step up rises as a reflection does, but its level never comes back down:
      // where it has not within three pulse lengths, and the fibre there lies flat over a
      // pulse length, there is no tail to pass over (the scan passed over a bend 6 pulse
      // lengths on).
      if (const std::size_t from = close->index + 3 * pw;
          tail > from && from + short_line(pw) <= e && lies_flat(from, from + short_line(pw), std::max(0.15, rise))) {
        tail = from;
      }
      i = std::max(close->index + 3 * pw + w, tail + w);
    }
    return i;
  };
  // Nor can the scan see a step between its windows: within the first window behind the
  // launch, behind a candidate before it goes on, or within its last windows before E. Fibre
  // a pulse length long on either side shows one, where the two lie more than the splice
  // threshold apart. The scan goes on a window behind the step's ramp; a reflection rising
  // (by `rise`) in such a stretch is taken as behind a candidate.
  const std::size_t width = short_line(pw);
  const auto between_windows = [&](std::size_t from, std::size_t to, double rise) {
    while (from < to) {
      const auto reflection = rise_behind(levels, from, std::min(to, e), half_pulse(pw), rise);
      if (const auto step = hidden_step(sums, levels, from, reflection ? reflection->index : to, e, pw, width, w,
                                        params.splice_loss_db)) {
        found.push_back({.index = *step, .end = false, .hidden = true});
        from = *step + pw;
        to = std::max(to, *step + pw + w);
      } else if (reflection) {
        found.push_back({reflection->index, false, true});
        from = settled(levels, reflection->index, 4 * pw, e, reflection->fibre);
        to = std::max({to, reflection->index + 3 * pw + w, from + w});
      } else {
        break;
      }
    }
    return to;
  };
  std::size_t unseen_from = early_step ? *early_step + 2 * pw : start;  // where no search has looked yet
  if (first + w + pw < e) {
    // Every index the scan reaches has both windows inside the trace; the scores are
    // computed as the scan goes, at indices that never decrease. The lines a step's ramp on
    // (see ramp_step) are line A of later indices, so the ring of lines spans them too.
    const std::size_t ramp = pw + SMOOTHING_SPAN;
    const bool ramp_hides = pw < 2 * SMOOTHING_SPAN;
    SlidingMax peak(levels, pw);
    WindowLines lines(sums, w, (ramp_hides ? ramp : pw) + w + 1);
    const auto score = [&](std::size_t j) {
      return score_from(lines(j - w), lines(j + pw), peak(j), j, params.splice_loss_db);
    };
    // Behind the launch, where the trace stands highest above the noise, a reflection too weak
    // for the scan's half a dB would still tilt the scan's first window: a rise of the splice
    // threshold, held for half a pulse length, counts there.
    std::size_t i = early_step ? std::max(first, *early_step + 3 * pw + w) : look_behind(start, first, params.splice_loss_db);
    if (found.size() == (early_step ? 1U : 0U)) {
      i = between_windows(unseen_from, i, params.splice_loss_db);
    }
    // Behind a gainer the level stays above the one before it, yet the fibre there is no
    // reflection's tail to pass over: it lies along a line as flat as the fibre within the
    // window that follows the event.
    const auto raised_fibre = [&](std::size_t best) {
      const std::size_t from = best + 3 * pw;
      const double flat = std::max(0.15, 5.0 * deviation(sums, levels, best - w, best));
      return lies_flat(from, std::min(from + w, e), flat) &&
             sums.mean(from, std::min(from + w, e)) > sums.mean(best - w, best);
    };
    // The smoothing draws a step out over its span past the pulse, its ramp: at pulses
    // shorter than twice its span (ramp_hides), a line B a pulse length on still holds much
    // of the ramp, and steps of a quarter more than the threshold scored less than it. Where
    // the fibre past the ramp stands more than the threshold from line A, a step between
    // fibre on either side is looked for there, over lines of two windows, which the noise
    // of a real trace tilts less (one window found steps of 0.3 dB in the ripple of a 10 ns
    // trace), once over each stretch of a ramp's length.
    std::size_t ramp_seen_to = 0;  // where the search behind a ramp has looked up to
    const auto ramp_step = [&](std::size_t j) -> std::optional<std::size_t> {
      const Line& a = lines(j - w);
      const Line after = lines(j + ramp);
      // Both lie along fibre, falling alike: not a launch's tail, nor a reflection's rise.
      if (!(std::abs(a.at(j) - after.at(j)) > params.splice_loss_db) ||
          !(std::abs(a.slope - after.slope) * static_cast<double>(w) <= params.splice_loss_db / 2.0)) {
        return std::nullopt;
      }
      ramp_seen_to = j + ramp + 1;
      // A bump above the fibre on either side is a reflection's, which is no step.
      if (max_level(levels, j, j + ramp) > std::max(a.at(j), after.at(j + ramp)) + params.splice_loss_db) {
        return std::nullopt;
      }
      const std::size_t from = std::max(sat_sub(j, 2 * w), start);
      if (const auto step = hidden_step(sums, levels, from, j + ramp + 1, e, ramp, 2 * width, 2 * w,
                                        params.splice_loss_db)) {
        return step;
      }
      // A second step close behind tilts the longer lines past the ramp: one window's lines
      // part the first step where the window behind the line past its ramp stands the
      // threshold further from the fibre before it yet, the same way (ripple, which these
      // lines also see, comes back).
      const auto step = hidden_step(sums, levels, from, j + ramp + 1, e, ramp, width, w, params.splice_loss_db);
      if (!step || *step + ramp + 2 * w > e) {
        return std::nullopt;
      }
      const std::size_t further = *step + ramp + w;
      const Line past = lines(*step + ramp);
      const double first_step = past.at(further) - sums.fit(sat_sub(*step, w), *step)->at(further);
      const double second_step = sums.mean(further, further + w) - past.at(further + w / 2);
      const double least = std::max(params.splice_loss_db, 10.0 * deviation(sums, levels, from, *step));
      if (!(first_step * second_step > 0.0 && std::abs(first_step) > least && std::abs(second_step) > least)) {
        return std::nullopt;
      }
      return step;
    };
    while (i + w + pw < e) {
      std::optional<Candidate> candidate;
      if (exceeds_one(lines(i - w), lines(i + pw), peak(i), i, params.splice_loss_db)) {
        const std::size_t hi = std::min(i + w + pw, sat_sub(e, w + pw + 1));
        std::size_t best = i;
        double best_score = score(i);
        for (std::size_t j = i + 1; j <= hi; ++j) {
          const double at_j = score(j);
          if (!total_less(at_j, best_score)) {
            best = j;
            best_score = at_j;
          }
        }
        // The best of the range may be a second event whose score outweighs that of a step
        // the scan saw first: that step lies between the scan's first window and the second
        // event, which lies at the best, or a pulse length before it where a reflection as
        // wide as the pulse draws the score to its far side: one that stands above the fibre
        // by the threshold and the noise (a connector of -52 dB at 3 us stands 0.4 dB above
        // it, and a line over its top stood apart from the fibre as a step would). At pulses
        // shorter than the smoothing, the range is barely longer than the lines a step needs
        // on either side.
        if (pw >= SMOOTHING_SPAN && best > i + 2 * pw) {
          const auto fibre = sums.fit(i - w, i);
          const double rise = std::max(params.splice_loss_db, 5.0 * deviation(sums, levels, i - w, i));
          const bool reflection = fibre && max_level(levels, best - pw, best) > fibre->at(best) + rise;
          const std::size_t second = reflection ? best - pw : best;
          if (const auto step =
                  hidden_step(sums, levels, i - w, second - pw, second, pw, width, w, params.splice_loss_db)) {
            found.push_back({.index = *step, .end = false, .hidden = true});
          }
        }
        candidate = Candidate{best, false};
      } else if (ramp_hides && i >= ramp_seen_to && i + ramp + w < e) {
        if (const auto step = ramp_step(i)) {
          candidate = Candidate{.index = *step, .end = false, .past_ramp = true};
        }
      }
      if (!candidate) {
        ++i;
        continue;
      }
      const std::size_t best = candidate->index;
      found.push_back(*candidate);
      // The next window before a candidate starts behind this one's reflection.
      const double before = sums.mean(best - w, best);
      const double rise = std::max(CLOSE_RISE_DB, 5.0 * deviation(sums, levels, best - w, best));
      // Where no reflection stands three pulse lengths on, there is no tail to pass over.
      const bool standing = sums.mean(std::min(best + 3 * pw, e), std::min(best + 4 * pw, e)) >= before + rise;
      const std::size_t tail =
          !standing || raised_fibre(best) ? best + 3 * pw : settled(levels, best, 4 * pw, e, before);
      const std::size_t count = found.size();
      i = look_behind(tail, std::max(best + 3 * pw + w, tail + w), rise);
      if (found.size() == count) {
        i = between_windows(std::max(tail, best + 2 * pw), i, rise);
      }
    }
    unseen_from = std::max(unseen_from, sat_sub(i, width));
  }
  // A last candidate just before E is the end itself, unless the fibre goes on behind it up
  // to E: a receive reel's connector, a kilometre before the end of a 2.5 us trace.
  const auto fibre_to_end = [&](const Candidate& c) {
    const std::size_t k = c.index;
    // The fibre's level at k: a window's mean lies half a window before it, which at long
    // pulses is a kilometre of fibre's fall higher.
    const auto line = sums.fit(sat_sub(k, w), k);
    const double before = line ? line->at(k) : sums.mean(sat_sub(k, w), k);
    const auto goes_on = [&](std::size_t from) {
      return fibre_goes_on(sums, spacing_m, k, from, e, before - params.noise_margin_db,
                           noise + params.noise_margin_db);
    };
    // At short pulses the smoothing draws a step's ramp out past three pulse lengths, and
    // its foot tilts a line over the few levels left before E: the later half shows the
    // fibre, or the last short line's levels where the half is shorter (a gainer's ramp three
    // pulse lengths before the end at 300 ns had made it the end, 93 m short).
    const std::size_t from = k + 3 * pw;
    if (goes_on(from) ||
        (e >= from + short_line(pw) && goes_on(std::min(from + (e - from) / 2, e - short_line(pw))))) {
      return true;
    }
    // Nor is a candidate the end's fall where the fibre goes on from where its reflection's
    // tail has come down (a close reflection's at once, any other's two pulse lengths on at
    // least): at long pulses that may be less than three pulse lengths before E.
    const std::size_t tail = std::max(settled(levels, k, 4 * pw, e, before), c.close ? k : k + 2 * pw);
    return e >= tail + short_line(pw) && goes_on(tail);
  };
  // Steps found between the windows behind the end's own fall are none of the fibre's.
  const auto last = std::ranges::find_if(found.rbegin(), found.rend(), [](const Candidate& c) { return !c.hidden; });
  if (last != found.rend() && end == fade && sat_sub(e, last->index) < 6 * pw && !fibre_to_end(*last)) {
    found.erase(last.base(), found.end());
    found.back().end = true;
  } else {
    // A rise there stands out of the noise as behind a candidate.
    const std::size_t seen_to = std::min(unseen_from, e);
    const double noise_rise = 5.0 * deviation(sums, levels, std::max(sat_sub(seen_to, w), start), seen_to);
    between_windows(unseen_from, e, std::max(CLOSE_RISE_DB, noise_rise));
    found.push_back({end, true});
  }
  return found;
}

Event launch_event() {
  return {.index = 0,
          .distance_m = 0.0,
          .loss_db = NaN,
          .reflectance_db = NaN,
          .attenuation_db_km = NaN,
          .cumulative_db = 0.0,
          .kind = EventKind::Launch};
}

// The pulse length in samples, before rounding.
double exact_pulse_samples(const AnalysisInput& input) {
  return static_cast<double>(input.pulse_ns) * 299792458.0 * 1e-9 / (2.0 * input.group_index) / input.spacing_m;
}

// Measures each candidate against the line fitted to the fibre section before it.
class EventMeasurer {
 public:
  EventMeasurer(const AnalysisInput& input, const WindowSums& sums, const AnalysisParams& params, std::size_t pw,
                std::size_t w, std::size_t section_start, const EndPoint& end)
      : input_(input), sums_(sums), levels_(input.levels), params_(params), n_(levels_.size()), pw_(pw), w_(w),
        pulse_samples_(std::max(exact_pulse_samples(input), 1.0)), fibre_first_(section_start), s_(section_start),
        end_(end) {
    backscatter_db_ = input.backscatter_db >= MIN_BACKSCATTER_DB && input.backscatter_db <= MAX_BACKSCATTER_DB
                          ? input.backscatter_db
                          : TYPICAL_BACKSCATTER_DB;
  }

  // The event of the first of `rest`, the candidates still to measure, or nothing when it is
  // too small; how many candidates after it the event takes in is taken_in().
  std::optional<Event> measure(std::span<const Candidate> rest) {
    taken_in_ = 0;
    const auto at = [&](std::size_t c) { return c < rest.size() ? &rest[c] : nullptr; };
    const Candidate& candidate = rest.front();
    const Candidate* following = at(1);
    const std::size_t pw = pw_;
    const std::size_t k = candidate.index;
    std::size_t next = following ? following->index : n_;
    const bool faded_end = candidate.end && k > end_.fade;
    // Line A ends half a pulse length before the candidate, or before the foot of the end's
    // reflection where one stands out a pulse length behind E: the fibre goes on up to it.
    const std::size_t fibre_to =
        candidate.end && k == end_.e ? std::max(sat_sub(end_.foot, pw / 2), sat_sub(k, pw / 2)) : sat_sub(k, pw / 2);
    // A reflection close behind the event before it has no section of its own to fit: the
    // fibre between them stands for it. So has an end whose line A would end within three
    // levels of the fibre's start: the fibre behind the event before stands for it.
    const bool short_end = candidate.end && !faded_end && fibre_to < s_ + 3 && behind_;
    const std::optional<GapFibre> gap_fibre = candidate.close ? std::exchange(gap_fibre_, std::nullopt)
                                              : short_end     ? behind_
                                                              : std::nullopt;
    // Not past the candidate, where the event before has no fibre behind it before this one.
    const std::size_t x0 = std::min({std::max(sat_sub(k, pw), s_ + 1), k, n_ - 1});
    // The end's reflection, from its foot on, is the end's own.
    const std::size_t reach = candidate.end ? n_ : std::max(std::min(std::max(end_.foot, end_.e + pw), n_), k + 1);
    // A step found between the scan's windows lies where it was found, before the candidate
    // after it.
    // A step found past the smoothing's ramp lies up to its span further on.
    const std::size_t x1 = std::min({k + 4 * pw + (candidate.past_ramp ? SMOOTHING_SPAN : 0), n_, reach,
                                     candidate.hidden ? std::max(next, k + 1) : n_});
    const Search search{x0, x1, reach};
    // Past the fade the fibre is its line before the fade, drawn on; the end is the foot of
    // the reflection that E lies a pulse length before.
    const std::size_t a_end = faded_end ? std::max(end_.fade, s_ + 3) : std::max(fibre_to, s_ + 3);
    Section section = gap_fibre    ? along(gap_fibre->line, gap_fibre->rms, a_end, k, search)
                      : faded_end ? faded_section(a_end, k, search)
                                  : along(section_line(a_end, k), a_end, k, search);
    if (faded_end) {
      section.pos = std::min(k + pw, n_ - 1);
      section.height = max_level(levels_, section.pos, std::min(section.pos + 3 * pw, n_)) - section.a.at(section.pos);
    }
    if (!faded_end && !gap_fibre && !section.peak() && sat_sub(k, pw + pw / 2) > s_ + 3) {
      // A reflection as wide as the pulse draws the step score to its far side, and line A
      // over it: without a peak, look again from a line that ends before the search window.
      const std::size_t earlier_end = sat_sub(k, pw + pw / 2);
      if (Section earlier = along(section_line(earlier_end, k), earlier_end, k, search); earlier.peak()) {
        section = earlier;
      }
    }
    if (candidate.end && !faded_end && !section.peak()) {
      section.pos = fall_start(section, search.x0);
    }
    const auto& [fitted_end, a, rms, thr, pos, height, held] = section;
    bool peak = section.peak();
    // A reflection close behind the candidate that rises within this event's own
    // reflection, the level never back down to the fibre between them, is that reflection:
    // the event takes it in (a gainer's ramp found by the scan, the connector's reflection a
    // third of a pulse length on at 3 us, measured as a gainer of the reflection's height
    // and a loss behind it).
    if (peak && following && following->close && !following->end && within_reflection(a, thr, pos, next)) {
      taken_in_ = 1;
      following = at(2);
      next = following ? following->index : n_;
    }
    const Candidate* beyond = at(taken_in_ + 2);
    // The fibre after the event starts where a reflection's tail has come down to the line
    // and the event's own fall has ended.
    const std::size_t limit = std::min(next, n_);
    // A line after the event tilted against the fibre before by more than the noise over a
    // window is no fibre of its own: it holds the next step, or a tail.
    const auto tilted = [&](const Line& b) { return std::abs(b.slope - a.slope) * static_cast<double>(w_) > thr; };
    std::size_t tail = peak ? settled(levels_, pos, 3 * pw, limit, a.at(pos)) : pos;
    if (peak && !candidate.end && (tail >= limit || tail > pos + 3 * pw + w_)) {
      // The level does not come back down to the fibre before within the scan's spacing: the
      // fibre after may stand higher (a gainer, where fibres of different mode field diameter
      // meet). Where it does (a line as flat as the fibre before), only a peak above that
      // raised fibre too is a reflection; otherwise the event is a step up. A receiver's
      // recovery tail falls far faster and is left to come down.
      const auto raised = line_after(fall_settled(pos + 2 * pw, limit, a.slope, rms), next);
      const bool fibre_like = raised && !tilted(*raised);
      const double base = fibre_like ? std::max(raised->at(pos), a.at(pos)) : NaN;
      // Nor is it where the level a window past the pulse still stands half the peak's height
      // above the fibre before, however noisy its line: a recovery tail stands far lower.
      const std::size_t later = pos + 3 * pw + w_;
      const bool stays_up = later < tail && sums_.mean(later, tail) - a.at((later + tail) / 2) > height / 2.0;
      if (fibre_like && height - (base - a.at(pos)) > thr) {
        tail = settled(levels_, pos, 3 * pw, limit, base);
      } else if (fibre_like || tail >= limit || stays_up) {
        peak = false;
        tail = pos;
      }
    }
    // A close candidate before that tail lies within this event, not behind it: there is no
    // gap between them to take the fibre from.
    const bool close_behind = following && following->close && following->index >= tail;
    std::size_t after = close_behind ? tail
                                     : fall_settled(std::max(std::max(pos, k) + 2 * pw, tail + (peak ? pw : 0)),
                                                    std::min(next, n_), a.slope, rms);
    // A step closer behind this one than a window of fibre cuts line B short and tilts it
    // with its own start: the two are one event, at this one, measured to the fibre behind
    // the second. A reflection there keeps its own event; a step found between the scan's
    // windows is none, and is measured with this one, a reflection too.
    // Only where fibre behind the second is left to measure to, before the candidate after it.
    const bool fibre_behind_next = next + 2 * pw + 2 < (beyond ? beyond->index : n_);
    const bool merged =
        !candidate.end && following && !following->close && !following->end && after + w_ > next &&
        fibre_behind_next &&
        (following->hidden ||
         (!peak && !(max_level(levels_, sat_sub(next, pw), std::min(next + 4 * pw, n_)) - a.at(next) > thr)));
    // Before E, the fibre goes on to half a pulse length before the foot of the end's
    // reflection, where one stands out a pulse length behind E.
    taken_in_ += merged ? 1U : 0U;
    const std::size_t fibre_end = merged ? (beyond ? beyond->index : n_)
                                  : following && following->end && next == end_.e
                                      ? std::max(next, std::min(sat_sub(end_.foot, pw / 2), n_))
                                      : next;
    if (merged) {
      after = fall_settled(next + 2 * pw, std::min(fibre_end, n_), a.slope, rms);
    }
    // The gap before a reflection close behind: the levels its line is drawn through.
    const auto gap = close_behind ? gap_span(tail, next) : std::pair<std::size_t, std::size_t>{};
    std::optional<Line> fibre_after = candidate.end  ? std::nullopt
                                      : close_behind ? gap_line(a, gap)
                                                     : line_after(after, fibre_end);
    // A tilted line B holds the next step, which the scan then passed over: the fibre behind
    // this event lies a window later.
    if (fibre_after && !close_behind && tilted(*fibre_after)) {
      if (const auto further = line_after(after + w_, fibre_end); further && !tilted(*further)) {
        fibre_after = further;
        after += w_;
      } else if (const auto behind = behind_step(after, std::min(fibre_end, after + 2 * w_), a.slope);
                 behind && !tilted(behind->line)) {
        fibre_after = behind->line;  // a step the scan passed over, within line B's window
        after = behind->from;
      } else if (const auto half = line_after(after, fibre_end, w_ / 2); half && !tilted(*half)) {
        fibre_after = half;  // the next event lies within the window: the fibre before it
      }
    }
    // A window of w levels has too few for its noise, which the smoothing draws out over many
    // of them, to give a step of the threshold: where the fibre behind goes on as straight,
    // a longer line over it does.
    if (fibre_after && !close_behind && !tilted(*fibre_after)) {
      const std::size_t longer = std::max(w_, std::min(LONG_LINE_WINDOWS * w_, LONG_LINE_LEVELS));
      if (const auto line = line_after(after, fibre_end, longer); line && !tilted(*line)) {
        fibre_after = line;
      }
    }
    // Cut shorter than a window by the next candidate, line B has too few levels for a slope
    // of its own, which it would carry back to the event: the fibre behind falls as the fibre
    // before does, through the levels it has.
    if (const std::size_t b0 = std::min(after, fibre_end), b1 = std::min(b0 + w_, fibre_end);
        fibre_after && !close_behind && b1 < b0 + w_) {
      fibre_after = line_through(a.slope, b0, b1);
    }

    // Within a pulse longer than the smoothing, the backscatter under a reflection falls from
    // the fibre before to the fibre behind, by the event's loss: over half the pulse, a weak
    // connector stands little above line A (a -54 dB connector of 0.36 dB at 3 us stands
    // 0.18 dB high at its top, 0.09 dB on that half's mean), but as high as its top above
    // that fall.
    if (!peak && !candidate.end && height > thr && fibre_after &&
        pulse_samples_ >= static_cast<double>(SMOOTHING_SPAN) && held_over_fall(a, *fibre_after, pos) > thr) {
      peak = true;
    }
    // A reflection stands above the fibre behind it too; a peak no higher than a gainer's
    // raised fibre is its step up.
    if (peak && fibre_after && !(height - std::max(fibre_after->at(pos) - a.at(pos), 0.0) > thr)) {
      peak = false;
    }
    // A pulse longer than the smoothing draws a reflection as a bump of its length, a step as
    // a ramp of it: a pulse length past the bump, a step up still stands as high.
    if (const std::size_t from = pos + 2 * pw, to = from + pw / 2;
        peak && pulse_samples_ >= static_cast<double>(SMOOTHING_SPAN) && to <= limit &&
        !(height - (sums_.mean(from, to) - a.at((from + to) / 2)) > thr)) {
      peak = false;
    }
    double reflectance = NaN;
    if (peak) {
      const double h = reflection_height(a, fibre_after, pos, tail, height);
      reflectance = 10.0 * std::log10(std::max(std::pow(10.0, h / 5.0) - 1.0, 1e-9)) + backscatter_db_ +
                    10.0 * std::log10(std::max(static_cast<double>(input_.pulse_ns), 1.0));
    }
    // The fibre before the event ends before it, also where it lies before the candidate.
    const Line fibre =
        gap_fibre ? a : fibre_line(a, std::min(fitted_end, std::max(sat_sub(pos, pw / 2), s_ + 3)), fitted_end);
    // A gap line's slope is that of the line the fibre before it was fitted with, where the
    // fibre before has an attenuation of its own to take instead.
    const std::size_t sloped = gap_fibre && std::isfinite(attenuation_)
                                   ? std::min(gap_fibre->sloped, sat_sub(pos, fibre_start_))
                                   : sat_sub(pos, fibre_start_);
    const std::optional<double> borrowed = borrowed_attenuation(rms, sloped, candidate.end);
    const double slope = median_slope(fibre, pos);
    // A first section whose slope no fibre has, before another section, takes the attenuation
    // of the fibre after it.
    const bool unknown = prev_ == 0 && !candidate.end && !within_fibre_range(slope);
    const double attenuation = borrowed ? *borrowed : unknown ? NaN : db_per_km(slope, input_.spacing_m);
    // The section's drop is the fall of the fibre's level from behind the event before (from
    // the trace's start at the first) to just before this one, which also takes in the steps
    // too small to be events; behind a close reflection and where the fibre before is
    // shorter than a window, the fall of its line, and where that section is too short for
    // a line of its own, the fall of the fibre before it. Past the fade, the level is that
    // of the whole section's line drawn on: a short line's slope drawn on for kilometres is
    // not.
    double level_before = faded_end ? fibre.at(pos) : fibre_before(a, fitted_end, gap_fibre.has_value()).at(pos);
    // A step closer before the end than the scan's windows reach tilts that line, which then
    // stands above the fibre that the end falls from: where the last half pulse length of
    // fibre before the end lies lower by the splice threshold and five times its own noise,
    // the section falls to it (a 1.8 dB bend two pulse lengths before a weak end at 10 us was
    // lost from the total; the section's noise there holds the bend's ramp).
    if (candidate.end && !faded_end && !gap_fibre) {
      const std::size_t near_from = std::max(sat_sub(fitted_end, std::max(pw / 2, SHORT_LINE_LEVELS)), s_);
      if (fitted_end > near_from + 2) {
        const Line near = line_through(slope, near_from, fitted_end);
        const double least =
            std::max(params_.splice_loss_db, 5.0 * rms_about(levels_, near, near_from, fitted_end));
        if (near.at(pos) < level_before - least) {
          level_before = near.at(pos);
        }
      }
    }
    const std::optional<double> level_behind = prev_ == 0 ? std::optional(start_level(fitted_end, slope, rms))
                                               : behind_  ? std::optional(behind_->line.at(prev_))
                                                          : std::nullopt;
    const bool level_known = !gap_fibre && level_behind && (prev_ != 0 || fitted_end >= fibre_start_ + w_);
    double drop = level_known ? *level_behind - level_before
                  : borrowed && std::isfinite(*borrowed)
                      ? *borrowed * static_cast<double>(pos - prev_) * input_.spacing_m / 1000.0
                      : fibre.at(prev_) - fibre.at(pos);
    // A fibre's line falls; its level may rise, at gainers too small to be events.
    if (!(drop >= 0.0) && !(level_known && std::isfinite(drop))) {
      drop = 0.0;
    }

    double loss = NaN;
    EventKind kind = EventKind::End;
    // The fibre behind has the noise of its own level; between this event and a reflection
    // close behind it, it is that reflection's fibre before, and keeps the slope of line A.
    double thr_behind = thr;
    if (fibre_after) {
      const auto [from, to] = close_behind ? gap : std::pair{after, std::min(after + w_, fibre_end)};
      const double rms_behind = noise_behind(rms, a.at(fitted_end), *fibre_after, from, to);
      thr_behind = std::max(thr, 5.0 * rms_behind);
      if (close_behind) {
        gap_fibre_ = GapFibre{*fibre_after, rms_behind, gap_fibre ? gap_fibre->sloped : sat_sub(fitted_end, s_)};
      }
    }
    if (!candidate.end) {
      loss = fibre_after ? level_before - fibre_after->at(pos) : NaN;
      // A splice's loss, like a reflection's peak, must stand above the noise of the fibre on
      // either side.
      if (peak && reflectance > params_.reflectance_db) {
        kind = EventKind::Reflective;
      } else if (std::abs(loss) >= params_.splice_loss_db && std::abs(loss) > thr_behind &&
                 (loss > 0.0 || rises(pos, after, fibre_end, larger(slope, a.slope)))) {
        kind = EventKind::SpliceBend;
        reflectance = NaN;
      } else {
        // No event: the next section starts here, or behind the candidate's own steps where
        // a straight line B shows the fibre there, in fibre quiet enough for a step of the
        // threshold to stand out; the level before the next event is read from that fibre on.
        const bool straight_behind = fibre_after && !close_behind && !tilted(*fibre_after) && after < n_ &&
                                     thr <= params_.splice_loss_db;
        s_ = straight_behind ? after : pos;
        straight_from_ = straight_behind ? after : straight_from_;
        return std::nullopt;
      }
    }

    if (!borrowed) {
      attenuation_ = attenuation;
    }
    cumulative_ += drop;
    const Event event{.index = pos,
                      .distance_m = static_cast<double>(pos) * input_.spacing_m,
                      .loss_db = loss,
                      .reflectance_db = reflectance,
                      .attenuation_db_km = attenuation,
                      .cumulative_db = cumulative_,
                      .kind = kind};
    // A negative loss is the fibre's own level rising, at a gainer or at a connector (or two
    // events taken as one) between fibres of other backscatter: it counts with its sign, as
    // the drops are read from the levels on either side.
    if (std::isfinite(loss)) {
      cumulative_ += loss;
    }
    prev_ = pos;
    // An event with no fibre behind it before the next candidate (which lies within its
    // tail) has no loss of its own: the fibre before it is drawn on, and the next section's
    // drop takes that loss in.
    behind_ = close_behind ? std::nullopt
              : fibre_after ? std::optional<GapFibre>(GapFibre{*fibre_after, rms})
                            : std::optional<GapFibre>(GapFibre{a, rms});
    s_ = std::min(after, n_ - 1);
    fibre_start_ = s_;
    straight_from_ = s_;
    return event;
  }

  // The attenuation the section before an event takes from the fibre before it, in dB/km,
  // where the `sloped` levels its slope is fitted over are too few for their noise to give
  // one of its own to MAX_ATTENUATION_ERROR_DB_KM (a few dozen metres between two events
  // gave -0.8 dB/km): the same fibre (not-a-number before the first section that gives one;
  // the first takes the one after it, see analyze). Nothing where the section gives its own.
  [[nodiscard]] std::optional<double> borrowed_attenuation(double rms, std::size_t sloped, bool end) const {
    // The noise of neighbouring levels goes together over about half a pulse length: the
    // slope's error is that of one level every half pulse.
    const auto apart = static_cast<double>(std::max<std::size_t>(pw_ / 2, 1));
    const double count = std::max(static_cast<double>(sloped) / apart, 2.0);
    const double error = rms * std::sqrt(12.0) / (count * std::sqrt(count) * apart) / input_.spacing_m * 1000.0;
    // Too few of them say nothing of their own noise either.
    if ((count < MIN_SLOPE_POINTS || error > MAX_ATTENUATION_ERROR_DB_KM) && !(end && std::isnan(attenuation_))) {
      return attenuation_;
    }
    return std::nullopt;
  }

  // The fibre's slope before pos: where the section holds three stretches of LOCAL_LINE_WINDOWS
  // windows or more, the median of their slopes, which a step too small to be an event tilts
  // in one stretch alone (a gainer of 0.4 dB gave -0.45 dB/km over a kilometre); else the
  // slope of its line.
  [[nodiscard]] double median_slope(const Line& fibre, std::size_t pos) const {
    const std::size_t end = std::min(sat_sub(pos, pw_ / 2), n_);
    const std::size_t long_stretch = LOCAL_LINE_WINDOWS * w_;
    const double slope = stretches_median(fibre_start_, end, long_stretch).value_or(fibre.slope);
    // Steps the scan passed over may tilt that past what a fibre falls by, or make it rise:
    // then the first of these that a fibre has: the median of stretches of two windows, where
    // the section holds three; the slope of the straight fibre behind candidates that were no
    // event, which holds none of their steps; the attenuation of the fibre before, where that
    // is known; the median slope of the whole fibre up to here, where no section before gave
    // one (a few short sections of a noisy trace).
    if (within_fibre_range(slope)) {
      return slope;
    }
    const auto stretches = two_window_median(end);
    const auto straight_line = straight_from_ > fibre_start_ ? sums_.fit(straight_from_, end) : std::nullopt;
    const auto straight = straight_line ? std::optional(straight_line->slope) : std::nullopt;
    const auto whole_fibre = whole_fibre_median(end);
    for (const auto& other : {stretches, straight, slope_before(), whole_fibre}) {
      if (other && within_fibre_range(*other)) {
        return *other;
      }
    }
    return stretches.value_or(slope_before().value_or(slope));
  }

  // Whether a slope falls as a fibre does, by 0 to MAX_SECTION_ATTENUATION_DB_KM.
  [[nodiscard]] bool within_fibre_range(double slope) const {
    const double db_km = db_per_km(slope, input_.spacing_m);
    return db_km >= 0.0 && db_km <= MAX_SECTION_ATTENUATION_DB_KM;
  }

  // The slope of the fibre before, from the last attenuation a section's own fibre gave.
  [[nodiscard]] std::optional<double> slope_before() const {
    return std::isfinite(attenuation_) ? std::optional(slope_of(attenuation_, input_.spacing_m)) : std::nullopt;
  }

  // The median slope of the stretches of two windows of the whole fibre up to `end`, or of
  // one window where it holds too few of those (a 20 us trace of 25 km holds two); nothing
  // where it holds fewer than three of either.
  [[nodiscard]] std::optional<double> whole_fibre_median(std::size_t end) const {
    const auto two_windows = stretches_median(fibre_first_, end, 2 * w_);
    return two_windows ? two_windows : stretches_median(fibre_first_, end, w_);
  }

  // The median slope of the stretches of two windows of the fibre since the previous event,
  // up to `end`, where it holds three.
  [[nodiscard]] std::optional<double> two_window_median(std::size_t end) const {
    return stretches_median(fibre_start_, end, 2 * w_);
  }

  // The median slope of the stretches of `stretch` levels in [start, end), where it holds
  // three; nothing where it holds fewer.
  [[nodiscard]] std::optional<double> stretches_median(std::size_t start, std::size_t end, std::size_t stretch) const {
    const std::size_t count = sat_sub(end, start) / stretch;
    return count >= 3 ? std::optional(stretch_median(start, stretch, count)) : std::nullopt;
  }

  // The median slope of `count` stretches of `stretch` levels from `start` on.
  [[nodiscard]] double stretch_median(std::size_t start, std::size_t stretch, std::size_t count) const {
    std::vector<double> slopes;
    slopes.reserve(count);
    const auto fit = sums_.fitter(stretch);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t from = start + i * stretch;
      slopes.push_back(fit(from, from + stretch).slope);
    }
    const auto middle = slopes.begin() + static_cast<std::ptrdiff_t>(count / 2);
    std::nth_element(slopes.begin(), middle, slopes.end(), total_less);
    return *middle;
  }

  // Whether the fibre from `after` on (a window of it, up to `end`) stands above the levels
  // just before pos, carried on at `slope` where a fibre falls so: a gainer's does; a line
  // B above line A where the level only falls is that of the tail of an event before, which
  // tilts line A. At long pulses the fibre falls further between the two than a gainer
  // raises it.
  [[nodiscard]] bool rises(std::size_t pos, std::size_t after, std::size_t end, double slope) const {
    const std::size_t b0 = std::min(after, end);
    const std::size_t b1 = std::min(b0 + w_, std::min(end, n_));
    const std::size_t a0 = std::max(sat_sub(pos, w_ / 2), s_);
    if (b1 <= b0 || a0 >= pos) {
      return true;
    }
    const double apart = (static_cast<double>(b0 + b1) - static_cast<double>(a0 + pos)) / 2.0;
    const double fall = within_fibre_range(slope) ? -slope * apart : 0.0;
    return sums_.mean(b0, b1) + fall > sums_.mean(a0, pos);
  }

  // How many candidates after it the last event measured took in.
  [[nodiscard]] std::size_t taken_in() const { return taken_in_; }

 private:
  // Line A before a candidate with its deviation and threshold, the event's position against
  // it and the height there.
  struct Section {
    std::size_t a_end;
    Line a;
    double rms;
    double thr;
    std::size_t pos;
    double height;
    double held;  // the most the levels stand above line A over half a pulse length there
    // A reflection lasts the pulse length; a spike of noise above the threshold does not.
    [[nodiscard]] bool peak() const { return height > thr && held > thr; }
  };
  std::size_t taken_in_ = 0;  // candidates after it the last event measured took in
  double attenuation_ = NaN;  // the last section's attenuation that its fibre gave

  // Where a candidate's event is searched, [x0, x1), and where its own levels end: the end's
  // reflection is the end's.
  struct Search {
    std::size_t x0;
    std::size_t x1;
    std::size_t reach;
  };

  // The section of line A ending at a_end, the candidate at k searched as `search` says.
  [[nodiscard]] Section along(const Line& a, double rms, std::size_t a_end, std::size_t k,
                              const Search& search) const {
    const double thr = std::isnan(rms) ? 0.15 : std::max(5.0 * rms, 0.15);
    const std::size_t pos = position(a, thr, k, search.x0, search.x1);
    const std::size_t end = std::min(pos + 3 * pw_, search.reach);
    return {a_end, a, rms, thr, pos, max_level(levels_, pos, end) - a.at(pos), held_height(a, pos, end)};
  }

  // Whether `to` lies within the pulse length of a reflection at pos: the levels from where
  // they first stand above line A by more than `thr` up to `to`, less than a pulse length
  // on, all stand so. A gainer's raised fibre stands so for longer.
  [[nodiscard]] bool within_reflection(const Line& a, double thr, std::size_t pos, std::size_t to) const {
    std::size_t j = pos;
    while (j < to && !(levels_[j] - a.at(j) > thr)) {
      ++j;
    }
    if (j >= to || to >= std::min(j + pw_, n_)) {
      return false;
    }
    for (std::size_t i = j; i <= to; ++i) {
      if (!(levels_[i] - a.at(i) > thr)) {
        return false;
      }
    }
    return true;
  }

  // The largest mean height above line A of max(pw / 2, 2) consecutive levels in [from, to).
  [[nodiscard]] double held_height(const Line& a, std::size_t from, std::size_t to) const {
    const std::size_t width = half_pulse(pw_);
    const auto mean = sums_.mean_of(width);
    double best = LOWEST;
    for (std::size_t j = from; j + width <= to; ++j) {
      best = larger(best, mean(j) - a.at(j + width / 2));
    }
    return best;
  }
  // Where an end without a reflection starts to fall: the end of a pulse's backscatter falls
  // linearly in power, in dB steepest at its foot, where the search for the steepest fall
  // puts it, half a pulse length late (a weak end came a kilometre late at 20 us). Back
  // from there, by up to a pulse length but not before x0, while the level lies more than
  // the threshold below line A.
  [[nodiscard]] std::size_t fall_start(const Section& section, std::size_t x0) const {
    const std::size_t lowest = std::max(sat_sub(section.pos, pw_), x0);
    std::size_t j = section.pos;
    while (j > lowest && levels_[j - 1] - section.a.at(j - 1) < -section.thr) {
      --j;
    }
    return j;
  }
  // held_height within the pulse length from pos over the fall from line A at pos to line B
  // a pulse length on.
  [[nodiscard]] double held_over_fall(const Line& a, const Line& b, std::size_t pos) const {
    const double fall = (b.at(pos + pw_) - a.at(pos)) / static_cast<double>(pw_);
    const Line ramp{fall, a.at(pos) - fall * static_cast<double>(pos)};
    return held_height(ramp, pos, std::min(pos + pw_, n_));
  }
  [[nodiscard]] Section along(const Line& a, std::size_t a_end, std::size_t k, const Search& search) const {
    return along(a, section_rms(a, a_end), a_end, k, search);
  }

  // The section past the fade: the fibre before it drawn on, with the noise of the levels it
  // is drawn through where those start before the section does.
  [[nodiscard]] Section faded_section(std::size_t a_end, std::size_t k, const Search& search) const {
    const Line line = faded_line(a_end, k);
    const std::size_t from = faded_from(a_end);
    const double rms = from < s_ ? rms_about(levels_, line, from, a_end) : section_rms(line, a_end);
    return along(line, rms, a_end, k, search);
  }

  // The fibre before a fade, drawn on for kilometres to the end's reflection: through the
  // last window before the fade at a slope that steps the scan passed over do not tilt (the
  // median of the stretches of two windows of the fibre since the previous event, where it
  // holds three), or else at the attenuation of the fibre before, where that is known; else
  // at the slope of the fibre since the previous event, where candidates that were no event
  // cut line A shorter and it falls as a fibre does (a line A of two kilometres at 20 us,
  // drawn on for twenty, put the fibre 10 dB low); else line A's.
  [[nodiscard]] Line faded_line(std::size_t a_end, std::size_t k) const {
    if (a_end > n_) {
      return section_line(a_end, k);
    }
    const auto since = fibre_start_ < s_ ? sums_.fit(fibre_start_, a_end) : std::nullopt;
    const double slope = two_window_median(a_end).value_or(slope_before().value_or(
        since && within_fibre_range(since->slope) ? since->slope : section_line(a_end, k).slope));
    const std::size_t from = faded_from(a_end);
    return line_through(slope, from, std::max(a_end, from + 1));
  }

  // Where the fibre before a fade is drawn through from: a window before the fade, since the
  // event before. A candidate that was no event, close before the fade, leaves the fibre
  // before it as it was (the three levels of noise behind one stood 5 dB low).
  [[nodiscard]] std::size_t faded_from(std::size_t a_end) const {
    return std::max(fibre_start_, sat_sub(a_end, w_));
  }

  // Line A over the section from s to a_end, just before the candidate k; flat at L(k) when
  // that range leaves the trace or the fit is degenerate. A pulse length of levels (three at
  // least) gives no slope, its noise drawn out over all of them by the smoothing: the fibre
  // falls through them at the attenuation of the fibre before, or as the fibre since the
  // previous event does.
  [[nodiscard]] Line section_line(std::size_t a_end, std::size_t k) const {
    const Line flat{0.0, levels_[k]};
    if (a_end > n_) {
      return flat;
    }
    if (a_end <= s_ + std::max<std::size_t>(pw_, 3)) {
      const auto slope = slope_before();
      const auto since = slope ? std::nullopt : sums_.fit(fibre_start_, a_end);
      return line_through(slope ? *slope : since ? since->slope : 0.0, s_, a_end);
    }
    return sums_.fit(s_, a_end).value_or(flat);
  }

  // The fibre from the previous event up to a_end, whose slope and fall the section's
  // attenuation and drop are: candidates that were no event since have left line A a piece
  // of it too short to give either (a few dozen levels gave -10 dB/km and lost the whole
  // section's fall from the total loss). Line A itself where no such candidate lies between.
  [[nodiscard]] Line fibre_line(const Line& a, std::size_t a_end, std::size_t fitted_end) const {
    if ((fibre_start_ >= s_ && a_end >= fitted_end) || a_end > n_) {
      return a;
    }
    return sums_.fit(fibre_start_, a_end).value_or(a);
  }

  // The fibre's level at the trace's start: the mean of a pulse length (20 levels at least)
  // of the fibre, from where what is left of the launch's tail has settled on, carried back
  // at the section's slope. A line over the section would be tilted by a step too small to
  // be an event, or by one of a long pulse that lies before the scan's first window.
  [[nodiscard]] double start_level(std::size_t a_end, double slope, double rms) const {
    const std::size_t end = std::min(a_end, n_);
    const std::size_t from = fall_settled(fibre_start_, end, slope, rms);
    const std::size_t to = std::min(from + std::max<std::size_t>(pw_, 20), end);
    return to > from ? line_through(slope, from, to).at(0) : NaN;
  }

  // How many levels of fibre the line before an event spans at most.
  [[nodiscard]] std::size_t local_line_length() const {
    return std::min(LOCAL_LINE_WINDOWS * w_, std::max(LONG_LINE_WINDOWS * w_, LOCAL_LINE_LEVELS));
  }

  // The fibre just before an event, which its level and loss are read from: a line over the
  // last LOCAL_LINE_WINDOWS windows (see there) of the fibre since the previous event. A step
  // too small to be an event further back tilts a line over the whole section and takes
  // part of the loss behind it.
  [[nodiscard]] Line fibre_before(const Line& a, std::size_t a_end, bool gap) const {
    const std::size_t from = std::max(sat_sub(a_end, local_line_length()), straight_from_);
    if (gap || (from <= s_ && fibre_start_ >= s_) || a_end > n_) {
      return a;
    }
    return sums_.fit(from, a_end).value_or(a);
  }

  // The RMS deviation of the section from line A (the threshold is five times it, at least
  // 0.15 dB).
  [[nodiscard]] double section_rms(const Line& a, std::size_t a_end) const {
    const std::size_t end = std::min(a_end, n_);
    // The last window before the candidate may already hold the start of its step.
    const std::size_t local_end = std::max(sat_sub(end, w_), s_);
    return larger(rms_about(levels_, a, s_, end),
                  rms_about(levels_, a, std::max(s_, sat_sub(local_end, LOCAL_NOISE_WINDOWS * w_)), local_end));
  }

  // The height of a reflection above the fibre: its highest level above line A, or, for a
  // pulse shorter than the smoothing's kernels, which comes out lower and wider than it
  // arrived with the same area, its area above the fibre (line A before the pulse, line B
  // after it) over the pulse length. The area keeps the height only while the peak is
  // small: the smoothing of levels is linear, a receiver's bandwidth acts on power.
  [[nodiscard]] double reflection_height(const Line& a, const std::optional<Line>& fibre_after, std::size_t pos,
                                         std::size_t tail, double height) const {
    if (!(pulse_samples_ < static_cast<double>(SMOOTHING_SPAN) && height <= SPREAD_PEAK_DB)) {
      return height;
    }
    const auto pulse_end = pos + support::saturating_cast<std::size_t>(std::ceil(pulse_samples_));
    // The smoothing spreads the pulse over its span, no further: a longer tail is no part of it.
    const std::size_t spread = std::min(std::max(tail, pulse_end), pulse_end + SMOOTHING_SPAN);
    const std::size_t end = std::min(spread + SMOOTHING_SPAN, n_);
    double area = 0.0;
    for (std::size_t j = pos; j < end; ++j) {
      const Line& fibre = fibre_after && j >= pulse_end ? *fibre_after : a;
      area += levels_[j] - fibre.at(j);
    }
    return std::max(height, area / pulse_samples_);
  }

  // Where the fibre after an event starts: from `from` on, past the levels that still fall
  // or rise clearly faster than line A (the tail of the event's own step, down or, at a
  // gainer, up, which the receiver and the smoothing draw out over more than a pulse length),
  // by at most a few pulse lengths.
  [[nodiscard]] std::size_t fall_settled(std::size_t from, std::size_t limit, double slope, double rms) const {
    const std::size_t m = half_pulse(pw_);
    const double tolerance = 3.0 * std::numbers::sqrt2 * rms;
    const std::size_t last = std::min(sat_sub(limit, m + w_), from + std::max<std::size_t>(4 * pw_, 32));
    std::size_t j = from;
    while (j < last && std::abs(levels_[j] - levels_[j + m] + slope * static_cast<double>(m)) > tolerance) {
      ++j;
    }
    return j;
  }

  // The fibre behind a step in [from, end) that tilts a line over it: a line from a quarter
  // pulse length past the pulse length over which the level changes most against the
  // fibre's own fall (the step's ramp), over a window at most and a pulse length (20 levels)
  // at least.
  struct Behind {
    std::size_t from;
    Line line;
  };
  [[nodiscard]] std::optional<Behind> behind_step(std::size_t from, std::size_t end, double slope) const {
    const std::size_t width = short_line(pw_);
    const auto fall = slope * static_cast<double>(pw_);
    std::optional<std::size_t> steepest;
    double most = 0.0;
    for (std::size_t j = from; j + pw_ + pw_ / 4 + width <= std::min(end, n_); ++j) {
      if (const double change = std::abs(levels_[j + pw_] - levels_[j] - fall); change > most) {
        most = change;
        steepest = j;
      }
    }
    if (!steepest) {
      return std::nullopt;
    }
    const std::size_t b0 = *steepest + pw_ + pw_ / 4;
    const auto line = line_after(b0, end);
    return line ? std::optional<Behind>(Behind{b0, *line}) : std::nullopt;
  }

  // Where the event lies: the foot of a peak above the threshold, or the middle of the
  // steepest descent.
  [[nodiscard]] std::size_t position(const Line& a, double thr, std::size_t k, std::size_t x0, std::size_t x1) const {
    std::size_t x = k;
    double above = x < n_ ? levels_[x] - a.at(x) : NaN;
    for (std::size_t j = x0; j < x1; ++j) {
      const double here = levels_[j] - a.at(j);
      if (j == x0 || !total_less(here, above)) {
        x = j;
        above = here;
      }
    }
    if (above > thr) {
      // Back over the peak (all of it above half its height and the threshold: a long or
      // clipped pulse is a plateau with noise on it), then down its rising side, which may
      // last longer than a pulse, so the walk may pass x0 within the section; never across
      // the fibre before it, nor across a gainer's raised fibre.
      const double top = std::max(thr, above / 2.0);
      std::size_t pos = x;
      while (pos > s_ + 1 && (levels_[pos - 1] - a.at(pos - 1) > top || levels_[pos - 1] < levels_[pos])) {
        --pos;
      }
      return pos;
    }
    const std::size_t m = std::max<std::size_t>(pw_ / 2, 1);
    const std::size_t d_end = sat_sub(x1, m);
    // Measured against the fibre's own fall, which over half a long pulse is a step's size.
    const auto descent = [&](std::size_t j) { return levels_[j + m] - levels_[j] - a.slope * static_cast<double>(m); };
    double steepest = std::numeric_limits<double>::max();
    for (std::size_t j = x0; j < d_end; ++j) {
      if (descent(j) < steepest) {
        steepest = descent(j);
      }
    }
    std::optional<std::size_t> first;
    std::size_t last = 0;
    for (std::size_t j = x0; j < d_end; ++j) {
      if (descent(j) <= 0.9 * steepest) {
        first = first.value_or(j);
        last = j;
      }
    }
    // Two steps closer than the scan's windows are one candidate at the steeper: the event
    // lies at the first, a fall of more than the threshold within a window before it.
    if (first) {
      const std::size_t lowest = std::max(sat_sub(k, w_ + pw_), s_ + 1);
      std::optional<std::size_t> run_end;
      for (std::size_t j = *first; j-- > lowest;) {
        const bool falling = descent(j) <= 0.5 * steepest;
        if (falling && !run_end && j + m < *first) {
          run_end = j;
        }
        if (run_end && (!falling || j == lowest)) {
          const std::size_t run_start = falling ? j : j + 1;
          if (levels_[run_start] - a.at(run_start) - (levels_[*run_end + m] - a.at(*run_end + m)) > thr) {
            first = run_start;
            last = *run_end;
          }
          run_end.reset();
        }
      }
    }
    const std::size_t mid = first ? (*first + last) / 2 : k;
    return std::max(sat_sub(mid + m / 2, pw_ / 2), first ? std::min(*first, x0) : x0);
  }

  // The fibre between a reflection's tail and the foot of a reflection close behind it, too
  // short to fit: a line of the slope before it through the later half of the gap, which the
  // tails on either side lift least.
  [[nodiscard]] Line gap_line(const Line& before, std::pair<std::size_t, std::size_t> span) const {
    return line_through(before.slope, span.first, span.second);
  }
  // The levels [from, to) that line is drawn through.
  [[nodiscard]] std::pair<std::size_t, std::size_t> gap_span(std::size_t tail, std::size_t next) const {
    const std::size_t foot = rise_foot(levels_, std::min(next, n_ - 1), tail);
    const std::size_t from = tail + (foot - tail) / 2;
    return {from, std::max(foot, from + 1)};
  }

  // The noise of the fibre along `line` over [from, to), behind the fibre of noise `rms` whose
  // line stands at `level` where it ends: more where the backscatter has fallen, as far as
  // the levels there, three or more, deviate from their line too (where the fibre before
  // holds noise of other kinds, the fall alone would overstate it), never less.
  [[nodiscard]] double noise_behind(double rms, double level, const Line& line, std::size_t from,
                                    std::size_t to) const {
    const double faded = noise_at(rms, level, line.at((from + to) / 2));
    // A level or two show no deviation of their own.
    const double own = to >= from + 3 ? rms_about(levels_, line, from, to) : faded;
    return std::max(rms, std::min(faded, own));
  }

  // The line of a slope through the mean of the levels in [from, to).
  [[nodiscard]] Line line_through(double slope, std::size_t from, std::size_t to) const {
    const double middle = (static_cast<double>(from) + static_cast<double>(to - 1)) / 2.0;
    return {slope, sums_.mean(from, to) - slope * middle};
  }

  // Line B, fitted over the fibre after the event from `after` on; nothing without one.
  [[nodiscard]] std::optional<Line> line_after(std::size_t after, std::size_t next) const {
    return line_after(after, next, w_);
  }
  // The same over `width` levels at most.
  [[nodiscard]] std::optional<Line> line_after(std::size_t after, std::size_t next, std::size_t width) const {
    const std::size_t b0 = std::min(after, next);
    const std::size_t b1 = std::min(b0 + width, next);
    if (b1 <= b0 + 2 || b1 > n_) {
      return std::nullopt;
    }
    return sums_.fit(b0, b1);
  }

  const AnalysisInput& input_;
  const WindowSums& sums_;
  Levels levels_;
  const AnalysisParams& params_;
  std::size_t n_;
  std::size_t pw_;
  std::size_t w_;
  double pulse_samples_;     // the pulse length in samples, not rounded
  std::size_t fibre_first_;  // the fibre's first level behind the launch
  std::size_t s_;            // start of the current fibre section
  EndPoint end_;             // E, where the backscatter has faded and the end reflection's foot
  std::size_t fibre_start_ = s_;  // start of the fibre after the previous event
  // Where the fibre before the next event runs straight from: behind the previous event, or
  // behind a candidate that was no event.
  std::size_t straight_from_ = s_;
  double backscatter_db_;    // the coefficient the reflectances use
  std::size_t prev_ = 0;     // position of the previous event (the launch at 0)
  // The fibre between the previous candidate and a reflection close behind it, with the
  // deviation of the section before them.
  struct GapFibre {
    Line line;
    double rms;
    std::size_t sloped = 0;  // how many levels the line's slope was fitted over
  };
  std::optional<GapFibre> gap_fibre_;
  std::optional<GapFibre> behind_;  // the fibre behind the previous event, if it has a line
  double cumulative_ = 0.0;  // loss from the start of the fibre
};

}  // namespace

std::size_t pulse_samples(const AnalysisInput& input) {
  return std::max<std::size_t>(support::saturating_cast<std::size_t>(std::ceil(exact_pulse_samples(input))), 2);
}

std::optional<double> step_score(Levels levels, std::size_t w, std::size_t pw, const AnalysisParams& params,
                                 std::size_t i) {
  if (!scorable(levels.size(), w, pw, i)) {
    return std::nullopt;
  }
  // Summed over just the two windows, in the units the whole trace's sums use.
  const double scale = level_scale(levels);
  const auto before = fit_direct(levels, i - w, i, scale);
  const auto after = fit_direct(levels, i + pw, i + pw + w, scale);
  if (!before || !after) {
    return std::nullopt;
  }
  return score_from(*before, *after, max_level(levels, i, i + pw), i, params.splice_loss_db);
}

std::vector<std::optional<double>> step_scores(Levels levels, std::size_t w, std::size_t pw,
                                               const AnalysisParams& params, std::size_t first, std::size_t last) {
  return scores_with(WindowSums(levels), levels, w, pw, params, first, last);
}

Analysis analyze(const AnalysisInput& input, const AnalysisParams& params) {
  const Levels levels = input.levels;
  const std::size_t n = levels.size();
  const Analysis launch_only{.events = {launch_event()}, .fiber_length_m = 0.0, .total_loss_db = 0.0};

  const std::size_t pw = pulse_samples(input);
  if (pw > n / 8) {  // n < 8 pw, without overflowing 8 pw
    return launch_only;
  }
  const std::size_t z = signal_start(levels);
  if (z >= n - 8 * pw) {
    return launch_only;  // no signal worth analysing
  }
  const WindowSums sums(levels);
  const std::size_t peak =
      launch_peak(levels, z, launch_search_end(levels, z, std::min(n, z + 4 * pw), pw));
  const double noise = ends_on_fibre(sums, levels, input.spacing_m)
                           ? -std::numeric_limits<double>::infinity()
                           : recovery_floor(sums, n, params.noise_margin_db).value_or(noise_floor(levels));
  const double early = sums.mean(std::min(peak + 2 * pw, n - 1), std::min(peak + 6 * pw, n));
  if (noise + params.noise_margin_db >= early) {
    return launch_only;  // no fibre connected
  }

  // The fibre starts where the launch's tail has settled. The tail may settle within two
  // pulse lengths of the peak: a fibre shorter than a long pulse's dead zone lies there, or
  // fibre that then steps down, where the step is an event, not more of the tail.
  const std::size_t hold = half_pulse(pw);
  const std::size_t settled_early = launch_settled(levels, peak + pw, pw);
  const std::size_t settled_late = launch_settled(levels, peak + 2 * pw, pw);
  const std::size_t start = settled_early < peak + 2 * pw ? settled_early : settled_late;
  // Only fibre below the launch's top, for half a pulse length at least: a long pulse's flat
  // top ends in its own trailing edge.
  const auto early_step =
      settled_early + hold < peak + 2 * pw &&
              max_level(levels, settled_early, settled_late) < levels[peak] - CLOSE_RISE_DB
          ? step_behind(sums, settled_early, std::min(settled_late + 2 * hold, n), hold, params.splice_loss_db)
          : std::nullopt;
  const EndPoint end = end_point(sums, levels, input.spacing_m, pw, start + pw, noise, params.noise_margin_db);
  const std::size_t e = end.e;
  const std::size_t w = 3 * pw >= 21 ? 3 * pw : 20;
  const std::vector<Candidate> found =
      candidates(sums, levels, input.spacing_m, pw, w, start, early_step, end.fade, e, noise, params);

  Analysis result{.events = {launch_event()}, .fiber_length_m = 0.0, .total_loss_db = 0.0};
  EventMeasurer measurer(input, sums, params, pw, w, start, end);
  for (std::size_t c = 0; c < found.size(); c += 1 + measurer.taken_in()) {
    if (auto event = measurer.measure(std::span(found).subspan(c))) {
      result.events.push_back(*event);
    }
  }
  // A first section too short to give its attenuation takes that of the fibre after it.
  for (std::size_t i = result.events.size() - 1; i-- > 1;) {
    if (std::isnan(result.events[i].attenuation_db_km)) {
      result.events[i].attenuation_db_km = result.events[i + 1].attenuation_db_km;
    }
  }
  result.fiber_length_m = result.events.back().distance_m;
  result.total_loss_db = result.events.back().cumulative_db;
  return result;
}

}  // namespace otdr_core::analysis
