/*
 * Checks a multi-section equaliser against a plain double-precision reference that is given the
 * same coefficients and input. The fixture builds the processor for a chosen block length, and its
 * run helper sends the next stretch of a deterministic signal through both channels, keeping the
 * input for comparison. Signal position, filter history and coefficients carry over between calls,
 * so a reference has to see the same samples in the same order as the section it mirrors. The
 * tests cover immediate changes, ramps, interrupted ramps, refused arguments and dropped writes.
 */
#include "qvdsp_rt/input_eq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../nxdsp/helpers/build_twice.h"

namespace input_eq_test {

namespace {

constexpr int32_t kChannels = 2;
constexpr int32_t kSections = 2;

// Two feedback terms come first, then three feedforward terms, as Reference reads them. With kA a
// sample gives w = x + 0.5 w1 - 0.1 w2 and y = 0.3 w + 0.2 w1 + 0.1 w2.
const float kA[5] = {-0.5f, 0.1f, 0.3f, 0.2f, 0.1f};
const float kB[5] = {0.2f, -0.3f, 1.5f, -0.4f, 0.25f};

// The value depends on the absolute sample index alone, so a block can be generated again later.
float noise(int64_t n) { return static_cast<float>(std::sin(0.37 * static_cast<double>(n)) * 0.8); }

// One direct-form II section with coefficients that may change between samples, as the
// processor runs it.
struct Reference {
  double w1 = 0, w2 = 0;
  double run(const float* c, double x) {
    const double w = x - c[0] * w1 - c[1] * w2;
    const double y = c[2] * w + c[3] * w1 + c[4] * w2;
    // The older state moves first, otherwise both would end up holding the newest w.
    w2 = w1;
    w1 = w;
    return y;
  }
};

class InputEq : public testing::Test {
 protected:
  void build(int32_t block) {
    block_ = block;
    ASSERT_TRUE(pass_.build([this](nxdsp_allocator* a) { qvdsp_eq_create(a, &eq_, kChannels, kSections, block_); }));
    ASSERT_NE(eq_, nullptr);
  }

  // One block of the test signal through the processor, channel 0 and 1 the same input.
  std::vector<float> run(int32_t channel = 0) {
    std::vector<float> in(block_), out0(block_), out1(block_);
    for (int32_t k = 0; k < block_; ++k) in[k] = noise(position_ + k);
    // Successive calls form one continuous signal. Asking for channel 1 still plays a new block
    // through both channels.
    position_ += block_;
    const float* ins[kChannels] = {in.data(), in.data()};
    float* outs[kChannels] = {out0.data(), out1.data()};
    nxdsp_status status;
    nxdsp_status_init(&status);
    nxdsp_processor_process(&eq_->base, &status, ins, kChannels, outs, kChannels, static_cast<uint32_t>(block_), 0);
    EXPECT_EQ(status.code, 0u);
    last_input_ = in;
    return channel == 0 ? out0 : out1;
  }

  const qvdsp_eq_section& section(int32_t c, int32_t s) const { return eq_->channels[c].sections[s]; }

  nxdsp_test::TwoPass pass_;
  qvdsp_input_eq* eq_ = nullptr;
  int32_t block_ = 0;
  int64_t position_ = 0;
  std::vector<float> last_input_;
};

TEST_F(InputEq, StartsAsIdentityAndTakesAnUnrampedChangeAtTheNextBlock) {
  build(64);
  const float identity[5] = {0, 0, 1, 0, 0};
  Reference ref;
  auto out = run();
  for (int32_t k = 0; k < block_; ++k) {
    EXPECT_NEAR(out[k], last_input_[k], 1e-6f);
    ref.run(identity, last_input_[k]);  // the same history as the section's
  }
  // Section 0 stays at identity, so section 1 gets the input unaltered and one reference section
  // stands for the whole channel.
  ASSERT_EQ(qvdsp_eq_set_section(eq_, false, 0, 1, kB), 0);
  for (int block = 0; block < 3; ++block) {
    out = run();
    for (int32_t k = 0; k < block_; ++k) EXPECT_NEAR(out[k], ref.run(kB, last_input_[k]), 1e-4) << block << " " << k;
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(section(0, 1).current[i], kB[i]);
  // The other channel never changed.
  out = run(1);
  for (int32_t k = 0; k < block_; ++k) EXPECT_NEAR(out[k], last_input_[k], 1e-6f);
}

// With blocks of 256 a ramp takes four blocks of 16 pieces; with blocks of 8 every block is
// one piece, so it takes 64 blocks.
class InputEqRamp : public InputEq, public testing::WithParamInterface<int32_t> {};

// From kA the ramp moves in 64 equal steps, one at the start of each piece. Element 2 moves by
// (1.5 - 0.3) / 64 = 0.01875, so the first piece already runs with 0.31875.
TEST_P(InputEqRamp, ReachesItsTargetExactlyAfter64PiecesOf16FramesAtMost) {
  build(GetParam());
  ASSERT_EQ(qvdsp_eq_set_section(eq_, false, 0, 0, kA), 0);
  run();
  ASSERT_EQ(qvdsp_eq_set_section(eq_, true, 0, 0, kB), 0);

  float current[5], increment[5];
  for (int i = 0; i < 5; ++i) {
    current[i] = kA[i];
    increment[i] = (kB[i] - kA[i]) / 64.0f;
  }
  Reference ref;
  // The reference has to start from the same state: replay the first block.
  {
    position_ -= block_;
    ref = Reference();
    for (int32_t k = 0; k < block_; ++k) ref.run(kA, noise(position_ + k));
    position_ += block_;
  }
  const int32_t piece = block_ < 16 ? block_ : 16;
  const int32_t frames_of_ramp = 64 * piece;
  int32_t steps = 0;
  // The two extra blocks show that the target holds once it is reached.
  for (int32_t done = 0; done < frames_of_ramp + 2 * block_; done += block_) {
    if (done < frames_of_ramp) {
      // The last step comes with the last piece, so the target is still missing before the final
      // block of the ramp. With blocks of 8, 63 steps leave element 2 near 1.48125.
      EXPECT_NE(section(0, 0).current[2], kB[2]) << done;
    }
    auto out = run();
    for (int32_t k = 0; k < block_; ++k) {
      if (k % piece == 0 && steps < 64) {
        ++steps;
        // Step 64 assigns the target itself, because repeated float additions may miss it by a
        // rounding error and the final check asks for equality.
        for (int i = 0; i < 5; ++i) current[i] = steps == 64 ? kB[i] : current[i] + increment[i];
      }
      EXPECT_NEAR(out[k], ref.run(current, last_input_[k]), 1e-4) << done + k;
    }
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(section(0, 0).current[i], kB[i]) << i;
  EXPECT_EQ(eq_->ramping_channels, 0u);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, InputEqRamp, testing::Values(256, 8));

TEST_F(InputEq, ANewTargetDuringARampRestartsFromWhereItIs) {
  build(16);
  ASSERT_EQ(qvdsp_eq_set_section(eq_, true, 1, 0, kB), 0);
  for (int i = 0; i < 10; ++i) run();
  // A block of 16 is one piece, so ten runs take ten of the 64 steps from identity: 1 + 10 * 0.5 /
  // 64 = 1.078125.
  const float mid = section(1, 0).current[2];
  EXPECT_GT(mid, 1.0f);
  EXPECT_LT(mid, kB[2]);
  ASSERT_EQ(qvdsp_eq_set_section(eq_, false, 1, 0, kA), 0);
  run();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(section(1, 0).current[i], kA[i]);
}

TEST_F(InputEq, RefusesBadArgumentsAndInitDropsPendingWrites) {
  build(32);
  const struct {
    int32_t channel, section;
    const float* coefficients;
  } bad[] = {{-1, 0, kA}, {kChannels, 0, kA}, {0, -1, kA}, {0, kSections, kA}, {0, 0, nullptr}};
  for (const auto& tc : bad)
    EXPECT_EQ(qvdsp_eq_set_section(eq_, false, tc.channel, tc.section, tc.coefficients), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_eq_set_section(nullptr, false, 0, 0, kA), NXDSP_INVALID_ARGUMENT);
  // The build set the limits at 2 channels, 2 sections and 32 frames, and init refuses a value
  // above any one of them.
  EXPECT_EQ(qvdsp_eq_init(eq_, kChannels + 1, kSections, 32), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_eq_init(eq_, kChannels, kSections + 1, 32), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_eq_init(eq_, kChannels, kSections, 64), NXDSP_INVALID_ARGUMENT);

  ASSERT_EQ(qvdsp_eq_set_section(eq_, false, 0, 0, kB), 0);
  // Going down to one section is accepted. It puts section 1 out of range and discards the kB
  // write that no block has taken up, so the next block plays as identity.
  ASSERT_EQ(qvdsp_eq_init(eq_, kChannels, 1, 32), 0);
  EXPECT_EQ(qvdsp_eq_set_section(eq_, false, 0, 1, kB), NXDSP_INVALID_ARGUMENT);
  auto out = run();
  for (int32_t k = 0; k < block_; ++k) EXPECT_NEAR(out[k], last_input_[k], 1e-6f);

  std::vector<float> buffer(64);
  const float* ins[1] = {buffer.data()};
  float* outs[1] = {buffer.data()};
  nxdsp_status status;
  nxdsp_status_init(&status);
  nxdsp_processor_process(&eq_->base, &status, ins, 1, outs, 1, 64, 0);
  EXPECT_EQ(status.code, NXDSP_BLOCK_SIZE_ERROR);

  EXPECT_NE(nxdsp_test::TwoPass::sizing_error([](nxdsp_allocator* a) {
              qvdsp_input_eq* eq = nullptr;
              qvdsp_eq_create(a, &eq, 65, 1, 32);
            }),
            0);
  EXPECT_NE(nxdsp_test::TwoPass::sizing_error([](nxdsp_allocator* a) {
              qvdsp_input_eq* eq = nullptr;
              qvdsp_eq_create(a, &eq, 1, 65, 32);
            }),
            0);
}

}  // namespace

}  // namespace input_eq_test
