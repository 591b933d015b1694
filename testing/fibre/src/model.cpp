#include "emulator/fibre/model.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include "noise.hpp"
#include "support/numeric.hpp"

namespace emulator::fibre {

double front_delay_s(const FrontOffset& front) {
  if (front.compound_cnt == 0) {
    return 0.0;
  }
  // The same truncation the processing applies to find its start index.
  const auto start = support::saturating_cast<std::uint64_t>(front.front_m / front.spacing_m);
  const double levels_per_second = static_cast<double>(std::max<std::uint64_t>(front.insert_cnt, 1)) *
                                   static_cast<double>(front.compound_cnt) * SAMPLE_RATE_HZ;
  return static_cast<double>(start) / levels_per_second;
}

namespace {

// A point of the fibre where the backscatter steps down, and perhaps a Fresnel reflection.
struct Event {
  double position_m;
  double loss_db;
  std::optional<double> reflectance_db;
};

std::vector<Event> events_at(const Scenario& s, std::uint32_t wavelength_nm) {
  std::vector<Event> events;
  for (const Splice& e : s.splices) {
    events.push_back({e.position_m, e.loss_db, std::nullopt});
  }
  for (const Connector& e : s.connectors) {
    events.push_back({e.position_m, e.loss_db, e.reflectance_db});
  }
  for (const Bend& e : s.bends) {
    events.push_back({e.position_m, value_at(e.loss_db, wavelength_nm), std::nullopt});
  }
  std::erase_if(events, [&](const Event& e) { return !(e.position_m > 0.0 && e.position_m < s.length_m); });
  std::ranges::stable_sort(events, {}, &Event::position_m);
  return events;
}

// The received signal of one pulse as a function of the one-way distance z that its round
// trip time stands for: the backscatter of the fibre stretch the pulse covers, plus every
// reflection inside that stretch. With the cumulative response C(z) (backscatter integrated
// from the front, and the reflections up to z), the signal is C(z) - C(z - pulse length).
class PulseResponse {
 public:
  PulseResponse(const Scenario& s, std::uint32_t wavelength_nm, std::uint32_t pulse_ns)
      : pulse_m_(static_cast<double>(pulse_ns) * 1e-9 * SPEED_OF_LIGHT_M_S / (2.0 * s.group_index)),
        counts_per_m_(s.start_counts / pulse_m_),
        // Backscatter power falls twice the one-way loss: counts ∝ 10^(-loss_db / 5).
        decay_per_m_(value_at(s.attenuation_db_km, wavelength_nm) * std::numbers::ln10 / 5000.0) {
    const double backscatter_db = value_at(s.backscatter_db, wavelength_nm);
    // A reflection of reflectance R stands 10^((R - backscatter) / 10) / pulse_ns above the
    // backscatter arriving at it: the ratio the analysis inverts to report a reflectance.
    auto reflect = [&](double position_m, double gain, double reflectance_db) {
      const double counts =
          s.start_counts * gain * std::pow(10.0, (reflectance_db - backscatter_db) / 10.0) / pulse_ns;
      const double before = reflections_.empty() ? 0.0 : reflections_.back().cumulative_counts;
      reflections_.push_back({position_m, before + counts});
    };
    segments_.push_back({0.0, 1.0, 0.0});
    reflect(0.0, 1.0, s.front_reflectance_db);
    for (const Event& e : events_at(s, wavelength_nm)) {
      const double gain = gain_at(e.position_m);
      const double integral = integral_m(e.position_m);
      if (e.reflectance_db) {
        reflect(e.position_m, gain, *e.reflectance_db);
      }
      segments_.push_back({e.position_m, gain * std::pow(10.0, -e.loss_db / 5.0), integral});
    }
    reflect(s.length_m, gain_at(s.length_m), s.end_reflectance_db);
    // Beyond the end nothing scatters.
    segments_.push_back({s.length_m, 0.0, integral_m(s.length_m)});
  }

  [[nodiscard]] double signal(double z) const { return cumulative(z) - cumulative(z - pulse_m_); }

 private:
  struct Segment {
    double start_m;
    double gain;        // backscatter at start_m relative to the front
    double integral_m;  // backscatter integrated from the front to start_m
  };
  struct Reflection {
    double position_m;
    double cumulative_counts;  // this reflection's counts and those of all before it
  };

  // The segment that holds z > 0.
  [[nodiscard]] const Segment& segment(double z) const {
    const auto after = std::ranges::upper_bound(segments_, z, {}, &Segment::start_m);
    return *std::prev(after);
  }

  [[nodiscard]] double gain_at(double z) const {
    const Segment& seg = segment(z);
    return seg.gain * std::exp(-decay_per_m_ * (z - seg.start_m));
  }

  [[nodiscard]] double integral_m(double z) const {
    if (z <= 0.0) {
      return 0.0;
    }
    const Segment& seg = segment(z);
    const double dz = z - seg.start_m;
    const double integral = decay_per_m_ == 0.0 ? dz : -std::expm1(-decay_per_m_ * dz) / decay_per_m_;
    return seg.integral_m + seg.gain * integral;
  }

  [[nodiscard]] double reflected(double z) const {
    const auto after = std::ranges::upper_bound(reflections_, z, {}, &Reflection::position_m);
    return after == reflections_.begin() ? 0.0 : std::prev(after)->cumulative_counts;
  }

  [[nodiscard]] double cumulative(double z) const { return counts_per_m_ * integral_m(z) + reflected(z); }

  double pulse_m_;
  double counts_per_m_;
  double decay_per_m_;
  std::vector<Segment> segments_;
  std::vector<Reflection> reflections_;
};

}  // namespace

std::vector<float> clean_signal(const Scenario& s, const ShotSettings& settings) {
  const double floor = s.baseline_counts + (s.light_on_fibre ? FOREIGN_LIGHT_COUNTS : 0.0);
  std::vector<float> clean(settings.samples, static_cast<float>(floor));
  if (!settings.laser_on || settings.pulse_ns == 0) {
    return clean;
  }
  if (s.saturated) {
    std::ranges::fill(clean, static_cast<float>(2 * FULL_SCALE));
    return clean;
  }
  const PulseResponse response(s, settings.wavelength_nm, settings.pulse_ns);
  // Sample i lies (32 i + offset) / 32 sample periods after the shot; the offset is the
  // phase's distance below 32 in 8-bit arithmetic.
  const auto offset = static_cast<std::uint8_t>(32 - settings.phase);
  const double metres_per_tick = SPEED_OF_LIGHT_M_S / (2.0 * s.group_index) / (32.0 * SAMPLE_RATE_HZ);
  const double front_m = SPEED_OF_LIGHT_M_S / (2.0 * s.group_index) * settings.front_delay_s;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const double ticks = static_cast<double>(32 * i + offset);
    clean[i] = static_cast<float>(floor + response.signal(ticks * metres_per_tick - front_m));
  }
  return clean;
}

std::vector<std::uint32_t> receive(const Scenario& s, std::span<const float> clean, std::uint64_t stream) {
  const std::vector<float>& normal = noise::normal_table();
  noise::Stream random(s.seed, stream);
  const auto sigma = static_cast<float>(s.noise_counts);
  constexpr auto full_scale = static_cast<float>(FULL_SCALE);
  std::vector<std::uint32_t> out(clean.size());
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    // Four 16-bit table indices per random word.
    if (i % 4 == 0) {
      word = random.next();
    }
    const float noisy = clean[i] + sigma * normal[word & 0xFFFF];
    word >>= 16;
    out[i] = static_cast<std::uint32_t>(std::clamp(noisy, 0.0f, full_scale) + 0.5f);
  }
  return out;
}

std::vector<std::uint32_t> shot(const Scenario& scenario, const ShotSettings& settings, std::uint64_t stream) {
  return receive(scenario, clean_signal(scenario, settings), stream);
}

Model::Model(Scenario scenario) : scenario_(std::move(scenario)) {}

void Model::set_scenario(Scenario scenario) {
  scenario_ = std::move(scenario);
  clean_.clear();
}

std::vector<std::uint32_t> Model::shot(const ShotSettings& settings, std::uint64_t stream) {
  // A measurement uses one set of settings per phase and range; the bound only keeps a long
  // test session from hoarding signals it will not ask for again.
  constexpr std::size_t max_kept = 64;
  auto found = clean_.find(settings);
  if (found == clean_.end()) {
    if (clean_.size() >= max_kept) {
      clean_.clear();
    }
    found = clean_.emplace(settings, clean_signal(scenario_, settings)).first;
  }
  return receive(scenario_, found->second, stream);
}

}  // namespace emulator::fibre
