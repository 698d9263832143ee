/*
 * Compares the FFT with a direct double-precision DFT and checks that a forward transform followed
 * by an inverse gives the input back. Each transform lives in a fixture that creates it through a
 * two-pass allocation and then initialises it with the same size, direction and kind. Seeded
 * random input goes through the forward object, its spectrum is compared bin by bin with the
 * reference, and that same spectrum then feeds the inverse object. The last test covers refused
 * arguments, calls in the wrong direction or kind, and re-initialising an existing object at
 * another size.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "helpers/build_twice.h"
#include "nxdsp/fft.h"

namespace fft_test {

using nxdsp_test::last_error;

namespace {

using cd = std::complex<double>;

// Neither direction is scaled; `inverse` only flips the sign of the exponent, so callers apply any
// 1/n themselves.
std::vector<cd> dft(const std::vector<cd>& x, bool inverse) {
  const size_t n = x.size();
  std::vector<cd> y(n);
  const double sign = inverse ? 1.0 : -1.0;
  for (size_t k = 0; k < n; ++k) {
    cd acc = 0;
    // Reducing k * t modulo n keeps the angle within one turn and so preserves precision: for n =
    // 8, k = 3, t = 5 the index 15 becomes 7.
    for (size_t t = 0; t < n; ++t) acc += x[t] * std::polar(1.0, sign * 2 * M_PI * double(k * t % n) / double(n));
    y[k] = acc;
  }
  return y;
}

struct Fft {
  nxdsp_test::TwoPass pass;
  nxdsp_fft* fft = nullptr;
  Fft(int32_t n, int32_t inverse, int32_t kind) {
    // ASSERT macros cannot be used in a constructor, so a failure here is recorded but the test
    // goes on.
    EXPECT_TRUE(pass.build([&](nxdsp_allocator* a) { nxdsp_fft_create(a, &fft, n, inverse, kind); }));
    EXPECT_EQ(nxdsp_fft_init(fft, n, inverse, kind), NXDSP_OK);
  }
};

std::vector<float> random_floats(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

TEST(Fft, RealKindsMatchTheDftAndRoundTrip) {
  for (int32_t kind : {NXDSP_FFT_REAL, NXDSP_FFT_REAL_FORWARD_SCALED}) {
    for (int32_t n = 2; n <= 1024; n *= 2) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << " n " << n);
      Fft forward(n, 0, kind);
      Fft inverse(n, 1, kind);
      const auto x = random_floats(static_cast<size_t>(n), static_cast<unsigned>(n + kind));
      // A real transform yields n / 2 + 1 complex bins as re, im pairs, hence n + 2 floats: 10 for
      // n = 8.
      std::vector<float> spectrum(static_cast<size_t>(n) + 2), back(static_cast<size_t>(n));
      ASSERT_EQ(nxdsp_fft_rforward(forward.fft, x.data(), spectrum.data()), NXDSP_OK);
      std::vector<cd> xc(x.begin(), x.end());
      const auto ref = dft(xc, false);
      const double scale = kind == NXDSP_FFT_REAL_FORWARD_SCALED ? 1.0 / n : 1.0;
      // The allowed error grows with sqrt(n) and shrinks with the forward scale: for n = 1024 it
      // is about 2.6e-4 unscaled and 2.5e-7 scaled.
      const double tol = 2e-6 * std::sqrt(double(n)) * (kind == NXDSP_FFT_REAL ? 1.0 : 1.0 / n) * 4;
      for (int32_t k = 0; k <= n / 2; ++k) {
        EXPECT_NEAR(spectrum[2 * k], ref[k].real() * scale, tol + 1e-6 * std::abs(ref[k]) * scale) << k;
        EXPECT_NEAR(spectrum[2 * k + 1], ref[k].imag() * scale, tol + 1e-6 * std::abs(ref[k]) * scale) << k;
      }
      // The first and last bins of a real signal's spectrum have no imaginary part, and both must
      // be written as exact zeros; n + 1 is the imaginary slot of bin n / 2.
      EXPECT_EQ(spectrum[1], 0.0f);
      EXPECT_EQ(spectrum[n + 1], 0.0f);
      ASSERT_EQ(nxdsp_fft_rinverse(inverse.fft, spectrum.data(), back.data()), NXDSP_OK);
      // No factor is applied here for either kind, so whatever part of 1/n the forward transform
      // leaves out has to come from the inverse.
      for (int32_t t = 0; t < n; ++t) EXPECT_NEAR(back[t], x[t], 2e-5f) << t;
    }
  }
}

TEST(Fft, ComplexKindsMatchTheDftAndRoundTripInPlace) {
  for (int32_t kind : {NXDSP_FFT_COMPLEX, NXDSP_FFT_COMPLEX_FORWARD_SCALED}) {
    for (int32_t n = 1; n <= 512; n *= 2) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << " n " << n);
      Fft forward(n, 0, kind);
      Fft inverse(n, 1, kind);
      const auto x = random_floats(2 * static_cast<size_t>(n), static_cast<unsigned>(7 * n + kind));
      std::vector<float> y(2 * static_cast<size_t>(n));
      ASSERT_EQ(nxdsp_fft_complex(forward.fft, x.data(), y.data()), NXDSP_OK);
      std::vector<cd> xc(static_cast<size_t>(n));
      for (int32_t i = 0; i < n; ++i) xc[i] = cd(x[2 * i], x[2 * i + 1]);
      const auto ref = dft(xc, false);
      const double scale = kind == NXDSP_FFT_COMPLEX_FORWARD_SCALED ? 1.0 / n : 1.0;
      for (int32_t k = 0; k < n; ++k) {
        EXPECT_NEAR(y[2 * k], ref[k].real() * scale, 1e-5 * std::sqrt(double(n)) * scale * 4) << k;
        EXPECT_NEAR(y[2 * k + 1], ref[k].imag() * scale, 1e-5 * std::sqrt(double(n)) * scale * 4) << k;
      }
      // In place, without the heap.
      ASSERT_EQ(nxdsp_fft_complex(inverse.fft, y.data(), y.data()), NXDSP_OK);
      for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], x[i], 2e-5f) << i;
    }
  }
}

TEST(Fft, CreationAndCallErrors) {
  last_error();
  EXPECT_EQ(nxdsp_test::TwoPass::sizing_error([](nxdsp_allocator* a) {
              nxdsp_fft* f;
              nxdsp_fft_create(a, &f, 96, 0, 0);
            }),
            static_cast<int32_t>(NXDSP_ERROR));
  EXPECT_EQ(last_error(), "FFT: N not a power of 2");
  EXPECT_EQ(nxdsp_test::TwoPass::sizing_error([](nxdsp_allocator* a) {
              nxdsp_fft* f;
              nxdsp_fft_create(a, &f, 64, 0, 4);
            }),
            static_cast<int32_t>(NXDSP_ERROR));
  EXPECT_EQ(last_error(), "FFT: type not recognized");

  Fft inverse(64, 1, NXDSP_FFT_REAL);
  // 130 floats are enough for 64 complex values (128) as well as a real spectrum of 64 points
  // (66), so only direction or kind can cause the refusals.
  std::vector<float> a(130), b(130);
  EXPECT_EQ(nxdsp_fft_rforward(inverse.fft, a.data(), b.data()), NXDSP_FFT_ERROR);
  EXPECT_EQ(nxdsp_fft_complex(inverse.fft, a.data(), b.data()), NXDSP_FFT_ERROR);
  Fft forward(64, 0, NXDSP_FFT_REAL);
  EXPECT_EQ(nxdsp_fft_rinverse(forward.fft, a.data(), b.data()), NXDSP_FFT_ERROR);
  Fft complex(64, 0, NXDSP_FFT_COMPLEX);
  EXPECT_EQ(nxdsp_fft_rforward(complex.fft, a.data(), b.data()), NXDSP_FFT_ERROR);
  // 96 also exceeds the created size of 64, yet the code expected is the one for a bad argument,
  // so the power-of-two check takes precedence over the capacity check.
  EXPECT_EQ(nxdsp_fft_init(complex.fft, 96, 0, 1), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_fft_init(complex.fft, 64, 0, 5), NXDSP_UNSUPPORTED);
  EXPECT_EQ(nxdsp_fft_init(complex.fft, 128, 0, 1), NXDSP_FFT_ERROR);  // larger than created
  // An object may be re-initialised at a smaller size and in the other direction; n and log2_n
  // must then follow the new size, 32 = 2^5.
  EXPECT_EQ(nxdsp_fft_init(complex.fft, 32, 1, 1), NXDSP_OK);
  EXPECT_EQ(complex.fft->n, 32);
  EXPECT_EQ(complex.fft->log2_n, 5);
  EXPECT_EQ(nxdsp_fft_alignment(), 1);
}

}  // namespace

}  // namespace fft_test
