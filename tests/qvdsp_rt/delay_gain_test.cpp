/*
 * Checks the delay and gain processor sample by sample against a closed formula. The fixture feeds
 * a signal that runs on from block to block, so the expected output follows from where the last
 * block began and the delay in force. Setters and switches only move targets. The next block with
 * samples in it fades to them and the one after plays them alone, so the tests change a target,
 * run once for the transition and often once more for the steady state.
 */
#include "qvdsp_rt/delay_gain.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "../nxdsp/helpers/build_twice.h"

namespace delay_gain_test {

namespace {

constexpr int32_t kChannels = 2;
// Longer than a block, so a delay such as 40 has to reach back past the previous block.
constexpr int32_t kMaxDelay = 64;
constexpr uint32_t kBlock = 32;

// Every sample distinct, so a wrong delay or weight shows.
float signal(int32_t channel, int64_t n) { return n < 0 ? 0.0f : static_cast<float>(n + 1 + 1000 * channel); }

// Each test gets a new processor and a signal starting at sample 0. Only run() moves the position,
// so a test that calls the processor directly must do its own counting.
class DelayGain : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pass_.build([this](nxdsp_allocator* a) {
      qvdsp_delay_gain_create(a, &dg_, kChannels, kMaxDelay, static_cast<int32_t>(kBlock));
    }));
    ASSERT_NE(dg_, nullptr);
  }

  // Runs one block of the signal; returns the outputs.
  std::vector<std::vector<float>> run(uint32_t frames = kBlock, int32_t accumulate = 0, float prefill = 0.0f) {
    std::vector<std::vector<float>> in(kChannels, std::vector<float>(frames)),
        out(kChannels, std::vector<float>(frames, prefill));
    for (int32_t c = 0; c < kChannels; ++c)
      for (uint32_t k = 0; k < frames; ++k) in[c][k] = signal(c, position_ + k);
    // Both pointer tables are written out for two channels; a larger kChannels would leave null
    // entries.
    const float* ins[kChannels] = {in[0].data(), in[1].data()};
    float* outs[kChannels] = {out[0].data(), out[1].data()};
    nxdsp_status status;
    nxdsp_status_init(&status);
    nxdsp_processor_process(&dg_->base, &status, ins, kChannels, outs, kChannels, frames, accumulate);
    EXPECT_EQ(status.code, 0u);
    // Kept before the position moves on, because delayed() is called after the block and counts
    // from its first sample.
    start_ = position_;
    position_ += frames;
    return out;
  }

  // Samples before the start of the signal read as 0: in the first block with d = 5, k = 3 gives
  // index -2 and so 0, while k = 5 gives index 0 and so 1.
  float delayed(int32_t c, uint32_t k, int32_t d) const { return signal(c, start_ + k - d); }
  // Runs from 0 to 31/32, so the new target has full weight only from the first sample of the next
  // block.
  static float weight(uint32_t k) { return static_cast<float>(k) / static_cast<float>(kBlock); }

  nxdsp_test::TwoPass pass_;
  qvdsp_delay_gain* dg_ = nullptr;
  int64_t position_ = 0;
  int64_t start_ = 0;
};

TEST_F(DelayGain, FirstBlockTakesTheTargetsWithoutRamps) {
  ASSERT_EQ(qvdsp_delay_gain_set_delay(dg_, 0, 5), QVDSP_SUCCESS);
  ASSERT_EQ(qvdsp_delay_gain_set_gain(dg_, 0, 2.0f), QVDSP_SUCCESS);
  qvdsp_delay_gain_enable_delay(dg_, true);
  qvdsp_delay_gain_enable_gain(dg_, true);
  for (int block = 0; block < 2; ++block) {
    auto out = run();
    for (uint32_t k = 0; k < kBlock; ++k) {
      EXPECT_FLOAT_EQ(out[0][k], 2.0f * delayed(0, k, 5)) << block << " " << k;
      // Channel 1 shares both switches but had no target set, so it must play at no delay and gain
      // 1.
      EXPECT_FLOAT_EQ(out[1][k], delayed(1, k, 0)) << block << " " << k;
    }
  }
}

TEST_F(DelayGain, DisabledPartsPassTheInputWhateverTheTargets) {
  qvdsp_delay_gain_set_delay(dg_, 1, 9);
  qvdsp_delay_gain_set_gain(dg_, 1, 0.5f);
  auto out = run();
  for (uint32_t k = 0; k < kBlock; ++k) EXPECT_EQ(out[1][k], delayed(1, k, 0));
}

TEST_F(DelayGain, DelayChangeCrossfadesAcrossOneBlock) {
  qvdsp_delay_gain_enable_delay(dg_, true);
  qvdsp_delay_gain_set_delay(dg_, 0, 3);
  run();
  run();
  qvdsp_delay_gain_set_delay(dg_, 0, 40);
  auto out = run();
  for (uint32_t k = 0; k < kBlock; ++k) {
    const float w = weight(k);
    // At k = 16 the weight is 0.5: delay 3 gives 78, delay 40 gives 41, and the output is 59.5.
    EXPECT_FLOAT_EQ(out[0][k], delayed(0, k, 3) * (1.0f - w) + delayed(0, k, 40) * w) << k;
  }
  out = run();
  for (uint32_t k = 0; k < kBlock; ++k) EXPECT_FLOAT_EQ(out[0][k], delayed(0, k, 40)) << k;
  // Back down to no delay at all.
  qvdsp_delay_gain_set_delay(dg_, 0, 0);
  out = run();
  for (uint32_t k = 0; k < kBlock; ++k) {
    const float w = weight(k);
    EXPECT_FLOAT_EQ(out[0][k], delayed(0, k, 40) * (1.0f - w) + delayed(0, k, 0) * w) << k;
  }
}

TEST_F(DelayGain, DelaySwitchCrossfadesBetweenInputAndDelayedSignal) {
  qvdsp_delay_gain_set_delay(dg_, 0, 7);
  // Played with the delay off, yet its samples are needed: the next block starts at 32 and reads
  // back to 25, so the history must be recorded while disabled too.
  run();
  qvdsp_delay_gain_enable_delay(dg_, true);
  auto out = run();
  for (uint32_t k = 0; k < kBlock; ++k) {
    const float w = weight(k);
    EXPECT_FLOAT_EQ(out[0][k], delayed(0, k, 0) * (1.0f - w) + delayed(0, k, 7) * w) << k;
  }
  out = run();
  for (uint32_t k = 0; k < kBlock; ++k) EXPECT_FLOAT_EQ(out[0][k], delayed(0, k, 7)) << k;
  qvdsp_delay_gain_enable_delay(dg_, false);
  out = run();
  for (uint32_t k = 0; k < kBlock; ++k) {
    const float w = weight(k);
    EXPECT_FLOAT_EQ(out[0][k], delayed(0, k, 7) * (1.0f - w) + delayed(0, k, 0) * w) << k;
  }
}

TEST_F(DelayGain, GainChangesAndSwitchesRampAcrossOneBlock) {
  qvdsp_delay_gain_enable_gain(dg_, true);
  qvdsp_delay_gain_set_gain(dg_, 0, 2.0f);
  run();
  const auto ramp = [](float from, float to, uint32_t k) {
    // From 2.0 to 0.5 the step is -0.046875 a sample: 1.25 at k = 16 and 0.546875 at k = 31, with
    // 0.5 itself reached in the next block.
    return from + static_cast<float>(k) * ((to - from) / static_cast<float>(kBlock));
  };
  qvdsp_delay_gain_set_gain(dg_, 0, 0.5f);
  auto out = run();
  for (uint32_t k = 0; k < kBlock; ++k) EXPECT_FLOAT_EQ(out[0][k], delayed(0, k, 0) * ramp(2.0f, 0.5f, k)) << k;
  out = run();
  for (uint32_t k = 0; k < kBlock; ++k) EXPECT_FLOAT_EQ(out[0][k], delayed(0, k, 0) * 0.5f) << k;
  // Switching off ramps to gain 1 and keeps the target, which is why switching on again below
  // returns to 0.5 without a new set.
  qvdsp_delay_gain_enable_gain(dg_, false);
  out = run();
  for (uint32_t k = 0; k < kBlock; ++k) EXPECT_FLOAT_EQ(out[0][k], delayed(0, k, 0) * ramp(0.5f, 1.0f, k)) << k;
  out = run();
  for (uint32_t k = 0; k < kBlock; ++k) EXPECT_EQ(out[0][k], delayed(0, k, 0)) << k;
  qvdsp_delay_gain_enable_gain(dg_, true);
  out = run();
  for (uint32_t k = 0; k < kBlock; ++k) EXPECT_FLOAT_EQ(out[0][k], delayed(0, k, 0) * ramp(1.0f, 0.5f, k)) << k;
}

TEST_F(DelayGain, ChangesMadeBetweenBlocksAreTakenUpOnlyAtTheNextBlock) {
  qvdsp_delay_gain_enable_delay(dg_, true);
  run();
  // An empty call must not use the change up without its crossfade.
  qvdsp_delay_gain_set_delay(dg_, 0, 10);
  run(0);
  auto out = run();
  for (uint32_t k = 0; k < kBlock; ++k) {
    const float w = weight(k);
    EXPECT_FLOAT_EQ(out[0][k], delayed(0, k, 0) * (1.0f - w) + delayed(0, k, 10) * w) << k;
  }
}

TEST_F(DelayGain, AddsInAccumulateModeAndRefusesOversizedBlocks) {
  qvdsp_delay_gain_enable_gain(dg_, true);
  qvdsp_delay_gain_set_gain(dg_, 1, 3.0f);
  // The outputs hold 0.25 beforehand, so overwriting would show: sample 0 of channel 1 must be
  // 0.25 + 3 * 1001 = 3003.25.
  auto out = run(kBlock, 1, 0.25f);
  for (uint32_t k = 0; k < kBlock; ++k) EXPECT_FLOAT_EQ(out[1][k], 0.25f + 3.0f * delayed(1, k, 0));

  std::vector<float> buffer(2 * kBlock, 1.0f);
  const float* ins[1] = {buffer.data()};
  float* outs[1] = {buffer.data()};
  nxdsp_status status;
  nxdsp_status_init(&status);
  // Twice the block size given at creation; the refusal comes back in the status.
  nxdsp_processor_process(&dg_->base, &status, ins, 1, outs, 1, 2 * kBlock, 0);
  EXPECT_EQ(status.code, NXDSP_BLOCK_SIZE_ERROR);
}

TEST_F(DelayGain, WorksInPlace) {
  qvdsp_delay_gain_enable_delay(dg_, true);
  qvdsp_delay_gain_set_delay(dg_, 0, 4);
  std::vector<float> all;
  for (int block = 0; block < 3; ++block) {
    std::vector<float> buffer(kBlock);
    for (uint32_t k = 0; k < kBlock; ++k) buffer[k] = signal(0, block * kBlock + k);
    // Input and output are the same memory, so a sample must be stored in the history before its
    // place is overwritten.
    const float* ins[1] = {buffer.data()};
    float* outs[1] = {buffer.data()};
    nxdsp_status status;
    nxdsp_status_init(&status);
    nxdsp_processor_process(&dg_->base, &status, ins, 1, outs, 1, kBlock, 0);
    ASSERT_EQ(status.code, 0u);
    all.insert(all.end(), buffer.begin(), buffer.end());
  }
  // Checked over the joined blocks, so the seams count too: sample 32 must be sample 28 of the
  // input, from the block before.
  for (size_t n = 0; n < all.size(); ++n) EXPECT_EQ(all[n], signal(0, static_cast<int64_t>(n) - 4)) << n;
}

TEST_F(DelayGain, SettersRefuseBadArgumentsAndKeepTheOldTarget) {
  ASSERT_EQ(qvdsp_delay_gain_set_delay(dg_, 0, 12), QVDSP_SUCCESS);
  ASSERT_EQ(qvdsp_delay_gain_set_gain(dg_, 0, 0.75f), QVDSP_SUCCESS);
  // Each entry breaks one rule: delay above the maximum, negative delay, channel below 0, channel
  // one past the last.
  const struct {
    int32_t channel;
    int32_t delay;
  } bad_delays[] = {{0, kMaxDelay + 1}, {0, -1}, {-1, 1}, {kChannels, 1}};
  for (const auto& tc : bad_delays) EXPECT_EQ(qvdsp_delay_gain_set_delay(dg_, tc.channel, tc.delay), QVDSP_INVALID_ARGUMENT);
  // NaN compares false with both limits, so a plain test for below 0 or above 10 would let it
  // through.
  const float bad_gains[] = {-0.01f, 10.01f, std::numeric_limits<float>::quiet_NaN()};
  for (float g : bad_gains) EXPECT_EQ(qvdsp_delay_gain_set_gain(dg_, 0, g), QVDSP_INVALID_ARGUMENT) << g;
  EXPECT_EQ(qvdsp_delay_gain_set_gain(dg_, kChannels, 1.0f), QVDSP_INVALID_ARGUMENT);
  int32_t d = -1;
  float g = -1;
  ASSERT_EQ(qvdsp_delay_gain_get_delay(dg_, 0, &d), QVDSP_SUCCESS);
  ASSERT_EQ(qvdsp_delay_gain_get_gain(dg_, 0, &g), QVDSP_SUCCESS);
  EXPECT_EQ(d, 12);
  EXPECT_EQ(g, 0.75f);
  // The limits themselves are valid: the maximum delay, and gains of 10 and 0.
  EXPECT_EQ(qvdsp_delay_gain_set_delay(dg_, 0, kMaxDelay), QVDSP_SUCCESS);
  EXPECT_EQ(qvdsp_delay_gain_set_gain(dg_, 0, 10.0f), QVDSP_SUCCESS);
  EXPECT_EQ(qvdsp_delay_gain_set_gain(dg_, 0, 0.0f), QVDSP_SUCCESS);

  bool on = true;
  EXPECT_EQ(qvdsp_delay_gain_get_delay(nullptr, 0, &d), QVDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_delay_gain_get_delay(dg_, 0, nullptr), QVDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_delay_gain_get_gain(dg_, 0, nullptr), QVDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_delay_gain_delay_enabled(dg_, nullptr), QVDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_delay_gain_enable_gain(nullptr, true), QVDSP_INVALID_ARGUMENT);
  ASSERT_EQ(qvdsp_delay_gain_gain_enabled(dg_, &on), QVDSP_SUCCESS);
  EXPECT_FALSE(on);
  qvdsp_delay_gain_enable_delay(dg_, true);
  ASSERT_EQ(qvdsp_delay_gain_delay_enabled(dg_, &on), QVDSP_SUCCESS);
  EXPECT_TRUE(on);
}

TEST_F(DelayGain, InitAndResetStartAfresh) {
  qvdsp_delay_gain_enable_delay(dg_, true);
  qvdsp_delay_gain_set_delay(dg_, 0, 20);
  run();
  // After a reset the history is gone and the new target applies at once.
  nxdsp_processor_reset(&dg_->base);
  qvdsp_delay_gain_set_delay(dg_, 0, 2);
  auto out = run();
  // The delay switch outlives the reset. The first two samples must be 0; with the old history
  // they would be 31 and 32.
  for (uint32_t k = 0; k < kBlock; ++k) EXPECT_EQ(out[0][k], k < 2 ? 0.0f : delayed(0, k, 2)) << k;

  // A later init may not exceed the delay or channel count the processor was created with, but may
  // go below them.
  EXPECT_EQ(qvdsp_delay_gain_init(dg_, kChannels, kMaxDelay + 1, kBlock), QVDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_delay_gain_init(dg_, kChannels + 1, kMaxDelay, kBlock), QVDSP_INVALID_ARGUMENT);
  ASSERT_EQ(qvdsp_delay_gain_init(dg_, 1, 8, 16), QVDSP_SUCCESS);
  bool on = true;
  qvdsp_delay_gain_delay_enabled(dg_, &on);
  EXPECT_FALSE(on);
  int32_t d = -1;
  qvdsp_delay_gain_get_delay(dg_, 0, &d);
  EXPECT_EQ(d, 0);
  // The limits of the last init now apply: 9 exceeds the new maximum of 8, and channel 1 no longer
  // exists.
  EXPECT_EQ(qvdsp_delay_gain_set_delay(dg_, 0, 9), QVDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_delay_gain_set_delay(dg_, 1, 0), QVDSP_INVALID_ARGUMENT);
}

// A negative maximum delay and a block size of zero must each raise an error in the sizing pass.
TEST(DelayGainCreate, RefusesBadFigures) {
  EXPECT_NE(nxdsp_test::TwoPass::sizing_error([](nxdsp_allocator* a) {
              qvdsp_delay_gain* dg = nullptr;
              qvdsp_delay_gain_create(a, &dg, 2, -1, 32);
            }),
            0);
  EXPECT_NE(nxdsp_test::TwoPass::sizing_error([](nxdsp_allocator* a) {
              qvdsp_delay_gain* dg = nullptr;
              qvdsp_delay_gain_create(a, &dg, 2, 10, 0);
            }),
            0);
}

}  // namespace

}  // namespace delay_gain_test
