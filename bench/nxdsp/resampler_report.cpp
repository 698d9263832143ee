// Prints the stop-band attenuation and pass-band edge of every built-in decimation design,
// as the cascade's response measured from the library's own tables.
//
//   nxdsp_resampler_report
//
// Stop band: from the decimated Nyquist frequency fs / (2 x total factor) to fs / 2.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "nxdsp/resampler.h"

namespace {

// Sums the taps against a cosine and a sine to get the stage's frequency response at f, in cycles
// per sample at the stage's own input rate, and returns its modulus. At f = 0 this is the absolute
// sum of the taps.
double magnitude(const nxdsp_resampler_stage& s, double f) {
  double re = 0, im = 0;
  for (int32_t i = 0; i < s.tap_count; ++i) {
    re += s.taps[i] * std::cos(2 * M_PI * f * i);
    im -= s.taps[i] * std::sin(2 * M_PI * f * i);
  }
  return std::hypot(re, im);
}

// Here f is relative to the cascade's input rate. Each stage runs at the rate the stages before it
// left, so f grows by their factors: with factors 2 and 2, f = 0.1 is looked up at 0.1, then at
// 0.2.
double cascade(const nxdsp_resampler_design_info& d, double f) {
  double m = 1, scale = 1;
  for (int32_t s = 0; s < d.stage_count; ++s) {
    m *= magnitude(d.stages[s], f * scale);
    scale *= d.stages[s].factor;
  }
  return m;
}

}  // namespace

int main() {
  std::printf("%-7s %-16s %7s %7s %12s %14s\n", "design", "stages", "factor", "delay", "stop (dB)", "0.1 dB edge");
  for (int32_t d = 0; d < NXDSP_NUM_RESAMPLER_DESIGNS; ++d) {
    const nxdsp_resampler_design_info* design = nxdsp_resampler_design(d);
    const int32_t total = nxdsp_resampler_total_factor(d);
    // Both searches divide by the gain at zero frequency, so a design whose taps don't sum to one
    // still reads 0 dB there.
    const double dc = cascade(*design, 0);
    double worst = 0;
    const int grid = 100000;
    for (int k = 0; k <= grid; ++k) {
      const double f = 0.5 / total + (0.5 - 0.5 / total) * k / grid;
      worst = std::max(worst, cascade(*design, f) / dc);
    }
    // Stays at the decimated Nyquist frequency if no grid point strays more than 0.1 dB, up or
    // down.
    double edge = 0.5 / total;
    for (int k = 0; k <= 10000; ++k) {
      const double f = 0.5 / total * k / 10000;
      if (std::fabs(20 * std::log10(cascade(*design, f) / dc)) > 0.1) {
        edge = f;
        break;
      }
    }
    char stages[32] = "";
    int used = 0;
    for (int32_t s = 0; s < design->stage_count; ++s)
      used += std::snprintf(stages + used, sizeof stages - static_cast<size_t>(used), "%s%d/%d", s ? ", " : "",
                            design->stages[s].tap_count, design->stages[s].factor);
    std::printf("%-7d %-16s %7d %7d %12.2f %8.4f fs (of %.4f)\n", d, stages, total, design->delay,
                20 * std::log10(worst), edge, 0.5 / total);
  }
  return 0;
}
