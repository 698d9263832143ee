// Correction filters shaped like the ones an independent room-correction designer makes
// from a measured room: long, mixed-phase, the main peak hundreds of samples in with a few
// per cent of the energy before it (pre-ringing), a decaying tail after it that corrects
// room modes, and no top octave (the target rolls off above about 20 kHz).
//
// Identity filters and pure delays hide every fault of timing, alignment and band
// splitting; the runtime's switches, bands and latency figures are judged with these.
// Everything is deterministic: the same shape gives the same taps on every platform
// (plain double arithmetic, a fixed generator, no library randomness).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

struct CorrectionFilterShape {
    std::size_t taps = 8192;
    std::size_t peak = 900;          // index of the main peak
    double sample_rate = 48000.0;
    double rolloff_hz = 20000.0;     // upper band edge: -6 dB here, the top octave gone
    double pre_energy = 0.02;        // share of the pre-ringing in the energy (the roll-off adds its rise)
    double tail_ms = 25.0;           // time constant of the post-peak correction tail
    double peak_gain = 0.9;          // the largest gain over frequency, linear
    std::uint32_t seed = 1;          // left and right channels differ by their seed
};

namespace correction_detail {

// A small linear congruential generator: the same numbers everywhere.
class Lcg {
public:
    explicit Lcg(std::uint32_t seed) : state_(seed * 2654435761u + 12345u) {}
    // Uniform in [-1, 1).
    double next() {
        state_ = state_ * 1664525u + 1013904223u;
        return static_cast<double>(state_ >> 8) / 8388608.0 - 1.0;
    }

private:
    std::uint32_t state_;
};

constexpr double kPi = 3.14159265358979323846;

// An eighth-order Butterworth low-pass (four biquads, bilinear transform with the
// cut-off prewarped), run causally: the roll-off adds no energy before the peak, as a
// minimum-phase band limit does not.
inline std::vector<double> butterworth_lowpass(const std::vector<double>& x, double cutoff) {
    static const double q[4] = {0.50979558, 0.60134489, 0.89997622, 2.56291545};
    std::vector<double> y = x;
    const double k = std::tan(kPi * cutoff);
    for (double qs : q) {
        const double norm = 1.0 / (1.0 + k / qs + k * k);
        const double b0 = k * k * norm, b1 = 2.0 * b0, b2 = b0;
        const double a1 = 2.0 * (k * k - 1.0) * norm, a2 = (1.0 - k / qs + k * k) * norm;
        double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
        for (double& v : y) {
            const double out = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = v;
            y2 = y1;
            y1 = out;
            v = out;
        }
    }
    return y;
}

// The largest magnitude of the response over `points` frequencies from 0 to Nyquist.
inline double peak_magnitude(const std::vector<double>& h, std::size_t points) {
    double best = 0.0;
    for (std::size_t k = 0; k <= points; ++k) {
        const double w = kPi * static_cast<double>(k) / static_cast<double>(points);
        double re = 0.0, im = 0.0;
        // Rotating phasor, renormalised now and then so long filters keep their accuracy.
        double c = 1.0, s = 0.0;
        const double cw = std::cos(w), sw = std::sin(w);
        for (std::size_t n = 0; n < h.size(); ++n) {
            re += h[n] * c;
            im -= h[n] * s;
            const double nc = c * cw - s * sw;
            s = s * cw + c * sw;
            c = nc;
            if ((n & 1023) == 1023) {
                const double m = std::sqrt(c * c + s * s);
                c /= m;
                s /= m;
            }
        }
        best = std::max(best, std::sqrt(re * re + im * im));
    }
    return best;
}

}  // namespace correction_detail

// A correction filter of `shape.taps` taps. Its largest sample is at `shape.peak`; the
// share of energy before it is `shape.pre_energy`; above `shape.rolloff_hz` it falls off
// (-45 dB and lower from 30 kHz at 96 kHz, from 22 kHz at 48 kHz); its largest gain over frequency is
// `shape.peak_gain`.
inline std::vector<float> correction_filter(const CorrectionFilterShape& shape) {
    using namespace correction_detail;
    const std::size_t taps = shape.taps;
    const double fs = shape.sample_rate;
    // The roll-off delays the peak by a few samples: the raw response is built that
    // much earlier, so the largest sample lands at shape.peak.
    const double cutoff = std::min(0.45, shape.rolloff_hz / fs);
    std::size_t lp_lag = 0;
    {
        std::vector<double> impulse(64, 0.0);
        impulse[0] = 1.0;
        const std::vector<double> r = butterworth_lowpass(impulse, cutoff);
        for (std::size_t n = 1; n < r.size(); ++n)
            if (std::fabs(r[n]) > std::fabs(r[lp_lag])) lp_lag = n;
    }
    const std::size_t raw_peak = shape.peak - std::min(lp_lag, shape.peak);
    Lcg rng(shape.seed);
    std::vector<double> raw(taps, 0.0);
    raw[raw_peak] = 1.0;

    // After the peak: room-mode corrections (decaying sinusoids subtracted, notches at the
    // modes) and a short diffuse part (reflections' inverse), decaying with tail_ms.
    const double tau = shape.tail_ms * 1e-3 * fs;
    struct Mode { double freq, amp, tau; };
    Mode modes[4];
    for (Mode& m : modes) {
        m.freq = 45.0 + 110.0 * (rng.next() + 1.0);     // 45 to 265 Hz
        m.amp = 0.6 / (0.5 * tau) * (0.5 + 0.25 * (rng.next() + 1.0));
        m.tau = tau * (0.8 + 0.4 * (rng.next() + 1.0));
    }
    const double diffuse = 0.06;
    for (std::size_t n = raw_peak + 1; n < taps; ++n) {
        const double d = static_cast<double>(n - raw_peak);
        double v = diffuse * std::exp(-d / (0.15 * tau)) * rng.next();
        for (const Mode& m : modes) v -= m.amp * std::exp(-d / m.tau) * std::cos(2.0 * kPi * m.freq * d / fs);
        raw[n] = v;
    }

    // Before the peak: pre-ringing, noise-like and tonal, growing towards the peak.
    std::vector<double> pre(raw_peak, 0.0);
    const double pre_tau = std::max(8.0, static_cast<double>(raw_peak) / 4.0);
    const double pre_freq = 900.0 + 400.0 * rng.next();
    for (std::size_t n = 0; n < raw_peak; ++n) {
        const double d = static_cast<double>(raw_peak - n);
        pre[n] = std::exp(-d / pre_tau) * (0.7 * rng.next() + 0.5 * std::sin(2.0 * kPi * pre_freq * d / fs));
    }

    // Band-limit, then scale the pre-ringing to its share of the energy.
    std::vector<double> pre_full(taps, 0.0);
    std::copy(pre.begin(), pre.end(), pre_full.begin());
    std::vector<double> main_part = butterworth_lowpass(raw, cutoff);
    std::vector<double> pre_part = butterworth_lowpass(pre_full, cutoff);
    const std::size_t split = raw_peak;
    // A gentle fade over the last tenth, so the cut at the end adds no step.
    const std::size_t fade = taps / 10;
    auto faded = [&](std::vector<double>& x) {
        for (std::size_t n = 0; n < fade; ++n)
            x[taps - 1 - n] *= 0.5 - 0.5 * std::cos(kPi * static_cast<double>(n) / static_cast<double>(fade));
    };
    faded(main_part);
    faded(pre_part);
    // The pre-ringing's gain for its share of the energy before the peak, by bisection
    // (its own leakage past the peak and the cross terms included).
    auto share = [&](double g) {
        double before = 0.0, all = 0.0;
        for (std::size_t n = 0; n < taps; ++n) {
            const double v = main_part[n] + g * pre_part[n];
            all += v * v;
            if (n < split) before += v * v;
        }
        return all > 0.0 ? before / all : 0.0;
    };
    double lo = 0.0, hi = 1.0;
    while (share(hi) < shape.pre_energy && hi < 1e6) hi *= 2.0;
    for (int i = 0; i < 60; ++i) {
        const double mid = 0.5 * (lo + hi);
        (share(mid) < shape.pre_energy ? lo : hi) = mid;
    }
    const double g = share(0.0) >= shape.pre_energy ? 0.0 : lo;

    std::vector<double> h(taps, 0.0);
    for (std::size_t n = 0; n < taps; ++n) h[n] = main_part[n] + g * pre_part[n];

    const double scale = shape.peak_gain / peak_magnitude(h, 512);
    std::vector<float> out(taps);
    for (std::size_t n = 0; n < taps; ++n) out[n] = static_cast<float>(h[n] * scale);
    return out;
}

// The share of the energy before the largest sample, and where that sample is: for
// checks that a filter handed to a test has the shape asked for.
struct CorrectionFilterFacts {
    std::size_t peak = 0;
    double pre_energy = 0.0;
};

inline CorrectionFilterFacts correction_filter_facts(const std::vector<float>& h) {
    CorrectionFilterFacts f;
    float best = 0.0f;
    for (std::size_t n = 0; n < h.size(); ++n) {
        if (std::fabs(h[n]) > best) {
            best = std::fabs(h[n]);
            f.peak = n;
        }
    }
    double before = 0.0, all = 0.0;
    for (std::size_t n = 0; n < h.size(); ++n) {
        const double e = static_cast<double>(h[n]) * h[n];
        all += e;
        if (n < f.peak) before += e;
    }
    f.pre_energy = all > 0.0 ? before / all : 0.0;
    return f;
}

}  // namespace testsupport
