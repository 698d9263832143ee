// FIR-delay bank: each route an FIR followed by a delay.
#include "nxdsp/fir_delay_bank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "helpers/build_twice.h"
#include "tests/support/CorrectionFilters.h"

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

// Runs `blocks` blocks of `in` (two inputs) through the bank; the outputs, whole.
std::vector<std::vector<float>> run_bank(nxdsp_fir_delay_bank* b, const std::vector<std::vector<float>>& in,
                                         int32_t block) {
  std::vector<std::vector<float>> y(2);
  for (size_t at = 0; at + static_cast<size_t>(block) <= in[0].size(); at += static_cast<size_t>(block)) {
    std::vector<std::vector<float>> out(2, std::vector<float>(static_cast<size_t>(block), 7.0f));
    const float* ip[2] = {in[0].data() + at, in[1].data() + at};
    float* op[2] = {out[0].data(), out[1].data()};
    nxdsp_status s;
    nxdsp_status_init(&s);
    nxdsp_processor_process(&b->base, &s, ip, 2, op, 2, static_cast<uint32_t>(block), 0);
    EXPECT_EQ(s.code, 0u);
    for (int o = 0; o < 2; ++o) y[o].insert(y[o].end(), out[o].begin(), out[o].end());
  }
  return y;
}

// A long cell (a real correction filter's band: 2048 taps, mixed-phase, its energy late)
// plays through partitioned convolution as the direct convolution does, to float rounding,
// and after its delay; a short cell in the same bank is the time-domain bank's exactly.
TEST(FirDelayBank, LongCellsPlayByPartitionsAndShortOnesAsBefore) {
  constexpr int32_t kBlock = 64;
  Rig rig, direct;
  TwoPass memory;
  nxdsp_fir_delay_bank* b = nullptr;
  ASSERT_TRUE(memory.build(
      [&](nxdsp_allocator* a) { nxdsp_fir_delay_bank_create_partitioned(a, &b, 300, 2048, 128, 2, kBlock); }));
  ASSERT_EQ(nxdsp_fir_delay_bank_init(b, 300, 2, kBlock), 0);
  EXPECT_EQ(b->max_taps, 2048);
  direct.build(300, 128, 2, kBlock);
  ASSERT_FALSE(HasFatalFailure());

  testsupport::CorrectionFilterShape shape;
  shape.taps = 2048;
  shape.peak = 1500;
  shape.sample_rate = 96000.0;
  const std::vector<float> band = testsupport::correction_filter(shape);
  const std::vector<float> shorter(band.begin() + 1400, band.begin() + 1528);  // 128 taps
  ASSERT_EQ(nxdsp_fir_delay_bank_set_filter(b, 0, 0, 37, band.data(), 2048), 0);
  ASSERT_EQ(nxdsp_fir_delay_bank_set_filter(b, 1, 1, 300, shorter.data(), 128), 0);
  ASSERT_EQ(nxdsp_fir_delay_bank_commit(b), 0);
  ASSERT_EQ(nxdsp_fir_delay_bank_set_filter(direct.b, 1, 1, 300, shorter.data(), 128), 0);
  ASSERT_EQ(nxdsp_fir_delay_bank_commit(direct.b), 0);

  std::mt19937 rng(5);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  std::vector<std::vector<float>> in(2, std::vector<float>(80 * kBlock));
  for (auto& c : in)
    for (float& v : c) v = noise(rng);
  const auto y = run_bank(b, in, kBlock);
  const auto expected_short = run_bank(direct.b, in, kBlock);
  EXPECT_EQ(y[1], expected_short[1]);
  double worst = 0.0, largest = 0.0;
  for (size_t n = 0; n < y[0].size(); ++n) {
    double sum = 0.0;
    for (size_t k = 0; k < band.size() && k + 37 <= n; ++k) sum += static_cast<double>(band[k]) * in[0][n - 37 - k];
    worst = std::max(worst, std::fabs(sum - y[0][n]));
    largest = std::max(largest, std::fabs(sum));
  }
  EXPECT_LT(worst, 1e-5 * largest);
  for (size_t n = 0; n < 37; ++n) EXPECT_EQ(y[0][n], 0.0f) << n;

  // A smaller block takes what the partitions made hold at it; beyond that a cell is refused.
  ASSERT_EQ(nxdsp_fir_delay_bank_init(b, 300, 2, kBlock / 2), 0);
  EXPECT_EQ(b->max_taps, 1024);
  EXPECT_EQ(nxdsp_fir_delay_bank_set_filter(b, 0, 0, 0, band.data(), 1025), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_fir_delay_bank_set_filter(b, 0, 0, 0, band.data(), 1024), 0);
}

// The partitioned convolver holds at most its partition limit: a bank made at a block too
// small for its taps holds that many blocks' worth.
TEST(FirDelayBank, APartitionedBankHoldsWhatItsPartitionsTake) {
  TwoPass memory;
  nxdsp_fir_delay_bank* b = nullptr;
  ASSERT_TRUE(memory.build(
      [&](nxdsp_allocator* a) { nxdsp_fir_delay_bank_create_partitioned(a, &b, 10, 4096, 64, 1, 16); }));
  EXPECT_EQ(b->max_taps, NXDSP_FDL_MAX_PARTITIONS * 16);
  // More direct taps than taps at all is no bank.
  EXPECT_NE(TwoPass::sizing_error([](nxdsp_allocator* a) {
              nxdsp_fir_delay_bank* none = nullptr;
              nxdsp_fir_delay_bank_create_partitioned(a, &none, 10, 64, 65, 1, 16);
            }),
            0);
}

}  // namespace

}  // namespace fir_delay_bank_test
