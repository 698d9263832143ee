/*
 * Compares the library's resampler designs with fixed numbers and then runs them. The table test
 * measures taps, peaks and stop band straight from the coefficients, using the small helpers above
 * it. The round-trip test feeds an impulse through real decimators and interpolators in blocks and
 * adds the high-pass filter, which must leave a single delayed impulse. Its resamplers are created
 * in a build pass, then given coefficients, and only then processed. The last test checks the
 * complementary filter on a hand-made response and the sizes the library reports.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "helpers/build_twice.h"
#include "nxdsp/multichannel.h"
#include "nxdsp/resampler.h"
#include "nxdsp/vec.h"

namespace resampler_test {

using nxdsp_test::TwoPass;

namespace {

// Stages stand in the order in which decimation runs them, and total_factor is the product of
// their factors. The high-pass length is twice the round-trip delay plus one, as in 2 * 38 + 1 =
// 77, which puts the delay at its centre.
struct Expected {
  std::vector<std::pair<int32_t, int32_t>> stages;  // taps, factor
  int32_t total_factor;
  int32_t round_trip_delay;
  int32_t highpass_length;
};

const Expected kExpected[NXDSP_NUM_RESAMPLER_DESIGNS] = {
    {{{40, 2}}, 2, 38, 77},
    {{{16, 2}, {40, 2}}, 4, 90, 181},
    {{{304, 16}}, 16, 298, 597},
    {{{76, 4}, {76, 4}}, 16, 370, 741},
    {{{24, 4}, {76, 4}}, 16, 318, 637},
};

// Compares signed values, not magnitudes, and keeps the lower index on a tie. In a symmetric
// filter of even length the two middle taps are equal, so the first of them is taken.
int32_t peak_index(const nxdsp_resampler_stage& s) {
  int32_t best = 0;
  for (int32_t i = 1; i < s.tap_count; ++i)
    if (s.taps[i] > s.taps[best]) best = i;
  return best;
}

// Sums the Fourier series of the taps directly. The frequency f is in cycles per sample at the
// input rate of this stage, and f = 0 gives the plain sum of the taps.
double magnitude(const nxdsp_resampler_stage& s, double f) {
  double re = 0, im = 0;
  for (int32_t i = 0; i < s.tap_count; ++i) {
    re += s.taps[i] * std::cos(2 * M_PI * f * i);
    im -= s.taps[i] * std::sin(2 * M_PI * f * i);
  }
  return std::hypot(re, im);
}

// Worst attenuation of the whole cascade from the decimated Nyquist frequency up, in dB.
double stop_band_db(const nxdsp_resampler_design_info& d, int32_t total) {
  // Each later stage runs at a lower rate, so the same frequency is a larger fraction of its rate:
  // after a factor of 4, f = 0.1 becomes 0.4. Values above 0.5 need no folding, because the
  // response repeats with period 1.
  auto cascade = [&](double f) {
    double m = 1, scale = 1;
    for (int32_t s = 0; s < d.stage_count; ++s) {
      m *= magnitude(d.stages[s], f * scale);
      scale *= d.stages[s].factor;
    }
    return m;
  };
  // Dividing by the gain at zero frequency keeps the overall gain of the taps out of the
  // attenuation.
  const double dc = cascade(0);
  double worst = 0;
  const int grid = 6000;
  for (int k = 0; k <= grid; ++k) {
    // The grid runs from half the decimated rate up to half the input rate, both ends included.
    // For a total factor of 2 that is 0.25 to 0.5.
    const double f = 0.5 / total + (0.5 - 0.5 / total) * k / grid;
    worst = std::max(worst, cascade(f) / dc);
  }
  return 20 * std::log10(worst);
}

TEST(ResamplerDesigns, TablesMeetLengthsPeaksSumsDelaysAndAttenuation) {
  for (int32_t d = 0; d < NXDSP_NUM_RESAMPLER_DESIGNS; ++d) {
    SCOPED_TRACE(d);
    const nxdsp_resampler_design_info* design = nxdsp_resampler_design(d);
    ASSERT_NE(design, nullptr);
    const Expected& e = kExpected[d];
    ASSERT_EQ(design->stage_count, static_cast<int32_t>(e.stages.size()));
    // A stage's delay counts samples at its own input rate, so it is multiplied by the factors of
    // the stages before it. With factors 2 and 2 the second peak index counts double.
    int32_t delay = 0, scale = 1;
    for (int32_t s = 0; s < design->stage_count; ++s) {
      const nxdsp_resampler_stage& st = design->stages[s];
      EXPECT_EQ(st.tap_count, e.stages[s].first);
      EXPECT_EQ(st.factor, e.stages[s].second);
      double sum = 0;
      for (int32_t i = 0; i < st.tap_count; ++i) sum += st.taps[i];
      // The taps serve both directions, so down and up together have a gain equal to the factor.
      // That makes up for the zeros put between samples when interpolating.
      EXPECT_NEAR(sum, std::sqrt(double(st.factor)), 1e-4);
      // The delayed copy has the same length: zeros come in at the front and the last taps drop
      // off the end. The shift is 5 for the 304-tap stage and 1 for the others.
      const int32_t shift = st.tap_count == 304 ? 5 : 1;
      for (int32_t i = 0; i < st.tap_count; ++i)
        EXPECT_EQ(st.delayed_taps[i], i < shift ? 0.0f : st.taps[i - shift]);
      delay += scale * peak_index(st);
      scale *= st.factor;
    }
    EXPECT_EQ(delay, design->delay);
    EXPECT_EQ(nxdsp_resampler_total_factor(d), e.total_factor);
    EXPECT_EQ(nxdsp_resampler_delay(d), e.round_trip_delay);
    const double db = stop_band_db(*design, e.total_factor);
    RecordProperty("stop_band_db_" + std::to_string(d), std::to_string(db));
    // -80 dB is one ten-thousandth of the gain at zero frequency.
    EXPECT_LE(db, -80.0);
  }
  EXPECT_EQ(nxdsp_resampler_design(5), nullptr);
  EXPECT_EQ(nxdsp_resampler_design(-1), nullptr);
  EXPECT_EQ(nxdsp_resampler_total_factor(5), 1);
  // The two 76-tap stages are one table; designs 0 and 1 share the 40-tap stage.
  EXPECT_EQ(nxdsp_resampler_design(3)->stages[0].taps, nxdsp_resampler_design(3)->stages[1].taps);
  EXPECT_EQ(nxdsp_resampler_design(0)->stages[0].taps, nxdsp_resampler_design(1)->stages[1].taps);
}

// Decimates and interpolates an impulse through real FIR resamplers, block by block; adds
// the high-pass design run as a FIR over the same impulse. The sum is a unit impulse at
// the round-trip delay.
TEST(ResamplerDesigns, RoundTripPlusHighPassIsADelayedUnitImpulse) {
  for (int32_t d = 0; d < NXDSP_NUM_RESAMPLER_DESIGNS; ++d) {
    SCOPED_TRACE(d);
    const nxdsp_resampler_design_info* design = nxdsp_resampler_design(d);
    const int32_t total = nxdsp_resampler_total_factor(d);
    // Four times the total factor divides evenly at each stage: with 16 the block is 64 and 4
    // frames remain after the last decimator. The length of 1024 is a multiple of each such block
    // and longer than the longest high-pass, 741.
    const int32_t block = 4 * total;
    const int32_t length = 1024;
    TwoPass pass;
    std::vector<nxdsp_sample_buffer*> coefs(design->stage_count);
    std::vector<nxdsp_fir_resampler*> down(design->stage_count), up(design->stage_count);
    float* highpass = nullptr;
    int32_t hp_length = 0;
    ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) {
      // b follows the block size down the cascade. For factors 2 and 2 the decimators take 16 and
      // 8 frames and the interpolators 8 and 4. The init loop further down has to repeat the same
      // sizes.
      int32_t b = block;
      for (int32_t s = 0; s < design->stage_count; ++s) {
        const nxdsp_resampler_stage& st = design->stages[s];
        nxdsp_sample_buffer_create(a, &coefs[s], st.tap_count, st.factor);
        nxdsp_fir_resampler_create(a, &down[s], true, st.tap_count, st.factor, 1, b);
        b /= st.factor;
        nxdsp_fir_resampler_create(a, &up[s], false, st.tap_count, st.factor, 1, b);
      }
      EXPECT_EQ(nxdsp_resampler_highpass_design(a, &highpass, &hp_length, d), NXDSP_OK);
    }));
    ASSERT_EQ(hp_length, kExpected[d].highpass_length);
    int32_t b = block;
    for (int32_t s = 0; s < design->stage_count; ++s) {
      const nxdsp_resampler_stage& st = design->stages[s];
      ASSERT_EQ(nxdsp_sample_buffer_set(coefs[s], st.taps, st.tap_count, st.factor), NXDSP_OK);
      ASSERT_EQ(nxdsp_fir_resampler_init(down[s], coefs[s], true, 1, b), NXDSP_OK);
      b /= st.factor;
      ASSERT_EQ(nxdsp_fir_resampler_init(up[s], coefs[s], false, 1, b), NXDSP_OK);
    }
    std::vector<float> x(length, 0.0f), y(length, 0.0f);
    x[0] = 1.0f;
    std::vector<float> work_a(block), work_b(block);
    for (int32_t pos = 0; pos < length; pos += block) {
      nxdsp_status st;
      nxdsp_status_init(&st);
      const float* in = &x[pos];
      uint32_t frames = static_cast<uint32_t>(block);
      float* cur = work_a.data();
      for (int32_t s = 0; s < design->stage_count; ++s) {
        // The two work buffers take turns, so no decimator writes into the buffer it reads from.
        // cur ends up at the output of the last one.
        float* out = (s % 2 == 0) ? work_a.data() : work_b.data();
        const float* ins[1] = {in};
        float* outs[1] = {out};
        nxdsp_processor_process(&down[s]->base, &st, ins, 1, outs, 1, frames, 0);
        ASSERT_EQ(st.code, 0u);
        frames /= static_cast<uint32_t>(design->stages[s].factor);
        in = out;
        cur = out;
      }
      for (int32_t s = design->stage_count; s-- > 0;) {
        // A separate output is needed because target can be the buffer being read: with two
        // stages, cur is work_b and stage 1 also stores its result there. Stage 0 writes straight
        // to its place in y.
        std::vector<float> up_out(frames * design->stages[s].factor);
        const float* ins[1] = {cur};
        float* outs[1] = {up_out.data()};
        nxdsp_processor_process(&up[s]->base, &st, ins, 1, outs, 1, frames, 0);
        ASSERT_EQ(st.code, 0u);
        frames *= static_cast<uint32_t>(design->stages[s].factor);
        float* target = (s == 0) ? &y[pos] : ((s % 2 == 0) ? work_a.data() : work_b.data());
        std::copy(up_out.begin(), up_out.end(), target);
        cur = target;
      }
    }
    // The computed round-trip response is what the resamplers really do.
    for (int32_t k = 0; k < hp_length; ++k) y[k] += highpass[k];
    const int32_t delay = nxdsp_resampler_delay(d);
    for (int32_t k = 0; k < length; ++k) ASSERT_NEAR(y[k], k == delay ? 1.0f : 0.0f, 2e-6f) << k;
  }
}

TEST(ResamplerDesigns, ComplementaryFilterAndSizingPass) {
  const float r[] = {0.1f, 0.5f, 0.7f, 0.7f, -0.2f};
  nxdsp_malloc_allocator heap;
  ASSERT_EQ(nxdsp_malloc_allocator_init(0, &heap), NXDSP_OK);
  float* c = nullptr;
  ASSERT_EQ(nxdsp_complementary_filter(&heap.base, &c, r, 5), NXDSP_OK);
  // The filter is the negated response with 1 added at its peak. Both 0.7 values are peaks and the
  // first one gets the 1. The expected value is written as 1.0f - 0.7f so that it rounds the same
  // way and compares equal.
  EXPECT_EQ(std::vector<float>(c, c + 5), (std::vector<float>{-0.1f, -0.5f, 1.0f - 0.7f, -0.7f, 0.2f}));
  EXPECT_EQ(nxdsp_complementary_filter(&heap.base, &c, r, 0), NXDSP_INVALID_ARGUMENT);
  float* response = nullptr;
  int32_t n = 0;
  ASSERT_EQ(nxdsp_resampler_round_trip_response(&heap.base, &response, &n, 0), NXDSP_OK);
  EXPECT_EQ(n, 77);
  uint32_t peak = 0;
  // The peak sits in the middle of the 77 values, at the round-trip delay of design 0.
  nxdsp_vec_abs_max_index(response, static_cast<uint32_t>(n), &peak);
  EXPECT_EQ(peak, 38u);
  EXPECT_EQ(nxdsp_resampler_round_trip_response(&heap.base, &response, &n, 5), NXDSP_INVALID_ARGUMENT);
  nxdsp_malloc_allocator_release(&heap);

  // Both construction passes make the same calls.
  TwoPass pass;
  float* hp = nullptr;
  int32_t len = 0;
  ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) { nxdsp_resampler_highpass_design(a, &hp, &len, 3); }));
  EXPECT_EQ(len, 741);
}

}  // namespace

}  // namespace resampler_test
