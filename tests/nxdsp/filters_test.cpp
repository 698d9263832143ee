/*
 * Checks the time-domain filter elements against plain double-precision references computed over a
 * whole signal. Most tests hand such a reference to a shared helper together with a function that
 * returns the filter in its starting state; the helper runs the filter block by block in each
 * accumulate mode and compares sample by sample. Repeating this at several block sizes shows that
 * history carries correctly across block edges. Objects are created in a two-pass allocation, then
 * given coefficients, then bound or initialised, and only then processed. The remaining checks
 * cover capacity limits, refused arguments and in-place use.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "helpers/build_twice.h"
#include "nxdsp/filters.h"
#include "nxdsp/vec.h"

namespace filters_test {

using nxdsp_test::last_error;
using nxdsp_test::TwoPass;

namespace {

// A fixed seed makes a failure repeatable; tests vary the seed so that different cases see
// different signals.
std::vector<float> random_floats(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

std::vector<float> impulse(size_t n) {
  std::vector<float> v(n, 0.0f);
  v[0] = 1.0f;
  return v;
}

// Runs `filter` over `input` in blocks of `block` samples, each producing block * num / den
// outputs, in the given accumulate mode over outputs preset to `preset`.
std::vector<float> run(nxdsp_filter* filter, const std::vector<float>& input, uint32_t block, int32_t accumulate,
                       uint32_t num, uint32_t den, const std::vector<float>& preset) {
  // Starting from the preset lets the caller see whether a mode overwrote, added to or left alone
  // each output.
  std::vector<float> out = preset;
  // Only whole blocks are processed; a shorter tail of the input is skipped and its outputs keep
  // their preset values.
  for (size_t pos = 0; pos + block <= input.size(); pos += block) {
    nxdsp_status status;
    nxdsp_status_init(&status);
    // Multiplying before dividing keeps the output position exact: at pos 12 a decimation by 4
    // writes from output 3, and an interpolation by 4 writes from output 48.
    nxdsp_filter_process(filter, &status, input.data() + pos, out.data() + pos * num / den, block, accumulate);
    EXPECT_EQ(status.code, 0u) << last_error();
  }
  return out;
}

// Compares every accumulate mode with the reference: 0 writes it, 1 adds it, 2 leaves the
// outputs alone (for the elements that honour 2).
void expect_modes(const std::function<nxdsp_filter*()>& fresh, const std::vector<float>& input, uint32_t block,
                  uint32_t num, uint32_t den, const std::vector<double>& reference, double tol, bool honours_two) {
  // Dividing by block first drops a partial last block, matching the loop in run: 100 samples in
  // blocks of 16 at equal rates give 96 outputs to compare.
  const size_t n_out = input.size() / block * block * num / den;
  const std::vector<float> preset = random_floats(n_out, 99);
  for (int32_t accumulate : {0, 1, 2}) {
    if (accumulate == 2 && !honours_two) continue;
    SCOPED_TRACE(testing::Message() << "block " << block << " accumulate " << accumulate);
    // The filter is requested anew for every mode, because history left by the previous run would
    // disturb the first outputs of the next.
    const std::vector<float> y = run(fresh(), input, block, accumulate, num, den, preset);
    for (size_t i = 0; i < n_out; ++i) {
      const double expected = accumulate == 0 ? reference[i] : accumulate == 1 ? preset[i] + reference[i] : preset[i];
      // A mismatch leaves only this helper, at the first bad sample; the calling test still goes
      // on to its next block size.
      ASSERT_NEAR(y[i], expected, tol) << i;
    }
  }
}

// Mirrors the tiny offset that the recursive filters add to their input, positive in even blocks
// and negative in odd ones. With blocks of 3, sample 5 lies in block 1 and gets -1e-20.
double offset_for_block(size_t index, uint32_t block) {
  return ((index / block) % 2 == 0) ? 1e-20 : -1e-20;
}

TEST(DelayLine, DelaysWithGainAcrossBlocksAndChangesOfDelay) {
  TwoPass pass;
  nxdsp_delay_line* line = nullptr;
  ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) { nxdsp_delay_line_create(a, &line, 100, 64); }));
  for (uint32_t block : {1u, 3u, 64u}) {
    // The delays include none at all, one sample either side of the block limit of 64, and the
    // created maximum of 100.
    for (int32_t delay : {0, 10, 63, 64, 100}) {
      SCOPED_TRACE(testing::Message() << "block " << block << " delay " << delay);
      const auto x = random_floats(192, static_cast<unsigned>(delay + block));
      std::vector<double> ref(192);
      for (size_t i = 0; i < ref.size(); ++i) ref[i] = i >= size_t(delay) ? 0.5 * x[i - delay] : 0.0;
      expect_modes(
          [&] {
            // Init has to clear the stored samples, since the reference expects zeros for the
            // first `delay` outputs of each run.
            EXPECT_EQ(nxdsp_delay_line_init(line, 100, 64), NXDSP_OK);
            EXPECT_EQ(nxdsp_delay_line_set_delay(line, delay), NXDSP_OK);
            nxdsp_delay_line_set_gain(line, 0.5f);
            return &line->base;
          },
          x, block, 1, 1, ref, 1e-7, false);
    }
  }
  // In place, and drained with a null input.
  ASSERT_EQ(nxdsp_delay_line_init(line, 100, 64), NXDSP_OK);
  // The gain is deliberately not set again: init must bring it back to 1 from the 0.5 used above,
  // or buf[10] would come out as 0.5.
  nxdsp_delay_line_set_delay(line, 10);
  std::vector<float> buf = impulse(64);
  nxdsp_status st;
  nxdsp_status_init(&st);
  nxdsp_filter_process(&line->base, &st, buf.data(), buf.data(), 64, 0);
  EXPECT_EQ(buf[10], 1.0f);
  EXPECT_EQ(buf[0], 0.0f);
  ASSERT_EQ(nxdsp_delay_line_init(line, 100, 64), NXDSP_OK);
  nxdsp_delay_line_set_delay(line, 20);
  // The outputs start at 5 so that the zeros expected later prove the drain really wrote them.
  std::vector<float> feed = impulse(16), drained(16, 5.0f);
  nxdsp_filter_process(&line->base, &st, feed.data(), nullptr, 16, 0);  // feed only
  // The feed moved the write position to 16, so the window read covers samples -20 to -5, all zero
  // since init. The impulse at sample 0 is not reached; an ordinary delay step would have shown it
  // at index 4.
  nxdsp_filter_process(&line->base, &st, nullptr, drained.data(), 16, 0);
  // The drain reads the 16 samples that end 20 samples before the write position.
  EXPECT_EQ(drained, std::vector<float>(16, 0.0f));

  EXPECT_EQ(nxdsp_delay_line_set_delay(line, 101), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_delay_line_set_delay(line, -1), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_delay_line_init(line, 101, 64), NXDSP_INVALID_ARGUMENT);
  int32_t d = -1;
  // The refused calls above must leave the line as it was, so the delay is still the 20 set before
  // them.
  EXPECT_EQ(nxdsp_delay_line_get_delay(line, &d), NXDSP_OK);
  EXPECT_EQ(d, 20);
  EXPECT_EQ(nxdsp_delay_line_get_delay(line, nullptr), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_delay_line_get_max_delay(line), 100);
  float g = 0;
  EXPECT_EQ(nxdsp_delay_line_get_gain(line, &g), NXDSP_OK);
  EXPECT_EQ(g, 1.0f);
  EXPECT_EQ(nxdsp_filter_type(&line->base), NXDSP_TYPE_DELAY);
}

TEST(DelayLine, WithoutBufferIsAPureGain) {
  TwoPass pass;
  nxdsp_delay_line* line = nullptr;
  ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) { nxdsp_delay_line_create(a, &line, 0, 64); }));
  ASSERT_EQ(nxdsp_delay_line_init(line, 0, 64), NXDSP_OK);
  // With a maximum delay of 0 no sample memory is allocated, and 0 is then the only delay
  // accepted.
  EXPECT_EQ(line->buffer, nullptr);
  nxdsp_delay_line_set_gain(line, -2.0f);
  const auto x = random_floats(30, 5);
  std::vector<double> ref(x.begin(), x.end());
  for (double& r : ref) r *= -2.0;
  // The line is returned without a new init because it holds no history that could leak from one
  // mode to the next.
  expect_modes([&] { return &line->base; }, x, 3, 1, 1, ref, 1e-6, false);
  EXPECT_EQ(nxdsp_delay_line_set_delay(line, 1), NXDSP_INVALID_ARGUMENT);
}

TEST(Fir, MatchesTheConvolutionAtEveryBlockSize) {
  const auto taps = random_floats(37, 11);
  const auto x = random_floats(192, 12);
  std::vector<double> ref(x.size(), 0.0);
  // Samples before the start count as zero, which is why k stops at n; the filter must therefore
  // begin with a cleared history.
  for (size_t n = 0; n < x.size(); ++n)
    for (size_t k = 0; k < taps.size() && k <= n; ++k) ref[n] += double(taps[k]) * x[n - k];
  TwoPass pass;
  nxdsp_fir_state* state = nullptr;
  nxdsp_fir* fir = nullptr;
  ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) {
    nxdsp_fir_state_create(a, &state, 40);
    nxdsp_fir_create(a, &fir, 40, 64, false);
  }));
  ASSERT_EQ(nxdsp_fir_state_set(state, taps.data(), 37), NXDSP_OK);
  // The taps are stored in reverse, so a forward walk over samples in time order pairs the newest
  // sample with taps[0].
  EXPECT_EQ(state->coefficients[36], taps[0]);
  EXPECT_EQ(state->coefficients[0], taps[36]);
  for (uint32_t block : {1u, 3u, 64u}) {
    expect_modes(
        [&] {
          // A null history makes the filter use the buffer it allocated itself, which works
          // because it was created with false as its last argument.
          EXPECT_EQ(nxdsp_fir_bind(fir, state, 64, nullptr), NXDSP_OK);
          EXPECT_EQ(nxdsp_filter_reset(&fir->base), 0);
          return &fir->base;
        },
        x, block, 1, 1, ref, 2e-6, true);
  }
  // In place.
  nxdsp_filter_reset(&fir->base);
  std::vector<float> buf = x;
  // This run into a separate buffer is the yardstick for the in-place run, which must match it
  // exactly at the same block size.
  const auto y = run(&fir->base, x, 64, 0, 1, 1, std::vector<float>(x.size()));
  nxdsp_filter_reset(&fir->base);
  nxdsp_status st;
  nxdsp_status_init(&st);
  for (size_t pos = 0; pos < buf.size(); pos += 64) nxdsp_filter_process(&fir->base, &st, &buf[pos], &buf[pos], 64, 0);
  EXPECT_EQ(buf, y);
  // Blocks longer than created, and taps beyond the filter's own history, are refused.
  nxdsp_filter_process(&fir->base, &st, x.data(), buf.data(), 65, 0);
  EXPECT_EQ(st.code, static_cast<uint32_t>(NXDSP_BLOCK_SIZE_ERROR));
  EXPECT_EQ(nxdsp_fir_state_set(state, x.data(), 41), NXDSP_INVALID_ARGUMENT);
}

TEST(Fir, TwoTapsAcrossBlockBoundariesHalfFloatsAndSharedHistory) {
  TwoPass pass;
  nxdsp_fir_state* state = nullptr;
  nxdsp_fir* fir = nullptr;
  nxdsp_fir* shared = nullptr;
  ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) {
    nxdsp_fir_state_create(a, &state, 8);
    nxdsp_fir_create(a, &fir, 8, 4, false);
    nxdsp_fir_create(a, &shared, 8, 4, true);
  }));
  const uint16_t half_taps[] = {0x3c00, 0x3800};  // 1, 0.5
  ASSERT_EQ(nxdsp_fir_state_set_f16(state, half_taps, 2), NXDSP_OK);
  ASSERT_EQ(nxdsp_fir_bind(fir, state, 4, nullptr), NXDSP_OK);
  nxdsp_filter_reset(&fir->base);
  std::vector<float> x(12, 0.0f);
  // The impulse sits on the last sample of the first block, so the second tap's 0.5 falls on the
  // first sample of the next block and appears only if history is carried over.
  x[3] = 1.0f;
  const auto y = run(&fir->base, x, 4, 0, 1, 1, std::vector<float>(12));
  EXPECT_EQ(y, (std::vector<float>{0, 0, 0, 1, 0.5f, 0, 0, 0, 0, 0, 0, 0}));

  // Created with true, this filter has no history of its own: it cannot be bound without a buffer,
  // nor reset before it has one.
  EXPECT_EQ(nxdsp_fir_bind(shared, state, 4, nullptr), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_filter_reset(&shared->base), NXDSP_BAD_STATE);
  // The caller owns this buffer and must keep it alive while the filter uses it; the library gives
  // the length needed for 2 taps and blocks of 4.
  std::vector<float> history(static_cast<size_t>(nxdsp_fir_buffer_length(2, 4)), 0.0f);
  ASSERT_EQ(nxdsp_fir_bind(shared, state, 4, history.data()), NXDSP_OK);
  EXPECT_EQ(run(&shared->base, x, 4, 0, 1, 1, std::vector<float>(12)), y);

  // No coefficients: zeros whatever the mode.
  TwoPass p2;
  nxdsp_fir* unbound = nullptr;
  ASSERT_TRUE(p2.build([&](nxdsp_allocator* a) { nxdsp_fir_create(a, &unbound, 8, 4, false); }));
  // Mode 1 over a preset of 3 would leave 3 if zeros were merely added, so the zeros expected show
  // that an unbound filter overwrites its output.
  EXPECT_EQ(run(&unbound->base, x, 4, 1, 1, 1, std::vector<float>(12, 3.0f)), std::vector<float>(12, 0.0f));
}

struct Resampling : testing::TestWithParam<int32_t> {};

TEST_P(Resampling, DecimatorMatchesItsDefinition) {
  const int32_t D = GetParam();
  const auto taps = random_floats(29, static_cast<unsigned>(D));
  const auto x = random_floats(64 * 3 * static_cast<size_t>(D), static_cast<unsigned>(D + 1));
  // The stored length is the tap count rounded up to a multiple of the factor: 29 taps become 29,
  // 30, 32 and 32 for factors 1, 2, 4 and 16.
  const int32_t L = nxdsp_round_up(29, D);
  std::vector<double> ref(x.size() / D, 0.0);
  // Output m is the full-rate convolution taken at input m * D, so the first output depends on
  // x[0] alone.
  for (size_t m = 0; m < ref.size(); ++m)
    for (size_t k = 0; k < taps.size() && k <= m * D; ++k) ref[m] += double(taps[k]) * x[m * D - k];
  TwoPass pass;
  nxdsp_sample_buffer* coefs = nullptr;
  nxdsp_fir_decimator* dec = nullptr;
  ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) {
    nxdsp_sample_buffer_create(a, &coefs, 29, D);
    nxdsp_fir_decimate_create(a, &dec, 29, D, 64 * D);
  }));
  ASSERT_EQ(nxdsp_sample_buffer_set(coefs, taps.data(), 29, D), NXDSP_OK);
  EXPECT_EQ(coefs->length, L);
  // Because the taps are reversed, the padding sits at the front: for D = 16 data[0] to data[2]
  // are zero and taps[0] is at data[31].
  for (int32_t i = 0; i < L - 29; ++i) EXPECT_EQ(coefs->data[i], 0.0f);
  EXPECT_EQ(coefs->data[L - 1], taps[0]);
  // Input blocks must be multiples of the factor; these produce 1, 3 and 64 outputs per call.
  for (uint32_t block : {uint32_t(D), uint32_t(3 * D), uint32_t(64 * D)}) {
    expect_modes(
        [&] {
          EXPECT_EQ(nxdsp_fir_decimate_init(dec, coefs, 64 * D), NXDSP_OK);
          return &dec->base;
        },
        x, block, 1, uint32_t(D), ref, 2e-6, true);
  }
  nxdsp_status st;
  nxdsp_status_init(&st);
  std::vector<float> out(64);
  // D + 1 is not a multiple of D except when D is 1, where a block of 2 would be valid.
  if (D > 1) {
    last_error();
    nxdsp_filter_process(&dec->base, &st, x.data(), out.data(), uint32_t(D) + 1, 0);
    EXPECT_EQ(st.code, static_cast<uint32_t>(NXDSP_INVALID_ARGUMENT));
    // The message is expected to carry the source file name of the check that failed.
    EXPECT_NE(last_error().find("filters.cpp:"), std::string::npos);
  }
}

TEST_P(Resampling, InterpolatorMatchesItsDefinition) {
  const int32_t D = GetParam();
  const auto taps = random_floats(29, static_cast<unsigned>(D + 7));
  const auto x = random_floats(192, static_cast<unsigned>(D + 8));
  // Each of the D output phases uses S taps: 29 taps at a factor of 16 are padded to 32, giving 2
  // per phase.
  const int32_t S = nxdsp_round_up(29, D) / D;
  std::vector<double> ref(x.size() * D, 0.0);
  for (size_t m = 0; m < x.size(); ++m)
    for (int32_t p = 0; p < D; ++p)
      for (int32_t k = 0; k < S && size_t(k) <= m; ++k) {
        // Phase p uses taps p, p + D, p + 2D and so on. For D = 16, k = 1, p = 15 the index is 31,
        // which is padding past the 29 real taps and adds nothing.
        const size_t t = size_t(k) * D + p;
        if (t < taps.size()) ref[m * D + p] += double(taps[t]) * x[m - k];
      }
  TwoPass pass;
  nxdsp_sample_buffer* coefs = nullptr;
  nxdsp_fir_interpolator* ip = nullptr;
  ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) {
    nxdsp_sample_buffer_create(a, &coefs, 29, D);
    nxdsp_fir_interpolate_create(a, &ip, 29, D, 64);
  }));
  ASSERT_EQ(nxdsp_sample_buffer_set(coefs, taps.data(), 29, D), NXDSP_OK);
  for (uint32_t block : {1u, 3u, 64u}) {
    expect_modes(
        [&] {
          EXPECT_EQ(nxdsp_fir_interpolate_init(ip, coefs, 64), NXDSP_OK);
          return &ip->base;
        },
        x, block, uint32_t(D), 1, ref, 2e-6, true);
  }
}

INSTANTIATE_TEST_SUITE_P(Factors, Resampling, testing::Values(1, 2, 4, 16));

TEST(Resampling, EdgeCases) {
  last_error();
  // 63 is not a multiple of 2, so creation fails already in the sizing pass and nothing is built.
  EXPECT_EQ(TwoPass::sizing_error([](nxdsp_allocator* a) {
              nxdsp_fir_decimator* d;
              nxdsp_fir_decimate_create(a, &d, 16, 2, 63);
            }),
            static_cast<int32_t>(NXDSP_ERROR));
  EXPECT_EQ(last_error(), "Decimate: Block size not aligned");
  // 63 is a multiple of 3, so divisibility alone does not make a block size acceptable: this
  // request is refused with the same message.
  EXPECT_EQ(TwoPass::sizing_error([](nxdsp_allocator* a) {
              nxdsp_fir_decimator* d;
              nxdsp_fir_decimate_create(a, &d, 16, 3, 63);
            }),
            static_cast<int32_t>(NXDSP_ERROR));
  EXPECT_EQ(last_error(), "Decimate: Block size not aligned");

  TwoPass pass;
  nxdsp_sample_buffer* coefs = nullptr;
  nxdsp_sample_buffer* big = nullptr;
  nxdsp_fir_interpolator* ip = nullptr;
  ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) {
    nxdsp_sample_buffer_create(a, &coefs, 2, 2);
    nxdsp_sample_buffer_create(a, &big, 8, 2);
    nxdsp_fir_interpolate_create(a, &ip, 2, 2, 4);
  }));
  // Two unit taps at a factor of 2 put one tap in each phase, so every input sample simply comes
  // out twice.
  const float ones[2] = {1.0f, 1.0f};
  ASSERT_EQ(nxdsp_sample_buffer_set(coefs, ones, 2, 2), NXDSP_OK);
  ASSERT_EQ(nxdsp_fir_interpolate_init(ip, coefs, 4), NXDSP_OK);
  const std::vector<float> x = {1, 2, 3, 4};
  EXPECT_EQ(run(&ip->base, x, 4, 0, 2, 1, std::vector<float>(8)), (std::vector<float>{1, 1, 2, 2, 3, 3, 4, 4}));
  // More taps than created, and a view of a buffer that is too long, are refused.
  EXPECT_EQ(nxdsp_sample_buffer_set(coefs, nullptr, 3, 2), NXDSP_INVALID_ARGUMENT);
  // Null taps are accepted and fill the buffer with zeros.
  ASSERT_EQ(nxdsp_sample_buffer_set(big, nullptr, 8, 2), NXDSP_OK);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(big->data[i], 0.0f);
  // The view points at the data of `big` and copies nothing, so `big` must outlive it. Its 8 taps
  // exceed the 2 the interpolator was created for.
  nxdsp_sample_buffer view;
  ASSERT_EQ(nxdsp_sample_buffer_view(big, &view), NXDSP_OK);
  EXPECT_EQ(view.data, big->data);
  EXPECT_EQ(nxdsp_fir_interpolate_init(ip, &view, 4), NXDSP_INVALID_ARGUMENT);
}

// Direct-form reference of a cascade with the alternating input offset.
std::vector<double> biquad_reference(const std::vector<std::vector<double>>& sections, const std::vector<float>& x,
                                     uint32_t block) {
  // The offset enters once, at the head of the cascade, and is not added again between sections.
  std::vector<double> v(x.size());
  for (size_t i = 0; i < x.size(); ++i) v[i] = double(x[i]) + offset_for_block(i, block);
  // Each section is stored as a1, a2, b0, b1, b2 and rewrites v in place, so its output becomes
  // the input of the next one.
  for (const auto& s : sections) {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& u : v) {
      const double y = s[2] * u + s[3] * x1 + s[4] * x2 - s[0] * y1 - s[1] * y2;
      // The order of these shifts matters: x2 takes the old x1 first, and u must be saved in x1
      // before it is replaced by y.
      x2 = x1;
      x1 = u;
      y2 = y1;
      y1 = y;
      u = y;
    }
  }
  return v;
}

TEST(IirFilter, CascadeMatchesTheDirectFormIncludingSectionsWithoutB0) {
  // Two resonant sections and a pure one-sample delay (b0 = 0).
  const std::vector<std::vector<double>> sections = {
      {-2 * 0.9 * std::cos(0.3), 0.81, 0.5, 0.2, -0.1},
      {-2 * 0.7 * std::cos(1.9), 0.49, 1.5, -0.4, 0.3},
      {0.0, 0.0, 0.0, 1.0, 0.0},
  };
  std::vector<float> flat;
  for (const auto& s : sections)
    for (double c : s) flat.push_back(static_cast<float>(c));
  std::vector<std::vector<double>> as_float;
  // The reference uses the coefficients after rounding to float, so that rounding is not counted
  // as an error of the filter.
  for (size_t i = 0; i < sections.size(); ++i) as_float.emplace_back(flat.begin() + 5 * i, flat.begin() + 5 * i + 5);
  TwoPass pass;
  nxdsp_biquad_bank* bank = nullptr;
  nxdsp_iir_filter* iir = nullptr;
  ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) {
    nxdsp_biquad_bank_create(a, &bank, 4);
    nxdsp_iir_filter_create(a, &iir, 4);
  }));
  ASSERT_EQ(nxdsp_biquad_bank_set(bank, flat.data(), 3), NXDSP_OK);
  for (const auto& input : {impulse(192), random_floats(192, 3)}) {
    for (uint32_t block : {1u, 3u, 64u}) {
      const auto ref = biquad_reference(as_float, input, block);
      EXPECT_EQ(ref[0], 0.0);  // the delay section shifts everything by one sample
      expect_modes(
          [&] {
            // Binding again must clear the section state and restart the offset at its positive
            // value, as the reference assumes for each run.
            EXPECT_EQ(nxdsp_iir_filter_bind(iir, bank), NXDSP_OK);
            return &iir->base;
          },
          input, block, 1, 1, ref, 2e-5, true);
    }
  }
  // The offset flips after every block.
  ASSERT_EQ(nxdsp_iir_filter_bind(iir, bank), NXDSP_OK);
  EXPECT_EQ(iir->offset, 1e-20f);
  std::vector<float> y(3);
  nxdsp_status st;
  nxdsp_status_init(&st);
  // One call over three samples flips the sign once, so the flip is per block and not per sample.
  nxdsp_filter_process(&iir->base, &st, y.data(), y.data(), 3, 0);
  EXPECT_EQ(iir->offset, -1e-20f);
  EXPECT_EQ(nxdsp_filter_type(&iir->base), NXDSP_TYPE_IIR);
}

TEST(BiquadBank, StoresNormalisedSectionsAndGivesThemBack) {
  TwoPass pass;
  nxdsp_biquad_bank* bank = nullptr;
  nxdsp_iir_filter* small = nullptr;
  ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) {
    nxdsp_biquad_bank_create(a, &bank, 3);
    nxdsp_iir_filter_create(a, &small, 1);
  }));
  const float doubling[5] = {0, 0, 2, 0, 0};
  ASSERT_EQ(nxdsp_biquad_bank_set(bank, doubling, 1), NXDSP_OK);
  // The bank divides each section's numerator by b0 and collects the product of the b0 values
  // here.
  EXPECT_EQ(bank->total_gain, 2.0f);
  float out[5], gain = 0;
  // Without a gain pointer the section comes back with its b0 multiplied in again; with one, the
  // normalised section and its gain are returned separately, here b0 = 1 and gain 2.
  ASSERT_EQ(nxdsp_biquad_bank_get_section(bank, 0, out, nullptr), NXDSP_OK);
  EXPECT_EQ(std::vector<float>(out, out + 5), (std::vector<float>{0, 0, 2, 0, 0}));
  ASSERT_EQ(nxdsp_biquad_bank_get_section(bank, 0, out, &gain), NXDSP_OK);
  EXPECT_EQ(std::vector<float>(out, out + 5), (std::vector<float>{0, 0, 1, 0, 0}));
  EXPECT_EQ(gain, 2.0f);

  const float two[10] = {0.1f, 0.2f, 4.0f, 2.0f, 1.0f, -0.5f, 0.25f, 0.0f, 3.0f, 0.0f};
  ASSERT_EQ(nxdsp_biquad_bank_set(bank, two, 2), NXDSP_OK);
  EXPECT_EQ(bank->total_gain, 4.0f);  // the b0 = 0 section has unit output gain
  ASSERT_EQ(nxdsp_biquad_bank_get_section(bank, 0, out, nullptr), NXDSP_OK);
  EXPECT_EQ(std::vector<float>(out, out + 5), (std::vector<float>{0.1f, 0.2f, 4.0f, 2.0f, 1.0f}));
  // A section with b0 = 0 cannot be normalised, so its coefficients come back unchanged even when
  // the gain is asked for separately.
  ASSERT_EQ(nxdsp_biquad_bank_get_section(bank, 1, out, &gain), NXDSP_OK);
  EXPECT_EQ(std::vector<float>(out, out + 5), (std::vector<float>{-0.5f, 0.25f, 0.0f, 3.0f, 0.0f}));
  const float replacement[5] = {0, 0, 0.5f, 0, 0};
  ASSERT_EQ(nxdsp_biquad_bank_set_section(bank, replacement, 1), NXDSP_OK);
  // Replacing the second section, whose gain counted as 1, by one with b0 = 0.5 turns the total
  // from 4 into 4 * 0.5 = 2.
  EXPECT_EQ(bank->total_gain, 2.0f);
  // The index is checked against the two sections in use and not against the three the bank was
  // created for.
  EXPECT_EQ(nxdsp_biquad_bank_set_section(bank, replacement, 2), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_biquad_bank_get_section(bank, 2, out, nullptr), NXDSP_INVALID_ARGUMENT);
  int32_t count = 0;
  EXPECT_EQ(nxdsp_biquad_bank_get_count(bank, &count), NXDSP_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(nxdsp_biquad_bank_get_count(bank, nullptr), NXDSP_INVALID_ARGUMENT);
  // Counts beyond what was created.
  EXPECT_EQ(nxdsp_biquad_bank_set(bank, nullptr, 4), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_iir_filter_bind(small, bank), NXDSP_INVALID_ARGUMENT);

  // Null coefficients set every section to pass its input through unchanged.
  ASSERT_EQ(nxdsp_biquad_bank_set(bank, nullptr, 3), NXDSP_OK);
  ASSERT_EQ(nxdsp_biquad_bank_get_section(bank, 2, out, nullptr), NXDSP_OK);
  EXPECT_EQ(std::vector<float>(out, out + 5), (std::vector<float>{0, 0, 1, 0, 0}));

  float s[5] = {0.1f, 0.2f, 1.0f, 2.0f, 3.0f};
  // Only the three numerator coefficients are scaled; the feedback pair must stay, or the poles
  // would move.
  nxdsp_biquad_scale(s, 2.0f);
  EXPECT_EQ(std::vector<float>(s, s + 5), (std::vector<float>{0.1f, 0.2f, 2.0f, 4.0f, 6.0f}));
}

TEST(ParallelIir, SumsItsSectionsWithTheAlternatingOffset) {
  const std::vector<std::vector<double>> sections = {
      {-2 * 0.8 * std::cos(0.5), 0.64, 0.7, -0.3}, {0.5, 0.2, -0.2, 0.9}, {0, 0, 1, 0}};
  std::vector<float> flat;
  for (const auto& s : sections)
    for (double c : s) flat.push_back(static_cast<float>(c));
  TwoPass pass;
  nxdsp_parallel_iir* p = nullptr;
  ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) { nxdsp_parallel_iir_create(a, &p, 3); }));
  for (uint32_t block : {1u, 3u, 64u}) {
    const auto x = random_floats(192, block);
    std::vector<double> ref(x.size(), 0.0);
    for (size_t k = 0; k < sections.size(); ++k) {
      // Parallel sections have four coefficients, a1, a2, b0, b1, with no b2. They are read back
      // from the float array so that both sides use the same values.
      const double a1 = flat[4 * k], a2 = flat[4 * k + 1], b0 = flat[4 * k + 2], b1 = flat[4 * k + 3];
      double u1 = 0, y1 = 0, y2 = 0;
      for (size_t i = 0; i < x.size(); ++i) {
        const double u = x[i] + offset_for_block(i, block);
        const double y = b0 * u + b1 * u1 - a1 * y1 - a2 * y2;
        u1 = u;
        y2 = y1;
        y1 = y;
        // Every section sees the same offset input and the results are summed, unlike the cascade,
        // where each feeds the next.
        ref[i] += y;
      }
    }
    expect_modes(
        [&] {
          // Setting the coefficients again also has to clear the state and restart the offset,
          // because no separate reset is made between modes.
          EXPECT_EQ(nxdsp_parallel_iir_set(p, flat.data(), 3), NXDSP_OK);
          return &p->base;
        },
        x, block, 1, 1, ref, 2e-5, false);
  }
  // A single {0, 0, 1, 0} section passes the input (plus the tiny offset).
  const float pass_section[4] = {0, 0, 1, 0};
  ASSERT_EQ(nxdsp_parallel_iir_set(p, pass_section, 1), NXDSP_OK);
  const auto x = random_floats(8, 1);
  const auto y = run(&p->base, x, 4, 0, 1, 1, std::vector<float>(8));
  for (size_t i = 0; i < 8; ++i) EXPECT_NEAR(y[i], x[i], 1e-19);
  EXPECT_EQ(nxdsp_parallel_iir_set(p, flat.data(), 4), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_filter_type(&p->base), NXDSP_TYPE_PARALLEL_IIR);
}

TEST(ChunkedRun, ProcessesLongBuffersInPieces) {
  TwoPass pass;
  nxdsp_fir_state* state = nullptr;
  nxdsp_fir* fir = nullptr;
  ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) {
    nxdsp_fir_state_create(a, &state, 4);
    nxdsp_fir_create(a, &fir, 4, 16, false);
  }));
  const float taps[3] = {0.5f, 0.25f, 0.125f};
  nxdsp_fir_state_set(state, taps, 3);
  nxdsp_fir_bind(fir, state, 16, nullptr);
  const auto x = random_floats(100, 4);
  std::vector<float> a(100), b(100);
  // 100 samples make six pieces of 16 and a last one of 4; pieces of 7 leave a last one of 2. Both
  // runs must agree exactly, short tail included.
  EXPECT_EQ(nxdsp_filter_process_chunked(&fir->base, x.data(), a.data(), 100, 16), 0u);
  // Without this reset the second run would start with the tail of the first in its history and
  // differ in its first two outputs.
  nxdsp_filter_reset(&fir->base);
  EXPECT_EQ(nxdsp_filter_process_chunked(&fir->base, x.data(), b.data(), 100, 7), 0u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(nxdsp_filter_process_chunked(&fir->base, x.data(), b.data(), 100, 17),
            static_cast<uint32_t>(NXDSP_BLOCK_SIZE_ERROR));
  // With no samples there is no piece to process, so even a piece size above the limit of 16
  // reports no error.
  EXPECT_EQ(nxdsp_filter_process_chunked(&fir->base, x.data(), b.data(), 0, 17), 0u);
}

}  // namespace

}  // namespace filters_test
