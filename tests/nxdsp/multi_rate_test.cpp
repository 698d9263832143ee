#include "nxdsp/multi_rate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "helpers/build_twice.h"

namespace multi_rate_test {

namespace {

// Copies inputs to outputs (adding when asked) and reports a set latency.
struct Copy {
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
      const float x = c < num_in ? in[c][k] : 0.0f;
      out[c][k] = accumulate ? out[c][k] + x : x;
    }
}
const nxdsp_processor_ops copy_ops = {copy_type, copy_latency, copy_reset, copy_process};

void make_copy(nxdsp_allocator* a, nxdsp_processor** where, void* data, int32_t layer) {
  Copy* c = static_cast<Copy*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(Copy)));
  *where = nullptr;
  if (nxdsp_allocator_is_sizing(a) || !c) return;
  c->base.ops = &copy_ops;
  c->latency = data ? static_cast<int32_t*>(data)[layer] : 0;
  *where = &c->base;
}

constexpr int32_t kBlock = 256;
constexpr int32_t kChannels = 2;
const int32_t kDelays[4] = {1104, 204, 102, 100};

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
    b->layers[l] = nxdsp_multi_rate_layer_params{(l < 3 || with_last_processor) ? make_copy : nullptr,
                                                 b->latencies,
                                                 l == 0 ? 0 : (type == NXDSP_MULTI_RATE_IIR ? 3 : 16),
                                                 l == 0 ? 1 : 4,
                                                 kDelays[l],
                                                 nullptr,
                                                 nullptr};
  }
  b->params = nxdsp_multi_rate_params{kChannels, kChannels, kBlock, 4, type, b->layers};
  ASSERT_TRUE(b->pass.build([&](nxdsp_allocator* a) {
    nxdsp_biquad_bank_create(a, &b->bank, 3);
    nxdsp_sample_buffer_create(a, &b->taps, 16, 4);
    if (!nxdsp_allocator_is_sizing(a)) {
      const float identity[5] = {0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
      nxdsp_biquad_bank_set(b->bank, identity, 1);
      float fir[16] = {};
      for (int k = 0; k < 4; ++k) fir[k] = 0.5f;  // sums to sqrt(4)
      nxdsp_sample_buffer_set(b->taps, fir, 16, 4);
    }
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

void only_layer(nxdsp_multi_rate* mr, int32_t active) {
  for (int32_t l = 0; l < 4; ++l) ASSERT_EQ(nxdsp_multi_rate_set_active(mr, l, l == active), NXDSP_OK);
}

TEST(MultiRate, ImpulseOnLayerZeroAppearsAfterItsDelay) {
  Built b;
  build(&b, NXDSP_MULTI_RATE_IIR);
  only_layer(b.mr, 0);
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
      ASSERT_EQ(nxdsp_processor_reset(&b.mr->base), 0);
      only_layer(b.mr, l);
      const std::vector<float> y = response(b.mr, 40);
      for (size_t i = 0; i < y.size(); ++i) sum[i] += y[i];
    }
    ASSERT_EQ(nxdsp_processor_reset(&b.mr->base), 0);
    for (int32_t l = 0; l < 4; ++l) ASSERT_EQ(nxdsp_multi_rate_set_active(b.mr, l, true), NXDSP_OK);
    const std::vector<float> all = response(b.mr, 40);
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
  EXPECT_EQ(nxdsp_multi_rate_set_active(b.mr, 3, true), NXDSP_BAD_STATE);
  ASSERT_EQ(nxdsp_multi_rate_set_active(b.mr, 1, false), NXDSP_OK);
  ASSERT_EQ(nxdsp_multi_rate_set_active(b.mr, 2, false), NXDSP_OK);
  const std::vector<float> y = response(b.mr, 6);
  // The IIR resamplers of the idle layers add only their tiny anti-denormal offset.
  for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], i == 1104 ? 1.0f : 0.0f, 1e-12f) << "sample " << i;
}

TEST(MultiRate, ControlRefusals) {
  Built b;
  build(&b, NXDSP_MULTI_RATE_IIR);
  EXPECT_EQ(nxdsp_multi_rate_set_delay(b.mr, 0, 1108), NXDSP_OK);
  EXPECT_EQ(nxdsp_multi_rate_set_delay(b.mr, 0, 1109), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_multi_rate_set_delay(b.mr, 3, 104), NXDSP_OK);
  EXPECT_EQ(nxdsp_multi_rate_set_delay(b.mr, 3, 105), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_multi_rate_set_delay(b.mr, 1, -1), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_multi_rate_set_delay(b.mr, 4, 0), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_multi_rate_set_active(b.mr, -1, true), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_multi_rate_update_iir(b.mr, 0, b.bank), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_multi_rate_update_iir(b.mr, 4, b.bank), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_multi_rate_update_iir(b.mr, 2, b.bank), NXDSP_OK);
  EXPECT_EQ(nxdsp_multi_rate_update_fir(b.mr, 2, b.taps), NXDSP_BAD_STATE);
  EXPECT_EQ(nxdsp_multi_rate_resampler_kind(b.mr), 1);
  int32_t total = 0;
  ASSERT_EQ(nxdsp_multi_rate_total_factor(b.mr, &total), NXDSP_OK);
  EXPECT_EQ(total, 64);

  Built f;
  build(&f, NXDSP_MULTI_RATE_FIR);
  EXPECT_EQ(nxdsp_multi_rate_resampler_kind(f.mr), 2);
  EXPECT_EQ(nxdsp_multi_rate_update_iir(f.mr, 1, f.bank), NXDSP_BAD_STATE);
  EXPECT_EQ(nxdsp_multi_rate_update_fir(f.mr, 1, f.taps), NXDSP_OK);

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
  nxdsp_multi_rate_params short_block{kChannels, kChannels, 32, 4, NXDSP_MULTI_RATE_IIR, layers};
  EXPECT_NE(
      nxdsp_test::TwoPass::sizing_error([&](nxdsp_allocator* a) { nxdsp_multi_rate_create(a, &mr, &short_block); }), 0);
}

TEST(MultiRate, LatencyScalesEachLayerByItsFactors) {
  Built b;
  b.latencies[0] = 10;
  b.latencies[2] = 3;  // 3 x 16 = 48 at the full rate
  build(&b, NXDSP_MULTI_RATE_IIR);
  EXPECT_EQ(nxdsp_processor_latency(&b.mr->base), 48);
  ASSERT_EQ(nxdsp_multi_rate_set_active(b.mr, 2, false), NXDSP_OK);
  EXPECT_EQ(nxdsp_processor_latency(&b.mr->base), 10);
}

}  // namespace

}  // namespace multi_rate_test
