#include "nxdsp/dual_rate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "helpers/build_twice.h"
#include "nxdsp/resampler.h"

namespace dual_rate_test {

namespace {

// Copies inputs to outputs and reports a set latency.
struct Copy {
  nxdsp_processor base;
  int32_t latency;
};
int32_t copy_type() { return 9997; }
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

void make_copy(nxdsp_allocator* a, nxdsp_processor** where, void* data) {
  Copy* c = static_cast<Copy*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(Copy)));
  *where = nullptr;
  if (nxdsp_allocator_is_sizing(a) || !c) return;
  c->base.ops = &copy_ops;
  c->latency = data ? *static_cast<int32_t*>(data) : 0;
  *where = &c->base;
}

constexpr int32_t kBlock = 256;

struct Built {
  nxdsp_test::TwoPass pass;
  nxdsp_dual_rate* dr = nullptr;
};

void build(Built* b, nxdsp_dual_rate_params p) {
  ASSERT_TRUE(b->pass.build([&](nxdsp_allocator* a) { nxdsp_dual_rate_create(a, &b->dr, &p); }));
  ASSERT_NE(b->dr, nullptr);
}

// The response of channel 0 to a unit impulse on input 0, over `blocks` blocks.
std::vector<float> response(nxdsp_dual_rate* dr, int32_t channels, int blocks) {
  std::vector<float> result;
  for (int b = 0; b < blocks; ++b) {
    std::vector<std::vector<float>> in(channels, std::vector<float>(kBlock, 0.0f)),
        out(channels, std::vector<float>(kBlock, 5.0f));
    if (b == 0) in[0][0] = 1.0f;
    std::vector<const float*> ins;
    std::vector<float*> outs;
    for (int32_t c = 0; c < channels; ++c) {
      ins.push_back(in[c].data());
      outs.push_back(out[c].data());
    }
    nxdsp_status status;
    nxdsp_status_init(&status);
    nxdsp_processor_process(&dr->base, &status, ins.data(), channels, outs.data(), channels, kBlock, 0);
    EXPECT_EQ(status.code, 0u);
    result.insert(result.end(), out[0].begin(), out[0].end());
  }
  return result;
}

size_t peak(const std::vector<float>& x) {
  size_t at = 0;
  for (size_t i = 0; i < x.size(); ++i)
    if (std::fabs(x[i]) > std::fabs(x[at])) at = i;
  return at;
}

TEST(DualRate, TheLowPathAloneIsTheDesignsRoundTrip) {
  for (int32_t design : {0, 1, 3, 4}) {
    SCOPED_TRACE(design);
    Built b;
    nxdsp_dual_rate_params p{design, 2, 2, kBlock, nullptr, nullptr, nullptr, make_copy, nullptr};
    build(&b, p);
    EXPECT_EQ(nxdsp_processor_type(&b.dr->base), NXDSP_TYPE_DUAL_RATE);
    EXPECT_EQ(nxdsp_processor_latency(&b.dr->base), nxdsp_resampler_delay(design));
    const auto h = response(b.dr, 2, 3);
    float* expected = nullptr;
    int32_t length = 0;
    nxdsp_malloc_allocator heap;
    ASSERT_EQ(nxdsp_malloc_allocator_init(0, &heap), NXDSP_OK);
    ASSERT_EQ(nxdsp_resampler_round_trip_response(&heap.base, &expected, &length, design), NXDSP_OK);
    ASSERT_LE(static_cast<size_t>(length), h.size());
    for (int32_t n = 0; n < length; ++n) EXPECT_NEAR(h[n], expected[n], 1e-5) << n;
    for (size_t n = static_cast<size_t>(length); n < h.size(); ++n) EXPECT_NEAR(h[n], 0.0f, 1e-6) << n;
    EXPECT_EQ(peak(h), static_cast<size_t>(nxdsp_resampler_delay(design)));
    nxdsp_malloc_allocator_release(&heap);
  }
}

TEST(DualRate, FullPathDelayedByTheResamplerDelayPeaksWithTheLowPath) {
  const int32_t d4 = nxdsp_resampler_delay(4);
  const int32_t max_delays[2] = {400, 400};
  Built full_only;
  build(&full_only, {4, 2, 2, kBlock, max_delays, make_copy, nullptr, nullptr, nullptr});
  // Delay lines start at their maximum.
  EXPECT_EQ(peak(response(full_only.dr, 2, 3)), 400u);
  ASSERT_EQ(nxdsp_dual_rate_set_delay(full_only.dr, 0, d4), NXDSP_OK);
  nxdsp_processor_reset(&full_only.dr->base);
  const auto h_full = response(full_only.dr, 2, 3);
  EXPECT_EQ(peak(h_full), static_cast<size_t>(d4));
  EXPECT_FLOAT_EQ(h_full[d4], 1.0f);

  Built low_only;
  build(&low_only, {4, 2, 2, kBlock, nullptr, nullptr, nullptr, make_copy, nullptr});
  EXPECT_EQ(peak(response(low_only.dr, 2, 3)), static_cast<size_t>(d4));

  EXPECT_EQ(nxdsp_dual_rate_set_delay(full_only.dr, 0, 401), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_dual_rate_set_delay(full_only.dr, 2, 0), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_dual_rate_set_delay(full_only.dr, -1, 0), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_dual_rate_set_delay(low_only.dr, 0, 0), NXDSP_INVALID_ARGUMENT);
}

TEST(DualRate, BothPathsAddAndTheLatencyComposes) {
  int32_t full_latency = 100, low_latency = 10;
  Built b;
  build(&b, {4, 1, 1, kBlock, nullptr, make_copy, &full_latency, make_copy, &low_latency});
  EXPECT_EQ(nxdsp_processor_latency(&b.dr->base), 10 * 16 + nxdsp_resampler_delay(4));
  const auto h = response(b.dr, 1, 3);
  EXPECT_FLOAT_EQ(h[0], 1.0f);  // the full-rate copy
  EXPECT_EQ(peak(std::vector<float>(h.begin() + 1, h.end())) + 1, static_cast<size_t>(nxdsp_resampler_delay(4)));
  full_latency = 200;
  Built c;
  build(&c, {4, 1, 1, kBlock, nullptr, make_copy, &full_latency, make_copy, &low_latency});
  EXPECT_EQ(nxdsp_processor_latency(&c.dr->base), 200 + nxdsp_resampler_delay(4));
}

// Two processors paired by a take-over decimate once per call between them: the second to
// run in a call takes the first one's low-rate input and decimator state. In any order of
// the pair, and whichever plays on alone afterwards, each gives the bits of a processor
// that decimated on its own; the references are fed copies of the input (other channel
// pointers), which keeps them decimating alone although they are paired as well.
TEST(DualRate, PairedProcessorsGiveTheBitsOfProcessorsDecimatingAlone) {
  enum class Order { kFromFirst, kToFirst, kAlternating };
  struct Case {
    int32_t block;
    Order order;
    bool from_plays_on;  // else the one that took over
  };
  const Case cases[] = {{64, Order::kToFirst, true},     {64, Order::kFromFirst, false},
                        {64, Order::kAlternating, true}, {256, Order::kToFirst, false},
                        {256, Order::kAlternating, false}, {256, Order::kFromFirst, true}};
  constexpr int32_t kChannels = 3;
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "block " << k.block << ", order " << static_cast<int>(k.order)
                                    << (k.from_plays_on ? ", the playing one" : ", the new one") << " plays on");
    const int32_t max_delays[kChannels] = {100, 100, 100};
    const nxdsp_dual_rate_params p{4, kChannels, kChannels, k.block, max_delays, make_copy, nullptr, make_copy, nullptr};
    Built from, to, from_alone, to_alone;
    for (Built* b : {&from, &to, &from_alone, &to_alone}) {
      build(b, p);
      ASSERT_FALSE(HasFatalFailure());
    }
    ASSERT_EQ(nxdsp_dual_rate_set_delay(to.dr, 1, 37), NXDSP_OK);
    ASSERT_EQ(nxdsp_dual_rate_set_delay(to_alone.dr, 1, 37), NXDSP_OK);
    uint32_t seed = 12345u;
    auto noise = [&seed] {
      seed = seed * 1664525u + 1013904223u;
      return static_cast<float>(static_cast<int32_t>(seed >> 8) - (1 << 23)) / static_cast<float>(1 << 23);
    };
    using Channels = std::vector<std::vector<float>>;
    Channels x(kChannels, std::vector<float>(static_cast<size_t>(k.block))), copy = x, copy2 = x;
    auto run = [&](Built& b, const Channels& input) {
      Channels out(kChannels, std::vector<float>(static_cast<size_t>(k.block), 7.0f));
      std::vector<const float*> ins;
      std::vector<float*> outs;
      for (int32_t c = 0; c < kChannels; ++c) {
        ins.push_back(input[c].data());
        outs.push_back(out[c].data());
      }
      nxdsp_status status;
      nxdsp_status_init(&status);
      nxdsp_processor_process(&b.dr->base, &status, ins.data(), kChannels, outs.data(), kChannels,
                              static_cast<uint32_t>(k.block), 0);
      EXPECT_EQ(status.code, 0u);
      return out;
    };
    auto next = [&] {
      for (int32_t c = 0; c < kChannels; ++c)
        for (int32_t i = 0; i < k.block; ++i) x[c][i] = copy[c][i] = copy2[c][i] = noise();
    };
    for (int b = 0; b < 3000 / k.block + 2; ++b) {
      next();
      run(from, x);
      run(from_alone, copy);
    }
    ASSERT_EQ(nxdsp_dual_rate_take_input_history(to.dr, from.dr), NXDSP_OK);
    ASSERT_EQ(nxdsp_dual_rate_take_input_history(to_alone.dr, from_alone.dr), NXDSP_OK);
    for (int b = 0; b < 24; ++b) {
      SCOPED_TRACE(testing::Message() << "paired block " << b);
      next();
      const bool to_first = k.order == Order::kToFirst || (k.order == Order::kAlternating && b % 2 == 0);
      Channels got_to, got_from;
      if (to_first) {
        got_to = run(to, x);
        got_from = run(from, x);
      } else {
        got_from = run(from, x);
        got_to = run(to, x);
      }
      ASSERT_EQ(got_to, run(to_alone, copy));
      ASSERT_EQ(got_from, run(from_alone, copy2));
    }
    Built& on = k.from_plays_on ? from : to;
    Built& on_alone = k.from_plays_on ? from_alone : to_alone;
    for (int b = 0; b < 3000 / k.block + 2; ++b) {
      SCOPED_TRACE(testing::Message() << "alone, block " << b);
      next();
      ASSERT_EQ(run(on, x), run(on_alone, copy));
    }
  }
}

// The second of a pair does take the first one's low-rate input: what the first left for it
// is what it plays.
TEST(DualRate, TheSecondOfAPairPlaysWhatTheFirstDecimated) {
  Built a, b;
  const nxdsp_dual_rate_params p{4, 1, 1, 64, nullptr, nullptr, nullptr, make_copy, nullptr};
  build(&a, p);
  build(&b, p);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(nxdsp_dual_rate_take_input_history(b.dr, a.dr), NXDSP_OK);
  std::vector<float> in(64, 0.0f), out_a(64), out_b(64);
  const float* ins[1] = {in.data()};
  float* oa[1] = {out_a.data()};
  float* ob[1] = {out_b.data()};
  nxdsp_status s;
  nxdsp_status_init(&s);
  nxdsp_processor_process(&a.dr->base, &s, ins, 1, oa, 1, 64, 0);
  for (int32_t i = 0; i < 64 / 16; ++i) a.dr->decimated[i] = 1.0f;  // silence decimates to 0
  float heard = 0.0f;
  for (int block = 0; block < 8; ++block) {  // the interpolators' delay; `a` stopped
    nxdsp_processor_process(&b.dr->base, &s, ins, 1, ob, 1, 64, 0);
    ASSERT_EQ(s.code, 0u);
    for (float v : out_b) heard = std::max(heard, std::fabs(v));
  }
  EXPECT_GT(heard, 0.1f);
}

TEST(DualRate, RefusesMisalignedBlocksAndFigures) {
  nxdsp_test::last_error();
  EXPECT_NE(nxdsp_test::TwoPass::sizing_error([](nxdsp_allocator* a) {
              nxdsp_dual_rate* dr = nullptr;
              nxdsp_dual_rate_params p{4, 1, 1, 40, nullptr, nullptr, nullptr, make_copy, nullptr};
              nxdsp_dual_rate_create(a, &dr, &p);
            }),
            0);
  EXPECT_NE(nxdsp_test::last_error().find("DR: Block 40 size not aligned"), std::string::npos);
  Built b;
  build(&b, {4, 1, 1, kBlock, nullptr, nullptr, nullptr, make_copy, nullptr});
  std::vector<float> buf(kBlock);
  const float* ins[1] = {buf.data()};
  float* outs[1] = {buf.data()};
  nxdsp_status status;
  nxdsp_status_init(&status);
  nxdsp_processor_process(&b.dr->base, &status, ins, 1, outs, 1, 40, 0);
  EXPECT_EQ(status.code, NXDSP_BLOCK_SIZE_ERROR);
  nxdsp_dual_rate_params bigger{4, 2, 1, kBlock, nullptr, nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(nxdsp_dual_rate_init(b.dr, &bigger), NXDSP_INVALID_ARGUMENT);
  nxdsp_dual_rate_params longer{4, 1, 1, 2 * kBlock, nullptr, nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(nxdsp_dual_rate_init(b.dr, &longer), NXDSP_INVALID_ARGUMENT);
  nxdsp_dual_rate_params smaller{4, 1, 1, kBlock / 2, nullptr, nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(nxdsp_dual_rate_init(b.dr, &smaller), NXDSP_OK);
}

}  // namespace

}  // namespace dual_rate_test
