/*
 * Tests four block processors that handle several channels per call: a biquad bank shared by the
 * channels, an IIR resampler, a FIR resampler and a passthrough. Each test builds its objects
 * through a TwoPass, initialises those that need it, then drives them through
 * nxdsp_processor_process with arrays of channel pointers. IIR output is compared within a
 * tolerance against cascade, a double-precision reference fed the same samples. FIR and
 * passthrough results are small whole numbers, so they are compared exactly.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "helpers/build_twice.h"
#include "nxdsp/multichannel.h"

namespace multichannel_test {

using nxdsp_test::TwoPass;

namespace {

// The fixed seed makes each run repeatable. Callers pass a different seed per channel, so output
// taken from the wrong channel does not match its reference.
std::vector<float> random_floats(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// ptrs holds addresses inside the vectors of data, so giving a channel a new buffer means
// refreshing its entry. A copied Channels would still point into the object it was copied from.
struct Channels {
  std::vector<std::vector<float>> data;
  std::vector<float*> ptrs;
  Channels(int32_t n, size_t frames, float fill) : data(static_cast<size_t>(n), std::vector<float>(frames, fill)) {
    for (auto& c : data) ptrs.push_back(c.data());
  }
  const float* const* in() const { return const_cast<const float* const*>(ptrs.data()); }
  float* const* out() { return ptrs.data(); }
};

// Biquad direct form in double, offset alternating per block.
std::vector<double> cascade(const float* s5, int32_t sections, const std::vector<float>& x, size_t block) {
  std::vector<double> v(x.size());
  // The offset is far below double resolution for ordinary samples (0.5 stays 0.5) and only shows
  // on zero or tiny ones. With block 16, samples 0-15 get +1e-20 and 16-31 get -1e-20.
  for (size_t i = 0; i < x.size(); ++i) v[i] = x[i] + (((i / block) % 2) ? -1e-20 : 1e-20);
  for (int32_t k = 0; k < sections; ++k) {
    const float* s = s5 + 5 * k;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    // Sections run in place: each overwrites v with its output, which the next section reads as
    // input. The history must take u before u is replaced by y.
    for (double& u : v) {
      const double y = s[2] * u + s[3] * x1 + s[4] * x2 - s[0] * y1 - s[1] * y2;
      x2 = x1, x1 = u, y2 = y1, y1 = y;
      u = y;
    }
  }
  return v;
}

// Two sections of five values, in the order a1, a2, b0, b1, b2; cascade subtracts the two feedback
// terms.
const float kSections[10] = {-1.2f, 0.5f, 0.4f, 0.1f, 0.2f, 0.3f, 0.1f, 1.1f, -0.2f, 0.05f};

TEST(MultichannelIir, FiltersEachChannelWithTheSharedBank) {
  TwoPass pass;
  nxdsp_biquad_bank* bank = nullptr;
  nxdsp_multichannel_iir* mc = nullptr;
  ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) {
    nxdsp_biquad_bank_create(a, &bank, 2);
    nxdsp_multichannel_iir_create(a, &mc, 4, 2);
  }));
  ASSERT_EQ(nxdsp_biquad_bank_set(bank, kSections, 2), NXDSP_OK);
  // The instance was created for 4 channels, so 5 is refused, while 3 fits and leaves one output
  // without an input.
  EXPECT_EQ(nxdsp_multichannel_iir_init(mc, bank, 5), NXDSP_INVALID_ARGUMENT);
  ASSERT_EQ(nxdsp_multichannel_iir_init(mc, bank, 3), NXDSP_OK);
  EXPECT_EQ(nxdsp_processor_type(&mc->base), NXDSP_TYPE_MULTI_IIR);
  EXPECT_EQ(nxdsp_processor_latency(&mc->base), 0);
  const size_t block = 16, frames = 64;
  Channels in(3, frames, 0.0f), out(4, frames, 9.0f);
  // The assignment hands the channel a new buffer, so its pointer is taken again.
  for (int c = 0; c < 3; ++c) in.data[c] = random_floats(frames, c + 1), in.ptrs[c] = in.data[c].data();
  // Four calls of 16 frames must equal one 64-frame run of the reference, which holds only if
  // filter history carries over between calls.
  for (size_t pos = 0; pos < frames; pos += block) {
    nxdsp_status st;
    nxdsp_status_init(&st);
    const float* ins[3] = {&in.data[0][pos], &in.data[1][pos], &in.data[2][pos]};
    float* outs[4] = {&out.data[0][pos], &out.data[1][pos], &out.data[2][pos], &out.data[3][pos]};
    nxdsp_processor_process(&mc->base, &st, ins, 3, outs, 4, block, 0);
    ASSERT_EQ(st.code, 0u);
  }
  for (int c = 0; c < 3; ++c) {
    const auto ref = cascade(kSections, 2, in.data[c], block);
    for (size_t i = 0; i < frames; ++i) ASSERT_NEAR(out.data[c][i], ref[i], 2e-5) << c << " " << i;
  }
  for (float v : out.data[3]) EXPECT_EQ(v, 0.0f);  // unrouted output cleared
}

TEST(IirResampler, DecimatesAfterFilteringAndInterpolatesAfterZeroStuffing) {
  const int32_t factor = 4, block = 256, channels = 2;
  TwoPass pass;
  nxdsp_biquad_bank* bank = nullptr;
  nxdsp_iir_resampler* down = nullptr;
  nxdsp_iir_resampler* up = nullptr;
  ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) {
    nxdsp_biquad_bank_create(a, &bank, 2);
    nxdsp_iir_resampler_create(a, &down, true, 2, factor, channels, block);
    // Block sizes count input frames: the interpolator takes 64 and produces 256.
    nxdsp_iir_resampler_create(a, &up, false, 2, factor, channels, block / factor);
  }));
  ASSERT_EQ(nxdsp_biquad_bank_set(bank, kSections, 2), NXDSP_OK);
  ASSERT_EQ(nxdsp_iir_resample_processor_init(down, bank, factor, channels, block), NXDSP_OK);
  ASSERT_EQ(nxdsp_iir_resample_processor_init(up, bank, factor, channels, block / factor), NXDSP_OK);
  // Later calls keep the first factor and stride.
  ASSERT_EQ(nxdsp_iir_resample_processor_init(down, bank, 2, channels, 1), NXDSP_OK);
  EXPECT_EQ(down->factor, factor);
  EXPECT_EQ(down->stride, block);
  EXPECT_EQ(nxdsp_processor_type(&down->base), NXDSP_TYPE_IIR_RESAMPLER);

  Channels in(channels, block, 0.0f), low(channels, block / factor, 5.0f), back(channels, block, 0.0f);
  for (int c = 0; c < channels; ++c) in.data[c] = random_floats(block, c + 10), in.ptrs[c] = in.data[c].data();
  nxdsp_status st;
  nxdsp_status_init(&st);
  nxdsp_processor_process(&down->base, &st, in.in(), channels, low.out(), channels, block, 0);
  ASSERT_EQ(st.code, 0u);
  nxdsp_processor_process(&up->base, &st, low.in(), channels, back.out(), channels, block / factor, 0);
  ASSERT_EQ(st.code, 0u);
  for (int c = 0; c < channels; ++c) {
    const auto filtered = cascade(kSections, 2, in.data[c], block);
    for (int32_t m = 0; m < block / factor; ++m) ASSERT_NEAR(low.data[c][m], filtered[m * factor], 2e-5) << m;
    // The reference starts from the decimator's actual output, so errors of the first stage do not
    // count against the second. Low sample 3 lands at index 12, with no gain added for the stuffed
    // zeros.
    std::vector<float> stuffed(block, 0.0f);
    for (int32_t m = 0; m < block / factor; ++m) stuffed[m * factor] = low.data[c][m];
    const auto ref = cascade(kSections, 2, stuffed, block);
    for (int32_t i = 0; i < block; ++i) ASSERT_NEAR(back.data[c][i], ref[i], 2e-5) << i;
  }
  // Accumulating decimation adds; a block longer than the work area is refused.
  Channels acc(channels, block / factor, 1.0f);
  // Clears the history left by the first run, so the same input decimates to the same values and
  // acc ends at 1 plus low.
  nxdsp_processor_reset(&down->base);
  nxdsp_processor_process(&down->base, &st, in.in(), channels, acc.out(), channels, block, 1);
  ASSERT_EQ(st.code, 0u);
  EXPECT_NEAR(acc.data[0][3], 1.0f + low.data[0][3], 1e-5);
  Channels longer(channels, 2 * block, 0.0f);
  nxdsp_processor_process(&down->base, &st, longer.in(), channels, acc.out(), channels, 2 * block, 0);
  EXPECT_EQ(st.code, static_cast<uint32_t>(NXDSP_INVALID_ARGUMENT));
}

TEST(FirResampler, RunsOneElementPerChannel) {
  TwoPass pass;
  nxdsp_sample_buffer* coefs = nullptr;
  nxdsp_fir_resampler* rs = nullptr;
  ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) {
    nxdsp_sample_buffer_create(a, &coefs, 6, 2);
    nxdsp_fir_resampler_create(a, &rs, true, 6, 2, 3, 8);
  }));
  const float taps[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(nxdsp_sample_buffer_set(coefs, taps, 6, 2), NXDSP_OK);
  // The direction must match the one given at creation. Neither refusal here stops the valid init
  // that follows.
  EXPECT_EQ(nxdsp_fir_resampler_init(rs, coefs, false, 2, 8), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_fir_resampler_init(rs, coefs, true, 4, 8), NXDSP_INVALID_ARGUMENT);
  ASSERT_EQ(nxdsp_fir_resampler_init(rs, coefs, true, 2, 8), NXDSP_OK);
  EXPECT_EQ(nxdsp_processor_type(&rs->base), NXDSP_TYPE_FIR_RESAMPLER);
  Channels in(2, 8, 0.0f), out(2, 4, 7.0f);
  // Impulses at different positions give each channel its own answer. At output 1, channel 0 reads
  // taps[2] = 3 and channel 1 reads taps[1] = 2.
  in.data[0][0] = 1.0f;
  in.data[1][1] = 1.0f;
  nxdsp_status st;
  nxdsp_status_init(&st);
  nxdsp_processor_process(&rs->base, &st, in.in(), 2, out.out(), 2, 8, 0);
  ASSERT_EQ(st.code, 0u);
  EXPECT_EQ(out.data[0], (std::vector<float>{1, 3, 5, 0}));  // h[2m]
  EXPECT_EQ(out.data[1], (std::vector<float>{0, 2, 4, 6}));  // h[2m - 1]
}

TEST(Passthrough, CopiesAddsOrSilences) {
  TwoPass pass;
  nxdsp_passthrough* p = nullptr;
  ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) { nxdsp_passthrough_create(a, &p, true); }));
  EXPECT_EQ(nxdsp_processor_type(&p->base), NXDSP_TYPE_PASS_THROUGH);
  EXPECT_EQ(nxdsp_processor_reset(&p->base), 0);
  Channels in(2, 4, 0.0f);
  // Four values fit the buffer already there, so the pointers in ptrs stay valid.
  in.data[0] = {1, 2, 3, 4};
  in.data[1] = {5, 6, 7, 8};
  nxdsp_status st;
  nxdsp_status_init(&st);
  struct Case {
    bool enabled;
    int32_t accumulate;
    std::vector<std::vector<float>> expected;
  };
  // Outputs start at 1: mode 0 overwrites, mode 1 adds and mode 2 leaves them alone. Outputs 2 and
  // 3 have no input and count as silence, as do all four when disabled.
  const Case cases[] = {
      {true, 0, {{1, 2, 3, 4}, {5, 6, 7, 8}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
      {true, 1, {{2, 3, 4, 5}, {6, 7, 8, 9}, {1, 1, 1, 1}, {1, 1, 1, 1}}},
      {true, 2, {{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}}},
      {false, 0, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
      {false, 1, {{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.enabled << " " << c.accumulate);
    nxdsp_passthrough_set_enabled(p, c.enabled);
    // Fresh outputs for each case keep an earlier result from leaking into the adding modes.
    Channels out(4, 4, 1.0f);
    nxdsp_processor_process(&p->base, &st, in.in(), 2, out.out(), 4, 4, c.accumulate);
    EXPECT_EQ(out.data, c.expected);
  }
}

}  // namespace

}  // namespace multichannel_test
