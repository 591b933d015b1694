#pragma once
// Adaptive smoothing of trace levels: the noise level is estimated from the tail, then each
// level is smoothed with a kernel chosen by how far it lies above that noise. Runs on every
// progress trace and the final trace of a measurement; never on traces read from files.

#include <cstdint>
#include <span>

namespace otdr_core::filter {

// Smooths the levels (thousandths of a dB) in place. Pulses of 10000 ns and more widen the
// medium and long kernels to 108 taps. Levels 0 to 2 pass unchanged; level i >= 3 receives
// the smoothed value of position i - 2. Never fails; callable from any thread.
void smooth(std::span<std::uint16_t> levels, std::uint32_t pulse_ns);

}  // namespace otdr_core::filter
