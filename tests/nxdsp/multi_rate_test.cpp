/*
 * Drives a multi-rate processor whose layers are joined by IIR or FIR resamplers, and checks
 * delays, summing, latency, refusals and the take-over of one lane's input side by another.
 * `build` creates a four-layer rig in a `Built`, with pass-through processors in the layers, so
 * what comes out shows only the delays and resamplers. `response` and `play` then push blocks
 * through it and return channel 0. State carries over from call to call, so tests that need a
 * fresh start reset the processor, while the take-over test relies on the carried state.
 */
#include "nxdsp/multi_rate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "helpers/build_twice.h"

namespace multi_rate_test {

namespace {

// Copies inputs to outputs (adding when asked) and reports a set latency.
struct Copy {
  // Has to stay the first member: `copy_latency` casts the base pointer straight back to `Copy`.
  nxdsp_processor base;
  int32_t latency;
};
int32_t copy_type() { return 9996; }
int32_t copy_latency(nxdsp_processor* p) { return reinterpret_cast<Copy*>(p)->latency; }
int32_t copy_reset(nxdsp_processor*) { return 0; }
void copy_process(nxdsp_processor*, nxdsp_status*, const float* const* in, int32_t num_in, float* const* out,
                  int32_t num_out, uint32_t frames, int32_t accumulate) {
  for (int32_t c = 0; c < num_out; ++c)
    for (uint32_t k = 0; k < frames; ++k) {
      // Channels beyond the inputs read as silence, so they are still written, or left unchanged
      // when accumulating.
      const float x = c < num_in ? in[c][k] : 0.0f;
      out[c][k] = accumulate ? out[c][k] + x : x;
    }
}
const nxdsp_processor_ops copy_ops = {copy_type, copy_latency, copy_reset, copy_process};

// Called for each layer in both passes. `data` is the `latencies` array of the `Built`, indexed by
// layer and read here once, so a test has to fill it before `build`.
void make_copy(nxdsp_allocator* a, nxdsp_processor** where, void* data, int32_t layer) {
  Copy* c = static_cast<Copy*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(Copy)));
  *where = nullptr;
  // The sizing pass only counts the allocation; there is no memory to write to, so the slot stays
  // null.
  if (nxdsp_allocator_is_sizing(a) || !c) return;
  c->base.ops = &copy_ops;
  c->latency = data ? static_cast<int32_t*>(data)[layer] : 0;
  *where = &c->base;
}

constexpr int32_t kBlock = 256;
constexpr int32_t kChannels = 2;
const int32_t kDelays[4] = {1104, 204, 102, 100};

// Points into itself: `params.layers` refers to `layers`, and each layer's data to `latencies`, so
// it has to stay where it was built. `TwoPass` cannot be copied, which keeps a `Built` from being
// copied too. The processor, bank and taps live in the arena of `pass` and go away with it.
struct Built {
  nxdsp_test::TwoPass pass;
  nxdsp_multi_rate* mr = nullptr;
  nxdsp_biquad_bank* bank = nullptr;
  nxdsp_sample_buffer* taps = nullptr;
  nxdsp_multi_rate_layer_params layers[4] = {};
  nxdsp_multi_rate_params params{};
  int32_t latencies[4] = {0, 0, 0, 0};
};

// Four layers of factor 4 below the first, each a copy, over IIR or FIR resamplers.
void build(Built* b, int32_t type, bool with_last_processor = true) {
  for (int32_t l = 0; l < 4; ++l) {
    // Layer 0 runs at the full rate, with factor 1 and no resampler length. The others take 3
    // sections or 16 taps, the sizes the bank and the tap buffer are created with below.
    b->layers[l] = nxdsp_multi_rate_layer_params{(l < 3 || with_last_processor) ? make_copy : nullptr,
                                                 b->latencies,
                                                 l == 0 ? 0 : (type == NXDSP_MULTI_RATE_IIR ? 3 : 16),
                                                 l == 0 ? 1 : 4,
                                                 kDelays[l],
                                                 nullptr,
                                                 nullptr};
  }
  b->params = nxdsp_multi_rate_params{kChannels, kChannels, kBlock, 4, type, b->layers};
  // The creator runs twice, measuring and then placing, and each run assigns `bank`, `taps` and
  // `mr` anew; what the second run leaves is what the tests use.
  ASSERT_TRUE(b->pass.build([&](nxdsp_allocator* a) {
    nxdsp_biquad_bank_create(a, &b->bank, 3);
    nxdsp_sample_buffer_create(a, &b->taps, 16, 4);
    if (!nxdsp_allocator_is_sizing(a)) {
      // Coefficients go feedback first (a1, a2, b0, b1, b2), so the lone 1 is b0 and the section
      // passes its input unchanged.
      const float identity[5] = {0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
      nxdsp_biquad_bank_set(b->bank, identity, 1);
      float fir[16] = {};
      for (int k = 0; k < 4; ++k) fir[k] = 0.5f;  // sums to sqrt(4)
      nxdsp_sample_buffer_set(b->taps, fir, 16, 4);
    }
    // Done inside the creator because the handles differ between passes. `params` points at these
    // same layers, so the create call below sees the handles of its own pass.
    for (auto& l : b->layers) {
      l.iir = b->bank;
      l.fir = b->taps;
    }
    nxdsp_multi_rate_create(a, &b->mr, &b->params);
  }));
  ASSERT_NE(b->mr, nullptr);
}

// Channel 0's response to an impulse on input 0, over `blocks` blocks.
std::vector<float> response(nxdsp_multi_rate* mr, int blocks) {
  std::vector<float> result;
  for (int b = 0; b < blocks; ++b) {
    // The outputs start at 7, so a sample the processor fails to overwrite shows up in the result.
    std::vector<std::vector<float>> in(kChannels, std::vector<float>(kBlock, 0.0f)),
        out(kChannels, std::vector<float>(kBlock, 7.0f));
    if (b == 0) in[0][0] = 1.0f;
    const float* ins[kChannels] = {in[0].data(), in[1].data()};
    float* outs[kChannels] = {out[0].data(), out[1].data()};
    nxdsp_status status;
    nxdsp_status_init(&status);
    nxdsp_processor_process(&mr->base, &status, ins, kChannels, outs, kChannels, kBlock, 0);
    EXPECT_EQ(status.code, 0u);
    result.insert(result.end(), out[0].begin(), out[0].end());
  }
  return result;
}

// A failed assertion here leaves only this helper; the calling test carries on.
void only_layer(nxdsp_multi_rate* mr, int32_t active) {
  for (int32_t l = 0; l < 4; ++l) ASSERT_EQ(nxdsp_multi_rate_set_active(mr, l, l == active), NXDSP_OK);
}

TEST(MultiRate, ImpulseOnLayerZeroAppearsAfterItsDelay) {
  Built b;
  build(&b, NXDSP_MULTI_RATE_IIR);
  only_layer(b.mr, 0);
  // Six blocks are 1536 samples, enough to reach sample 1104, which falls in the fifth block at
  // offset 80.
  const std::vector<float> y = response(b.mr, 6);
  // The IIR resamplers of the idle layers add only their tiny anti-denormal offset.
  for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], i == 1104 ? 1.0f : 0.0f, 1e-12f) << "sample " << i;
}

TEST(MultiRate, LayersAddUp) {
  for (int32_t type : {NXDSP_MULTI_RATE_IIR, NXDSP_MULTI_RATE_FIR}) {
    SCOPED_TRACE(type);
    Built b;
    build(&b, type);
    std::vector<float> sum(kBlock * 40, 0.0f);
    for (int32_t l = 0; l < 4; ++l) {
      // Without the reset, the tail of the layer played before would leak into this one's response
      // and be counted twice in the sum.
      ASSERT_EQ(nxdsp_processor_reset(&b.mr->base), 0);
      only_layer(b.mr, l);
      const std::vector<float> y = response(b.mr, 40);
      for (size_t i = 0; i < y.size(); ++i) sum[i] += y[i];
    }
    ASSERT_EQ(nxdsp_processor_reset(&b.mr->base), 0);
    for (int32_t l = 0; l < 4; ++l) ASSERT_EQ(nxdsp_multi_rate_set_active(b.mr, l, true), NXDSP_OK);
    const std::vector<float> all = response(b.mr, 40);
    // Layer 0 alone gives a single sample of 1, an energy of 1, so a sum over silent deeper layers
    // could not pass the check below.
    float energy = 0.0f;
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_NEAR(all[i], sum[i], 1e-5f) << "sample " << i;
      energy += all[i] * all[i];
    }
    EXPECT_GT(energy, 1.0f);  // the deeper layers do contribute
  }
}

TEST(MultiRate, InactiveDeepestLayerLeavesTheOthers) {
  Built b;
  build(&b, NXDSP_MULTI_RATE_IIR, false);
  // Layer 3 was built without a processor, so it cannot be switched on.
  EXPECT_EQ(nxdsp_multi_rate_set_active(b.mr, 3, true), NXDSP_BAD_STATE);
  // Layer 0 needs no switching on: layers that have a processor are active from creation.
  ASSERT_EQ(nxdsp_multi_rate_set_active(b.mr, 1, false), NXDSP_OK);
  ASSERT_EQ(nxdsp_multi_rate_set_active(b.mr, 2, false), NXDSP_OK);
  const std::vector<float> y = response(b.mr, 6);
  // The IIR resamplers of the idle layers add only their tiny anti-denormal offset.
  for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], i == 1104 ? 1.0f : 0.0f, 1e-12f) << "sample " << i;
}

TEST(MultiRate, ControlRefusals) {
  Built b;
  build(&b, NXDSP_MULTI_RATE_IIR);
  // The delay may grow a little past the one given at creation: 1104 takes up to 1108 here, and
  // 100 on layer 3 takes up to 104.
  EXPECT_EQ(nxdsp_multi_rate_set_delay(b.mr, 0, 1108), NXDSP_OK);
  EXPECT_EQ(nxdsp_multi_rate_set_delay(b.mr, 0, 1109), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_multi_rate_set_delay(b.mr, 3, 104), NXDSP_OK);
  EXPECT_EQ(nxdsp_multi_rate_set_delay(b.mr, 3, 105), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_multi_rate_set_delay(b.mr, 1, -1), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_multi_rate_set_delay(b.mr, 4, 0), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_multi_rate_set_active(b.mr, -1, true), NXDSP_INVALID_ARGUMENT);
  // Layer 0 has no resampler to update, and 4 is one past the last layer.
  EXPECT_EQ(nxdsp_multi_rate_update_iir(b.mr, 0, b.bank), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_multi_rate_update_iir(b.mr, 4, b.bank), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_multi_rate_update_iir(b.mr, 2, b.bank), NXDSP_OK);
  EXPECT_EQ(nxdsp_multi_rate_update_fir(b.mr, 2, b.taps), NXDSP_BAD_STATE);
  EXPECT_EQ(nxdsp_multi_rate_resampler_kind(b.mr), 1);
  int32_t total = 0;
  ASSERT_EQ(nxdsp_multi_rate_total_factor(b.mr, &total), NXDSP_OK);
  // The product of the layer factors, 1 x 4 x 4 x 4.
  EXPECT_EQ(total, 64);

  Built f;
  build(&f, NXDSP_MULTI_RATE_FIR);
  EXPECT_EQ(nxdsp_multi_rate_resampler_kind(f.mr), 2);
  EXPECT_EQ(nxdsp_multi_rate_update_iir(f.mr, 1, f.bank), NXDSP_BAD_STATE);
  EXPECT_EQ(nxdsp_multi_rate_update_fir(f.mr, 1, f.taps), NXDSP_OK);

  // Everything but the resampler type matches what the lane was built with, so the type alone
  // causes the refusal.
  nxdsp_multi_rate_params other = b.params;
  other.resampler_type = NXDSP_MULTI_RATE_FIR;
  EXPECT_EQ(nxdsp_multi_rate_configure(b.mr, &other), NXDSP_INVALID_ARGUMENT);
}

TEST(MultiRate, CreationRefusesUnknownResamplersAndZeroLengthLayers) {
  nxdsp_multi_rate_layer_params layers[4] = {};
  for (int32_t l = 0; l < 4; ++l) layers[l] = {make_copy, nullptr, l == 0 ? 0 : 3, l == 0 ? 1 : 4, kDelays[l],
                                               nullptr, nullptr};
  nxdsp_multi_rate* mr = nullptr;
  nxdsp_multi_rate_params bad_type{kChannels, kChannels, kBlock, 4, 3, layers};
  EXPECT_NE(nxdsp_test::TwoPass::sizing_error([&](nxdsp_allocator* a) { nxdsp_multi_rate_create(a, &mr, &bad_type); }),
            0);
  // The deepest layer runs at 1/64 of the full rate: a block of 256 leaves it 4 samples, but 32
  // leaves it less than one.
  nxdsp_multi_rate_params short_block{kChannels, kChannels, 32, 4, NXDSP_MULTI_RATE_IIR, layers};
  EXPECT_NE(
      nxdsp_test::TwoPass::sizing_error([&](nxdsp_allocator* a) { nxdsp_multi_rate_create(a, &mr, &short_block); }), 0);
}

TEST(MultiRate, LatencyScalesEachLayerByItsFactors) {
  Built b;
  b.latencies[0] = 10;
  b.latencies[2] = 3;  // 3 x 16 = 48 at the full rate
  build(&b, NXDSP_MULTI_RATE_IIR);
  // The largest scaled latency among the active layers counts, not their sum: layer 0 gives 10 and
  // layer 2 gives 48. With layer 2 off, 10 remains.
  EXPECT_EQ(nxdsp_processor_latency(&b.mr->base), 48);
  ASSERT_EQ(nxdsp_multi_rate_set_active(b.mr, 2, false), NXDSP_OK);
  EXPECT_EQ(nxdsp_processor_latency(&b.mr->base), 10);
}

// Resamplers with memory, as a blob's stage sets them: three sections of a sixth-order
// low-pass at a tenth of the rate above (the first scaled by `gain`), or 16 taps of a
// windowed-sinc low-pass summing to twice `gain`; set in `b`'s own record and taken up by
// every layer.
void set_low_pass(Built* b, int32_t type, float gain = 1.0f) {
  if (type == NXDSP_MULTI_RATE_IIR) {
    std::vector<float> s;
    const double w0 = 2.0 * M_PI * 0.1;
    for (const double q : {0.51764, 0.70711, 1.93185}) {
      const double alpha = std::sin(w0) / (2.0 * q), c = std::cos(w0), a0 = 1.0 + alpha;
      // Only the first section carries the gain. Each section has a gain of k at zero frequency,
      // so the cascade ends at 2 x `gain`, the same as the FIR taps' sum.
      const double k = s.empty() ? 2.0 * gain : 1.0;
      for (const double v : {-2.0 * c / a0, (1.0 - alpha) / a0, k * (1.0 - c) / 2.0 / a0, k * (1.0 - c) / a0,
                             k * (1.0 - c) / 2.0 / a0})
        s.push_back(static_cast<float>(v));
    }
    ASSERT_EQ(nxdsp_biquad_bank_set(b->bank, s.data(), 3), NXDSP_OK);
    for (int32_t l = 1; l < 4; ++l) ASSERT_EQ(nxdsp_multi_rate_update_iir(b->mr, l, b->bank), NXDSP_OK);
    return;
  }
  float taps[16];
  double sum = 0.0;
  for (int k = 0; k < 16; ++k) {
    // The centre lies between taps 7 and 8, so x is never 0 and the sinc needs no special case.
    const double x = k - 7.5;
    taps[k] = static_cast<float>(std::sin(2.0 * M_PI * 0.11 * x) / (M_PI * x) * (0.5 - 0.5 * std::cos(2.0 * M_PI * k / 15)));
    sum += taps[k];
  }
  for (float& t : taps) t = static_cast<float>(t * 2.0 * gain / sum);
  ASSERT_EQ(nxdsp_sample_buffer_set(b->taps, taps, 16, 4), NXDSP_OK);
  for (int32_t l = 1; l < 4; ++l) ASSERT_EQ(nxdsp_multi_rate_update_fir(b->mr, l, b->taps), NXDSP_OK);
}

// `blocks` blocks of two tones (low enough for the deepest layer too) from sample `start`
// on both inputs; channel 0's output.
std::vector<float> play(nxdsp_multi_rate* mr, int64_t start, int blocks) {
  std::vector<float> result;
  std::vector<float> in(kBlock), out0(kBlock), out1(kBlock);
  for (int b = 0; b < blocks; ++b) {
    for (int32_t i = 0; i < kBlock; ++i) {
      // The phase follows the absolute sample number, so a call starting at 30 x kBlock continues
      // seamlessly what a call of 30 blocks from 0 began.
      const double n = static_cast<double>(start + static_cast<int64_t>(b) * kBlock + i);
      // With cut-offs at a tenth of the rate above, layers 1 to 3 pass up to about 0.1, 0.025 and
      // 0.00625 cycles per full-rate sample. The 0.02 tone thus feeds layers 1 and 2, and the
      // 0.002 tone reaches layer 3 as well.
      in[i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 0.02 * n) + 0.3 * std::sin(2.0 * M_PI * 0.002 * n));
    }
    const float* ins[kChannels] = {in.data(), in.data()};
    float* outs[kChannels] = {out0.data(), out1.data()};
    nxdsp_status status;
    nxdsp_status_init(&status);
    nxdsp_processor_process(&mr->base, &status, ins, kChannels, outs, kChannels, kBlock, 0);
    EXPECT_EQ(status.code, 0u);
    result.insert(result.end(), out0.begin(), out0.end());
  }
  return result;
}

// A lane that takes over the input side of the lane that played (the decimators, every
// delay line) plays what a lane that played all along plays, once its interpolators have
// settled for the span the take-over names; also when its own resamplers were just
// rewritten (a load's update, not yet taken up by a block) and it had played another
// signal before.
TEST(MultiRate, ATakenOverInputSidePlaysLikeTheLaneThatPlayedAllAlong) {
  for (int32_t type : {NXDSP_MULTI_RATE_IIR, NXDSP_MULTI_RATE_FIR}) {
    SCOPED_TRACE(type);
    Built from, to, all_along;
    for (Built* b : {&from, &to, &all_along}) {
      build(b, type);
      set_low_pass(b, type);
    }
    play(from.mr, 0, 30);
    play(all_along.mr, 0, 30);
    // A different stretch of signal and another length leave `to` with histories that the
    // take-over has to replace.
    play(to.mr, 12345, 7);
    // Writes the same coefficients again: the update is pending, yet the filters still match those
    // of `from`, which the take-over requires.
    set_low_pass(&to, type);
    int32_t settle = -1;
    // The destination comes first, the source second.
    ASSERT_EQ(nxdsp_multi_rate_take_input_history(to.mr, from.mr, &settle), NXDSP_OK);
    EXPECT_GT(settle, 0);
    EXPECT_LT(settle, 16 * kBlock);
    const std::vector<float> y = play(to.mr, 30 * kBlock, 50);
    const std::vector<float> want = play(all_along.mr, 30 * kBlock, 50);
    double energy = 0.0, worst = 0.0;
    // `settle` is below 4096 and 12800 samples are played, so more than 8700 are compared.
    for (size_t i = static_cast<size_t>(settle); i < y.size(); ++i) {
      energy += static_cast<double>(want[i]) * want[i];
      worst = std::max(worst, std::fabs(static_cast<double>(y[i]) - want[i]));
    }
    // Guards against a match between two near-silent outputs.
    EXPECT_GT(energy, 100.0);
    EXPECT_LE(worst, 1e-6) << "settle " << settle;
  }
}

// Other resampler coefficients, an IIR pole outside the unit circle (its interpolator
// would never settle), or lanes set up otherwise: refused.
TEST(MultiRate, TakeOverRefusesOtherOrUnstableResamplersAndOtherShapes) {
  Built iir_a, iir_b, fir;
  build(&iir_a, NXDSP_MULTI_RATE_IIR);
  build(&iir_b, NXDSP_MULTI_RATE_IIR);
  build(&fir, NXDSP_MULTI_RATE_FIR);
  set_low_pass(&iir_a, NXDSP_MULTI_RATE_IIR);
  // Half the gain changes only the first section's feedforward coefficients, which is enough for a
  // refusal.
  set_low_pass(&iir_b, NXDSP_MULTI_RATE_IIR, 0.5f);
  int32_t settle = -1;
  EXPECT_EQ(nxdsp_multi_rate_take_input_history(iir_b.mr, iir_a.mr, &settle), NXDSP_NOT_AVAILABLE);
  // The refusal also writes the span, replacing the -1 set above.
  EXPECT_EQ(settle, 0);
  EXPECT_EQ(nxdsp_multi_rate_take_input_history(fir.mr, iir_a.mr, &settle), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_multi_rate_take_input_history(iir_a.mr, iir_a.mr, &settle), NXDSP_INVALID_ARGUMENT);
  const float growing[5] = {0.0f, 1.2f, 1.0f, 0.0f, 0.0f};  // poles at +-1.1i
  // Both lanes get the same section, so differing coefficients can no longer be the reason for the
  // refusal.
  for (Built* b : {&iir_a, &iir_b}) {
    ASSERT_EQ(nxdsp_biquad_bank_set(b->bank, growing, 1), NXDSP_OK);
    for (int32_t l = 1; l < 4; ++l) ASSERT_EQ(nxdsp_multi_rate_update_iir(b->mr, l, b->bank), NXDSP_OK);
  }
  EXPECT_EQ(nxdsp_multi_rate_take_input_history(iir_b.mr, iir_a.mr, &settle), NXDSP_NOT_AVAILABLE);
}

}  // namespace

}  // namespace multi_rate_test
