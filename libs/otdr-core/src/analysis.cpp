#include "otdr_core/analysis.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "support/numeric.hpp"

namespace otdr_core::analysis {
namespace {

using Levels = std::span<const double>;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double LOWEST = std::numeric_limits<double>::lowest();

std::size_t sat_sub(std::size_t a, std::size_t b) { return b > a ? 0 : a - b; }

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

// Mean of the levels in [a, b), summed in index order; 0.0 when empty.
double mean(Levels levels, std::size_t a, std::size_t b) {
  if (b <= a) {
    return 0.0;
  }
  double sum = 0.0;
  for (std::size_t j = a; j < b; ++j) {
    sum += levels[j];
  }
  return sum / static_cast<double>(b - a);
}

struct Line {
  double slope;
  double intercept;
  [[nodiscard]] double at(std::size_t x) const { return slope * static_cast<double>(x) + intercept; }
};

// The sums of a least-squares fit over [a, b): x^2, x * L(x), x and L(x).
struct Sums {
  double xx = 0.0;
  double xy = 0.0;
  double x = 0.0;
  double y = 0.0;
};

Sums sequential_sums(Levels levels, std::size_t a, std::size_t b) {
  Sums s;
  for (std::size_t j = a; j < b; ++j) {
    const auto x = static_cast<double>(j);
    s.xx += x * x;
    s.xy += x * levels[j];
    s.x += x;
    s.y += levels[j];
  }
  return s;
}

// max_level over a window [i, i + width) that slides forward one index at a time, in
// amortised constant time and with the same value: the deque keeps the indices of a
// non-increasing run of levels, not-a-number levels never enter it, and of equal levels the
// earliest stays in front, as in the sequential scan that only replaces on a greater level.
class SlidingMax {
 public:
  SlidingMax(Levels levels, std::size_t width, std::size_t capacity) : levels_(levels), width_(width) {
    queue_.reserve(capacity);
  }

  // The maximum of [i, i + width); i must not decrease from call to call.
  double operator()(std::size_t i) {
    next_ = std::max(next_, i);  // levels before the window never enter
    for (; next_ < i + width_; ++next_) {
      const double v = levels_[next_];
      if (std::isnan(v)) {
        continue;
      }
      while (queue_.size() > head_ && levels_[queue_.back()] < v) {
        queue_.pop_back();
      }
      queue_.push_back(next_);
    }
    while (head_ < queue_.size() && queue_[head_] < i) {
      ++head_;
    }
    if (head_ == queue_.size()) {
      return LOWEST;
    }
    const double best = levels_[queue_[head_]];
    return best > LOWEST ? best : LOWEST;
  }

 private:
  Levels levels_;
  std::size_t width_;
  std::vector<std::size_t> queue_;  // live entries from head_ on
  std::size_t head_ = 0;
  std::size_t next_ = 0;  // the next index to enter
};

// The fitted line of m points from their sums; nothing when the fit is degenerate.
std::optional<Line> line_from(const Sums& s, std::size_t m) {
  const auto md = static_cast<double>(m);
  const double denominator = md * s.xx - s.x * s.x;
  if (denominator == 0.0) {
    return std::nullopt;
  }
  const double slope = (md * s.xy - s.x * s.y) / denominator;
  return Line{slope, (s.y - slope * s.x) / md};
}

std::optional<Line> fit(Levels levels, std::size_t a, std::size_t b) {
  return line_from(sequential_sums(levels, a, b), b - a);
}

// The step score from the lines before and after i and the peak just after i.
double score_from(const Line& before, const Line& after, double peak, std::size_t i, double splice_loss_db) {
  const double at_i = before.at(i);
  return larger(std::abs(at_i - after.at(i)) / splice_loss_db, 2.0 * (peak - at_i));
}

// Sums of x and x^2 over windows [a, a + m) of one width. The sequential double sums of
// these integers are exact while the total stays within 2^53, so the closed form gives the
// same bits far faster; beyond that only the sequential sums will do.
class ExactXSums {
 public:
  explicit ExactXSums(std::size_t m)
      : m_(m), sum_j_(u128{m} * (m - 1) / 2), sum_jj_(m == 0 ? 0 : u128{m} * (m - 1) * (2 * m - 1) / 6) {}

  // Σx and Σx² of [a, a + m) as the sequential sums give them, or nothing when those are
  // not exact.
  [[nodiscard]] std::optional<std::pair<double, double>> operator()(std::size_t a) const {
    if (m_ == 0 || a > std::uint64_t{1} << 32) {
      return std::nullopt;  // no window, or a^2 alone exceeds 2^53
    }
    // x = a + j for j = 0 ... m - 1.
    const u128 x = u128{m_} * a + sum_j_;
    const u128 xx = u128{m_} * a * a + 2 * u128{a} * sum_j_ + sum_jj_;
    if (xx > EXACT) {
      return std::nullopt;
    }
    return std::pair{static_cast<double>(x), static_cast<double>(xx)};
  }

 private:
  __extension__ using u128 = unsigned __int128;
  static constexpr u128 EXACT = u128{1} << 53;
  std::size_t m_;
  u128 sum_j_;
  u128 sum_jj_;
};

// Window sums for many consecutive window starts at once: out_y[t] (and out_xy[t]) hold the
// sums of L(x) (and x * L(x)) over [first + t, first + t + width), each summed in index
// order exactly as a single window would be. Several windows advance side by side in SIMD
// lanes: additions and multiplications only, without fused multiply-add, so every lane
// rounds exactly as the scalar sum does, and the independent sums overlap in the pipeline.
// With AVX2 (chosen at run time) a vector holds four lanes, else two.
using Pair = double __attribute__((vector_size(16)));
using Quad = double __attribute__((vector_size(32)));
constexpr std::size_t VECTORS = 4;

template <bool WithXy, class Vec>
[[gnu::always_inline]] inline void window_sums_with(Levels levels, std::size_t width, std::size_t first,
                                                    std::size_t count, double* out_y, double* out_xy) {
  constexpr std::size_t per_vector = sizeof(Vec) / sizeof(double);
  constexpr std::size_t lanes = VECTORS * per_vector;
  const double* base = levels.data() + first;
  std::size_t t = 0;
  for (; t + lanes <= count; t += lanes) {
    Vec y[VECTORS] = {};
    Vec xy[VECTORS] = {};
    double starts[lanes];
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      starts[lane] = static_cast<double>(first + t + lane);  // integers: exact
    }
    Vec x[VECTORS];
    std::memcpy(x, starts, sizeof x);
    const double* p = base + t;
    for (std::size_t j = 0; j < width; ++j, ++p) {
      for (std::size_t q = 0; q < VECTORS; ++q) {
        Vec v;
        std::memcpy(&v, p + q * per_vector, sizeof v);
        y[q] += v;
        if constexpr (WithXy) {
          xy[q] += x[q] * v;
          x[q] += 1.0;
        }
      }
    }
    std::memcpy(out_y + t, y, sizeof y);
    if constexpr (WithXy) {
      std::memcpy(out_xy + t, xy, sizeof xy);
    }
  }
  for (; t < count; ++t) {
    const Sums s = sequential_sums(levels, first + t, first + t + width);
    out_y[t] = s.y;
    if constexpr (WithXy) {
      out_xy[t] = s.xy;
    }
  }
}

template <bool WithXy>
[[gnu::target("avx2")]] void window_sums_avx2(Levels levels, std::size_t width, std::size_t first,
                                              std::size_t count, double* out_y, double* out_xy) {
  window_sums_with<WithXy, Quad>(levels, width, first, count, out_y, out_xy);
}

template <bool WithXy>
void window_sums(Levels levels, std::size_t width, std::size_t first, std::size_t count, double* out_y,
                 double* out_xy) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    window_sums_avx2<WithXy>(levels, width, first, count, out_y, out_xy);
  } else {
    window_sums_with<WithXy, Pair>(levels, width, first, count, out_y, out_xy);
  }
}

// The launch peak: the largest of the first `count` levels in total order, the last of
// equal ones.
std::size_t launch_peak(Levels levels, std::size_t count) {
  std::size_t peak = 0;
  for (std::size_t j = 1; j < count; ++j) {
    if (!total_less(levels[j], levels[peak])) {
      peak = j;
    }
  }
  return peak;
}

// The noise floor: the median (upper of two) of the last tenth of the trace in total order.
double noise_floor(Levels levels) {
  const std::size_t count = levels.size() / 10;
  std::vector<double> tail(levels.end() - static_cast<std::ptrdiff_t>(count), levels.end());
  const auto middle = tail.begin() + static_cast<std::ptrdiff_t>(count / 2);
  std::nth_element(tail.begin(), middle, tail.end(), total_less);
  return *middle;
}

// The end point: the first l from `first` on where the mean of the pw levels before l is
// more than the margin above the mean of the 3pw levels from l + pw, and the latter lies
// below noise + margin; n - 1 when there is none. Means of a block of l are computed at once.
std::size_t end_point(Levels levels, std::size_t pw, std::size_t first, double noise, double margin) {
  const std::size_t n = levels.size();
  constexpr std::size_t BLOCK = 256;
  std::vector<double> before(BLOCK);
  std::vector<double> after(BLOCK);
  const auto pwd = static_cast<double>(pw);
  const auto pw3 = static_cast<double>(3 * pw);
  for (std::size_t l0 = first; l0 + 4 * pw < n; l0 += BLOCK) {
    const std::size_t count = std::min(BLOCK, n - 4 * pw - l0);
    window_sums<false>(levels, pw, l0 - pw, count, before.data(), nullptr);
    window_sums<false>(levels, 3 * pw, l0 + pw, count, after.data(), nullptr);
    for (std::size_t t = 0; t < count; ++t) {
      const double u = after[t] / pw3;
      if (u < noise + margin && before[t] / pwd - u > margin) {
        return l0 + t;
      }
    }
  }
  return n - 1;
}

struct Candidate {
  std::size_t index;
  bool end;
};

// The step candidates before the end point E, then the end candidate.
std::vector<Candidate> candidates(Levels levels, std::size_t pw, std::size_t w, std::size_t peak, std::size_t e,
                                  const AnalysisParams& params) {
  std::vector<Candidate> found;
  const std::size_t first = peak + 2 * pw + w;
  if (first + w + pw < e) {
    // A missing score counts as 0.0, both for the test and in the refinement.
    std::vector<double> scores;
    for (const auto& s : step_scores(levels, w, pw, params, first, e - w - pw - 1)) {
      scores.push_back(s.value_or(0.0));
    }
    const auto score = [&](std::size_t j) { return scores[j - first]; };
    std::size_t i = first;
    while (i + w + pw < e) {
      if (score(i) > 1.0) {
        const std::size_t hi = std::min(i + w + pw, sat_sub(e, w + pw + 1));
        std::size_t best = i;
        for (std::size_t j = i + 1; j <= hi; ++j) {
          if (!total_less(score(j), score(best))) {
            best = j;
          }
        }
        found.push_back({best, false});
        i = best + 3 * pw + w;
      } else {
        ++i;
      }
    }
  }
  if (!found.empty() && sat_sub(e, found.back().index) < 6 * pw) {
    found.back().end = true;
  } else {
    found.push_back({e, true});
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

// Measures each candidate against the line fitted to the fibre section before it.
class EventMeasurer {
 public:
  EventMeasurer(const AnalysisInput& input, const AnalysisParams& params, std::size_t pw, std::size_t w,
                std::size_t section_start)
      : input_(input), levels_(input.levels), params_(params), n_(levels_.size()), pw_(pw), w_(w),
        s_(section_start) {}

  // The event of candidate k (the next candidate at `next`), or nothing when it is too small.
  std::optional<Event> measure(const Candidate& candidate, std::size_t next) {
    const std::size_t k = candidate.index;
    const std::size_t pw = pw_;
    const Line a = section_line(k);
    const std::size_t a_end = std::max(sat_sub(k, pw / 2), s_ + 3);
    const double thr = threshold(a, a_end);

    const std::size_t x0 = std::max(sat_sub(k, pw), s_ + 1);
    const std::size_t x1 = std::min(k + 4 * pw, n_);
    const std::size_t pos = position(a, thr, k, x0, x1);

    const double height = max_level(levels_, pos, std::min(pos + 3 * pw, n_)) - a.at(pos);
    double reflectance = NaN;
    if (height > thr) {
      reflectance = 10.0 * std::log10(std::max(std::pow(10.0, height / 5.0) - 1.0, 1e-9)) + input_.backscatter_db +
                    10.0 * std::log10(std::max(static_cast<double>(input_.pulse_ns), 1.0));
    }
    double drop = a.at(prev_) - a.at(pos);
    if (!(drop >= 0.0)) {
      drop = 0.0;
    }

    double loss = NaN;
    EventKind kind = EventKind::End;
    if (!candidate.end) {
      loss = loss_at(a, pos, next);
      if (height > thr && reflectance > params_.reflectance_db) {
        kind = EventKind::Reflective;
      } else if (std::abs(loss) >= params_.splice_loss_db) {
        kind = EventKind::SpliceBend;
        reflectance = NaN;
      } else {
        s_ = pos;  // no event: the next section starts here
        return std::nullopt;
      }
    }

    cumulative_ += drop;
    const Event event{.index = pos,
                      .distance_m = static_cast<double>(pos) * input_.spacing_m,
                      .loss_db = loss,
                      .reflectance_db = reflectance,
                      .attenuation_db_km = a.slope / input_.spacing_m * -1000.0,
                      .cumulative_db = cumulative_,
                      .kind = kind};
    if (std::isfinite(loss)) {
      cumulative_ += std::max(loss, 0.0);
    }
    prev_ = pos;
    s_ = std::min(pos + 2 * pw, n_ - 1);
    return event;
  }

 private:
  // Line A over the section from s to just before the candidate; flat at L(k) when that
  // range leaves the trace or the fit is degenerate.
  [[nodiscard]] Line section_line(std::size_t k) const {
    const std::size_t a_end = std::max(sat_sub(k, pw_ / 2), s_ + 3);
    const Line flat{0.0, levels_[k]};
    if (a_end > n_) {
      return flat;
    }
    return fit(levels_, s_, a_end).value_or(flat);
  }

  // Five times the RMS deviation of the section from line A, at least 0.15 dB.
  [[nodiscard]] double threshold(const Line& a, std::size_t a_end) const {
    const std::size_t end = std::min(a_end, n_);
    double squares = 0.0;
    for (std::size_t j = s_; j < end; ++j) {
      const double d = levels_[j] - a.at(j);
      squares += d * d;
    }
    const double rms = std::sqrt(squares / static_cast<double>(std::max<std::size_t>(sat_sub(end, s_), 1)));
    if (std::isnan(rms)) {
      return 0.15;
    }
    return std::max(5.0 * rms, 0.15);
  }

  // Where the event lies: the foot of a peak above the threshold, or the middle of the
  // steepest descent.
  [[nodiscard]] std::size_t position(const Line& a, double thr, std::size_t k, std::size_t x0, std::size_t x1) const {
    std::size_t x = k;
    for (std::size_t j = x0; j < x1; ++j) {
      if (j == x0 || !total_less(levels_[j] - a.at(j), levels_[x] - a.at(x))) {
        x = j;
      }
    }
    if (levels_[x] - a.at(x) > thr) {
      std::size_t pos = x;
      while (pos > x0 && levels_[pos - 1] <= levels_[pos]) {
        --pos;
      }
      return pos;
    }
    const std::size_t m = std::max<std::size_t>(pw_ / 2, 1);
    const std::size_t d_end = sat_sub(x1, m);
    const auto descent = [&](std::size_t j) { return levels_[j + m] - levels_[j]; };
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
    const std::size_t mid = first ? (*first + last) / 2 : k;
    return std::max(sat_sub(mid + m / 2, pw_ / 2), x0);
  }

  // The loss A(pos) - B(pos) against the line after the event; not-a-number without one.
  [[nodiscard]] double loss_at(const Line& a, std::size_t pos, std::size_t next) const {
    const std::size_t b0 = std::min(pos + 2 * pw_, next);
    const std::size_t b1 = std::min(b0 + w_, next);
    if (b1 <= b0 + 2 || b1 > n_) {
      return NaN;
    }
    const auto b = fit(levels_, b0, b1);
    return b ? a.at(pos) - b->at(pos) : NaN;
  }

  const AnalysisInput& input_;
  Levels levels_;
  const AnalysisParams& params_;
  std::size_t n_;
  std::size_t pw_;
  std::size_t w_;
  std::size_t s_;            // start of the current fibre section
  std::size_t prev_ = 0;     // position of the previous event (the launch at 0)
  double cumulative_ = 0.0;  // loss from the start of the fibre
};

}  // namespace

std::size_t pulse_samples(const AnalysisInput& input) {
  const double samples = static_cast<double>(input.pulse_ns) * 299792458.0 * 1e-9 / (2.0 * input.group_index) /
                         input.spacing_m;
  return std::max<std::size_t>(support::saturating_cast<std::size_t>(std::ceil(samples)), 2);
}

std::optional<double> step_score(Levels levels, std::size_t w, std::size_t pw, const AnalysisParams& params,
                                 std::size_t i) {
  const std::size_t n = levels.size();
  if (w <= 2 || w > i || i > n || pw > n - i || w > n - i - pw) {
    return std::nullopt;
  }
  const auto before = fit(levels, i - w, i);
  const auto after = fit(levels, i + pw, i + pw + w);
  if (!before || !after) {
    return std::nullopt;
  }
  return score_from(*before, *after, max_level(levels, i, i + pw), i, params.splice_loss_db);
}

std::vector<std::optional<double>> step_scores(Levels levels, std::size_t w, std::size_t pw,
                                               const AnalysisParams& params, std::size_t first, std::size_t last) {
  const std::size_t n = levels.size();
  if (last < first) {
    return {};
  }
  std::vector<std::optional<double>> scores(last - first + 1);
  // The indices whose windows lie inside the trace; step_score gives nothing elsewhere.
  const std::size_t lo = std::max(first, w);
  const std::size_t hi = std::min(last, sat_sub(n, pw + w));
  if (w <= 2 || lo > hi) {
    return scores;
  }
  // Window sums for every window start from lo - w (line A of lo) to hi + pw (line B of hi).
  const std::size_t start0 = lo - w;
  const std::size_t windows = hi + pw - start0 + 1;
  std::vector<double> y(windows);
  std::vector<double> xy(windows);
  window_sums<true>(levels, w, start0, windows, y.data(), xy.data());
  // One line per window: line B of index i is line A of index i + pw + w.
  const ExactXSums exact_x(w);
  std::vector<std::optional<Line>> lines(windows);
  for (std::size_t t = 0; t < windows; ++t) {
    const std::size_t a = start0 + t;
    Sums s{.xx = 0.0, .xy = xy[t], .x = 0.0, .y = y[t]};
    if (const auto exact = exact_x(a)) {
      s.x = exact->first;
      s.xx = exact->second;
    } else {
      const Sums sequential = sequential_sums(levels, a, a + w);
      s.x = sequential.x;
      s.xx = sequential.xx;
    }
    lines[t] = line_from(s, w);
  }
  SlidingMax peak(levels, pw, hi + pw - lo);
  for (std::size_t i = lo; i <= hi; ++i) {
    const auto& before = lines[i - w - start0];
    const auto& after = lines[i + pw - start0];
    const double top = peak(i);
    if (before && after) {
      scores[i - first] = score_from(*before, *after, top, i, params.splice_loss_db);
    }
  }
  return scores;
}

Analysis analyze(const AnalysisInput& input, const AnalysisParams& params) {
  const Levels levels = input.levels;
  const std::size_t n = levels.size();
  const Analysis launch_only{.events = {launch_event()}, .fiber_length_m = 0.0, .total_loss_db = 0.0};

  const std::size_t pw = pulse_samples(input);
  if (pw > n / 8) {  // n < 8 pw, without overflowing 8 pw
    return launch_only;
  }
  const std::size_t peak = launch_peak(levels, 4 * pw);
  const double noise = noise_floor(levels);
  const double early = mean(levels, std::min(peak + 2 * pw, n - 1), std::min(peak + 6 * pw, n));
  if (noise + params.noise_margin_db >= early) {
    return launch_only;  // no fibre connected
  }

  const std::size_t e = end_point(levels, pw, peak + 3 * pw, noise, params.noise_margin_db);
  const std::size_t w = 3 * pw >= 21 ? 3 * pw : 20;
  const std::vector<Candidate> found = candidates(levels, pw, w, peak, e, params);

  Analysis result{.events = {launch_event()}, .fiber_length_m = 0.0, .total_loss_db = 0.0};
  EventMeasurer measurer(input, params, pw, w, peak + 2 * pw);
  for (std::size_t c = 0; c < found.size(); ++c) {
    const std::size_t next = c + 1 < found.size() ? found[c + 1].index : n;
    if (auto event = measurer.measure(found[c], next)) {
      result.events.push_back(*event);
    }
  }
  result.fiber_length_m = result.events.back().distance_m;
  result.total_loss_db = result.events.back().cumulative_db;
  return result;
}

}  // namespace otdr_core::analysis
