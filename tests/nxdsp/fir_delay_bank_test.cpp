// FIR-delay bank: each route an FIR followed by a delay.
#include "nxdsp/fir_delay_bank.h"

#include <gtest/gtest.h>

#include <vector>

#include "helpers/build_twice.h"

namespace fir_delay_bank_test {

namespace {

using nxdsp_test::TwoPass;

struct Rig {
  TwoPass memory;
  nxdsp_fir_delay_bank* b = nullptr;
  void build(int32_t max_delay, int32_t taps, int32_t channels, int32_t block) {
    ASSERT_TRUE(memory.build(
        [&](nxdsp_allocator* a) { nxdsp_fir_delay_bank_create(a, &b, max_delay, taps, channels, block); }));
    ASSERT_EQ(nxdsp_fir_delay_bank_init(b, max_delay, channels, block), 0);
  }
  // Runs an impulse at sample 0 of input 0 (input 1 silent) for `blocks` blocks.
  std::vector<std::vector<float>> impulse(int32_t blocks, int32_t block, int32_t outputs = 2) {
    std::vector<std::vector<float>> y(outputs);
    for (int32_t t = 0; t < blocks; ++t) {
      std::vector<float> x0(block, 0.0f), x1(block, 0.0f);
      if (t == 0) x0[0] = 1.0f;
      std::vector<std::vector<float>> out(outputs, std::vector<float>(block, 7.0f));
      const float* in[2] = {x0.data(), x1.data()};
      std::vector<float*> op;
      for (auto& o : out) op.push_back(o.data());
      nxdsp_status s;
      nxdsp_status_init(&s);
      nxdsp_processor_process(&b->base, &s, in, 2, op.data(), outputs, block, 0);
      EXPECT_EQ(s.code, 0u);
      for (int32_t o = 0; o < outputs; ++o) y[o].insert(y[o].end(), out[o].begin(), out[o].end());
    }
    return y;
  }
};

TEST(FirDelayBank, SilentUntilFiltersAreSetThenFirAndDelay) {
  Rig rig;
  rig.build(100, 4, 2, 16);
  ASSERT_FALSE(HasFatalFailure());
  for (const auto& channel : rig.impulse(2, 16)) {
    for (float v : channel) ASSERT_EQ(v, 0.0f);
  }
  const float identity[1] = {1.0f};
  const float pair[2] = {0.5f, 0.25f};
  ASSERT_EQ(nxdsp_fir_delay_bank_set_filter(rig.b, 0, 0, 37, identity, 1), 0);
  ASSERT_EQ(nxdsp_fir_delay_bank_set_filter(rig.b, 0, 1, 100, pair, 2), 0);  // the longest delay
  ASSERT_EQ(nxdsp_fir_delay_bank_commit(rig.b), 0);
  const auto y = rig.impulse(8, 16);
  for (size_t n = 0; n < y[0].size(); ++n) {
    EXPECT_EQ(y[0][n], n == 37 ? 1.0f : 0.0f) << n;
    EXPECT_EQ(y[1][n], n == 100 ? 0.5f : n == 101 ? 0.25f : 0.0f) << n;
  }
  EXPECT_EQ(nxdsp_processor_type(&rig.b->base), NXDSP_TYPE_FIR_DELAY_BANK);
  EXPECT_EQ(nxdsp_filter_type(&rig.b->elements[0]->base), NXDSP_TYPE_FIR_DELAY);
}

TEST(FirDelayBank, Refusals) {
  Rig rig;
  rig.build(10, 4, 2, 16);
  ASSERT_FALSE(HasFatalFailure());
  const float taps[5] = {1, 1, 1, 1, 1};
  EXPECT_EQ(nxdsp_fir_delay_bank_set_filter(rig.b, 0, 0, 11, taps, 1), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_fir_delay_bank_set_filter(rig.b, 0, 0, -1, taps, 1), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_fir_delay_bank_set_filter(rig.b, 0, 0, 0, taps, 5), NXDSP_INVALID_ARGUMENT);  // above max taps
  EXPECT_EQ(nxdsp_fir_delay_bank_set_filter(rig.b, 0, 0, 0, taps, 1), 0);
  EXPECT_EQ(nxdsp_fir_delay_bank_set_filter(rig.b, 1, 1, 0, nullptr, 0), 0);
  EXPECT_EQ(nxdsp_fir_delay_bank_set_filter(rig.b, 1, 0, 0, taps, 1), NXDSP_ERROR);  // more filters than elements
  EXPECT_EQ(nxdsp_fir_delay_bank_commit(rig.b), 0);
}

}  // namespace

}  // namespace fir_delay_bank_test
