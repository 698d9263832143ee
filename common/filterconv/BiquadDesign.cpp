/*
 * Computes single biquad sections in float arithmetic. The two shelf functions derive a corner
 * frequency and a slope from the gain, turn the slope into a Q with shelfQ and pass both to
 * nxdsp_biquad_design, which builds the polynomials for the requested type and divides them by a0.
 */
#include "common/filterconv/BiquadDesign.h"

#include <cmath>

namespace {

// oxi::endpoint::BiquadType values.
enum : int32_t { kPeakNotch = 1, kHP = 2, kLP = 3, kHighShelf = 4, kLowShelf = 5 };

constexpr float kTwoPi = 6.2831855f;

// With slope 1 the first term vanishes and Q is 1/sqrt(2), about 0.707, at any gain; a smaller
// slope lowers Q.
float shelfQ(float gain_db, float slope) {
  const float a = std::pow(10.0f, gain_db / 40.0f);
  return 1.0f / std::sqrt((a + 1.0f / a) * (1.0f / slope - 1.0f) + 2.0f);
}

}  // namespace

int32_t qvdsp_rt_low_shelf_coeffs(int32_t sample_rate, float* biquad, float gain_db) {
  return nxdsp_biquad_design(kLowShelf, biquad, static_cast<float>(sample_rate), 105.0f, gain_db,
                             shelfQ(gain_db, 1.0f));
}

int32_t qvdsp_rt_high_shelf_coeffs(int32_t sample_rate, float* biquad, float gain_db) {
  const float g = gain_db;
  float f0;
  float slope;
  // The outer rows are the polynomials' values at 4 dB and -3 dB.
  if (g >= 4.0f) {
    f0 = 6999.8f;
    slope = 1.0998f;
  } else if (g >= 0.0f) {
    // std::fma rounds once per step, so spelling out the products and sums could change the last
    // bits. At 4 dB this gives 13857 - 6857.2 = 6999.8 Hz, meeting the row above.
    f0 = std::fma(g, -1714.3f, 13857.0f);
    slope = std::fma(std::fma(0.0476f, g, -0.3857f), g, 1.881f);
  } else if (g > -3.0f) {
    f0 = std::fma(std::fma(std::fma(1866.7f, g, 11200.0f), g, 21533.3f), g, 18200.0f);
    slope = std::fma(std::fma(std::fma(-0.23f, g, -1.15f), g, -1.117f), g, 1.0f);
  } else {
    f0 = 3999.2012f;
    slope = 0.21100032f;
  }
  return nxdsp_biquad_design(kHighShelf, biquad, static_cast<float>(sample_rate), f0, g, shelfQ(g, slope));
}

int32_t nxdsp_biquad_design(int32_t type, float* biquad, float sample_rate, float frequency, float gain_db, float q) {
  const float w = (frequency / sample_rate) * kTwoPi;
  const float c = std::cos(w);
  const float s = std::sin(w);
  const float alpha = s / (2.0f * q);
  float b0, b1, b2, a0, a1, a2;
  switch (type) {
    case kPeakNotch: {
      // This is the square root of the linear gain: the numerator takes alpha * a and the
      // denominator alpha / a, so the gain at the centre frequency is a squared. For 12 dB, a is
      // about 2 and the centre gain about 4.
      const float a = std::pow(10.0f, gain_db / 40.0f);
      b0 = 1.0f + alpha * a;
      b1 = -2.0f * c;
      b2 = 1.0f - alpha * a;
      a0 = 1.0f + alpha / a;
      a1 = -2.0f * c;
      a2 = 1.0f - alpha / a;
      break;
    }
    case kLP:
    case kHP: {
      const float r = std::pow(10.0f, gain_db / 20.0f);
      if (type == kLP) {
        b0 = r * (1.0f - c) / 2.0f;
        b1 = r * (1.0f - c);
      } else {
        b0 = r * (1.0f + c) / 2.0f;
        b1 = -r * (1.0f + c);
      }
      b2 = b0;
      a0 = 1.0f + alpha;
      a1 = -2.0f * c;
      a2 = 1.0f - alpha;
      break;
    }
    case kHighShelf:
    case kLowShelf: {
      const float a = std::pow(10.0f, gain_db / 40.0f);
      // Only b0, b2, a0 and a2 contain k, with opposite signs; b1 and a1 do not depend on Q.
      const float k = 2.0f * std::sqrt(a) * alpha;
      if (type == kHighShelf) {
        b0 = a * ((a + 1.0f) + (a - 1.0f) * c + k);
        b1 = -2.0f * a * ((a - 1.0f) + (a + 1.0f) * c);
        b2 = a * ((a + 1.0f) + (a - 1.0f) * c - k);
        a0 = (a + 1.0f) - (a - 1.0f) * c + k;
        a1 = 2.0f * ((a - 1.0f) - (a + 1.0f) * c);
        a2 = (a + 1.0f) - (a - 1.0f) * c - k;
      } else {
        b0 = a * ((a + 1.0f) - (a - 1.0f) * c + k);
        b1 = 2.0f * a * ((a - 1.0f) - (a + 1.0f) * c);
        b2 = a * ((a + 1.0f) - (a - 1.0f) * c - k);
        a0 = (a + 1.0f) + (a - 1.0f) * c + k;
        a1 = -2.0f * ((a - 1.0f) + (a + 1.0f) * c);
        a2 = (a + 1.0f) + (a - 1.0f) * c - k;
      }
      break;
    }
    default:
      return 0;
  }
  biquad[0] = a1 / a0;
  biquad[1] = a2 / a0;
  biquad[2] = b0 / a0;
  biquad[3] = b1 / a0;
  biquad[4] = b2 / a0;
  return 0;
}
