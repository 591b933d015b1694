#include "noise.hpp"

#include <cmath>
#include <numbers>

namespace emulator::fibre::noise {

namespace {

// Upper tail probability of the standard normal distribution and its density.
double upper_tail(double x) { return 0.5 * std::erfc(x / std::numbers::sqrt2); }
double density(double x) { return std::exp(-0.5 * x * x) / std::sqrt(2.0 * std::numbers::pi); }

std::vector<float> build() {
  constexpr std::size_t half = TABLE_SIZE / 2;
  std::vector<double> upper(half);
  // Newton's method on the upper tail (precise far out), each quantile starting from the
  // previous one, which lies close below it.
  double x = 0.0;
  for (std::size_t k = 0; k < half; ++k) {
    const double q = (static_cast<double>(half - k) - 0.5) / static_cast<double>(TABLE_SIZE);
    for (int iteration = 0; iteration < 100; ++iteration) {
      const double step = (upper_tail(x) - q) / density(x);
      x += step;
      if (std::abs(step) < 1e-13) {
        break;
      }
    }
    upper[k] = x;
  }
  double sum_squares = 0.0;
  for (double u : upper) {
    sum_squares += u * u;
  }
  // Symmetric halves give mean 0; the scale restores the variance the tails cut off.
  const double scale = 1.0 / std::sqrt(sum_squares / static_cast<double>(half));
  std::vector<float> table(TABLE_SIZE);
  for (std::size_t k = 0; k < half; ++k) {
    table[half + k] = static_cast<float>(upper[k] * scale);
    table[half - 1 - k] = -table[half + k];
  }
  return table;
}

}  // namespace

const std::vector<float>& normal_table() {
  static const auto table = build();
  return table;
}

}  // namespace emulator::fibre::noise
