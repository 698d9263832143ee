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

// The count that proves the twin ran the call is not taken in by a stopped partner once the
// playing one has run as many calls as a narrower count holds: 2^32 calls after the
// partner stopped (16.6 days at 3000 calls a second) the count stands one below the
// partner's in 32 bits, and the playing one must still decimate on its own.
TEST(DualRate, AStoppedPartnerIsNotFollowedWhenTheCountComesRound) {
  const nxdsp_dual_rate_params p{4, 1, 1, 64, nullptr, nullptr, nullptr, make_copy, nullptr};
  Built a, b, alone;
  for (Built* x : {&a, &b, &alone}) {
    build(x, p);
    ASSERT_FALSE(HasFatalFailure());
  }
  ASSERT_EQ(nxdsp_dual_rate_take_input_history(b.dr, a.dr), NXDSP_OK);
  std::vector<float> in(64), out_a(64), out_b(64), out_alone(64);
  const float* ins[1] = {in.data()};
  float* oa[1] = {out_a.data()};
  float* ob[1] = {out_b.data()};
  float* ol[1] = {out_alone.data()};
  nxdsp_status s;
  nxdsp_status_init(&s);
  uint32_t seed = 99u;
  auto noise = [&] {
    for (float& v : in) {
      seed = seed * 1664525u + 1013904223u;
      v = static_cast<float>(static_cast<int32_t>(seed >> 8) - (1 << 23)) / static_cast<float>(1 << 24);
    }
  };
  for (int block = 0; block < 4; ++block) {  // both play: `b` follows `a`
    noise();
    nxdsp_processor_process(&a.dr->base, &s, ins, 1, oa, 1, 64, 0);
    nxdsp_processor_process(&b.dr->base, &s, ins, 1, ob, 1, 64, 0);
    nxdsp_processor_process(&alone.dr->base, &s, ins, 1, ol, 1, 64, 0);
  }
  // `a` stops, holding what it decimated last; `b` plays on alone for 2^32 - 1 calls.
  for (int32_t i = 0; i < 64 / 16; ++i) a.dr->decimated[i] = 1.0f;
  b.dr->runs = a.dr->runs - 1 + (uint64_t{1} << 32);
  for (int block = 0; block < 12; ++block) {
    noise();
    nxdsp_processor_process(&b.dr->base, &s, ins, 1, ob, 1, 64, 0);
    nxdsp_processor_process(&alone.dr->base, &s, ins, 1, ol, 1, 64, 0);
    ASSERT_EQ(s.code, 0u);
    for (int32_t i = 0; i < 64; ++i) ASSERT_EQ(out_b[i], out_alone[i]) << "call " << block << ", sample " << i;
  }
}

// A low-rate path that plays silence: the outputs are then the delay lines' alone, bit for
// bit, whatever the interpolators' state.
void make_silent(nxdsp_allocator* a, nxdsp_processor** where, void*) {
  static const nxdsp_processor_ops ops = {
      copy_type, [](nxdsp_processor*) { return 0; }, copy_reset,
      [](nxdsp_processor*, nxdsp_status*, const float* const*, int32_t, float* const* out, int32_t num_out,
         uint32_t frames, int32_t) {
        for (int32_t c = 0; c < num_out; ++c) std::fill(out[c], out[c] + frames, 0.0f);
      }};
  auto* p = static_cast<nxdsp_processor*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_processor)));
  *where = nullptr;
  if (nxdsp_allocator_is_sizing(a) || !p) return;
  p->ops = &ops;
  *where = p;
}

constexpr int32_t kLines = 3;
using Channels = std::vector<std::vector<float>>;

// Delay lines fed noise, block by block, with the frames each call is given.
struct Lines {
  int32_t design;
  int32_t block;
  int32_t max_delay;
  uint32_t seed = 777u;
  Channels x;
  nxdsp_dual_rate_params params() const {
    return {design, kLines, kLines, block, max_delays, make_copy, nullptr, make_silent, nullptr};
  }
  int32_t max_delays[kLines];
  Lines(int32_t design_, int32_t block_, int32_t max_delay_)
      : design(design_), block(block_), max_delay(max_delay_), x(kLines, std::vector<float>(block_)) {
    for (int32_t& m : max_delays) m = max_delay_;
  }
  void next() {
    for (auto& c : x)
      for (float& v : c) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<int32_t>(seed >> 8) - (1 << 23)) / static_cast<float>(1 << 23);
      }
  }
  Channels run(Built& b, uint32_t frames) const {
    Channels out(kLines, std::vector<float>(static_cast<size_t>(block), 7.0f));
    std::vector<const float*> ins;
    std::vector<float*> outs;
    for (int32_t c = 0; c < kLines; ++c) {
      ins.push_back(x[c].data());
      outs.push_back(out[c].data());
    }
    nxdsp_status status;
    nxdsp_status_init(&status);
    nxdsp_processor_process(&b.dr->base, &status, ins.data(), kLines, outs.data(), kLines, frames, 0);
    EXPECT_EQ(status.code, 0u);
    for (auto& c : out) c.resize(frames);
    return out;
  }
};

// A processor that takes over the delay lines plays, from its first call on, the bits of
// one fed the same input all along at its own delays, though the history comes over call by
// call: with either one run first in a call, calls of fewer frames than the block, delays
// longer and shorter than the interpolators' span and down to none; the playing one is run
// beside it only for that span (rounded up to calls), the new one alone after it. A third
// that takes over from it meanwhile (the next switch, before the first one's history is all
// there) plays its own delays' bits as well, and so does the second beside it.
TEST(DualRate, TakingOverTheDelayLinesGivesTheBitsOfLinesFedAllAlong) {
  enum class Order { kFromFirst, kToFirst, kAlternating };
  struct Case {
    int32_t design;
    int32_t block;
    int32_t max_delay;
    int32_t delays[kLines];
    Order order;
    bool short_calls = false;  // every other call a quarter block
    int32_t third_after = -1;  // calls after the take-over when a third takes over from it
  };
  const Case cases[] = {
      {4, 64, 1800, {1800, 37, 0}, Order::kToFirst},
      {4, 64, 1800, {1799, 1000, 64}, Order::kFromFirst},
      {4, 64, 700, {700, 63, 65}, Order::kAlternating, true},
      {4, 256, 1800, {1000, 1800, 255}, Order::kToFirst, true},
      {3, 64, 2000, {2000, 1, 640}, Order::kAlternating},
      {4, 64, 1800, {1800, 900, 5}, Order::kToFirst, false, 1},
      {4, 64, 1800, {1700, 1800, 64}, Order::kFromFirst, true, 3},
      {4, 256, 1800, {1800, 300, 0}, Order::kAlternating, false, 0},
      {4, 64, 1800, {1800, 900, 5}, Order::kAlternating, false, 8},  // after the span
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "design " << k.design << ", block " << k.block << ", delays " << k.delays[0]
                                    << "/" << k.delays[1] << "/" << k.delays[2] << ", order "
                                    << static_cast<int>(k.order) << (k.short_calls ? ", short calls" : "")
                                    << ", third after " << k.third_after);
    Lines lines(k.design, k.block, k.max_delay);
    Built from, to, third, steady, steady_third;
    for (Built* b : {&from, &to, &third, &steady, &steady_third}) {
      build(b, lines.params());
      ASSERT_FALSE(HasFatalFailure());
    }
    for (int32_t c = 0; c < kLines; ++c) {
      ASSERT_EQ(nxdsp_dual_rate_set_delay(to.dr, c, k.delays[c]), NXDSP_OK);
      ASSERT_EQ(nxdsp_dual_rate_set_delay(steady.dr, c, k.delays[c]), NXDSP_OK);
      const int32_t other = (k.delays[c] + 311) % (k.max_delay + 1);
      ASSERT_EQ(nxdsp_dual_rate_set_delay(third.dr, c, other), NXDSP_OK);
      ASSERT_EQ(nxdsp_dual_rate_set_delay(steady_third.dr, c, other), NXDSP_OK);
    }
    const int32_t span = nxdsp_dual_rate_interpolator_span(to.dr);
    ASSERT_GT(span, 0);
    const int32_t quarter = k.block / 4;
    auto frames_of = [&](int32_t call) { return static_cast<uint32_t>(k.short_calls && call % 2 ? quarter : k.block); };
    // What the lanes held before: other input for the two taking over.
    int32_t call = 0;
    for (; call < 2 * k.max_delay / k.block + 3; ++call) {
      lines.next();
      const uint32_t n = frames_of(call);
      lines.run(from, n);
      lines.run(steady, n);
      lines.run(steady_third, n);
    }
    Lines stale(k.design, k.block, k.max_delay);
    stale.seed = 99u;
    for (int32_t b = 0; b < k.max_delay / k.block + 2; ++b) {
      stale.next();
      stale.run(to, static_cast<uint32_t>(k.block));
      stale.run(third, static_cast<uint32_t>(k.block));
    }
    ASSERT_EQ(nxdsp_dual_rate_take_input_history(to.dr, from.dr), NXDSP_OK);
    int32_t since = 0;   // samples since the take-over
    int32_t pair = 0;    // calls since the take-over
    bool third_in = false;
    int32_t third_since = 0;
    const int32_t enough = 2 * k.max_delay + 2 * span + 4 * k.block;
    while (since < enough || (third_in && third_since < enough)) {
      SCOPED_TRACE(testing::Message() << "call " << pair << " after the take-over");
      if (pair == k.third_after) {
        ASSERT_EQ(nxdsp_dual_rate_take_input_history(third.dr, to.dr), NXDSP_OK);
        third_in = true;
      }
      lines.next();
      const uint32_t n = frames_of(call++);
      // The one taken from is run beside the one taking over for the span only.
      const bool from_runs = !third_in && since < span;
      const bool third_runs = third_in;
      const bool to_first = k.order == Order::kToFirst || (k.order == Order::kAlternating && pair % 2 == 0);
      // Once the third took over, the second plays on beside it only for the third's span.
      const bool to_runs = !third_in || third_since < span;
      Channels got_to, got_third;
      if (to_first && to_runs) got_to = lines.run(to, n);
      if (third_runs && !to_first) got_third = lines.run(third, n);
      if (from_runs) lines.run(from, n);
      if (!to_first && to_runs) got_to = lines.run(to, n);
      if (third_runs && to_first) got_third = lines.run(third, n);
      const Channels want = lines.run(steady, n), want_third = lines.run(steady_third, n);
      if (to_runs) {
        ASSERT_EQ(got_to, want);
      }
      if (third_runs) {
        ASSERT_EQ(got_third, want_third);
      }
      if (third_in) third_since += static_cast<int32_t>(n);
      since += static_cast<int32_t>(n);
      ++pair;
    }
  }
}

// The history comes over in even shares, call by call, not at once: after the take-over
// and after every call both run, each line holds (in the order the copy goes) what the
// next call reads and at least its share of the rest, so that all is there once the
// interpolators' span has run, and not a slot more, so that no call pays for more of the
// copy than that. Meanwhile both play the bits of a line fed all along. With either one
// first in a call, calls of a quarter block, and block sizes that make the share or the
// next call's reading the larger.
TEST(DualRate, TheHistoryComesOverInEvenSharesBeforeTheSpanEnds) {
  struct Case {
    int32_t design;
    int32_t block;
    int32_t max_delay;
    bool to_first;
    bool short_calls;  // every other call a quarter block
  };
  const Case cases[] = {
      {4, 64, 1800, true, false},  {4, 64, 1800, false, true}, {4, 256, 1800, false, false},
      {4, 256, 4000, true, true},  {3, 64, 2000, true, false}, {3, 128, 700, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "design " << k.design << ", block " << k.block << ", max delay " << k.max_delay
                                    << (k.to_first ? ", new one first" : ", old one first")
                                    << (k.short_calls ? ", short calls" : ""));
    Lines lines(k.design, k.block, k.max_delay);
    Built from, to, steady;
    for (Built* b : {&from, &to, &steady}) {
      build(b, lines.params());
      ASSERT_FALSE(HasFatalFailure());
    }
    const int32_t delays[kLines] = {k.max_delay, k.max_delay / 2, 1};
    for (int32_t c = 0; c < kLines; ++c) {
      ASSERT_EQ(nxdsp_dual_rate_set_delay(to.dr, c, delays[c]), NXDSP_OK);
      ASSERT_EQ(nxdsp_dual_rate_set_delay(steady.dr, c, delays[c]), NXDSP_OK);
    }
    for (int32_t b = 0; b < 2 * k.max_delay / k.block + 3; ++b) {
      lines.next();
      lines.run(from, static_cast<uint32_t>(k.block));
      lines.run(steady, static_cast<uint32_t>(k.block));
    }
    const int64_t span = nxdsp_dual_rate_interpolator_span(to.dr);
    ASSERT_GT(span, k.block);  // more than one call to spread over
    ASSERT_EQ(nxdsp_dual_rate_take_input_history(to.dr, from.dr), NXDSP_OK);
    // Slots that must be in place `since` samples after the take-over: the next call's
    // reading, or the share of the line due by then, whichever is further.
    auto due = [&](int32_t c, int64_t since) {
      const int64_t length = to.dr->delays[c]->length;
      if (since >= span) return length;
      const int64_t share = (length * since + span - 1) / span;
      return std::min(length, std::max(since + k.block, share));
    };
    int64_t since = 0;
    for (int32_t call = 0; since <= span + k.block; ++call) {
      SCOPED_TRACE(testing::Message() << "call " << call << ", " << since << " samples after the take-over");
      bool pending = false;
      for (int32_t c = 0; c < kLines; ++c) {
        const int64_t length = to.dr->delays[c]->length;
        ASSERT_GT(length, 2 * k.block) << "line " << c << ": too short to need a spread copy";
        EXPECT_EQ(to.dr->spread_front[c], due(c, since)) << "line " << c << " of " << length << " slots";
        pending = pending || due(c, since) < length;
      }
      EXPECT_EQ(to.dr->spreading, pending);
      lines.next();
      const uint32_t n = static_cast<uint32_t>(k.short_calls && call % 2 ? k.block / 4 : k.block);
      Channels got;
      if (k.to_first) got = lines.run(to, n);
      lines.run(from, n);
      if (!k.to_first) got = lines.run(to, n);
      ASSERT_EQ(got, lines.run(steady, n));
      since += n;
    }
  }
}

// A processor whose partner stopped being run before the history was all over never reads
// the partner again (a loader may be rewriting it): what was not copied yet plays as
// silence, the samples it took in itself are kept, and once its delays have passed it plays
// the bits of lines fed all along.
TEST(DualRate, APartnerThatStoppedIsNeverReadAgain) {
  for (int32_t beside : {0, 1, 2}) {
    SCOPED_TRACE(testing::Message() << "partner run beside for " << beside << " calls");
    Lines lines(4, 64, 1800);
    Built from, to, steady;
    for (Built* b : {&from, &to, &steady}) {
      build(b, lines.params());
      ASSERT_FALSE(HasFatalFailure());
    }
    for (int32_t b = 0; b < 60; ++b) {
      lines.next();
      lines.run(from, 64);
      lines.run(steady, 64);
    }
    ASSERT_EQ(nxdsp_dual_rate_take_input_history(to.dr, from.dr), NXDSP_OK);
    for (int32_t b = 0; b < 40; ++b) {
      SCOPED_TRACE(testing::Message() << "call " << b << " after the take-over");
      if (b == beside) {
        for (int32_t c = 0; c < kLines; ++c) {
          nxdsp_delay_line* line = from.dr->delays[c];
          std::fill(line->buffer, line->buffer + line->length, std::nanf(""));
        }
      }
      lines.next();
      const Channels got = lines.run(to, 64);
      if (b < beside) lines.run(from, 64);
      const Channels want = lines.run(steady, 64);
      for (int32_t c = 0; c < kLines; ++c)
        for (int32_t i = 0; i < 64; ++i) {
          ASSERT_TRUE(std::isfinite(got[c][i])) << "line " << c << ", sample " << i;
          if (b == 0 || (b * 64 + i) >= 1800) {
            ASSERT_EQ(got[c][i], want[c][i]) << "line " << c << ", sample " << i;
          }
        }
    }
  }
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
