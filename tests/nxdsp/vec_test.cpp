/*
 * Checks the vector kernels, the scalar helpers, the packed 16-bit formats, the fused filter
 * kernels and the token splitter. Inputs come mainly from seeded random vectors, and many results
 * are compared bit by bit. The plain kernels are held against scalar formulas written out in the
 * tests. The filter kernels come from two tables, the active one and the portable one, and the
 * portable result is the reference for the active one. The spectrum multiply-accumulate is the
 * exception: both tables are held against a sum in double precision, within a rounding bound.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "nxdsp/vec.h"

namespace vec_test {

namespace {

// Gives the same values for the same seed, so a failing case can be repeated from the counts in
// its trace. The vectors of one case need different seeds, or its operands would be equal.
std::vector<float> random_floats(size_t n, unsigned seed, float lo = -2.0f, float hi = 2.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// Compares the bytes, so +0 and -0 count as different and a NaN equals the same NaN, neither of
// which == would give. The empty case is settled before memcmp, since data() of an empty vector
// may be null.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Each real kernel beside its scalar definition, applied to (dst, a, b); `in_place`
// kernels are also run with dst == a.
struct RealKernel {
  const char* name;
  // The kernels are wrapped to one signature, and those with a single source ignore b. In scalar,
  // d is what the destination held before the call, which matters for the kernels that update it.
  std::function<void(float* dst, const float* a, const float* b, uint32_t n)> kernel;
  std::function<float(float d, float a, float b)> scalar;
};

TEST(VecKernels, EqualTheirScalarDefinitionsForEveryCountInAndOutOfPlace) {
  const float x = 0.75f;
  // mac and scale_add are defined with std::fma, which rounds once. A product rounded before the
  // sum can differ in the last bit and would fail the bit comparison.
  const RealKernel kernels[] = {
      {"copy", [](float* d, const float* a, const float*, uint32_t n) { nxdsp_vec_copy(d, a, n); },
       [](float, float a, float) { return a; }},
      {"add", [](float* d, const float* a, const float*, uint32_t n) { nxdsp_vec_add(d, a, n); },
       [](float d, float a, float) { return d + a; }},
      {"add3", [](float* d, const float* a, const float* b, uint32_t n) { nxdsp_vec_add3(d, a, b, n); },
       [](float, float a, float b) { return a + b; }},
      {"sub", [](float* d, const float* a, const float*, uint32_t n) { nxdsp_vec_sub(d, a, n); },
       [](float d, float a, float) { return d - a; }},
      {"sub3", [](float* d, const float* a, const float* b, uint32_t n) { nxdsp_vec_sub3(d, a, b, n); },
       [](float, float a, float b) { return a - b; }},
      {"mul", [](float* d, const float* a, const float*, uint32_t n) { nxdsp_vec_mul(d, a, n); },
       [](float d, float a, float) { return d * a; }},
      {"mul3", [](float* d, const float* a, const float* b, uint32_t n) { nxdsp_vec_mul3(d, a, b, n); },
       [](float, float a, float b) { return a * b; }},
      {"mac", [](float* d, const float* a, const float* b, uint32_t n) { nxdsp_vec_mac(d, a, b, n); },
       [](float d, float a, float b) { return std::fma(a, b, d); }},
      {"scale_copy", [x](float* d, const float* a, const float*, uint32_t n) { nxdsp_vec_scale_copy(d, a, n, x); },
       [x](float, float a, float) { return a * x; }},
      {"scale_add", [x](float* d, const float* a, const float*, uint32_t n) { nxdsp_vec_scale_add(d, a, n, x); },
       [x](float d, float a, float) { return std::fma(a, x, d); }},
      {"offset", [x](float* d, const float* a, const float*, uint32_t n) { nxdsp_vec_offset(d, a, n, x); },
       [x](float, float a, float) { return a + x; }},
      {"clamp", [](float* d, const float* a, const float*, uint32_t n) { nxdsp_vec_clamp(d, a, n, -1.0f, 0.5f); },
       [](float, float a, float) { return a < -1.0f ? -1.0f : (a > 0.5f ? 0.5f : a); }},
      {"clamp_finite",
       [](float* d, const float* a, const float*, uint32_t n) { nxdsp_vec_clamp_finite(d, a, n, -1.0f, 0.5f); },
       [](float, float a, float) { return a < -1.0f ? -1.0f : (a > 0.5f ? 0.5f : a); }},
  };
  for (const RealKernel& k : kernels) {
    for (uint32_t n = 0; n <= 37; ++n) {
      SCOPED_TRACE(testing::Message() << k.name << " n=" << n);
      // Each vector has one float more than n. expected keeps the old value there, so a kernel
      // that writes one sample too many is caught.
      const auto a = random_floats(n + 1, n * 3 + 1);
      const auto b = random_floats(n + 1, n * 3 + 2);
      const auto d0 = random_floats(n + 1, n * 3 + 3);
      std::vector<float> expected = d0;
      for (uint32_t i = 0; i < n; ++i) expected[i] = k.scalar(d0[i], a[i], b[i]);
      std::vector<float> d = d0;
      k.kernel(d.data(), a.data(), b.data(), n);
      EXPECT_TRUE(same_bits(d, expected));
      // dst == a
      std::vector<float> da = a;
      // With dst == a the old destination is the source itself, so the formula gets a[i] for both;
      // mac, for instance, becomes a * b + a.
      std::vector<float> expected_in_place = a;
      for (uint32_t i = 0; i < n; ++i) expected_in_place[i] = k.scalar(a[i], a[i], b[i]);
      k.kernel(da.data(), da.data(), b.data(), n);
      EXPECT_TRUE(same_bits(da, expected_in_place));
    }
  }
}

// The output limiter: NaN (of any payload and sign) and both infinities become 0, which
// the limits then apply to; every finite sample is clamped as by nxdsp_vec_clamp. Every
// count, so that a vectorised body and its scalar rest both see each kind of value.
TEST(VecKernels, ClampFiniteTakesNonFiniteSamplesAsZero) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  float signalling_bits;
  // The sign is set, the exponent is all ones and the fraction is nonzero with its top bit 0,
  // which makes this a signalling NaN.
  const uint32_t snan = 0xff800001u;
  std::memcpy(&signalling_bits, &snan, sizeof snan);
  const std::vector<float> special = {nan, -nan, inf, -inf, signalling_bits, 1e38f, -1e38f,
                                      std::numeric_limits<float>::denorm_min(), -0.0f, 0.25f,
                                      std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()};
  for (uint32_t n = 0; n <= 37; ++n) {
    SCOPED_TRACE(n);
    std::vector<float> in(n);
    // 7 and 12 share no factor, so any 12 neighbouring samples hold every special value, and n
    // shifts the pattern so that a position meets other values at other counts.
    for (uint32_t i = 0; i < n; ++i) in[i] = special[(i * 7 + n) % special.size()];
    for (const auto& [lo, hi] : {std::pair<float, float>{-1.0f, 1.0f}, {0.5f, 2.0f}}) {
      // -7 lies outside both pairs of limits, so a sample the kernel did not write shows up. With
      // the limits 0.5 and 2 a NaN must come out as 0.5, since the zero that replaces it is
      // clamped like any other value.
      std::vector<float> out(n, -7.0f);
      nxdsp_vec_clamp_finite(out.data(), in.data(), n, lo, hi);
      for (uint32_t i = 0; i < n; ++i) {
        const float v = std::isfinite(in[i]) ? in[i] : 0.0f;
        const float want = v < lo ? lo : (v > hi ? hi : v);
        EXPECT_EQ(out[i], want) << "sample " << i << " = " << in[i] << " in [" << lo << ", " << hi << "]";
      }
      std::vector<float> same = in;
      nxdsp_vec_clamp_finite(same.data(), same.data(), n, lo, hi);
      EXPECT_TRUE(same_bits(same, out));
    }
  }
}

TEST(VecKernels, ScaleRampReverseAndUnity) {
  for (uint32_t n = 0; n <= 37; ++n) {
    SCOPED_TRACE(n);
    const auto a = random_floats(n, n + 100);
    const auto d0 = random_floats(n, n + 200);
    std::vector<float> s = a;
    nxdsp_vec_scale(s.data(), n, -1.5f);
    std::vector<float> rc(n), ra = d0, rev = a;
    // Both ramps use a gain of 0.25 for the first sample and add 0.01 after each one. g below is
    // stepped by the same repeated addition, because 0.25 + i * 0.01 can round differently and the
    // comparison is exact.
    nxdsp_vec_ramp_copy(rc.data(), a.data(), n, 0.25f, 0.01f);
    nxdsp_vec_ramp_add(ra.data(), a.data(), n, 0.25f, 0.01f);
    nxdsp_vec_reverse(rev.data(), n);
    float g = 0.25f;
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_EQ(s[i], a[i] * -1.5f);
      EXPECT_EQ(rc[i], a[i] * g);
      EXPECT_EQ(ra[i], std::fma(a[i], g, d0[i]));
      EXPECT_EQ(rev[i], a[n - 1 - i]);
      g += 0.01f;
    }
    // Complex scale covers 2n floats.
    std::vector<float> cs = random_floats(2 * n, n + 300), cs0 = cs;
    nxdsp_cvec_scale(cs.data(), n, 3.0f);
    for (uint32_t i = 0; i < 2 * n; ++i) EXPECT_EQ(cs[i], cs0[i] * 3.0f);
  }
  // A factor within the float epsilon of 1 changes nothing; one an epsilon away does.
  const float below = std::nextafter(1.0f, 0.0f);
  // The neighbours of 1 are 1 - 2^-24 below and 1 + 2^-23 above. The first is nearer than the
  // epsilon 2^-23 and counts as unity; the second is a whole epsilon away and does not. Applying
  // the first would show, since 3 times it rounds to 3 - 2^-22, yet v must keep 3.
  const float above = std::nextafter(1.0f, 2.0f);
  std::vector<float> v = {3.0f, -7.0f};
  nxdsp_vec_scale(v.data(), 2, below);
  EXPECT_EQ(v, (std::vector<float>{3.0f, -7.0f}));
  std::vector<float> add = {1.0f, 1.0f};
  nxdsp_vec_scale_add(add.data(), v.data(), 2, below);
  EXPECT_EQ(add, (std::vector<float>{4.0f, -6.0f}));
  std::vector<float> copy(2);
  nxdsp_vec_scale_copy(copy.data(), v.data(), 2, below);
  EXPECT_EQ(copy, v);
  EXPECT_TRUE(nxdsp_is_unity(below));
  EXPECT_FALSE(nxdsp_is_unity(above));
  nxdsp_vec_scale(v.data(), 2, above);
  EXPECT_EQ(v[0], 3.0f * above);
}

TEST(VecKernels, ComplexKernelsEqualTheirDefinitions) {
  for (uint32_t n = 0; n <= 37; ++n) {
    SCOPED_TRACE(n);
    const auto a = random_floats(2 * n, n + 1);
    const auto b = random_floats(2 * n, n + 2, 0.5f, 2.0f);
    const auto acc0 = random_floats(2 * n, n + 3);
    std::vector<float> mul(2 * n), mac = acc0, div(2 * n), abs(n), add(2 * n);
    nxdsp_cvec_mul(mul.data(), a.data(), b.data(), n);
    nxdsp_cvec_mac(mac.data(), a.data(), b.data(), n);
    nxdsp_cvec_div(div.data(), a.data(), b.data(), n);
    nxdsp_cvec_abs(abs.data(), a.data(), n);
    nxdsp_cvec_add3(add.data(), a.data(), b.data(), n);
    for (uint32_t k = 0; k < n; ++k) {
      const float ar = a[2 * k], ai = a[2 * k + 1], br = b[2 * k], bi = b[2 * k + 1];
      EXPECT_EQ(mul[2 * k], ar * br - ai * bi);
      EXPECT_EQ(mul[2 * k + 1], ar * bi + ai * br);
      EXPECT_EQ(mac[2 * k], acc0[2 * k] + (ar * br - ai * bi));
      EXPECT_EQ(mac[2 * k + 1], acc0[2 * k + 1] + (ar * bi + ai * br));
      const float d = br * br + bi * bi;
      EXPECT_EQ(div[2 * k], (ar * br + ai * bi) / d);
      EXPECT_EQ(div[2 * k + 1], (ai * br - ar * bi) / d);
      EXPECT_EQ(abs[k], std::sqrt(ar * ar + ai * ai));
      EXPECT_EQ(add[2 * k], ar + br);
    }
    // In place: out == a.
    std::vector<float> in_place = a;
    // In place, storing the real part overwrites a value the imaginary part still needs, so the
    // kernel has to read both parts before it writes either.
    nxdsp_cvec_mul(in_place.data(), in_place.data(), b.data(), n);
    EXPECT_TRUE(same_bits(in_place, mul));
  }
}

TEST(VecKernels, IndexStridedCopyAndZeroStuff) {
  const float values[] = {1.0f, -3.0f, 3.0f};
  uint32_t index = 99;
  // -3 and 3 have the same magnitude, and the first of them wins. An empty input returns 0 and
  // writes 0 as well, and a null index pointer is accepted.
  EXPECT_EQ(nxdsp_vec_abs_max_index(values, 3, &index), 1u);
  EXPECT_EQ(index, 1u);
  index = 99;
  EXPECT_EQ(nxdsp_vec_abs_max_index(values, 0, &index), 0u);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(nxdsp_vec_abs_max_index(values, 3, nullptr), 1u);

  const std::vector<float> src = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<float> dst(4, 100.0f);
  nxdsp_strided_copy(src.data(), dst.data(), 10, 3, 0);
  EXPECT_EQ(dst, (std::vector<float>{0, 3, 6, 9}));
  // Nine samples at stride 3 give three picks. With 1 as the last argument the result equals the
  // picks added to what was there, 0 + 0, 3 + 3 and 6 + 6, and dst[3] keeps its 9. With 2 the
  // contents stay as they were.
  nxdsp_strided_copy(src.data(), dst.data(), 9, 3, 1);
  EXPECT_EQ(dst, (std::vector<float>{0, 6, 12, 9}));
  nxdsp_strided_copy(src.data(), dst.data(), 9, 3, 2);
  EXPECT_EQ(dst, (std::vector<float>{0, 6, 12, 9}));

  // Source and destination are the same array. Writing from the front would put zeros over 2 and 3
  // before they were read, so the values have to be spread from the last one backwards or held
  // aside first.
  std::vector<float> buffer = {1, 2, 3, 0, 0, 0, 0, 0, 0};
  nxdsp_zero_stuff(buffer.data(), buffer.data(), 3, 3);
  EXPECT_EQ(buffer, (std::vector<float>{1, 0, 0, 2, 0, 0, 3, 0, 0}));
}

TEST(ScalarHelpers, PowersLogsAndDecibels) {
  EXPECT_EQ(nxdsp_next_pow2(1000), 1024u);
  EXPECT_EQ(nxdsp_next_pow2(1024), 1024u);
  EXPECT_EQ(nxdsp_next_pow2(1), 1u);
  EXPECT_EQ(nxdsp_next_pow2(3), 4u);
  // Rounding is done on the logarithm, so the change from 10 to 11 lies at 1024 times the square
  // root of 2, about 1448, and not halfway at 1536.
  EXPECT_EQ(nxdsp_log2_round(1024), 10);
  EXPECT_EQ(nxdsp_log2_round(1400), 10);
  EXPECT_EQ(nxdsp_log2_round(1500), 11);
  EXPECT_EQ(nxdsp_round_up(17, 4), 20);
  EXPECT_EQ(nxdsp_round_up(16, 4), 16);
  EXPECT_NEAR(nxdsp_lin_to_db(10.0f), 20.0f, 1e-5f);
  EXPECT_TRUE(std::isnan(nxdsp_lin_to_db(-1.0f)));
  EXPECT_EQ(nxdsp_lin_to_db(0.0f), -INFINITY);
  EXPECT_NEAR(nxdsp_db_to_lin(-20.0f), 0.1f, 1e-7f);
}

TEST(PackedTaps, EncodersFollowTheirFormats) {
  // In binary16 a step near 1 is 1/1024, so a further 1/4096 is lost. Values beyond the range,
  // infinity among them, are held at 0x7bff, which is 65504. Values under the smallest normal,
  // 2^-14, become a zero that keeps the sign: 1e-5 gives 0x0000 and -1e-5 gives 0x8000.
  const std::pair<float, uint16_t> ieee[] = {
      {1.0f, 0x3c00}, {-2.0f, 0xc000}, {0.5f, 0x3800}, {std::ldexp(1.0f, 17), 0x7bff}, {65504.0f, 0x7bff},
      {1e-5f, 0x0000}, {-1e-5f, 0x8000}, {std::ldexp(1.0f, -14), 0x0400}, {1.0f + 1.0f / 1024 + 1.0f / 4096, 0x3c01},
      {INFINITY, 0x7bff}, {0.0f, 0x0000}};
  for (const auto& [value, bits] : ieee) EXPECT_EQ(nxdsp_half_from_float(value), bits) << value;

  // This format has 4 exponent bits and 11 fraction bits: 1.0 is 0x3800, exponent 7 with an empty
  // fraction, and a step near 1 is 1/2048. The field numbers beside the cases are the exponent of
  // the binary32 input, biased by 127, so field 120 is 2^-7. Under 2^-6 the code counts steps of
  // 2^-17: 1.5 x 2^-8 is 768 steps, 0x0300.
  const std::pair<float, uint16_t> adi[] = {
      {1.0f, 0x3800},
      {-1.0f, 0xb800},
      {2.0f, 0x4000},
      {1.0f + 1.0f / 2048, 0x3801},
      {1.0f + 1.0f / 4096, 0x3801},                     // half rounded up
      {1.0f + 1.0f / 8192, 0x3800},                     // below half
      {2.0f - 1.0f / 8192, 0x4000},                     // rounds into the next binade
      {std::ldexp(1.0f, -6), 0x0800},                   // smallest normal
      {std::ldexp(1.0f, -7), 0x0400},                   // field 120: truncated subnormal
      {std::ldexp(1.5f, -8), 0x0300},
      {std::ldexp(1.0f, -17), 0x0001},                  // field 110
      {std::ldexp(1.0f, -18), 0x0000},                  // below field 110
      {std::ldexp(1.0f, 9), 0x7bff},                    // field 136
      {std::ldexp(1.5f, 8), 0x7c00},
  };
  for (const auto& [value, bits] : adi) EXPECT_EQ(nxdsp_short_float_from_float(value), bits) << value;

  // Selectors 0 and 3 have no encoder and give null, so a caller must test the pointer before
  // calling through it.
  EXPECT_EQ(nxdsp_packed_encoder(1), &nxdsp_half_from_float);
  EXPECT_EQ(nxdsp_packed_encoder(2), &nxdsp_short_float_from_float);
  EXPECT_EQ(nxdsp_packed_encoder(0), nullptr);
  EXPECT_EQ(nxdsp_packed_encoder(3), nullptr);
  EXPECT_EQ(nxdsp_packed_decoder(0), nullptr);
}

TEST(PackedTaps, EachFormatDecodesByItsOwnEncoding) {
  // Every value a format can hold survives encode(decode(bits)), and decoding lands within
  // the format's rounding step of the original value.
  for (uint32_t bits = 0; bits <= 0xffff; ++bits) {
    const uint16_t v = static_cast<uint16_t>(bits);
    // Subnormal codes are left out because this encoder turns such small values into zero, and the
    // all-ones exponent because results are held at 0x7bff. The other format keeps its subnormals,
    // so its check below takes every code up to 0x7bff, with either sign.
    if ((v & 0x7c00) != 0 && (v & 0x7c00) != 0x7c00 && (v & 0x7fff) <= 0x7bff) {
      EXPECT_EQ(nxdsp_half_from_float(nxdsp_float_from_half(v)), v) << std::hex << bits;
    }
    if ((v & 0x7fff) <= 0x7bff) {
      EXPECT_EQ(nxdsp_short_float_from_float(nxdsp_float_from_short_float(v)), v) << std::hex << bits;
    }
  }
  for (float x : {0.3f, -0.0071f, 0.999f, 1.7e-3f, -2.5e-5f}) {
    // The second term of each limit serves small values. -2.5e-5 is under 2^-14 and becomes zero
    // in binary16, an error that 2^-14, about 6.1e-5, allows. In the other format it is cut from
    // 3.28 steps of 2^-17 to 3.
    const float ieee = nxdsp_float_from_half(nxdsp_half_from_float(x));
    EXPECT_NEAR(ieee, x, std::max(std::fabs(x) / 1024, std::ldexp(1.0f, -14))) << x;
    const float adi = nxdsp_float_from_short_float(nxdsp_short_float_from_float(x));
    EXPECT_NEAR(adi, x, std::max(std::fabs(x) / 2048, std::ldexp(1.0f, -18))) << x;
    // Reading the second format as binary16 would be wrong.
    EXPECT_NE(nxdsp_float_from_half(nxdsp_short_float_from_float(x)), adi) << x;
  }
  EXPECT_EQ(nxdsp_packed_decoder(1)(0x3c00), 1.0f);
  EXPECT_EQ(nxdsp_packed_decoder(2)(0x3800), 1.0f);
  EXPECT_EQ(nxdsp_float_from_half(0x8000), -0.0f);
  EXPECT_TRUE(std::signbit(nxdsp_float_from_half(0x8000)));
  EXPECT_TRUE(std::signbit(nxdsp_float_from_short_float(0x8000)));
}

TEST(FusedKernels, EveryVariantGivesThePortableBits) {
  const nxdsp_fused_kernels* active = nxdsp_get_fused_kernels();
  const nxdsp_fused_kernels* portable = nxdsp_get_portable_kernels();
  ASSERT_NE(active, nullptr);
  // The report names the variant that ran. Where the active table is the portable one, the
  // comparisons hold by themselves, so this name tells whether another variant was tested at all.
  RecordProperty("kernels", active->name);
  const auto coefs = random_floats(64, 1);
  const auto x = random_floats(4096, 2);
  for (uint32_t taps : {1u, 5u, 33u}) {
    for (uint32_t n : {1u, 3u, 7u, 64u}) {
      // There is room for four outputs per input, which interpolation by 4 needs. The other two
      // kernels fill n of them, but both buffers go through the same calls, so the rest agrees
      // too.
      std::vector<float> o1(n * 4), o2(n * 4);
      active->fir(o1.data(), coefs.data(), x.data(), taps, n);
      portable->fir(o2.data(), coefs.data(), x.data(), taps, n);
      EXPECT_TRUE(same_bits(o1, o2));
      active->fir_decimate(o1.data(), coefs.data(), x.data(), taps, 4, n);
      portable->fir_decimate(o2.data(), coefs.data(), x.data(), taps, 4, n);
      EXPECT_TRUE(same_bits(o1, o2));
      // taps / 4 + 1 is the number of taps in each of the four phases: 33 gives 9, and 9 x 4 = 36
      // coefficients still fit in the 64 available.
      active->fir_interpolate(o1.data(), coefs.data(), x.data(), taps / 4 + 1, 4, n);
      portable->fir_interpolate(o2.data(), coefs.data(), x.data(), taps / 4 + 1, 4, n);
      EXPECT_TRUE(same_bits(o1, o2));
    }
  }
  // Four sections take two state values and five coefficients each. The states are compared along
  // with the outputs, since a difference left there would enter the next block.
  std::vector<float> s1(8, 0.0f), s2(8, 0.0f), y1(100), y2(100);
  const float sections[20] = {0.5f, -0.2f, 0.3f, 0.1f, 1.0f, -0.9f, 0.4f, 2.0f, -1.0f, 0.0f,
                              0.1f, 0.1f, 0.1f, 0.1f, 1.0f, 0.0f,  0.0f, 0.0f, 0.0f,  1.0f};
  active->biquad_cascade(y1.data(), x.data(), 100, sections, 4, s1.data(), 1e-20f, 0.7f, 0);
  portable->biquad_cascade(y2.data(), x.data(), 100, sections, 4, s2.data(), 1e-20f, 0.7f, 0);
  EXPECT_TRUE(same_bits(y1, y2));
  EXPECT_TRUE(same_bits(s1, s2));
}

// The vector variants work in passes of many outputs with masked tails; every length
// around a pass or lane boundary must still give the reference's bits. Each buffer has
// exactly the size the kernel may read or write, so the sanitizer build catches any
// access past it.
TEST(FusedKernels, TailsAroundPassAndLaneBoundariesKeepThePortableBits) {
  const nxdsp_fused_kernels* active = nxdsp_get_fused_kernels();
  const nxdsp_fused_kernels* portable = nxdsp_get_portable_kernels();
  RecordProperty("kernels", active->name);
  const uint32_t counts[] = {1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 100, 127, 128, 129, 200, 257};
  auto exact = [](size_t n, unsigned seed) { return random_floats(n, seed); };
  for (uint32_t taps : {1u, 2u, 8u, 17u, 64u, 257u}) {
    const auto coefs = exact(taps, taps);
    for (uint32_t n : counts) {
      const auto x = exact(n + taps - 1, n);
      std::vector<float> o1(n), o2(n);
      active->fir(o1.data(), coefs.data(), x.data(), taps, n);
      portable->fir(o2.data(), coefs.data(), x.data(), taps, n);
      EXPECT_TRUE(same_bits(o1, o2)) << "fir taps " << taps << " count " << n;
    }
  }
  for (uint32_t factor : {1u, 2u, 3u, 4u, 8u}) {
    for (uint32_t taps : {1u, 4u, 31u, 128u}) {
      const auto coefs = exact(taps, 100 + taps);
      for (uint32_t n : counts) {
        // Outputs lie factor samples apart, so the last window starts at (n - 1) * factor. 257
        // outputs at factor 8 with 128 taps take 2048 + 128 = 2176 samples.
        const auto x = exact(static_cast<size_t>(n - 1) * factor + taps, 200 + n);
        std::vector<float> o1(n), o2(n);
        active->fir_decimate(o1.data(), coefs.data(), x.data(), taps, factor, n);
        portable->fir_decimate(o2.data(), coefs.data(), x.data(), taps, factor, n);
        EXPECT_TRUE(same_bits(o1, o2)) << "decimate factor " << factor << " taps " << taps << " count " << n;
      }
    }
    for (uint32_t sub_taps : {1u, 3u, 16u, 65u}) {
      const auto coefs = exact(static_cast<size_t>(sub_taps) * factor, 300 + sub_taps);
      for (uint32_t n : counts) {
        const auto x = exact(n + sub_taps - 1, 400 + n);
        std::vector<float> o1(static_cast<size_t>(n) * factor), o2(o1.size());
        active->fir_interpolate(o1.data(), coefs.data(), x.data(), sub_taps, factor, n);
        portable->fir_interpolate(o2.data(), coefs.data(), x.data(), sub_taps, factor, n);
        EXPECT_TRUE(same_bits(o1, o2)) << "interpolate factor " << factor << " taps " << sub_taps << " count " << n;
      }
    }
  }
  // Decimation taps too long for one chunk of split phases, and the sums' signed zeros.
  const auto long_coefs = exact(5000, 7);
  const auto long_x = exact(63 * 4 + 5000, 8);
  std::vector<float> d1(64), d2(64);
  active->fir_decimate(d1.data(), long_coefs.data(), long_x.data(), 5000, 4, 64);
  portable->fir_decimate(d2.data(), long_coefs.data(), long_x.data(), 5000, 4, 64);
  EXPECT_TRUE(same_bits(d1, d2));
  // More outputs than one chunk of split phases holds: the later chunks start mid-input.
  const auto chunk_coefs = exact(128, 9);
  const auto chunk_x = exact(999 * 8 + 128, 10);
  std::vector<float> c1(1000), c2(1000);
  active->fir_decimate(c1.data(), chunk_coefs.data(), chunk_x.data(), 128, 8, 1000);
  portable->fir_decimate(c2.data(), chunk_coefs.data(), chunk_x.data(), 128, 8, 1000);
  EXPECT_TRUE(same_bits(c1, c2));
  // Each product is -0. A sum that starts from +0 stays +0, while one that starts from its first
  // product would give -0, and the byte comparison tells them apart.
  const std::vector<float> negative_zero(80, -0.0f), ones(16, 1.0f);
  std::vector<float> z1(65), z2(65);
  active->fir(z1.data(), ones.data(), negative_zero.data(), 16, 65);
  portable->fir(z2.data(), ones.data(), negative_zero.data(), 16, 65);
  EXPECT_TRUE(same_bits(z1, z2));
}

// The multi-cell FIR groups cells into passes by how many outputs each has; every cell of
// every group must still give its own FIR's bits, for each output count up to the sizes
// where one cell fills a pass, the odd tails beyond, and cell counts that leave partial
// groups. Every cell has a buffer of its own of exactly its outputs, and the history
// exactly count + taps - 1 samples, so the sanitizer build catches any access past them.
TEST(FusedKernels, MultiCellFirGivesEachCellsPortableBits) {
  const nxdsp_fused_kernels* active = nxdsp_get_fused_kernels();
  const nxdsp_fused_kernels* portable = nxdsp_get_portable_kernels();
  RecordProperty("kernels", active->name);
  std::vector<uint32_t> counts;
  for (uint32_t n = 1; n <= 64; ++n) counts.push_back(n);
  for (uint32_t n : {65u, 71u, 100u, 129u}) counts.push_back(n);
  constexpr uint32_t kMaxCells = 17;
  for (uint32_t taps : {1u, 3u, 8u, 33u, 300u}) {
    std::vector<std::vector<float>> coefs;
    // Each cell gets a seed and so coefficients of its own, while all cells read the one history
    // x. A result stored under the wrong cell is therefore noticed.
    for (uint32_t c = 0; c < kMaxCells; ++c) coefs.push_back(random_floats(taps, 1000 + 31 * taps + c));
    std::vector<const float*> coef_ptrs;
    for (const auto& h : coefs) coef_ptrs.push_back(h.data());
    for (uint32_t n : counts) {
      const auto x = random_floats(n + taps - 1, 2000 + n);
      for (uint32_t cells : {1u, 2u, 3u, 5u, 8u, 9u, 16u, 17u}) {
        std::vector<std::vector<float>> got(cells, std::vector<float>(n));
        std::vector<float*> out;
        for (auto& o : got) out.push_back(o.data());
        active->fir_cells(out.data(), coef_ptrs.data(), x.data(), cells, taps, n);
        for (uint32_t c = 0; c < cells; ++c) {
          std::vector<float> want(n);
          portable->fir(want.data(), coefs[c].data(), x.data(), taps, n);
          EXPECT_TRUE(same_bits(got[c], want)) << "taps " << taps << " count " << n << " cells " << cells << " cell " << c;
        }
      }
    }
  }
  // Signed zeros: a sum of -0 products stays +0 (every chain starts from +0).
  const std::vector<float> negative_zero(20, -0.0f), ones(16, 1.0f);
  std::vector<float> z(5, 1.0f), want(5);
  float* zp[] = {z.data()};
  const float* hp[] = {ones.data()};
  active->fir_cells(zp, hp, negative_zero.data(), 1, 16, 5);
  portable->fir(want.data(), ones.data(), negative_zero.data(), 16, 5);
  EXPECT_TRUE(same_bits(z, want));
}

// Cells in lanes: every lane of every group, for output counts of one to a few passes
// and group counts that leave partial passes, has the bits of its cell's own FIR, with a
// history per group and with pairs of groups over one history (an input's cells in more
// than one group). Lanes without a cell (zero coefficients) give +0.
TEST(FusedKernels, CellsInLanesGiveEachCellsPortableBits) {
  const nxdsp_fused_kernels* active = nxdsp_get_fused_kernels();
  const nxdsp_fused_kernels* portable = nxdsp_get_portable_kernels();
  RecordProperty("kernels", active->name);
  constexpr uint32_t kLanes = NXDSP_FIR_LANES;
  for (uint32_t taps : {1u, 2u, 9u, 130u}) {
    for (uint32_t groups : {1u, 2u, 3u, 4u, 5u, 8u, 9u, 17u}) {
      std::vector<std::vector<float>> cells(groups * kLanes), lanes(groups, std::vector<float>(taps * kLanes));
      for (uint32_t c = 0; c < cells.size(); ++c) {
        cells[c] = c % 7 == 6 ? std::vector<float>(taps, 0.0f) : random_floats(taps, 3000 + 17 * taps + c);
        // Tap j of a group is stored as kLanes neighbours, one per cell, so cell c sits in group c
        // / kLanes at lane c % kLanes. Cell kLanes, for example, is lane 0 of group 1.
        for (uint32_t j = 0; j < taps; ++j) lanes[c / kLanes][j * kLanes + c % kLanes] = cells[c][j];
      }
      for (uint32_t n = 1; n <= 13; ++n) {
        std::vector<std::vector<float>> x;
        std::vector<const float*> xp, lp;
        for (uint32_t g = 0; g < groups; ++g) x.push_back(random_floats(n + taps - 1, 4000 + 5 * g + n));
        for (uint32_t g = 0; g < groups; ++g) lp.push_back(lanes[g].data());
        for (bool paired : {false, true}) {
          // Clearing the lowest bit makes groups 0 and 1 read history 0, and groups 2 and 3
          // history 2. With an odd count the last group has no partner.
          auto history = [&](uint32_t g) { return x[paired ? g & ~1u : g].data(); };
          xp.clear();
          for (uint32_t g = 0; g < groups; ++g) xp.push_back(history(g));
          std::vector<float> got(static_cast<size_t>(groups) * n * kLanes);
          active->fir_lanes(got.data(), lp.data(), xp.data(), groups, taps, n);
          std::vector<float> own(n), lane(n);
          for (uint32_t c = 0; c < cells.size(); ++c) {
            const uint32_t g = c / kLanes;
            portable->fir(own.data(), cells[c].data(), history(g), taps, n);
            // The output is ordered by group, then by output index, then by lane, so one cell's
            // samples lie kLanes apart and are gathered before the comparison.
            for (uint32_t i = 0; i < n; ++i) lane[i] = got[(static_cast<size_t>(g) * n + i) * kLanes + c % kLanes];
            EXPECT_TRUE(same_bits(lane, own))
                << "taps " << taps << " groups " << groups << " count " << n << " paired " << paired << " cell " << c;
          }
        }
      }
    }
  }
}

// Cells in lanes carried on: a chain split into runs of consecutive taps (empty runs, a
// run of one tap, runs ending mid-vector), one call per run over sums kept at a stride
// wider than the outputs, has the bits of each cell's own FIR; the floats between one
// group's sums and the next are left alone.
TEST(FusedKernels, CellsInLanesCarriedOnGiveEachCellsPortableBits) {
  const nxdsp_fused_kernels* active = nxdsp_get_fused_kernels();
  const nxdsp_fused_kernels* portable = nxdsp_get_portable_kernels();
  RecordProperty("kernels", active->name);
  constexpr uint32_t kLanes = NXDSP_FIR_LANES;
  constexpr float kUntouched = 12345.0f;
  for (uint32_t taps : {1u, 7u, 64u, 203u}) {
    for (uint32_t groups : {1u, 2u, 3u, 8u, 9u, 17u}) {
      std::vector<std::vector<float>> cells(groups * kLanes), lanes(groups, std::vector<float>(taps * kLanes));
      for (uint32_t c = 0; c < cells.size(); ++c) {
        cells[c] = random_floats(taps, 7000 + 13 * taps + c);
        for (uint32_t j = 0; j < taps; ++j) lanes[c / kLanes][j * kLanes + c % kLanes] = cells[c][j];
      }
      for (uint32_t n : {1u, 2u, 3u, 4u, 5u, 8u, 11u}) {
        std::vector<std::vector<float>> x;
        for (uint32_t g = 0; g < groups; ++g) x.push_back(random_floats(n + taps - 1, 8000 + 3 * g + n));
        for (bool paired : {false, true}) {
          auto history = [&](uint32_t g) { return x[paired ? g & ~1u : g].data(); };
          // Room for three further outputs follows the sums of each group. Those floats hold a
          // marker value, while the sums themselves start at 0, because the kernel adds to what it
          // finds.
          const uint32_t stride = kLanes * (n + 3);
          std::vector<float> acc(static_cast<size_t>(groups) * stride, kUntouched);
          for (uint32_t g = 0; g < groups; ++g) std::fill_n(acc.begin() + g * stride, n * kLanes, 0.0f);
          // Runs with run % 3 == 1 are empty and the others have 1 to 29 taps, cut to what is
          // left. 64 taps are split as 1, 0, 17, 25, 0, 12 and 9. The break sits after the call,
          // so one more call with no taps is made at j0 == taps.
          for (uint32_t j0 = 0, run = 0; j0 <= taps; ++run) {
            const uint32_t len = std::min(taps - j0, run % 3 == 1 ? 0u : 1u + (run * 37) % 29);
            std::vector<const float*> lp, xp;
            for (uint32_t g = 0; g < groups; ++g) {
              // Output i uses sample i + j for tap j. When a run starts at tap j0, the history
              // therefore moves on by j0 floats and the coefficients by j0 whole rows of lanes.
              lp.push_back(lanes[g].data() + j0 * kLanes);
              xp.push_back(history(g) + j0);
            }
            // The runs have to be given in tap order. Float addition depends on order, and the
            // bits can match the single FIR because each sum goes through the same additions.
            active->fir_lanes_acc(acc.data(), stride, lp.data(), xp.data(), groups, len, n);
            if (j0 == taps) break;
            j0 += len;
          }
          std::vector<float> own(n), lane(n);
          for (uint32_t c = 0; c < cells.size(); ++c) {
            const uint32_t g = c / kLanes;
            portable->fir(own.data(), cells[c].data(), history(g), taps, n);
            for (uint32_t i = 0; i < n; ++i) lane[i] = acc[g * stride + i * kLanes + c % kLanes];
            EXPECT_TRUE(same_bits(lane, own))
                << "taps " << taps << " groups " << groups << " count " << n << " paired " << paired << " cell " << c;
          }
          for (uint32_t g = 0; g < groups; ++g) {
            for (uint32_t f = n * kLanes; f < stride; ++f) ASSERT_EQ(acc[g * stride + f], kUntouched);
          }
        }
      }
    }
  }
}

// The spectrum multiply-accumulate is fused in the vector variants and so agrees with the
// portable one only to rounding: both give each bin's exact complex sum within a few units
// of the magnitudes of its terms. Pads of one, two and several vector groups, setting and
// accumulating.
TEST(FusedKernels, SpectrumMacOfTheVariantAndThePortableOneIsTheSumToRounding) {
  const nxdsp_fused_kernels* active = nxdsp_get_fused_kernels();
  const nxdsp_fused_kernels* portable = nxdsp_get_portable_kernels();
  RecordProperty("kernels", active->name);
  for (int32_t pad : {8, 16, 24, 40}) {
    for (int32_t m : {1, 3}) {
      std::vector<std::vector<float>> hs, xs;
      std::vector<const float*> h, x;
      for (int32_t j = 0; j < m; ++j) {
        // Spectra are split, pad real parts and then pad imaginary parts, so bin b is found at b
        // and at pad + b.
        hs.push_back(random_floats(2 * pad, 500 + 10 * pad + j));
        xs.push_back(random_floats(2 * pad, 600 + 10 * pad + j));
      }
      for (int32_t j = 0; j < m; ++j) {
        h.push_back(hs[j].data());
        x.push_back(xs[j].data());
      }
      for (bool set : {true, false}) {
        SCOPED_TRACE(testing::Message() << "pad " << pad << " pairs " << m << " set " << set);
        // The sums start from random values even when set is true, so a kernel that adds to them
        // in that mode fails.
        const auto acc0 = random_floats(2 * pad, 700 + pad);
        std::vector<float> a1 = acc0, a2 = acc0;
        active->spectrum_mac(a1.data(), h.data(), x.data(), m, pad, set);
        portable->spectrum_mac(a2.data(), h.data(), x.data(), m, pad, set);
        for (int32_t b = 0; b < pad; ++b) {
          double re = set ? 0.0 : acc0[b], im = set ? 0.0 : acc0[pad + b];
          double size_re = std::fabs(re), size_im = std::fabs(im);
          for (int32_t j = 0; j < m; ++j) {
            const double hr = hs[j][b], hi = hs[j][pad + b], xr = xs[j][b], xi = xs[j][pad + b];
            re += hr * xr - hi * xi;
            im += hr * xi + hi * xr;
            size_re += std::fabs(hr * xr) + std::fabs(hi * xi);
            size_im += std::fabs(hr * xi) + std::fabs(hi * xr);
          }
          // The bound is relative to the summed magnitudes of the terms and not to the result,
          // because terms can cancel to almost nothing while their rounding errors remain. For m =
          // 1 it is 4 x 3 x 2^-23, about 1.4e-6.
          const double ulps = 4.0 * (2 * m + 1) * 1.1920929e-7;
          EXPECT_NEAR(a1[b], re, ulps * size_re) << "bin " << b;
          EXPECT_NEAR(a2[b], re, ulps * size_re) << "bin " << b;
          EXPECT_NEAR(a1[pad + b], im, ulps * size_im) << "bin " << b;
          EXPECT_NEAR(a2[pad + b], im, ulps * size_im) << "bin " << b;
        }
      }
    }
  }
}

TEST(SplitTokens, CallsBackForEveryRunAndStopsOnRefusal) {
  std::vector<std::string> seen;
  // The list reaches the callback through user, and the index must equal the number of tokens
  // stored so far.
  auto collect = [](void* user, int32_t index, const char* b, const char* e) {
    auto* v = static_cast<std::vector<std::string>*>(user);
    EXPECT_EQ(index, static_cast<int32_t>(v->size()));
    v->emplace_back(b, e);
    return 0;
  };
  // The comma and the space both separate, and empty pieces bring no call. The next two inputs
  // hold no token; a stray call there would bring index 0 while seen holds 3, and fail inside the
  // callback.
  EXPECT_EQ(nxdsp_split_tokens(",,a, bc,,d ", ", ", collect, &seen), 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "bc", "d"}));
  EXPECT_EQ(nxdsp_split_tokens("", ",", collect, &seen), 0);
  EXPECT_EQ(nxdsp_split_tokens(",,,", ",", collect, &seen), 0);
  auto refuse_second = [](void*, int32_t index, const char*, const char*) { return index == 1 ? -1 : 0; };
  // The refusal at index 1, the token b, becomes the result in place of the count.
  EXPECT_EQ(nxdsp_split_tokens("a b c", " ", refuse_second, nullptr), -1);
}

}  // namespace

}  // namespace vec_test
