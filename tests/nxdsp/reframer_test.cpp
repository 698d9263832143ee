// Reframer: any call length in and out, in the three modes.
#include "nxdsp/reframer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers/build_twice.h"
#include "helpers/dummy_lane.h"

namespace reframer_test {

namespace {

using nxdsp_test::DummySettings;
using nxdsp_test::TwoPass;

// A reframer around a dummy inner processor. After build, inner_settings.made leads to the dummy,
// where the tests read how often it was run and reset.
struct Rig {
  TwoPass memory;
  DummySettings inner_settings{0.0f, 1.0f, 7};  // passes its input through, latency 7
  nxdsp_processor* inner = nullptr;
  nxdsp_processor* r = nullptr;

  // An ASSERT in here returns from this function only, so each test checks HasFatalFailure after
  // calling it before it touches the reframer.
  void build(int32_t channels_in, int32_t channels_out, int32_t frame) {
    ASSERT_TRUE(memory.build([&](nxdsp_allocator* a) {
      nxdsp_reframer_create(a, &r, channels_in, channels_out, frame);
      nxdsp_test::make_dummy(a, &inner, &inner_settings);
    }));
    ASSERT_EQ(nxdsp_reframer_init(r, channels_in, channels_out, frame, inner), 0);
  }

  // The channel counts come from the vector sizes, so a test can pass more channels than were
  // configured, or null pointers among them. Each call gets a fresh status, and its code is the
  // result.
  uint32_t run(const std::vector<const float*>& in, const std::vector<float*>& out, uint32_t frames, int32_t mode) {
    nxdsp_status s;
    nxdsp_status_init(&s);
    nxdsp_processor_process(r, &s, in.data(), static_cast<int32_t>(in.size()), out.data(),
                            static_cast<int32_t>(out.size()), frames, mode);
    return s.code;
  }
};

TEST(Reframer, EveryCallLengthInEveryMode) {
  struct Case {
    int32_t frame;
    std::vector<uint32_t> calls;
  };
  // The lengths land on, just before and just past the frame boundary, and some calls are empty or
  // span several frames. The second list adds up to 2024, which is 7 frames of 256 with 232
  // samples left over.
  const std::vector<Case> cases = {
      {256, {100, 100, 100, 100, 100, 100, 100, 100, 100, 100}},
      {256, {1, 255, 256, 257, 0, 1000, 3, 252}},
      {64, {64, 64, 63, 1, 65, 127, 129, 7}},
      {1, {1, 2, 3, 0, 10}},
      {128, {1000}},
  };
  for (const Case& c : cases) {
    // Mode 0 overwrites the output, mode 1 adds to it and mode 2 leaves it alone while the inner
    // processor still runs.
    for (int32_t mode = 0; mode <= 2; ++mode) {
      SCOPED_TRACE("frame " + std::to_string(c.frame) + ", mode " + std::to_string(mode) + ", calls from " +
                   std::to_string(c.calls[0]));
      Rig rig;
      rig.build(2, 2, c.frame);
      ASSERT_FALSE(HasFatalFailure());
      uint32_t total = 0;
      for (uint32_t n : c.calls) total += n;
      // The outputs start at 10 so that overwriting, adding and leaving alone give different
      // results.
      std::vector<float> x0(total), x1(total), y0(total, 10.0f), y1(total, 10.0f);
      for (uint32_t i = 0; i < total; ++i) {
        // A ramp gives each sample its own value, so a shift by one shows up. The second channel
        // is negated, which would expose swapped channels.
        x0[i] = static_cast<float>(i + 1);
        x1[i] = -static_cast<float>(i + 1);
      }
      uint32_t at = 0;
      for (uint32_t n : c.calls) {
        ASSERT_EQ(rig.run({x0.data() + at, x1.data() + at}, {y0.data() + at, y1.data() + at}, n, mode), 0u);
        at += n;
      }
      // One inner run for each full frame and the remainder kept as fill: ten calls of 100 at
      // frame 256 give 3 runs and a fill of 232.
      EXPECT_EQ(rig.inner_settings.made->calls, static_cast<int32_t>(total / c.frame));
      EXPECT_EQ(nxdsp_reframer_fill(rig.r), static_cast<int32_t>(total % c.frame));
      for (uint32_t i = 0; i < total; ++i) {
        // The output is the input one frame late, with silence for the first frame. At frame 256,
        // sample 256 carries input 0, so it is 1 in mode 0, 11 in mode 1 and 10 in mode 2. These
        // are small whole numbers, exact in float, so plain equality works.
        const float delayed0 = i >= static_cast<uint32_t>(c.frame) ? x0[i - c.frame] : 0.0f;
        const float delayed1 = i >= static_cast<uint32_t>(c.frame) ? x1[i - c.frame] : 0.0f;
        const float base = mode == 0 ? 0.0f : 10.0f;
        const float add = mode == 2 ? 0.0f : 1.0f;
        ASSERT_EQ(y0[i], base + add * delayed0) << i;
        ASSERT_EQ(y1[i], base + add * delayed1) << i;
      }
    }
  }
}

TEST(Reframer, ThousandFramesRunTheInnerProcessorThreeTimes) {
  Rig rig;
  rig.build(1, 1, 256);
  ASSERT_FALSE(HasFatalFailure());
  std::vector<float> x(1000, 1.0f), y(1000, 3.0f);
  ASSERT_EQ(rig.run({x.data()}, {y.data()}, 1000, 0), 0u);
  EXPECT_EQ(rig.inner_settings.made->calls, 3);
  EXPECT_EQ(nxdsp_reframer_fill(rig.r), 232);
  EXPECT_EQ(y[255], 0.0f);
  EXPECT_EQ(y[256], 1.0f);
  // The latency is the reframer's own frame plus what the inner processor reports.
  EXPECT_EQ(nxdsp_processor_latency(rig.r), 256 + 7);
  EXPECT_EQ(nxdsp_processor_type(rig.r), NXDSP_TYPE_REFRAMER);

  // A call of 0 frames changes nothing.
  ASSERT_EQ(rig.run({x.data()}, {y.data()}, 0, 0), 0u);
  EXPECT_EQ(nxdsp_reframer_fill(rig.r), 232);
  EXPECT_EQ(rig.inner_settings.made->calls, 3);

  // Reset empties the frames and restarts the fill.
  EXPECT_EQ(nxdsp_processor_reset(rig.r), 0);
  EXPECT_EQ(nxdsp_reframer_fill(rig.r), 0);
  EXPECT_EQ(rig.inner_settings.made->resets, 1);
  // The input before the reset was all ones, so a full frame of zeros shows that neither old input
  // nor old output was kept.
  ASSERT_EQ(rig.run({x.data()}, {y.data()}, 256, 0), 0u);
  for (float v : std::vector<float>(y.begin(), y.begin() + 256)) ASSERT_EQ(v, 0.0f);
}

TEST(Reframer, MissingAndExtraChannels) {
  Rig rig;
  rig.build(2, 2, 4);
  ASSERT_FALSE(HasFatalFailure());
  std::vector<float> x(8, 2.0f), a(8, 9.0f), b(8, 9.0f), extra(8, 9.0f);
  // Input 1 null (silence), input 2 beyond the configured ones ignored, output 2 beyond the
  // configured ones cleared in overwrite mode.
  ASSERT_EQ(rig.run({x.data(), nullptr, x.data()}, {a.data(), b.data(), extra.data()}, 8, 0), 0u);
  EXPECT_EQ(a[4], 2.0f);
  EXPECT_EQ(b[4], 0.0f);
  EXPECT_EQ(extra[0], 0.0f);
  EXPECT_EQ(extra[7], 0.0f);

  // A null output pointer is skipped, null arrays read silence and write nothing.
  std::vector<float> c(4, 9.0f);
  ASSERT_EQ(rig.run({x.data(), x.data()}, {nullptr, c.data()}, 4, 0), 0u);
  EXPECT_EQ(c[0], 0.0f);  // input 1 was silent in the frame that now comes out
  nxdsp_status s;
  nxdsp_status_init(&s);
  // Silence still fills the frame: 8 + 4 + 4 + 4 samples have gone in over the three calls and
  // this one counts as a full frame, so the inner processor runs once more.
  nxdsp_processor_process(rig.r, &s, nullptr, 2, nullptr, 2, 4, 0);
  EXPECT_EQ(s.code, 0u);
  EXPECT_EQ(rig.inner_settings.made->calls, 4);
}

TEST(Reframer, InitRefusesSizesBeyondCreationAndAMissingInnerProcessor) {
  Rig rig;
  rig.build(2, 2, 64);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(nxdsp_reframer_init(nullptr, 2, 2, 64, rig.inner), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_reframer_init(rig.r, 2, 2, 64, nullptr), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_reframer_init(rig.r, 3, 2, 64, rig.inner), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_reframer_init(rig.r, 2, 3, 64, rig.inner), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_reframer_init(rig.r, 2, 2, 65, rig.inner), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_reframer_init(rig.r, 2, 2, 0, rig.inner), NXDSP_INVALID_ARGUMENT);
  // Init may be repeated with smaller channel counts and a shorter frame than at creation. Only
  // larger sizes, a frame of 0 or a null pointer are refused.
  EXPECT_EQ(nxdsp_reframer_init(rig.r, 1, 1, 32, rig.inner), 0);
  nxdsp_processor* r = nullptr;
  EXPECT_EQ(TwoPass::sizing_error([&](nxdsp_allocator* a) { nxdsp_reframer_create(a, &r, 1, 1, 0); }), NXDSP_ERROR);
  nxdsp_test::last_error();
}

}  // namespace

}  // namespace reframer_test
