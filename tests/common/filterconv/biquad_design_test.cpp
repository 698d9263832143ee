#include "common/filterconv/BiquadDesign.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

namespace {

// |H(e^jw)| of a record {a1, a2, b0, b1, b2}, in double so the check is independent of
// the design's single-precision arithmetic.
double magnitude(const float* r, double f, double fs) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * f / fs);
  const std::complex<double> z2 = z1 * z1;
  return std::abs((double(r[2]) + double(r[3]) * z1 + double(r[4]) * z2) / (1.0 + double(r[0]) * z1 + double(r[1]) * z2));
}

double db(double x) { return 20.0 * std::log10(x); }

struct DesignCase {
  int32_t type;
  float f0, gain, q;
  double probe_hz, expect_db;
};

TEST(BiquadDesign, CookbookMagnitudesAtProbeFrequencies) {
  const double fs = 48000.0;
  const DesignCase cases[] = {
      {1, 1000.0f, 6.0f, 1.0f, 1000.0, 6.0},      // peak: full gain at the centre
      {1, 1000.0f, -9.0f, 2.0f, 1000.0, -9.0},    // notch
      {1, 1000.0f, 6.0f, 1.0f, 20.0, 0.0},        // and unity far away
      {3, 1000.0f, 6.0f, 0.7071f, 0.0, 6.0},      // LP: linear gain at DC
      {3, 1000.0f, 0.0f, 0.7071f, 1000.0, -3.01}, // -3 dB at the corner for Q 1/sqrt 2
      {3, 1000.0f, 0.0f, 0.7071f, 23999.0, -200}, // zero at Nyquist (checked as very low)
      {2, 1000.0f, 0.0f, 0.7071f, 1000.0, -3.01},
      {2, 1000.0f, -6.0f, 0.7071f, 23999.0, -6.0},
      {5, 105.0f, 6.0f, 0.70710677f, 0.0, 6.0},   // low shelf: full gain at DC
      {5, 105.0f, 6.0f, 0.70710677f, 10000.0, 0.0},
      {4, 5000.0f, -6.0f, 0.7071f, 23999.0, -6.0},  // high shelf: full gain at Nyquist
      {4, 5000.0f, -6.0f, 0.7071f, 0.0, 0.0},
  };
  for (const DesignCase& c : cases) {
    float r[5] = {};
    EXPECT_EQ(nxdsp_biquad_design(c.type, r, float(fs), c.f0, c.gain, c.q), 0);
    const double got = db(magnitude(r, c.probe_hz, fs));
    if (c.expect_db <= -200)
      EXPECT_LT(got, -60.0) << "type " << c.type;
    else
      EXPECT_NEAR(got, c.expect_db, 0.05) << "type " << c.type << " at " << c.probe_hz;
  }
}

TEST(BiquadDesign, UnsupportedTypesLeaveTheRecordUntouched) {
  for (int32_t type : {0, 6, 7, 8, -1}) {
    float r[5] = {1.5f, 2.5f, 3.5f, 4.5f, 5.5f};
    EXPECT_EQ(nxdsp_biquad_design(type, r, 48000.0f, 1000.0f, 3.0f, 1.0f), 0);
    EXPECT_EQ(r[0], 1.5f);
    EXPECT_EQ(r[1], 2.5f);
    EXPECT_EQ(r[2], 3.5f);
    EXPECT_EQ(r[3], 4.5f);
    EXPECT_EQ(r[4], 5.5f) << type;
  }
}

TEST(BiquadDesign, FlatLowShelfAtZeroGain) {
  float r[5];
  EXPECT_EQ(qvdsp_rt_low_shelf_coeffs(48000, r, 0.0f), 0);
  EXPECT_FLOAT_EQ(r[2], 1.0f);
  EXPECT_FLOAT_EQ(r[3], r[0]);
  EXPECT_FLOAT_EQ(r[4], r[1]);
}

// The high shelf's corner and slope follow the gain; a design with the table's f0 and
// the Q from its slope must give the very same record, in single precision.
TEST(BiquadDesign, HighShelfCornerAndSlopeFollowTheGain) {
  struct Row {
    float gain, f0, slope;
  };
  const Row rows[] = {
      {2.0f, 10428.4f, 1.3f},       {6.0f, 6999.8f, 1.0998f},        {4.0f, 6999.8f, 1.0998f},
      {-1.0f, 6000.0f, 1.197f},     {-6.0f, 3999.2012f, 0.21100032f}, {-3.0f, 3999.2012f, 0.21100032f},
      {0.0f, 13857.0f, 1.881f},
  };
  for (const Row& row : rows) {
    float got[5], want[5];
    qvdsp_rt_high_shelf_coeffs(48000, got, row.gain);
    const float a = std::pow(10.0f, row.gain / 40.0f);
    const float q = 1.0f / std::sqrt((a + 1.0f / a) * (1.0f / row.slope - 1.0f) + 2.0f);
    nxdsp_biquad_design(4, want, 48000.0f, row.f0, row.gain, q);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(got[i], want[i], 2e-6f) << "gain " << row.gain << " coefficient " << i;
    EXPECT_NEAR(db(magnitude(got, 23999.0, 48000.0)), row.gain, 0.05);
  }
  // 2 dB: Q about 0.807.
  const float a = std::pow(10.0f, 2.0f / 40.0f);
  EXPECT_NEAR(1.0f / std::sqrt((a + 1.0f / a) * (1.0f / 1.3f - 1.0f) + 2.0f), 0.807f, 0.001f);
}

TEST(BiquadDesign, LowPassDcGainIsTheLinearGain) {
  float r[5];
  nxdsp_biquad_design(3, r, 48000.0f, 2000.0f, 6.0f, 0.7071f);
  EXPECT_NEAR(magnitude(r, 0.0, 48000.0), std::pow(10.0, 6.0 / 20.0), 1e-4);
  EXPECT_NEAR(magnitude(r, 0.0, 48000.0), 1.995, 1e-3);
}

}  // namespace
