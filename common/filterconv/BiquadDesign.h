// Biquad designs for the input-EQ section updates: the two shelves the control daemon
// turns a shelf gain into, and the general cookbook design they rest on.
//
// A record is five float32 values a1, a2, b0, b1, b2 normalised to a0 = 1, the same
// record the blob formats carry: H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
// All arithmetic is single precision, so designs match the runtime bit for bit. Pure and
// reentrant; every function returns 0.
#pragma once

#include <cstdint>

// Low shelf at a fixed 105 Hz corner with slope 1.
int32_t qvdsp_rt_low_shelf_coeffs(int32_t sample_rate, float* biquad, float gain_db);
// High shelf whose corner and slope follow the gain.
int32_t qvdsp_rt_high_shelf_coeffs(int32_t sample_rate, float* biquad, float gain_db);
// `type` is an oxi::endpoint::BiquadType value. Allpass, BandPass, BandStop and unknown
// types leave the record as the caller filled it. LP and HP take the gain as a plain
// linear factor on the numerator.
int32_t nxdsp_biquad_design(int32_t type, float* biquad, float sample_rate, float frequency, float gain_db, float q);
