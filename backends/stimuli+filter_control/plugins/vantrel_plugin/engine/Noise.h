// The measurement noise: uniform noise in [-amplitude, +amplitude] on every output
// sample, as std::uniform_real_distribution<float> over std::mt19937 makes it.
//
// What you may rely on: the callback allocates nothing and makes no system call (one
// generator draw and one fused multiply-add per sample); it owns its generator, so it
// needs no lock; it ignores its input view.
#pragma once

#include <cstdint>

#include "oaudio/AudioTypes.h"

// 10^(-72/20), -72 dB relative to full scale, as the float the engine has always
// played (bits 0x3983B1FA), not the float nearest the exact power.
constexpr float kMeasurementNoiseAmplitude = 0.00025118870f;

// One draw as a fraction in [0, 1): the draw as a float (rounded to nearest) times
// 2^-32, kept below 1 for the draws that round up to 2^32.
inline float noiseFraction(uint32_t draw) {
    // The largest float below 1.
    constexpr float kBelowOne = 0.99999994f;
    const float c = static_cast<float>(draw) * 0x1p-32f;
    return c >= 1.0f ? kBelowOne : c;
}

// Seeded once from std::random_device("default").
oaudio::ProcessCallback makeNoiseCallback(float amplitude);
// With a given seed, for reproducible output.
oaudio::ProcessCallback makeNoiseCallback(float amplitude, uint32_t seed);
