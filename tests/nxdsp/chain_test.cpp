/*
 * Runs chains of processors and compares them with the same elements run by hand or with a known
 * response. The chain asks a factory for its elements by index while it is being built, and the
 * factory ends the list by returning without setting an element. Synthetic mixers with chosen
 * channel counts, gains and latencies make routing mistakes visible, and real filters check the
 * same path with state. Other cases cover build errors, channel counts that do not fit, and a
 * chain with no elements.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "helpers/build_twice.h"
#include "nxdsp/chain.h"
#include "nxdsp/filters.h"
#include "nxdsp/multichannel.h"

namespace chain_test {

using nxdsp_test::last_error;
using nxdsp_test::TwoPass;

namespace {

// An element mixing its inputs into each output with its own gain, with a latency.
struct Mixer {
  // Has to come first, since the callbacks cast the processor pointer to Mixer.
  nxdsp_processor base;
  float gain;
  int32_t latency;
  int resets;
};

int32_t mixer_type() { return 97; }
int32_t mixer_latency(nxdsp_processor* p) { return reinterpret_cast<Mixer*>(p)->latency; }
int32_t mixer_reset(nxdsp_processor* p) {
  ++reinterpret_cast<Mixer*>(p)->resets;
  return 5;  // ignored by the chain
}
// Each input is weighted by c + 1 + o, so swapped channels change the result: output 0 weighs two
// inputs 1 and 2, output 1 weighs them 2 and 3. Input and output buffers must not overlap when
// there are several outputs, because output 0 is written in full before output 1 reads the inputs.
void mixer_process(nxdsp_processor* p, nxdsp_status*, const float* const* in, int32_t nin, float* const* out,
                   int32_t nout, uint32_t frames, int32_t acc) {
  const Mixer* m = reinterpret_cast<Mixer*>(p);
  for (int32_t o = 0; o < nout; ++o) {
    for (uint32_t i = 0; i < frames; ++i) {
      float sum = 0;
      for (int32_t c = 0; c < nin; ++c) sum += in[c][i] * float(c + 1 + o);
      out[o][i] = (acc ? out[o][i] : 0.0f) + m->gain * sum;
    }
  }
}
const nxdsp_processor_ops mixer_ops = {mixer_type, mixer_latency, mixer_reset, mixer_process};

struct Shape {
  int32_t num_in, num_out;
  float gain;
  int32_t latency;
};

// Serves as the user pointer of make_element: shapes is the plan it reads, made the list of mixers
// it really constructed, in chain order.
struct Factory {
  std::vector<Shape> shapes;
  std::vector<Mixer*> made;
};

int32_t make_element(nxdsp_allocator* a, nxdsp_processor** element, void* user, int32_t index, int32_t* num_in,
                     int32_t* num_out) {
  Factory* f = static_cast<Factory*>(user);
  // Past the last shape the element pointer is left untouched and 0 is still returned. That is the
  // end of the chain, not an error.
  if (index >= static_cast<int32_t>(f->shapes.size())) return 0;
  Mixer* m = static_cast<Mixer*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(Mixer)));
  // Scratch inside the element's own scope is fine.
  nxdsp_alloc_scratch(a, 16, sizeof(float));
  // The allocations above run in both passes so that the sizes agree, but only the pass with real
  // memory may write to the mixer. It also keeps made free of entries from the sizing pass.
  if (!nxdsp_allocator_is_sizing(a)) {
    *m = Mixer{{&mixer_ops}, f->shapes[index].gain, f->shapes[index].latency, 0};
    f->made.push_back(m);
  }
  *element = &m->base;
  *num_in = f->shapes[index].num_in;
  *num_out = f->shapes[index].num_out;
  return 0;
}

struct Built {
  TwoPass pass;
  Factory factory;
  nxdsp_chain* chain = nullptr;
  bool ok = false;
  Built(std::vector<Shape> shapes, int32_t max_in, int32_t max_out) {
    // The shapes must be in place before the build, which calls make_element straight away.
    factory.shapes = std::move(shapes);
    ok = pass.build([&](nxdsp_allocator* a) {
      nxdsp_chain_processor_create(a, &chain, max_in, max_out, 64, make_element, &factory);
    });
  }
};

// Expects at least one input channel and the same length in all of them, as the first sets the
// frame count. Outputs start at preset, which shows whether they were overwritten, added to or
// left alone.
std::vector<std::vector<float>> run(nxdsp_processor* p, const std::vector<std::vector<float>>& input, int32_t nout,
                                    int32_t acc, uint32_t* code, float preset = 0.0f) {
  std::vector<const float*> in;
  for (const auto& c : input) in.push_back(c.data());
  std::vector<std::vector<float>> out(static_cast<size_t>(nout), std::vector<float>(input[0].size(), preset));
  std::vector<float*> outs;
  for (auto& c : out) outs.push_back(c.data());
  nxdsp_status st;
  nxdsp_status_init(&st);
  nxdsp_processor_process(p, &st, in.data(), static_cast<int32_t>(in.size()), outs.data(), nout,
                          static_cast<uint32_t>(input[0].size()), acc);
  *code = st.code;
  return out;
}

TEST(Chain, ThreeElementsEqualRunningThemInTurn) {
  Built b({{2, 3, 0.5f, 3}, {3, 1, 2.0f, 4}, {1, 2, -1.0f, 5}}, 2, 3);
  ASSERT_TRUE(b.ok) << last_error();
  ASSERT_EQ(nxdsp_chain_get_count(b.chain), 3);
  ASSERT_EQ(b.factory.made.size(), 3u);
  EXPECT_EQ(nxdsp_chain_processor_init(b.chain, 2, 2, 64), NXDSP_OK);
  EXPECT_EQ(nxdsp_processor_type(&b.chain->base), NXDSP_TYPE_CHAIN);
  // The latencies of the elements add up: 3 + 4 + 5.
  EXPECT_EQ(nxdsp_processor_latency(&b.chain->base), 12);
  const std::vector<std::vector<float>> x = {{1, 2, 3, 4, 5, 6, 7}, {-1, 0.5f, 0.25f, 8, 0, 1, 2}};
  uint32_t code = 1;
  const auto y = run(&b.chain->base, x, 2, 0, &code);
  ASSERT_EQ(code, 0u);
  auto e1 = run(&b.factory.made[0]->base, x, 3, 0, &code);
  auto e2 = run(&b.factory.made[1]->base, e1, 1, 0, &code);
  auto e3 = run(&b.factory.made[2]->base, e2, 2, 0, &code);
  // Exact equality holds because both ways do the same float operations. For the first sample,
  // inputs 1 and -1 give -0.5 on three channels, then -6, then 6 and 12.
  EXPECT_EQ(y, e3);
  // Accumulate mode reaches the last element only.
  const auto acc = run(&b.chain->base, x, 2, 1, &code, 1.0f);
  // With outputs preset to 1 the first sample of channel 1 becomes 13. Had an inner element
  // accumulated too, leftovers in the buffers between elements could leak in.
  for (size_t i = 0; i < x[0].size(); ++i) EXPECT_EQ(acc[1][i], 1.0f + e3[1][i]);

  EXPECT_EQ(nxdsp_processor_reset(&b.chain->base), 0);
  for (Mixer* m : b.factory.made) EXPECT_EQ(m->resets, 1);
  EXPECT_EQ(nxdsp_chain_get_element(b.chain, 0), &b.factory.made[0]->base);
  EXPECT_EQ(nxdsp_chain_get_element(b.chain, 2), &b.factory.made[2]->base);
  EXPECT_EQ(nxdsp_chain_get_element(b.chain, 3), nullptr);
  EXPECT_EQ(nxdsp_chain_get_element(b.chain, -1), nullptr);

  // Channel counts that do not fit the first or last element.
  run(&b.chain->base, {x[0]}, 2, 0, &code);
  EXPECT_EQ(code, static_cast<uint32_t>(NXDSP_INVALID_ARGUMENT));
  run(&b.chain->base, x, 3, 0, &code);
  EXPECT_EQ(code, static_cast<uint32_t>(NXDSP_INVALID_ARGUMENT));
}

TEST(Chain, RealFiltersInAChainMatchTheirCascade) {
  TwoPass pass;
  nxdsp_biquad_bank* bank = nullptr;
  nxdsp_chain* chain = nullptr;
  // IIR, pass-through, IIR, each on two channels.
  auto factory = [](nxdsp_allocator* a, nxdsp_processor** e, void*, int32_t index, int32_t* ni, int32_t* no) {
    *ni = *no = 2;
    // At index 3 the counts are still filled in, but the element stays unset, so the chain ends at
    // three.
    if (index == 0 || index == 2) {
      nxdsp_multichannel_iir* m = nullptr;
      nxdsp_multichannel_iir_create(a, &m, 2, 1);
      *e = &m->base;
    } else if (index == 1) {
      nxdsp_passthrough* p = nullptr;
      nxdsp_passthrough_create(a, &p, true);
      *e = &p->base;
    }
    return 0;
  };
  ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) {
    nxdsp_biquad_bank_create(a, &bank, 1);
    nxdsp_chain_processor_create(a, &chain, 2, 2, 32, factory, nullptr);
  }));
  ASSERT_EQ(nxdsp_chain_get_count(chain), 3);
  const float section[5] = {-0.5f, 0.0f, 1.0f, 0.0f, 0.0f};  // one pole at 0.5
  nxdsp_biquad_bank_set(bank, section, 1);
  // Only indices 0 and 2 are IIR filters, so the cast is valid for those alone. They need the bank
  // filled first and are initialised after the build.
  for (int i : {0, 2}) {
    auto* m = reinterpret_cast<nxdsp_multichannel_iir*>(nxdsp_chain_get_element(chain, i));
    ASSERT_EQ(nxdsp_multichannel_iir_init(m, bank, 2), NXDSP_OK);
  }
  std::vector<std::vector<float>> x = {std::vector<float>(32, 0.0f), std::vector<float>(32, 0.0f)};
  // A single impulse on channel 0, with channel 1 silent, shows both the response and any leak
  // between channels. The expected output starts 1, 1, 0.75, 0.5.
  x[0][0] = 1.0f;
  uint32_t code = 1;
  const auto y = run(&chain->base, x, 2, 0, &code);
  ASSERT_EQ(code, 0u);
  // Two one-pole sections in cascade: (n + 1) 0.5^n.
  for (int n = 0; n < 32; ++n) EXPECT_NEAR(y[0][n], (n + 1) * std::pow(0.5, n), 1e-6) << n;
  for (float v : y[1]) EXPECT_NEAR(v, 0.0f, 1e-18f);
}

TEST(Chain, BuildErrorsNameTheElement) {
  struct Case {
    std::vector<Shape> shapes;
    const char* text;
  };
  // The limits are 4 in and 4 out. The first case has an element without inputs, the second asks
  // for 5 outputs, and in the third element 0 delivers 2 channels where element 1 takes 3.
  const Case cases[] = {
      {{{0, 1, 1, 0}}, "chain: #in error, index = 0"},
      {{{1, 1, 1, 0}, {1, 5, 1, 0}}, "chain: #out error, index = 1"},
      {{{4, 2, 1, 0}, {3, 3, 1, 0}}, "chain: #in != #out, index = 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    last_error();
    Built b(c.shapes, 4, 4);
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(last_error(), c.text);
  }
}

TEST(Chain, EmptyChainCopiesOrChecksCountsFirst) {
  Built b({}, 2, 2);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(nxdsp_chain_get_count(b.chain), 0);
  EXPECT_EQ(nxdsp_processor_latency(&b.chain->base), 0);
  EXPECT_EQ(nxdsp_chain_get_element(b.chain, 0), nullptr);
  const std::vector<std::vector<float>> x = {{1, 2}, {3, 4}};
  uint32_t code = 1;
  EXPECT_EQ(run(&b.chain->base, x, 2, 0, &code, 9.0f), x);
  EXPECT_EQ(code, 0u);
  // In accumulate mode the empty chain leaves the outputs at their preset 9; the input is not
  // added.
  EXPECT_EQ(run(&b.chain->base, x, 2, 1, &code, 9.0f), (std::vector<std::vector<float>>{{9, 9}, {9, 9}}));
  // Three outputs from two inputs: refused before the missing third input is read.
  const auto out = run(&b.chain->base, x, 3, 0, &code, 9.0f);
  EXPECT_EQ(code, static_cast<uint32_t>(NXDSP_INVALID_ARGUMENT));
  // The refusal comes before any copying, so even output 0, which has a matching input, keeps its
  // preset.
  EXPECT_EQ(out[0], (std::vector<float>{9, 9}));
}

}  // namespace

}  // namespace chain_test
