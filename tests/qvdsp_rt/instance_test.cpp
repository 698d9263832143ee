/*
 * Exercises the runtime instance from allocation to audio output: the tests build real instances,
 * feed them blocks and compare samples, status codes and reported latency. The usual path is to
 * build from a configuration, write a filter blob through a loader, commit it, enable room
 * correction and run enough blocks for the fades to end before measuring. Switches and fades
 * advance with processed blocks, so the number and order of block calls between two steps is part
 * of what is being tested. Library parameters are global rather than per instance, so a test that
 * needs caches has to set them before it builds.
 */
#include "qvdsp_rt/instance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/qvdsp_rt/helpers/instance_fixture.h"

namespace instance_test {

namespace {

using qvdsp_test::fiir_blob;
using qvdsp_test::fiir_config;
using qvdsp_test::lib_params;
using qvdsp_test::load_rc;
using qvdsp_test::RealInstance;
using qvdsp_test::sizing_status;
using qvdsp_test::use_lib_params;
using qvdsp_test::write_blob;

// At 48000 Hz a block lasts about 5.3 ms. The 20 ms fade of 960 samples spans 3.75 blocks, which
// is why the tests below expect 4 blocks, or 1024 samples.
constexpr int32_t kBlock = 256;
const std::vector<int32_t> kStereo = {0, 1};

// Sets the default library parameters, which give no cache, before each test that uses this
// fixture. That also undoes cache settings or a library shutdown left behind by an earlier test,
// so the tests don't depend on their order.
class Instance : public testing::Test {
 protected:
  void SetUp() override { use_lib_params(lib_params()); }
};

// Runs blocks of `level` until the room-correction switch has settled.
void settle(RealInstance& r, int blocks = 8) {
  // The input is silence, so old signal is also flushed from the filters' history. Eight blocks of
  // 256 are 2048 samples, twice the 1024-sample fade.
  for (int b = 0; b < blocks; ++b) r.level_block(0.0f);
}

// The impulse response of every channel over `n` samples (n a multiple of the block).
std::vector<std::vector<float>> impulse_response(RealInstance& r, int32_t n) {
  // One entry for each output, grown block by block. The instance's history should be silent
  // beforehand, or the tail of earlier input is added to the response.
  std::vector<std::vector<float>> out(r.io().num_outputs);
  for (int32_t b = 0; b * r.block_size() < n; ++b) {
    std::vector<std::vector<float>> in(r.io().num_inputs, std::vector<float>(r.block_size(), 0.0f));
    // All inputs get the unit sample at once, so an output fed by several inputs would show the
    // sum of their responses. Later blocks are pure zeros and only collect the tail.
    if (b == 0)
      for (auto& c : in) c[0] = 1.0f;
    const auto o = r.block(in);
    for (size_t c = 0; c < o.size(); ++c) out[c].insert(out[c].end(), o[c].begin(), o[c].end());
  }
  return out;
}

// Only sizes the instance, so large blocks and 64 channels can be tried cheaply. Refusals must
// carry both the right status and a message that names the cause.
TEST_F(Instance, AllocRefusesWhatItCannotRun) {
  const qvdsp_config ok = fiir_config();
  const int32_t ins[] = {0, 1};
  const qvdsp_io_config stereo = {2, ins, 2, ins};
  struct Case {
    int32_t rate;
    int32_t block;
    qvdsp_status status;
    const char* text;
  };
  // The block limit grows with the rate: 8192 at 48000 and four times that, 32768, at 176400. So
  // 16384 is accepted at the higher rate and refused at the lower one. Zero is refused by the
  // power-of-two rule, not as a separate case.
  const Case cases[] = {
      {44100, 1024, QVDSP_SUCCESS, ""},
      {176400, 16384, QVDSP_SUCCESS, ""},
      {176400, 65536, QVDSP_INVALID_ARGUMENT, "Block size too large (max is 32768)"},
      {48000, 16384, QVDSP_INVALID_ARGUMENT, "Block size too large (max is 8192)"},
      {48000, 1000, QVDSP_INVALID_ARGUMENT, "Block size not a power of 2"},
      {48000, 0, QVDSP_INVALID_ARGUMENT, "Block size not a power of 2"},
      {50000, 256, QVDSP_LOAD_NOT_SUPPORTED, "Samplerate (50000) not supported"},
      {30000, 256, QVDSP_LOAD_NOT_SUPPORTED, "Samplerate (30000) not supported"},
      // A block the filter path cannot take is refused before anything is built, with the
      // status the stream check gives it.
      {96000, 4, QVDSP_INVALID_ARGUMENT, "Subsampler: block size not aligned (4 is not a multiple of 8 at 96000)"},
      {96000, 512, QVDSP_SUCCESS, ""},
  };
  for (const Case& c : cases) {
    std::string text;
    EXPECT_EQ(sizing_status(ok, stereo, c.rate, c.block, &text), c.status) << c.rate << "/" << c.block;
    // Rows that succeed have an empty text and skip this check. The others search for a fragment,
    // so the message may have more text around it.
    if (*c.text) {
      EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
  }

  qvdsp_config bad = ok;
  // One and two lanes are used by other tests here; three must be rejected as a configuration
  // error, before any rate or block rule matters.
  bad.num_lanes = 3;
  std::string text;
  EXPECT_EQ(sizing_status(bad, stereo, 48000, kBlock, &text), QVDSP_INVALID_ARGUMENT);
  EXPECT_NE(text.find("QVDSP config invalid"), std::string::npos) << text;

  // The masks of LFE inputs and stimulus channels are 64 bits wide.
  std::vector<int32_t> many(65, 0);
  // The ids run from 0 to 64 and are all distinct, so the refusal comes from the count and not
  // from repeated channels.
  for (int32_t i = 0; i < 65; ++i) many[i] = i;
  const qvdsp_io_config wide = {65, many.data(), 65, many.data()};
  EXPECT_EQ(sizing_status(ok, wide, 48000, kBlock, &text), QVDSP_INVALID_ARGUMENT);
  EXPECT_NE(text.find("Too many channels"), std::string::npos) << text;
  // The boundary from the other side: 64 channels use bits 0 to 63 and still fit, while a 65th
  // would need bit 64.
  const qvdsp_io_config sixty_four = {64, many.data(), 64, many.data()};
  EXPECT_EQ(sizing_status(ok, sixty_four, 48000, kBlock), QVDSP_SUCCESS);

  qvdsp* q = nullptr;
  // The helper used above takes the configuration and layout as objects, so null pointers have to
  // be passed to the allocation call directly. The sizing allocator needs its finish call at the
  // end.
  nxdsp_sizing_allocator sizing;
  ASSERT_EQ(nxdsp_sizing_allocator_init(&sizing, 0), NXDSP_OK);
  EXPECT_EQ(qvdsp_alloc(&sizing.base, &q, nullptr, &stereo, 48000, 48000, kBlock), QVDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_alloc(&sizing.base, &q, &ok, nullptr, 48000, 48000, kBlock), QVDSP_INVALID_ARGUMENT);
  nxdsp_sizing_allocator_finish(&sizing);
}

// Uses plain TEST rather than the fixture, whose set-up would initialise the library and defeat
// the check.
TEST(InstanceWithoutLibrary, AllocNeedsTheLibrary) {
  // Terminates only if an earlier test left the library initialised, so this works both alone and
  // after other tests.
  if (qvdsp_get_lib_params()) qvdsp_lib_terminate();
  const qvdsp_config c = fiir_config();
  const int32_t ins[] = {0, 1};
  const qvdsp_io_config stereo = {2, ins, 2, ins};
  std::string text;
  EXPECT_EQ(sizing_status(c, stereo, 48000, kBlock, &text), QVDSP_NOT_INITIALIZED);
  EXPECT_NE(text.find("qvdsp_lib_init has not been called!"), std::string::npos) << text;
}

// Set-up may be repeated on a built instance, but only with the arguments it was allocated for.
// After the one matching call, each case changes a single thing, so a refusal points to the
// comparison that caught it.
TEST_F(Instance, InitRefusesArgumentsOtherThanThoseOfAlloc) {
  RealInstance r;
  ASSERT_EQ(r.build(fiir_config(), kStereo, kStereo), QVDSP_SUCCESS);
  qvdsp_config c = r.config();
  const qvdsp_io_config io = r.io();
  EXPECT_EQ(qvdsp_init(r.get(), &c, &io, 48000, 48000, kBlock), QVDSP_SUCCESS);
  EXPECT_EQ(qvdsp_init(r.get(), &c, &io, 44100, 44100, kBlock), QVDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_init(r.get(), &c, &io, 48000, 48000, 512), QVDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_init(r.get(), &c, &io, 48000, 96000, kBlock), QVDSP_INVALID_ARGUMENT);
  // The channel count is unchanged and only one output id moves from 1 to 5, so comparing sizes
  // alone would not notice the difference.
  const int32_t other[] = {0, 5};
  const qvdsp_io_config moved = {2, io.inputs, 2, other};
  EXPECT_EQ(qvdsp_init(r.get(), &c, &moved, 48000, 48000, kBlock), QVDSP_INVALID_ARGUMENT);
  const int32_t three[] = {0, 1, 2};
  const qvdsp_io_config wider = {3, three, 3, three};
  EXPECT_EQ(qvdsp_init(r.get(), &c, &wider, 48000, 48000, kBlock), QVDSP_INVALID_ARGUMENT);
  c.topology_details.fiir.max_num_fir_taps *= 2;
  EXPECT_EQ(qvdsp_init(r.get(), &c, &io, 48000, 48000, kBlock), QVDSP_INVALID_ARGUMENT);
  // Starts again from the built configuration; otherwise the doubled tap count would still be
  // there and could cause the refusal in place of the lane count.
  c = r.config();
  c.num_lanes = 1;
  EXPECT_EQ(qvdsp_init(r.get(), &c, &io, 48000, 48000, kBlock), QVDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_init(nullptr, &c, &io, 48000, 48000, kBlock), QVDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_init(r.get(), nullptr, &io, 48000, 48000, kBlock), QVDSP_INVALID_ARGUMENT);
  // A refused set-up leaves a working instance.
  r.level_block(0.5f);
}

TEST_F(Instance, AccessorsReportTheCreationFigures) {
  RealInstance r;
  // The rate, block size and channel count all differ from the values used in most tests, so an
  // accessor that returned a fixed figure would be caught.
  ASSERT_EQ(r.build(fiir_config(), {0, 1, 2}, {0, 1, 2}, 44100, 512), QVDSP_SUCCESS);
  qvdsp_runtime_params p{};
  ASSERT_EQ(qvdsp_runtime_parameters(r.get(), &p), QVDSP_SUCCESS);
  EXPECT_EQ(p.sample_rate, 44100);
  EXPECT_EQ(p.block_size, 512);
  EXPECT_EQ(p.num_inputs, 3);
  EXPECT_EQ(p.num_outputs, 3);
  qvdsp_config c{};
  ASSERT_EQ(qvdsp_get_config(r.get(), &c), QVDSP_SUCCESS);
  EXPECT_EQ(c.num_lanes, r.config().num_lanes);
  int token = 0;
  void* user = nullptr;
  EXPECT_EQ(qvdsp_set_user_data(nullptr, &token), QVDSP_INVALID_ARGUMENT);
  ASSERT_EQ(qvdsp_set_user_data(r.get(), &token), QVDSP_SUCCESS);
  ASSERT_EQ(qvdsp_get_user_data(r.get(), &user), QVDSP_SUCCESS);
  // The stored pointer itself comes back. The instance only carries the address, so whatever it
  // points to has to be kept alive by the caller.
  EXPECT_EQ(user, &token);
  EXPECT_EQ(qvdsp_get_processor(r.get()), &r.get()->base);
  EXPECT_EQ(nxdsp_processor_type(qvdsp_get_processor(r.get())), NXDSP_TYPE_RUNTIME_INSTANCE);
  EXPECT_EQ(qvdsp_destroy(r.get()), QVDSP_SUCCESS);
  EXPECT_GT(r.arena_bytes(), 0u);
}

TEST_F(Instance, FiirImpulseThroughTheWholeInstance) {
  qvdsp_config c = fiir_config();
  // Halves everything at the output, both in bypass and through the filter, so the expected values
  // below carry the factor 0.5.
  c.dsp_gain = 0.5f;
  RealInstance r;
  ASSERT_EQ(r.build(c, kStereo, kStereo), QVDSP_SUCCESS);
  // Starts as the opposite of the expected answer, so the check fails if the call succeeds without
  // writing the result.
  bool on = true;
  ASSERT_EQ(qvdsp_drc_is_enabled(r.get(), &on), QVDSP_SUCCESS);
  EXPECT_FALSE(on);

  // Before enabling: the input, scaled by dsp_gain.
  const auto before = r.block({qvdsp_test::sine(kBlock, 1000, 48000, 0, 0.8f), std::vector<float>(kBlock, 0.25f)});
  const auto expected = qvdsp_test::sine(kBlock, 1000, 48000, 0, 0.8f);
  for (int32_t i = 0; i < kBlock; ++i) {
    EXPECT_FLOAT_EQ(before[0][i], 0.5f * expected[i]);
    EXPECT_FLOAT_EQ(before[1][i], 0.125f);
  }
  EXPECT_EQ(qvdsp_get_latency(r.get()), 0);

  // The two filters differ in length and content, so swapped or shared channels would show up. The
  // 37 is the delay stated in the blob: it is reported as latency but does not shift the output.
  const std::vector<std::vector<float>> taps = {{0.0f, 0.0f, 0.0f, 1.0f, 0.5f}, {0.25f, -0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.125f}};
  ASSERT_EQ(load_rc(r.get(), fiir_blob(taps, 37)), QVDSP_SUCCESS);
  ASSERT_EQ(qvdsp_drc_enable(r.get(), true), QVDSP_SUCCESS);
  settle(r);
  EXPECT_EQ(qvdsp_get_latency(r.get()), 37);

  const auto h = impulse_response(r, 2 * kBlock);
  for (size_t ch = 0; ch < 2; ++ch) {
    for (int32_t i = 0; i < 2 * kBlock; ++i) {
      // Past a channel's last tap the response must be zero for the rest of the two blocks. For
      // channel 0, sample 3 is 0.5 * 1.0 = 0.5, sample 4 is 0.25 and sample 5 is 0.
      const float want = i < static_cast<int32_t>(taps[ch].size()) ? 0.5f * taps[ch][i] : 0.0f;
      EXPECT_NEAR(h[ch][i], want, 1e-6f) << "channel " << ch << " sample " << i;
    }
  }
}

// A reset asked for between two blocks is done by the next block before it plays: the
// filter's history of the earlier input is gone, while the filter itself keeps playing.
TEST_F(Instance, AResetClearsTheHistoryAtTheNextBlock) {
  RealInstance r;
  ASSERT_EQ(r.build(fiir_config(), kStereo, kStereo), QVDSP_SUCCESS);
  // Has 301 taps with only the last one, index 300, set. An impulse at sample 0 of one block
  // therefore comes out at sample 300 - 256 = 44 of the next block, which leaves room for a reset
  // in between.
  std::vector<float> late(kBlock + 45, 0.0f);
  late[kBlock + 44] = 1.0f;  // an echo one block and 44 samples late
  ASSERT_EQ(load_rc(r.get(), fiir_blob({late, late})), QVDSP_SUCCESS);
  ASSERT_EQ(qvdsp_drc_enable(r.get(), true), QVDSP_SUCCESS);
  settle(r);
  // The pass without a reset is the control: it proves that the echo really is pending at the
  // block boundary, so its absence in the second pass can be put down to the reset.
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset);
    const auto h = impulse_response(r, kBlock);
    EXPECT_NEAR(h[0][0], 0.0f, 1e-6f);
    if (reset) {
      ASSERT_EQ(qvdsp_reset(r.get()), QVDSP_SUCCESS);
    }
    const auto next = r.level_block(0.0f);
    EXPECT_NEAR(next[0][44], reset ? 0.0f : 1.0f, 1e-6f);
    EXPECT_NEAR(next[1][44], reset ? 0.0f : 1.0f, 1e-6f);
  }
  // The filter still plays after the reset.
  const auto h = impulse_response(r, 2 * kBlock);
  // The response covers two blocks this time, so the echo appears at index 300 of the joined
  // output.
  EXPECT_NEAR(h[0][kBlock + 44], 1.0f, 1e-6f);
}

TEST_F(Instance, RoomCorrectionFadesInOverTwentyMillisecondsAfterEnabling) {
  RealInstance r;
  ASSERT_EQ(r.build(fiir_config(), kStereo, kStereo), QVDSP_SUCCESS);
  ASSERT_EQ(load_rc(r.get(), fiir_blob({{0.5f}, {0.5f}})), QVDSP_SUCCESS);
  // Loaded but not enabled: still the bypass.
  for (int b = 0; b < 3; ++b) EXPECT_EQ(r.level_block(1.0f)[0][kBlock - 1], 1.0f);
  ASSERT_EQ(qvdsp_drc_enable(r.get(), true), QVDSP_SUCCESS);
  // Collects 8 blocks, or 2048 samples, which holds the whole fade and a settled stretch after it.
  std::vector<float> all;
  for (int b = 0; b < 8; ++b) {
    const auto o = r.level_block(1.0f);
    all.insert(all.end(), o[0].begin(), o[0].end());
  }
  // The fade starts at the next block and lasts 1024 samples (960 rounded up to blocks).
  int between = 0;
  // Counts samples strictly between the bypass level 1.0 and the filtered level 0.5, which
  // measures the fade length without assuming its shape.
  for (float x : all)
    if (x < 1.0f - 1e-6f && x > 0.5f + 1e-6f) ++between;
  // Samples at the very ends of the fade can lie within 1e-6 of 1.0 or 0.5 and go uncounted, hence
  // the slack of two.
  EXPECT_GE(between, 1024 - 2);
  EXPECT_LE(between, 1024);
  // The second sample after enabling has already dropped, so the fade began with the first block.
  // Sample 0 is not tested because the incoming weight there is still zero.
  EXPECT_LT(all[1], 1.0f);
  ASSERT_FALSE(all.empty());
  EXPECT_NEAR(all.back(), 0.5f, 1e-6f);
}

// The raised-cosine weight of the incoming signal, k samples into a fade of n.
float raised_cosine(int32_t k, int32_t n) {
  // Gives 0 at k = 0, 0.5 at k = n / 2 and 1 at k = n. With n = 1024 and k = 256 it is (1 -
  // 0.7071) / 2, about 0.146.
  return (1.0f - std::cos(static_cast<float>(k) * static_cast<float>(M_PI) / static_cast<float>(n))) / 2.0f;
}

// With two lanes the new filter is loaded while the old one goes on playing, and the output then
// moves from one to the other. Every output sample is compared with the exact mix expected.
TEST_F(Instance, TwoLanesCrossfadeWithoutAClick) {
  RealInstance r;
  ASSERT_EQ(r.build(fiir_config(2), {0}, {0}), QVDSP_SUCCESS);
  // The opposite signs make the change large: a hard switch at the sine's peak would jump by 0.5 *
  // 1.5 = 0.75. During the fade the combined gain passes through zero at w = 0.6.
  const float ga = 0.9f, gb = -0.6f;
  ASSERT_EQ(load_rc(r.get(), fiir_blob({{ga}})), QVDSP_SUCCESS);
  ASSERT_EQ(qvdsp_drc_enable(r.get(), true), QVDSP_SUCCESS);
  // A running sample clock keeps the sine continuous across blocks. One block holds 256 / 48 =
  // 5.33 periods, so restarting the phase in each block would create steps of its own and spoil
  // the click check.
  int64_t t = 0;
  auto play = [&]() {
    const auto x = qvdsp_test::sine(kBlock, 1000, 48000, t, 0.5f);
    const auto y = r.block({x})[0];
    t += kBlock;
    return std::make_pair(x, y);
  };
  // Plays the sine rather than calling settle, so that the signal is already running without a
  // break when the second filter arrives.
  for (int b = 0; b < 8; ++b) play();
  ASSERT_EQ(load_rc(r.get(), fiir_blob({{gb}})), QVDSP_SUCCESS);
  std::vector<float> xs, ys;
  for (int b = 0; b < 8; ++b) {
    const auto p = play();
    xs.insert(xs.end(), p.first.begin(), p.first.end());
    ys.insert(ys.end(), p.second.begin(), p.second.end());
  }
  // The fade starts on a block boundary: the first block whose output is not ga * x.
  int32_t start = -1;
  // The first samples of the fade differ too little to pass the tolerance, so the first visible
  // difference is rounded down to its block. A difference first seen at sample 260 gives 260 / 256
  // * 256 = 256.
  for (int32_t i = 0; i < static_cast<int32_t>(ys.size()) && start < 0; ++i)
    if (std::fabs(ys[i] - ga * xs[i]) > 1e-5f) start = i / kBlock * kBlock;
  ASSERT_GE(start, 0);
  const int32_t fade = 1024;
  // The whole fade has to lie inside the recording, or the final gain would never be checked.
  ASSERT_LE(start + fade, static_cast<int32_t>(ys.size()));
  // The steepest step of the input sine between two samples, at its zero crossing: 0.5 * 2 * pi *
  // 1000 / 48000, about 0.065.
  const float sine_step = 0.5f * 2.0f * static_cast<float>(M_PI) * 1000.0f / 48000.0f;
  for (int32_t i = 0; i < static_cast<int32_t>(ys.size()); ++i) {
    float want = i < start ? ga * xs[i] : gb * xs[i];
    if (i >= start && i < start + fade) {
      const float w = raised_cosine(i - start, fade);
      // Weights the old and new outputs so that they add up to one. Halfway, at w = 0.5, the gain
      // is 0.5 * 0.9 - 0.5 * 0.6 = 0.15.
      want = (1.0f - w) * ga * xs[i] + w * gb * xs[i];
    }
    EXPECT_NEAR(ys[i], want, 1e-5f) << i;
    if (i > 0) {
      // Both gains are below 1 in size, so the filtered sine moves less per sample than the input.
      // A larger step would be a click.
      EXPECT_LE(std::fabs(ys[i] - ys[i - 1]), sine_step * 1.01f) << i;
    }
  }
}

// With a single lane the old filter has to fade to silence before its place can be filled. The
// loader is handed out at once, but writes are turned away until enough blocks have been
// processed, so the output goes from 0.5 to 0 and then to 0.25.
TEST_F(Instance, OneLaneFadesOutAnswersLoadNotReadyThenFadesIn) {
  RealInstance r;
  ASSERT_EQ(r.build(fiir_config(1, false), {0}, {0}), QVDSP_SUCCESS);
  ASSERT_EQ(load_rc(r.get(), fiir_blob({{0.5f}})), QVDSP_SUCCESS);
  ASSERT_EQ(qvdsp_drc_enable(r.get(), true), QVDSP_SUCCESS);
  settle(r);
  ASSERT_NEAR(r.level_block(1.0f)[0][0], 0.5f, 1e-6f);

  qvdsp_filter_metadata m{};
  qvdsp_filter_loader* l = nullptr;
  ASSERT_EQ(qvdsp_drc_load_filter(r.get(), &l, &m), QVDSP_SUCCESS);
  const auto blob = fiir_blob({{0.25f}});
  // Preset to a non-zero value to prove that a refused write reports zero bytes taken. The caller
  // must then offer the same data again from the start.
  uint64_t consumed = 1;
  EXPECT_EQ(qvdsp_filter_loader_write(l, blob.data(), blob.size(), &consumed), QVDSP_LOAD_NOT_READY);
  EXPECT_EQ(consumed, 0u);
  int blocks = 0;
  float last = 1.0f;
  qvdsp_status st = QVDSP_LOAD_NOT_READY;
  // Tries the write again after each block, since processing is what moves the fade on. The limit
  // of 20 blocks ends the loop if the lane never becomes free.
  while (st == QVDSP_LOAD_NOT_READY && blocks < 20) {
    const auto o = r.level_block(1.0f);
    for (float x : o[0]) EXPECT_LE(x, last + 1e-6f);  // only ever fading out
    last = o[0][kBlock - 1];
    ++blocks;
    st = write_blob(l, blob);
  }
  ASSERT_EQ(st, QVDSP_READY_TO_COMMIT);
  // 1024 samples are 4 blocks of 256, so success any earlier would mean the lane was overwritten
  // while still audible.
  EXPECT_GE(blocks, 4);  // the fade of 1024 samples
  EXPECT_NEAR(last, 0.0f, 1e-5f);
  ASSERT_EQ(qvdsp_filter_loader_commit(l), QVDSP_SUCCESS);
  settle(r);
  EXPECT_NEAR(r.level_block(1.0f)[0][0], 0.25f, 1e-6f);
}

TEST_F(Instance, ProcessRules) {
  qvdsp_config c = fiir_config();
  c.lfe_add_10db_gain = true;
  RealInstance r;
  ASSERT_EQ(r.build(c, {0, QVDSP_LFE_GROUP}, {0, QVDSP_SUBWOOFER_OUTPUT}), QVDSP_SUCCESS);
  // The LFE input is at index 1, so its bit is 1 << 1 = 2. The mask goes by position in the input
  // list, not by channel id.
  EXPECT_EQ(r.get()->lfe_mask, 2u);

  // A frame count other than the block size: refused, outputs untouched.
  std::vector<float> a(kBlock, 0.5f), b(kBlock, 0.5f), x(kBlock, 7.0f), y(kBlock, 7.0f);
  const float* in[] = {a.data(), b.data()};
  float* out[] = {x.data(), y.data()};
  EXPECT_EQ(qvdsp_process(r.get(), in, out, kBlock - 1), NXDSP_BLOCK_SIZE_ERROR);
  EXPECT_EQ(qvdsp_process(r.get(), in, out, 2 * kBlock), NXDSP_BLOCK_SIZE_ERROR);
  for (int32_t i = 0; i < kBlock; ++i) ASSERT_TRUE(x[i] == 7.0f && y[i] == 7.0f);
  EXPECT_EQ(qvdsp_process(nullptr, in, out, kBlock), NXDSP_INVALID_ARGUMENT);

  // Null arrays and entries read silence and write nowhere.
  EXPECT_EQ(qvdsp_process(r.get(), nullptr, nullptr, kBlock), 0);
  EXPECT_EQ(qvdsp_process(r.get(), nullptr, out, kBlock), 0);
  for (int32_t i = 0; i < kBlock; ++i) ASSERT_TRUE(x[i] == 0.0f && y[i] == 0.0f);
  // One missing entry on each side, at different positions, so null has to be handled per channel
  // and not just for the whole array.
  const float* half_in[] = {a.data(), nullptr};
  float* half_out[] = {nullptr, y.data()};
  EXPECT_EQ(qvdsp_process(r.get(), half_in, half_out, kBlock), 0);
  EXPECT_EQ(qvdsp_process(r.get(), in, half_out, kBlock), 0);

  // The LFE input reaches the graph 10 dB up; others as they are.
  const auto o = r.block({std::vector<float>(kBlock, 0.1f), std::vector<float>(kBlock, 0.1f)});
  EXPECT_FLOAT_EQ(o[0][10], 0.1f);
  // 10 dB is a factor of 10^(10/20) = 3.1622777, so 0.1 becomes 0.31622777.
  EXPECT_FLOAT_EQ(o[1][10], 0.31622777f);
  EXPECT_FLOAT_EQ(b[0], 0.5f);  // the caller's input is not raised in place
}

TEST_F(Instance, OutputGainThenClamping) {
  struct Case {
    float gain;
    bool clamp;
    float in;
    float out;
  };
  // The first row fixes the order: 4.0 * 0.5 = 2.0 is then clamped to 1.0, whereas clamping first
  // would give 0.5. The second row shows the same signal passing at 2.0 with clamping off.
  for (const Case& k : {Case{0.5f, true, 4.0f, 1.0f}, Case{0.5f, false, 4.0f, 2.0f}, Case{0.5f, true, -4.0f, -1.0f},
                        Case{1.0f, true, 0.75f, 0.75f}, Case{0.25f, false, 0.75f, 0.1875f}}) {
    qvdsp_config c = fiir_config();
    c.dsp_gain = k.gain;
    c.output_clamping_enabled = k.clamp;
    RealInstance r;
    ASSERT_EQ(r.build(c, kStereo, kStereo), QVDSP_SUCCESS);
    const auto o = r.level_block(k.in);
    EXPECT_FLOAT_EQ(o[0][5], k.out) << k.gain << " " << k.clamp << " " << k.in;
    EXPECT_FLOAT_EQ(o[1][kBlock - 1], k.out);
  }
}

TEST_F(Instance, DisabledInstancePassesInputsAndReportsNoLatency) {
  RealInstance r;
  ASSERT_EQ(r.build(fiir_config(), kStereo, kStereo), QVDSP_SUCCESS);
  // The gain of 0.5 tells the filtered path from the bypass, and the delay of 100 does the same
  // for the reported latency.
  ASSERT_EQ(load_rc(r.get(), fiir_blob({{0.5f}, {0.5f}}, 100)), QVDSP_SUCCESS);
  ASSERT_EQ(qvdsp_drc_enable(r.get(), true), QVDSP_SUCCESS);
  settle(r);
  EXPECT_EQ(qvdsp_get_latency(r.get()), 100);
  bool on = false;
  ASSERT_EQ(qvdsp_is_enabled(r.get(), &on), QVDSP_SUCCESS);
  EXPECT_TRUE(on);
  ASSERT_EQ(qvdsp_enable(r.get(), false), QVDSP_SUCCESS);
  // The latency follows the request at once, before any block has run, while the audio still needs
  // blocks to change over.
  EXPECT_EQ(qvdsp_get_latency(r.get()), 0);
  settle(r, 3);
  EXPECT_FLOAT_EQ(r.level_block(0.75f)[1][0], 0.75f);
  ASSERT_EQ(qvdsp_enable(r.get(), true), QVDSP_SUCCESS);
  settle(r, 3);
  // 0.75 * 0.5 = 0.375: the filter and its enabled state outlast the time the instance was
  // disabled, with no need to load again.
  EXPECT_FLOAT_EQ(r.level_block(0.75f)[1][0], 0.375f);
  EXPECT_EQ(qvdsp_get_latency(r.get()), 100);
  EXPECT_EQ(qvdsp_reset(r.get()), QVDSP_SUCCESS);
  EXPECT_EQ(qvdsp_enable(nullptr, true), QVDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_is_enabled(r.get(), nullptr), QVDSP_INVALID_ARGUMENT);
}

// A group left out of the configuration answers with its own status, distinct from the one for bad
// arguments, so a caller can tell a missing feature from a mistake.
TEST_F(Instance, SwitchesOfGroupsTheConfigurationLacks) {
  RealInstance r;
  ASSERT_EQ(r.build(fiir_config(), kStereo, kStereo), QVDSP_SUCCESS);
  bool on = true;
  EXPECT_EQ(qvdsp_eq_enable(r.get(), true), QVDSP_NOT_IMPLEMENTED);
  EXPECT_EQ(qvdsp_eq_is_enabled(r.get(), &on), QVDSP_NOT_IMPLEMENTED);
  EXPECT_EQ(qvdsp_bc_enable(r.get(), true), QVDSP_NOT_IMPLEMENTED);
  EXPECT_EQ(qvdsp_bc_is_enabled(r.get(), &on), QVDSP_NOT_IMPLEMENTED);
  EXPECT_EQ(qvdsp_get_input_eq(r.get()), nullptr);
  qvdsp_filter_metadata m{};
  qvdsp_filter_loader* l = nullptr;
  EXPECT_EQ(qvdsp_bc_load_filter(r.get(), &l, &m), QVDSP_NOT_IMPLEMENTED);
  m.filter_tech = 5;
  EXPECT_EQ(qvdsp_drc_load_filter(r.get(), &l, &m), QVDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_drc_load_filter(r.get(), &l, nullptr), QVDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_drc_enable(nullptr, true), QVDSP_INVALID_ARGUMENT);

  qvdsp_config full = fiir_config();
  // Configuring input EQ sections is what creates the EQ object and makes its switch usable.
  full.input_eq_num_sos = 2;
  RealInstance e;
  ASSERT_EQ(e.build(full, kStereo, kStereo), QVDSP_SUCCESS);
  EXPECT_NE(qvdsp_get_input_eq(e.get()), nullptr);
  ASSERT_EQ(qvdsp_eq_enable(e.get(), true), QVDSP_SUCCESS);
  ASSERT_EQ(qvdsp_eq_is_enabled(e.get(), &on), QVDSP_SUCCESS);
  EXPECT_TRUE(on);
}

TEST_F(Instance, StimuliOnlyInstanceHasNoFilterPath) {
  qvdsp_config c = fiir_config();
  c.stimuli_only = true;
  RealInstance r;
  ASSERT_EQ(r.build(c, kStereo, kStereo), QVDSP_SUCCESS);
  bool on = false;
  // Room correction's switch answers with an invalid-argument status here, unlike the EQ,
  // bass-control and sub-sampling switches below. Callers that test for a missing feature must
  // allow for both.
  EXPECT_EQ(qvdsp_drc_enable(r.get(), true), QVDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_drc_is_enabled(r.get(), &on), QVDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_eq_enable(r.get(), true), QVDSP_NOT_IMPLEMENTED);
  EXPECT_EQ(qvdsp_bc_enable(r.get(), true), QVDSP_NOT_IMPLEMENTED);
  EXPECT_EQ(qvdsp_sub_sampling_enable(r.get(), true), QVDSP_NOT_IMPLEMENTED);
  qvdsp_filter_metadata m{};
  qvdsp_filter_loader* l = nullptr;
  EXPECT_EQ(qvdsp_drc_load_filter(r.get(), &l, &m), QVDSP_NOT_IMPLEMENTED);
  EXPECT_EQ(qvdsp_bc_load_filter(r.get(), &l, &m), QVDSP_NOT_IMPLEMENTED);
  EXPECT_EQ(qvdsp_sub_sampling_load_filter(r.get(), &l, &m), QVDSP_NOT_IMPLEMENTED);
  EXPECT_EQ(qvdsp_find_output_delay_gain(r.get()), nullptr);
  EXPECT_EQ(qvdsp_find_input_delay_gain(r.get()), nullptr);
  EXPECT_EQ(qvdsp_get_input_eq(r.get()), nullptr);
  // Until a stimulus plays, the instance is silent.
  const auto o = r.level_block(0.5f);
  for (const auto& ch : o)
    for (float x : ch) ASSERT_EQ(x, 0.0f);
  EXPECT_EQ(qvdsp_get_latency(r.get()), 0);
}

TEST_F(Instance, CachesExistPerConfiguration) {
  // Asks for 3 entries per cache. This has to come before the builds below, since the caches are
  // created with the instance.
  use_lib_params(lib_params(3));
  struct Case {
    qvdsp_bass_control_topology bc;
    bool has_bc;
  };
  for (const Case& k : {Case{QVDSP_BASS_CONTROL_NONE, false}, Case{QVDSP_BASS_CONTROL_IIR, true}}) {
    qvdsp_config c = fiir_config();
    c.bass_control_topology = k.bc;
    RealInstance r;
    const std::vector<int32_t> ins = k.has_bc ? std::vector<int32_t>{0, 0, QVDSP_LFE_GROUP} : kStereo;
    const std::vector<int32_t> outs = k.has_bc ? std::vector<int32_t>{0, 1, QVDSP_SUBWOOFER_OUTPUT} : kStereo;
    ASSERT_EQ(r.build(c, ins, outs), QVDSP_SUCCESS);
    int32_t n = -1;
    EXPECT_EQ(qvdsp_cache_get_num_entries(r.get(), QVDSP_LOADER_ROOM_CORRECTION, &n), QVDSP_SUCCESS);
    EXPECT_EQ(n, 3);
    // Cleared again so that the 3 from the room-correction query can't pass for the bass-control
    // answer.
    n = -1;
    EXPECT_EQ(qvdsp_cache_get_num_entries(r.get(), QVDSP_LOADER_BASS_CONTROL, &n),
              k.has_bc ? QVDSP_SUCCESS : QVDSP_LOAD_NOT_SUPPORTED);
    if (k.has_bc) {
      EXPECT_EQ(n, 3);
    }
    // No sub-sampler cache at 48000.
    EXPECT_EQ(qvdsp_cache_get_num_entries(r.get(), QVDSP_LOADER_SUB_SAMPLER, &n), QVDSP_LOAD_NOT_SUPPORTED);
    // A number that is no loader type is an invalid argument, while a valid type without a cache,
    // as above, is reported as not supported.
    EXPECT_EQ(qvdsp_cache_get_num_entries(r.get(), 3, &n), QVDSP_INVALID_ARGUMENT);
    EXPECT_EQ(qvdsp_cache_validate(r.get(), QVDSP_LOADER_ROOM_CORRECTION), QVDSP_SUCCESS);
    EXPECT_EQ(qvdsp_cache_validate(r.get(), 7), QVDSP_INVALID_ARGUMENT);
  }

  // From a byte budget: the budget over the sum of the largest blobs.
  qvdsp_config c = fiir_config();
  const int32_t ins[] = {0, 1};
  const qvdsp_io_config io = {2, ins, 2, ins};
  const uint64_t rc = qvdsp_live_filter_max_size(&c, &io);
  ASSERT_GT(rc, 0u);
  // Budgets exactly five blobs, each rounded up to 16 bytes, plus 10 bytes that are too few for a
  // sixth. If the largest blob were 100 bytes, a slot would take 112, the budget would be 570, and
  // 570 / 112 gives 5.
  use_lib_params(lib_params(0, 5 * ((rc + 15) / 16 * 16) + 10));
  RealInstance r;
  ASSERT_EQ(r.build(c, kStereo, kStereo), QVDSP_SUCCESS);
  int32_t n = -1;
  EXPECT_EQ(qvdsp_cache_get_num_entries(r.get(), QVDSP_LOADER_ROOM_CORRECTION, &n), QVDSP_SUCCESS);
  EXPECT_EQ(n, 5);

  // Without a count or a budget there is no cache.
  use_lib_params(lib_params());
  RealInstance none;
  ASSERT_EQ(none.build(c, kStereo, kStereo), QVDSP_SUCCESS);
  EXPECT_EQ(qvdsp_cache_get_num_entries(none.get(), QVDSP_LOADER_ROOM_CORRECTION, &n), QVDSP_LOAD_NOT_SUPPORTED);
  EXPECT_EQ(qvdsp_cache_store(none.get(), QVDSP_LOADER_ROOM_CORRECTION, 0, 5, "x", 1), QVDSP_LOAD_NOT_SUPPORTED);
}

TEST_F(Instance, CacheReplayOfAReloadedFilterGivesIdenticalOutput) {
  // Two entries are enough to hold both filters, so loading the second does not push out the first
  // before it is asked for again.
  use_lib_params(lib_params(2));
  RealInstance r;
  ASSERT_EQ(r.build(fiir_config(), kStereo, kStereo), QVDSP_SUCCESS);
  int commits = 0;
  ASSERT_EQ(qvdsp_set_commit_callback(
                r.get(), [](void* user, uint32_t type, const qvdsp_filter_metadata*) {
                  if (type == QVDSP_LOADER_ROOM_CORRECTION) ++*static_cast<int*>(user);
                },
                &commits),
            QVDSP_SUCCESS);
  // The refused call must leave the earlier callback in place; the count of 3 at the end depends
  // on it.
  EXPECT_EQ(qvdsp_set_commit_callback(r.get(), nullptr, nullptr), QVDSP_INVALID_ARGUMENT);
  const auto first = fiir_blob({{0.5f, 0.25f, -0.125f}, {0.0f, 1.0f}}, 12);
  const auto second = fiir_blob({{-1.0f}, {0.75f}});
  ASSERT_EQ(qvdsp_drc_enable(r.get(), true), QVDSP_SUCCESS);
  ASSERT_EQ(load_rc(r.get(), first, 7), QVDSP_SUCCESS);
  settle(r);
  const auto h1 = impulse_response(r, kBlock);
  ASSERT_EQ(load_rc(r.get(), second, 8), QVDSP_SUCCESS);
  settle(r);
  EXPECT_NE(impulse_response(r, kBlock), h1);
  // The same filter id, 7, finds the stored blob.
  EXPECT_EQ(load_rc(r.get(), first, 7), QVDSP_CACHE_HIT);
  settle(r);
  // Compared for exact equality, without a tolerance: a replay from the cache must give the same
  // filter bit for bit, and its latency of 12 must return with it.
  EXPECT_EQ(impulse_response(r, kBlock), h1);
  EXPECT_EQ(qvdsp_get_latency(r.get()), 12);
  // Two ordinary loads and one cache hit: a replay is reported to the callback like any other
  // commit.
  EXPECT_EQ(commits, 3);
}

}  // namespace

namespace {

struct EventLog {
  std::vector<std::pair<int32_t, int32_t>> events;
  // Static, so that it can serve as a plain callback; the log to write to arrives through the user
  // pointer.
  static void record(void* user, const qvdsp_stimuli_event* e) {
    static_cast<EventLog*>(user)->events.emplace_back(e->kind, e->channel);
  }
};

qvdsp_config short_sweeps(qvdsp_config c) {
  // Shortens the sweeps to half a second to keep the number of blocks down.
  c.log_sweep_options.length = 0.5f;
  return c;
}

TEST_F(Instance, StimuliReplaceTheFilterPathWhilePlaying) {
  RealInstance r;
  ASSERT_EQ(r.build(short_sweeps(fiir_config()), kStereo, kStereo), QVDSP_SUCCESS);
  EXPECT_FLOAT_EQ(r.level_block(0.5f)[0][7], 0.5f);
  EventLog log;
  ASSERT_EQ(qvdsp_stimuli_start(r.get(), &EventLog::record, &log, nullptr, 0), QVDSP_SUCCESS);
  // Channels 0, 1, then 0 again, each a sweep and half a second of gap, after two blocks of silence.
  const int32_t sweep = static_cast<int32_t>(48000 * 0.5f + 0.5f);
  // Three rounds of 24000 sweep and 24000 gap samples plus 512 of silence make 144512. The loop
  // below runs four blocks longer, so the closing event also falls inside it.
  const int64_t total = 3 * (sweep + 24000) + 2 * kBlock;
  double energy[2] = {0, 0};
  int64_t played = 0;
  qvdsp_stimuli_watchdog_info info{};
  while (played < total + 4 * kBlock) {
    const auto o = r.level_block(0.5f);
    for (int ch = 0; ch < 2; ++ch)
      for (float x : o[ch]) energy[ch] += static_cast<double>(x) * x;
    played += kBlock;
    ASSERT_EQ(qvdsp_stimuli_watchdog(r.get(), &info), QVDSP_SUCCESS);
  }
  EXPECT_FLOAT_EQ(info.progress, 1.0f);
  EXPECT_GT(energy[0], 1.0);
  EXPECT_GT(energy[1], 1.0);
  // Pairs of event kind and channel. The first and last belong to the whole run and carry channel
  // -1; between them each round gives kind 2 and then kind 3, for channels 0, 1 and 0.
  const std::vector<std::pair<int32_t, int32_t>> want = {{0, -1}, {2, 0}, {3, 0}, {2, 1}, {3, 1}, {2, 0}, {3, 0}, {1, -1}};
  EXPECT_EQ(log.events, want);

  // Stopping brings the filter path back.
  ASSERT_EQ(qvdsp_stimuli_stop(r.get()), QVDSP_SUCCESS);
  settle(r, 3);
  EXPECT_FLOAT_EQ(r.level_block(0.5f)[1][7], 0.5f);
  // The stimulus calls answer a null instance with an off-line status, unlike the invalid-argument
  // status of the other instance calls. The cast gives the null pointer its instance type.
  EXPECT_EQ(qvdsp_stimuli_stop(static_cast<qvdsp*>(nullptr)), QVDSP_OFF_LINE);
  EXPECT_EQ(qvdsp_stimuli_start(static_cast<qvdsp*>(nullptr), nullptr, nullptr, nullptr, 0), QVDSP_OFF_LINE);
  float atten = -1;
  EXPECT_EQ(qvdsp_stimuli_set_channel_atten(r.get(), 1, 100.5f), QVDSP_INVALID_ARGUMENT);
  ASSERT_EQ(qvdsp_stimuli_set_channel_atten(r.get(), 1, 20.0f), QVDSP_SUCCESS);
  ASSERT_EQ(qvdsp_stimuli_get_channel_atten(r.get(), 1, &atten), QVDSP_SUCCESS);
  EXPECT_NEAR(atten, 20.0f, 1e-4f);
}

TEST_F(Instance, StimuliOnlyInstancePlaysLevelCalibration) {
  qvdsp_config c = fiir_config();
  c.stimuli_only = true;
  RealInstance r;
  ASSERT_EQ(r.build(c, kStereo, kStereo), QVDSP_SUCCESS);
  ASSERT_EQ(qvdsp_stimuli_level_cal_start(r.get(), 1), QVDSP_SUCCESS);
  EXPECT_EQ(qvdsp_stimuli_level_cal_start(r.get(), 2), QVDSP_GENERAL_FAILURE);
  double energy[2] = {0, 0};
  for (int b = 0; b < 40; ++b) {
    const auto o = r.level_block(0.5f);
    for (int ch = 0; ch < 2; ++ch)
      for (float x : o[ch]) energy[ch] += static_cast<double>(x) * x;
  }
  // Calibration plays on channel 1 alone, so channel 0 must stay silent although its input is at
  // 0.5.
  EXPECT_LT(energy[0], 1e-20);
  EXPECT_GT(energy[1], 0.1);
  // There is no filter path to return to in this kind of instance, so stopping leads to silence
  // and not to the input.
  ASSERT_EQ(qvdsp_stimuli_stop(r.get()), QVDSP_SUCCESS);
  settle(r, 3);
  for (const auto& ch : r.level_block(0.5f))
    for (float x : ch) ASSERT_EQ(x, 0.0f);
}

}  // namespace

namespace {

// Writes a level into every output, then fails the block.
int32_t failing_type() { return 9997; }
int32_t failing_latency(nxdsp_processor*) { return 0; }
int32_t failing_reset(nxdsp_processor*) { return 0; }
// Fills only the first half of each output before failing. The instance then has a partly written
// block on its hands, and the test can check that none of it gets out.
void failing_process(nxdsp_processor*, nxdsp_status* status, const float* const*, int32_t, float* const* out,
                     int32_t num_out, uint32_t frames, int32_t) {
  for (int32_t c = 0; c < num_out; ++c)
    for (uint32_t i = 0; i < frames / 2; ++i) out[c][i] = 0.7f;
  NXDSP_FAIL(status, NXDSP_ERROR);
}

TEST_F(Instance, ABlockThatFailsInsideLeavesSilence) {
  RealInstance r;
  ASSERT_EQ(r.build(fiir_config(), kStereo, kStereo), QVDSP_SUCCESS);
  static const nxdsp_processor_ops ops = {failing_type, failing_latency, failing_reset, failing_process};
  nxdsp_processor failing{&ops};
  nxdsp_processor* saved = r.get()->instance_switch->lane[0];
  // Puts the failing processor in the place of the lane that is playing, so the error arises
  // inside the instance and has to travel up through it.
  r.get()->instance_switch->lane[0] = &failing;
  int32_t status = 0;
  const auto o = r.block({std::vector<float>(kBlock, 0.5f), std::vector<float>(kBlock, 0.5f)}, &status);
  r.get()->instance_switch->lane[0] = saved;
  EXPECT_EQ(status, NXDSP_ERROR);
  for (const auto& ch : o)
    for (float x : ch) ASSERT_EQ(x, 0.0f);
  // The error affects one block only; the next one plays normally.
  EXPECT_FLOAT_EQ(r.level_block(0.5f)[0][3], 0.5f);
}

}  // namespace

namespace {

std::vector<uint8_t> ss_blob(int32_t cells, float tap, int32_t ntaps) {
  return qvdsp_test::written([&](nxdsp_allocator* a) {
    qvdsp_filter_writer_subsamp_header(a, cells);
    std::vector<float> taps(ntaps, 0.0f);
    // Only the first tap is set, which makes each cell a plain gain. The check keeps an empty tap
    // list from being indexed.
    if (ntaps > 0) taps[0] = tap;
    for (int32_t c = 0; c < cells; ++c)
      qvdsp_filter_writer_subsamp_cell(a, static_cast<uint32_t>(c), static_cast<uint32_t>(c), 0, taps.data(), ntaps);
  });
}

TEST_F(Instance, SubSamplerRatesComposeTheirLatencyAndCaches) {
  use_lib_params(lib_params(2));
  struct Case {
    int32_t rate;
    int32_t factor;
    int32_t ss_entries;
  };
  // The factor brings each rate down to 48000: 96000 / 2 and 192000 / 4. With a library count of
  // 2, the sub-sampler cache has 2 entries at factor 2 and 4 at factor 4, while the
  // room-correction cache stays at 2.
  for (const Case& k : {Case{96000, 2, 2}, Case{192000, 4, 4}}) {
    RealInstance r;
    ASSERT_EQ(r.build(fiir_config(), kStereo, kStereo, k.rate, 512), QVDSP_SUCCESS) << k.rate;
    EXPECT_EQ(qvdsp_instance_decimation(r.get()), k.factor);
    int32_t n = -1;
    ASSERT_EQ(qvdsp_cache_get_num_entries(r.get(), QVDSP_LOADER_SUB_SAMPLER, &n), QVDSP_SUCCESS);
    EXPECT_EQ(n, k.ss_entries);
    ASSERT_EQ(qvdsp_cache_get_num_entries(r.get(), QVDSP_LOADER_ROOM_CORRECTION, &n), QVDSP_SUCCESS);
    EXPECT_EQ(n, 2);

    // The path below the instance switch is the sub-sampler's; room correction adds its
    // blob's delay at the base rate, times the factor.
    const int32_t ss_latency = qvdsp_subsamp_latency(r.get()->subsampler);
    EXPECT_GT(ss_latency, 0);
    EXPECT_EQ(qvdsp_get_latency(r.get()), ss_latency);
    ASSERT_EQ(load_rc(r.get(), fiir_blob({{1.0f}, {1.0f}}, 10), 21), QVDSP_SUCCESS);
    ASSERT_EQ(qvdsp_drc_enable(r.get(), true), QVDSP_SUCCESS);
    settle(r);
    // The blob's 10 samples count at the base rate, so at the full rate they are 20 at 96000 and
    // 40 at 192000, on top of the sub-sampler's own latency.
    EXPECT_EQ(qvdsp_get_latency(r.get()), ss_latency + 10 * k.factor);

    // A sub-sampler blob loads through the instance and commits; the switch follows its enable.
    bool on = false;
    ASSERT_EQ(qvdsp_sub_sampling_is_enabled(r.get(), &on), QVDSP_SUCCESS);
    EXPECT_TRUE(on);
    int commits = 0;
    qvdsp_set_commit_callback(
        r.get(), [](void* user, uint32_t type, const qvdsp_filter_metadata*) {
          if (type == QVDSP_LOADER_SUB_SAMPLER) ++*static_cast<int*>(user);
        },
        &commits);
    qvdsp_filter_metadata m{};
    m.filter_id = 99;
    qvdsp_filter_loader* l = nullptr;
    ASSERT_EQ(qvdsp_sub_sampling_load_filter(r.get(), &l, &m), QVDSP_SUCCESS);
    const auto blob = ss_blob(2, 0.5f, 8);
    qvdsp_status st = QVDSP_LOAD_NOT_READY;
    // The lane may still be busy, so each refused write is followed by one block of processing. At
    // most 40 attempts are made.
    for (int b = 0; b < 40 && st == QVDSP_LOAD_NOT_READY; ++b) {
      st = write_blob(l, blob);
      if (st == QVDSP_LOAD_NOT_READY) r.level_block(0.0f);
    }
    ASSERT_EQ(st, QVDSP_READY_TO_COMMIT);
    ASSERT_EQ(qvdsp_filter_loader_commit(l), QVDSP_SUCCESS);
    // Checked straight after the commit with no block in between, so the callback must have run by
    // the time the commit returns.
    EXPECT_EQ(commits, 1);
    settle(r);
    ASSERT_EQ(qvdsp_sub_sampling_enable(r.get(), false), QVDSP_SUCCESS);
    settle(r);
    ASSERT_EQ(qvdsp_sub_sampling_is_enabled(r.get(), &on), QVDSP_SUCCESS);
    EXPECT_FALSE(on);
    EXPECT_EQ(qvdsp_sub_sampling_is_enabled(r.get(), nullptr), QVDSP_INVALID_ARGUMENT);
  }

  // At base rates there is no full-rate switch and no sub-sampler cache.
  RealInstance base;
  ASSERT_EQ(base.build(fiir_config(), kStereo, kStereo, 48000, kBlock), QVDSP_SUCCESS);
  bool on = false;
  int32_t n = 0;
  EXPECT_EQ(qvdsp_sub_sampling_is_enabled(base.get(), &on), QVDSP_GENERAL_FAILURE);
  EXPECT_EQ(qvdsp_cache_get_num_entries(base.get(), QVDSP_LOADER_SUB_SAMPLER, &n), QVDSP_LOAD_NOT_SUPPORTED);
}

TEST_F(Instance, DelayGainProcessorsAreFoundThroughTheInstance) {
  qvdsp_config c = fiir_config();
  c.delay_gain_enabled = true;
  c.input_delay_gain_enabled = true;
  RealInstance r;
  ASSERT_EQ(r.build(c, kStereo, kStereo), QVDSP_SUCCESS);
  qvdsp_delay_gain* out = qvdsp_find_output_delay_gain(r.get());
  qvdsp_delay_gain* in = qvdsp_find_input_delay_gain(r.get());
  ASSERT_NE(out, nullptr);
  ASSERT_NE(in, nullptr);
  EXPECT_NE(out, in);
  // The gain is set for channel 1 only and takes effect once gains are enabled, so 0.5 stays 0.5
  // on channel 0 and becomes 0.25 on channel 1.
  ASSERT_EQ(qvdsp_delay_gain_set_gain(out, 1, 0.5f), QVDSP_SUCCESS);
  ASSERT_EQ(qvdsp_delay_gain_enable_gain(out, true), QVDSP_SUCCESS);
  settle(r, 2);
  const auto o = r.level_block(0.5f);
  EXPECT_FLOAT_EQ(o[0][9], 0.5f);
  EXPECT_FLOAT_EQ(o[1][9], 0.25f);

  // Without the two configuration flags neither processor exists, so callers must be ready for
  // null from both lookups.
  RealInstance plain;
  ASSERT_EQ(plain.build(fiir_config(), kStereo, kStereo), QVDSP_SUCCESS);
  EXPECT_EQ(qvdsp_find_output_delay_gain(plain.get()), nullptr);
  EXPECT_EQ(qvdsp_find_input_delay_gain(plain.get()), nullptr);
}

}  // namespace

}  // namespace instance_test
