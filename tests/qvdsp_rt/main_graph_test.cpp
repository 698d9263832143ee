/*
 * Plays constant levels and known signals through the main graph and the aligned bypass, block by
 * block on the test thread, and checks the samples that come out. The graph tests share a fixture:
 * build() ties a graph and a FIIR loader to the same room correction group, load_gain() commits a
 * filter through that loader, and block() is what moves fades and lane switches forward. With a
 * constant input the output level tells which path plays, and the samples between two levels
 * measure a fade. The bypass tests fill its ring with loud values, reset it, and compare it with a
 * model that computes each sample from the signal's formula.
 */
#include "qvdsp_rt/main_graph.h"

#include <gtest/gtest.h>

#include "tests/qvdsp_rt/helpers/written_blob.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../nxdsp/helpers/build_twice.h"
#include "qvdsp_rt/aligned_bypass.h"
#include "qvdsp_rt/filter_writer.h"

namespace main_graph_test {

namespace {

constexpr int32_t kRate = 48000;
constexpr int32_t kBlock = 256;

const int32_t kTwoInputs[] = {0, 1};
const int32_t kTwoOutputs[] = {0, 1};
// The struct points at the channel arrays and a copy of it shares them, so the arrays are
// constants that outlive every graph built from them.
const qvdsp_io_config kStereo = {2, kTwoInputs, 2, kTwoOutputs};
const int32_t kBcInputs[] = {0, 0, QVDSP_LFE_GROUP};
const int32_t kBcOutputs[] = {0, 1, QVDSP_SUBWOOFER_OUTPUT};
const qvdsp_io_config kBcIo = {3, kBcInputs, 3, kBcOutputs};

using qvdsp_test::written;

// build() comes first in every test, as block() and load_gain() use the graph and loader it makes.
// The helpers that assert return void because the ASSERT macros need that; a failure in one leaves
// the helper but not the test that called it.
class MainGraph : public testing::Test {
 protected:
  void build(const qvdsp_config& config, const qvdsp_io_config& io) {
    config_ = config;
    io_ = io;
    // Graph and loader are made from one allocator in one callable, so both lie in the memory that
    // pass_ holds.
    ASSERT_TRUE(pass_.build([&](nxdsp_allocator* a) {
      qvdsp_main_graph_create(a, &graph_, &config_, &io_, kRate, kBlock);
      // The loader gets the same tap and section limits the graph was configured with, since the
      // filters it accepts go into processors of that size.
      const qvdsp_fiir_limits limits = {config_.topology_details.fiir.max_num_fir_taps,
                                        config_.topology_details.fiir.max_num_iir_sections};
      qvdsp_fiir_loader_create(a, &loader_, &limits);
    }));
    ASSERT_NE(graph_, nullptr);
    // The host carries the graph's own group, so a commit through the loader switches the
    // crossfade that block() plays, and enabling the group acts on the same one.
    host_.num_lanes = graph_->num_lanes;
    host_.groups[QVDSP_GROUP_ROOM_CORRECTION] = qvdsp_main_graph_group(graph_, QVDSP_GROUP_ROOM_CORRECTION);
    qvdsp_fiir_loader_bind(loader_, &host_, graph_->rc[0], graph_->rc[1]);
  }

  // One block of a constant `level` on every input; returns every output.
  std::vector<std::vector<float>> block(float level) {
    // Outputs start at -7, a level no test expects, so an output the graph leaves unwritten fails
    // the comparison instead of passing as silence.
    std::vector<std::vector<float>> in(io_.num_inputs, std::vector<float>(kBlock, level)),
        out(io_.num_outputs, std::vector<float>(kBlock, -7.0f));
    std::vector<const float*> ins;
    std::vector<float*> outs;
    for (auto& c : in) ins.push_back(c.data());
    for (auto& c : out) outs.push_back(c.data());
    nxdsp_status status;
    nxdsp_status_init(&status);
    nxdsp_processor_process(&graph_->base, &status, ins.data(), io_.num_inputs, outs.data(), io_.num_outputs,
                            kBlock, 0);
    EXPECT_EQ(status.code, 0u);
    return out;
  }

  // A FIIR filter of one tap of `gain` on every channel, loaded and committed.
  void load_gain(float gain) {
    const auto blob = written([&](nxdsp_allocator* a) {
      qvdsp_filter_writer w;
      qvdsp_filter_writer_open_rc(a, &w, QVDSP_BLOB_FIIR, 0, io_.num_outputs);
      for (int32_t c = 0; c < io_.num_outputs; ++c)
        qvdsp_filter_writer_fiir_cell(&w, static_cast<uint32_t>(c), &gain, 1, nullptr, 0);
    });
    // No blocks run during the load, so the lane being written must already be free: any answer
    // other than a request for more ends the loop and fails the assertion below.
    qvdsp_filter_metadata m{};
    qvdsp_filter_loader* l = nullptr;
    ASSERT_EQ(qvdsp_fiir_loader_open(loader_, &m, nullptr, &l), QVDSP_SUCCESS);
    uint64_t done = 0;
    qvdsp_status st = QVDSP_LOAD_MORE;
    while (st == QVDSP_LOAD_MORE && done < blob.size()) {
      // A write may take fewer bytes than it was offered, so the next one starts after what was
      // consumed.
      uint64_t consumed = 0;
      st = qvdsp_filter_loader_write(l, blob.data() + done, blob.size() - done, &consumed);
      done += consumed;
    }
    ASSERT_EQ(st, QVDSP_READY_TO_COMMIT);
    ASSERT_EQ(qvdsp_filter_loader_commit(l), QVDSP_SUCCESS);
  }

  // Copies of what build() was given, kept so that a test can set the graph up again with the same
  // values.
  qvdsp_config config_{};
  qvdsp_io_config io_{};
  nxdsp_test::TwoPass pass_;
  qvdsp_main_graph* graph_ = nullptr;
  qvdsp_fiir_loader* loader_ = nullptr;
  qvdsp_loader_host host_{};
};

// The smallest set-up: no input EQ and no bass control, which leaves room correction as the one
// group to hear. Tests that need the others switch them on in the returned copy.
qvdsp_config fiir(bool bypass, int32_t lanes = 2) {
  qvdsp_config c = *qvdsp_default_config();
  c.live_topology = QVDSP_LIVE_TOPOLOGY_FIIR;
  c.drc_bypass_processor_enabled = bypass;
  c.num_lanes = lanes;
  c.input_eq_num_sos = 0;
  c.bass_control_topology = QVDSP_BASS_CONTROL_NONE;
  return c;
}

TEST_F(MainGraph, EveryGroupStartsMutedToItsBypass) {
  qvdsp_config c = fiir(true);
  c.input_eq_num_sos = 2;
  c.bass_control_topology = QVDSP_BASS_CONTROL_IIR;
  build(c, kBcIo);
  // 48 kHz has no sub-sampler group, so that slot is expected to be null while the other three
  // exist.
  EXPECT_EQ(nxdsp_processor_type(&graph_->base), NXDSP_TYPE_MAIN_GRAPH);
  EXPECT_NE(qvdsp_main_graph_group(graph_, QVDSP_GROUP_INPUT_EQ), nullptr);
  EXPECT_NE(qvdsp_main_graph_group(graph_, QVDSP_GROUP_BASS_CONTROL), nullptr);
  EXPECT_EQ(qvdsp_main_graph_group(graph_, QVDSP_GROUP_BASS_CONTROL)->extra, &graph_->bc_bypass->base);
  EXPECT_EQ(qvdsp_main_graph_group(graph_, QVDSP_GROUP_SUB_SAMPLER), nullptr);
  // The comparison is exact: three muted groups in series must hand the input on bit for bit,
  // without a gain or a rounding step.
  for (int i = 0; i < 3; ++i) {
    auto out = block(0.25f);
    for (const auto& channel : out)
      for (float x : channel) EXPECT_EQ(x, 0.25f);
  }
  for (int32_t g : {int32_t{QVDSP_GROUP_INPUT_EQ}, int32_t{QVDSP_GROUP_BASS_CONTROL}, int32_t{QVDSP_GROUP_ROOM_CORRECTION}}) {
    EXPECT_FALSE(qvdsp_group_is_enabled(qvdsp_main_graph_group(graph_, g)));
    EXPECT_EQ(nxdsp_xfade_get_state(graph_->groups[g].xfade), NXDSP_XFADE_MUTED);
  }
}

TEST_F(MainGraph, RoomCorrectionWithoutBypassIsSilentUntilEnabled) {
  // With the bypass off nothing stands in for the muted group, so the output is written as zeros
  // rather than as the input.
  build(fiir(false), kStereo);
  EXPECT_EQ(qvdsp_main_graph_group(graph_, QVDSP_GROUP_INPUT_EQ), nullptr);
  EXPECT_EQ(qvdsp_main_graph_group(graph_, QVDSP_GROUP_BASS_CONTROL), nullptr);
  auto out = block(0.5f);
  for (float x : out[1]) EXPECT_EQ(x, 0.0f);
}

TEST_F(MainGraph, EnablingFadesInOverTwentyMillisecondsOfWholeBlocks) {
  // 20 ms rounded up to whole blocks: at 48000 that is 960 samples, so 4 blocks of 256 give 1024;
  // at 44100 it is 882, so 14 blocks of 64 give 896; at 96000 it is 1920, exactly 15 blocks of
  // 128.
  EXPECT_EQ(qvdsp_main_graph_fade_length(48000, 256), 1024);
  EXPECT_EQ(qvdsp_main_graph_fade_length(44100, 64), 896);
  EXPECT_EQ(qvdsp_main_graph_fade_length(96000, 128), 1920);
  build(fiir(true), kStereo);
  EXPECT_EQ(graph_->fade_length, 1024);
  block(1.0f);
  load_gain(0.5f);
  qvdsp_group_set_enabled(qvdsp_main_graph_group(graph_, QVDSP_GROUP_ROOM_CORRECTION), true);
  // The bypass plays 1.0 and the filter 0.5, so each sample strictly between them belongs to the
  // fade and their count is its length.
  int between = 0;
  bool settled = false;
  // Twelve blocks are 3072 samples, three times the fade. The flag is overwritten on each pass, so
  // it reports the last block alone.
  for (int b = 0; b < 12; ++b) {
    auto out = block(1.0f);
    for (float x : out[0]) {
      EXPECT_GE(x, 0.5f - 1e-6f);
      EXPECT_LE(x, 1.0f + 1e-6f);
      if (x > 0.5f + 1e-6f && x < 1.0f - 1e-6f) ++between;
    }
    settled = std::fabs(out[0][kBlock - 1] - 0.5f) < 1e-6f;
  }
  EXPECT_TRUE(settled);
  // The fade itself, give or take its two end points.
  EXPECT_GE(between, 1024 - 2);
  EXPECT_LE(between, 1024);
}

// A commit's lane is read in, one share per block, before its crossfade starts (the
// active lane playing alone meanwhile); the crossfade then keeps its length. A lane no
// larger than one share comes in with the next block, as a lane always did.
TEST_F(MainGraph, ACommittedLaneIsReadInShareByShareBeforeItsCrossfade) {
  build(fiir(true), kStereo);
  block(1.0f);
  load_gain(0.5f);
  qvdsp_group_set_enabled(qvdsp_main_graph_group(graph_, QVDSP_GROUP_ROOM_CORRECTION), true);
  for (int b = 0; b < 12; ++b) block(1.0f);
  // The first filter has faded in completely here, so the rounds below start from a steady 0.5.
  nxdsp_xfade* x = qvdsp_main_graph_group(graph_, QVDSP_GROUP_ROOM_CORRECTION)->xfade;
  const uint64_t share = graph_->rc_warm_share;
  ASSERT_GT(share, 0u);

  struct Round {
    uint64_t share;
    float gain;
  };
  float playing = 0.5f;
  // The first round shrinks the share to 4096 bytes so that the lane needs several blocks; the
  // second puts the graph's own share back. Each gain differs from the one playing, otherwise no
  // sample would lie between them and the fade could not be counted.
  for (const Round& round : {Round{4096, 0.25f}, Round{share, 1.0f}}) {
    SCOPED_TRACE(round.gain);
    graph_->rc_warm_share = round.share;
    // Taken before the load: of the two lanes the commit brings in the one not playing, and it is
    // that lane's memory that gets read.
    int32_t active = -1;
    nxdsp_xfade_get_active_lane(x, &active);
    uint64_t lane_bytes = 0;
    for (const qvdsp_memory_span& span : graph_->rc_memory[1 - active]) lane_bytes += span.bytes;
    ASSERT_GT(lane_bytes, 4096u) << "the lane's memory was not found";
    // The division rounds up: a lane of 10000 bytes at 4096 a block takes (10000 + 4095) / 4096 =
    // 3 blocks. A lane that fits in one share waits for none.
    const uint64_t wait = lane_bytes <= round.share ? 0 : (lane_bytes + round.share - 1) / round.share;
    load_gain(round.gain);
    uint64_t alone = 0;
    int between = 0;
    // The blocks of waiting, four for the 1024 samples of the fade, and two to spare.
    for (int b = 0; b < 4 + static_cast<int>(wait) + 2; ++b) {
      const auto out = block(1.0f);
      // Looking at the last sample leaves out the block in which the crossfade starts, since by
      // its end the level has already moved.
      if (nxdsp_xfade_switch_pending(x) && std::fabs(out[0][kBlock - 1] - playing) < 1e-6f) ++alone;
      for (float v : out[0])
        if (std::fabs(v - playing) > 1e-6f && std::fabs(v - round.gain) > 1e-6f) ++between;
    }
    EXPECT_EQ(alone, wait);
    // The fade itself, give or take the few samples at its ends within rounding of them.
    EXPECT_GE(between, 1024 - 4);
    EXPECT_LE(between, 1024);
    EXPECT_FLOAT_EQ(block(1.0f)[0][0], round.gain);
    playing = round.gain;
  }
}

TEST_F(MainGraph, ANewSetUpMutesEveryGroupAndDropsItsFilter) {
  build(fiir(true, 1), kStereo);
  block(1.0f);
  load_gain(0.5f);
  qvdsp_group_set_enabled(qvdsp_main_graph_group(graph_, QVDSP_GROUP_ROOM_CORRECTION), true);
  for (int b = 0; b < 10; ++b) block(1.0f);
  EXPECT_FLOAT_EQ(block(1.0f)[0][0], 0.5f);
  // The second set-up runs on a graph that is enabled and playing 0.5. The whole next block must
  // be 1.0, so neither the old level nor a fade away from it may be heard.
  ASSERT_EQ(qvdsp_main_graph_init(graph_, &config_, &io_, kRate, kBlock), NXDSP_OK);
  EXPECT_FALSE(qvdsp_group_is_enabled(qvdsp_main_graph_group(graph_, QVDSP_GROUP_ROOM_CORRECTION)));
  auto out = block(1.0f);
  for (float x : out[0]) EXPECT_EQ(x, 1.0f);
}

TEST(MainGraphCreate, RefusesChannelsTheRoomCorrectionCannotMap) {
  const qvdsp_config c = fiir(true);
  const int32_t three[] = {0, 1, 2};
  // Two inputs against three outputs: the refusal already comes from the sizing pass, before a
  // graph exists.
  const qvdsp_io_config io = {2, kTwoInputs, 3, three};
  EXPECT_NE(nxdsp_test::TwoPass::sizing_error([&](nxdsp_allocator* a) {
              qvdsp_main_graph* g = nullptr;
              qvdsp_main_graph_create(a, &g, &c, &io, kRate, kBlock);
            }),
            0);
  qvdsp_config mr = c;
  mr.live_topology = QVDSP_LIVE_TOPOLOGY_MRFIR;
  mr.topology_details.mrfir.resampler_type = static_cast<qvdsp_resampler_type>(3);
  nxdsp_test::last_error();
  EXPECT_NE(nxdsp_test::TwoPass::sizing_error([&](nxdsp_allocator* a) {
              qvdsp_main_graph* g = nullptr;
              qvdsp_main_graph_create(a, &g, &mr, &kStereo, kRate, kBlock);
            }),
            0);
  // A non-zero status would not tell which check refused the graph; the message ties it to the
  // resampler type.
  EXPECT_NE(nxdsp_test::last_error().find("Config resampler type error"), std::string::npos);
}

TEST(MainGraphCreate, LiveTopologyTwoBuildsMultiRateRoomCorrectionInEveryLane) {
  qvdsp_config c = fiir(true);
  c.live_topology = QVDSP_LIVE_TOPOLOGY_MRFIR;
  nxdsp_test::TwoPass pass;
  qvdsp_main_graph* g = nullptr;
  ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) { qvdsp_main_graph_create(a, &g, &c, &kStereo, kRate, kBlock); }))
      << nxdsp_test::last_error();
  ASSERT_NE(g, nullptr);
  // The type is read from the processor inside each lane's wrapper, and both lanes are checked
  // because either may be the one that plays.
  for (int lane = 0; lane < 2; ++lane) {
    ASSERT_NE(g->rc[lane], nullptr);
    EXPECT_EQ(nxdsp_processor_type(g->rc[lane]->inner), NXDSP_TYPE_MRFIR_RC);
  }
  EXPECT_EQ(qvdsp_main_graph_init(g, &c, &kStereo, kRate, kBlock), NXDSP_OK);
}

}  // namespace

}  // namespace main_graph_test

// The room correction's bypass and the sub-sampler's full-rate band: the aligned bypass.
namespace aligned_bypass_test {

namespace {

// With three channels each gets its own share of an extra delay, extra * (c + 1) / 3 in whole
// samples: 300 becomes 100, 200 and 300, and 40 becomes 13, 26 and 40.
constexpr int32_t kChannels = 3;

// Every sample distinct and never zero, so a sample read from before a reset, a wrong delay
// or a wrong weight shows.
float signal(int32_t channel, int64_t n) {
  // Values lie between 0.5 and 20.51, far below the loud history of 1000 and more. A channel
  // repeats after 20011 samples, beyond the 14080 of the longest case, so a wrong delay cannot
  // land on an equal value.
  return n < 0 ? 0.0f : 0.001f * static_cast<float>((n * 7919 + 104729 * (channel + 1)) % 20011) + 0.5f;
}

// The context of the follow callback. The test changes it between calls, and it has to live as
// long as the bypass is processed.
struct Follow {
  int32_t extra[kChannels] = {};
};

int32_t follow_of(void* context, int32_t channel) { return static_cast<Follow*>(context)->extra[channel]; }

// What the bypass plays, from an unbounded history of everything since the reset: per
// channel the delay that plays, the one it comes from and how far the change has gone.
struct Model {
  // Fade length, curve, base delay and capacity are read from the bypass itself, so the comparison
  // covers how the curve is applied and not its shape.
  explicit Model(const qvdsp_aligned_bypass* bypass) : b(bypass) {}
  const qvdsp_aligned_bypass* b;
  int64_t since_reset = 0;
  std::vector<int32_t> delay, from, position;

  void reset(const Follow& f) {
    since_reset = 0;
    delay.assign(kChannels, 0);
    from.assign(kChannels, 0);
    // A position at the fade length means no change is under way: after a reset the delay stands
    // at its target at once, without a fade.
    position.assign(kChannels, b->fade_len);
    for (int32_t c = 0; c < kChannels; ++c) delay[c] = from[c] = target(f, c);
  }
  int32_t target(const Follow& f, int32_t c) const {
    int32_t d = b->base_delay + f.extra[c];
    return d < 0 ? 0 : d > b->capacity ? b->capacity : d;
  }
  float at(int32_t c, int64_t n) const { return n < 0 ? 0.0f : signal(c, n); }
  // The outputs of the next block of `frames` over `prefill` (accumulate) or alone.
  std::vector<float> block(const Follow& f, int32_t c, int32_t frames, bool accumulate, float prefill) {
    // A new target is taken up only at the start of a block and only once the previous change has
    // finished; one that arrives earlier waits. Calling this once per channel and block matters,
    // because it advances the fade position.
    if (position[c] >= b->fade_len && target(f, c) != delay[c]) {
      from[c] = delay[c];
      delay[c] = target(f, c);
      position[c] = 0;
    }
    std::vector<float> out(static_cast<size_t>(frames));
    for (int32_t i = 0; i < frames; ++i) {
      const int64_t t = since_reset + i;
      float v = at(c, t - delay[c]);
      // A fade may span calls: 96 samples in blocks of 64 use the whole first block and 32 samples
      // of the next, after which the new delay plays alone.
      if (position[c] < b->fade_len) {
        const float g = b->curve[position[c]++];
        v = at(c, t - delay[c]) * g + at(c, t - from[c]) * (1.0f - g);
      }
      out[i] = accumulate ? prefill + v : v;
    }
    return out;
  }
};

struct Case {
  const char* what;
  int32_t capacity, block, fade;
  int32_t base_delay;
  // Per block the extra delay of every channel (a change starts a fade); the last one holds.
  std::vector<int32_t> extras;
  bool accumulate;
  int32_t frames;  // per call, up to the block
};

class AlignedBypassAfterReset : public testing::TestWithParam<Case> {};

// A bypass that played a loud history and is then reset plays exactly what a bypass with
// nothing in it would: silence for its delay, then the input, also while a delay moves, in
// blocks shorter than its own and with the wraps of its ring.
TEST_P(AlignedBypassAfterReset, PlaysNothingOfTheOldHistory) {
  const Case& k = GetParam();
  nxdsp_test::TwoPass pass;
  qvdsp_aligned_bypass* b = nullptr;
  ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) { qvdsp_aligned_bypass_create(a, &b, kChannels, k.capacity, k.block, k.fade); }));
  ASSERT_NE(b, nullptr);
  Follow follow;
  ASSERT_EQ(qvdsp_aligned_bypass_set_delay(b, k.base_delay), NXDSP_OK);
  qvdsp_aligned_bypass_follow(b, follow_of, &follow);
  std::vector<std::vector<float>> in(kChannels, std::vector<float>(static_cast<size_t>(k.block)));
  std::vector<std::vector<float>> out(kChannels, std::vector<float>(static_cast<size_t>(k.block)));
  const float* ip[kChannels];
  float* op[kChannels];
  for (int32_t c = 0; c < kChannels; ++c) {
    ip[c] = in[c].data();
    op[c] = out[c].data();
  }
  auto call = [&](int32_t frames, int32_t accumulate) {
    nxdsp_status s;
    nxdsp_status_init(&s);
    nxdsp_processor_process(&b->base, &s, ip, kChannels, op, kChannels, static_cast<uint32_t>(frames), accumulate);
    return s.code;
  };
  // A loud history that fills and wraps the ring.
  for (int32_t c = 0; c < kChannels; ++c)
    for (float& v : in[c]) v = 1000.0f + static_cast<float>(c);
  for (int32_t n = 0; n < 3 * (k.capacity + k.block); n += k.block) ASSERT_EQ(call(k.block, 0), 0u);
  // Set before the reset, so that the bypass starts at the first delay of the case and the model,
  // reset with the same values, agrees with it.
  for (int32_t c = 0; c < kChannels; ++c) follow.extra[c] = k.extras.front() * (c + 1) / kChannels;
  ASSERT_EQ(nxdsp_processor_reset(&b->base), NXDSP_OK);
  Model m(b);
  m.reset(follow);
  const float prefill = -0.25f;
  const int32_t blocks = 3 * (k.capacity + k.block) / k.frames + 4;
  for (int32_t blk = 0; blk < blocks; ++blk) {
    const int32_t last = static_cast<int32_t>(k.extras.size()) - 1;
    // After the list ends its last entry holds: with six entries, block 7 still uses the sixth.
    const int32_t extra = k.extras[static_cast<size_t>(blk < last ? blk : last)];
    for (int32_t c = 0; c < kChannels; ++c) {
      follow.extra[c] = extra * (c + 1) / kChannels;
      for (int32_t i = 0; i < k.frames; ++i) in[c][i] = signal(c, m.since_reset + i);
      // Filled in both modes: when adding, the prefill must remain in the sum; when not, it must
      // be gone.
      std::fill(out[c].begin(), out[c].end(), prefill);
    }
    ASSERT_EQ(call(k.frames, k.accumulate ? 1 : 0), 0u);
    for (int32_t c = 0; c < kChannels; ++c) {
      const std::vector<float> want = m.block(follow, c, k.frames, k.accumulate, prefill);
      for (int32_t i = 0; i < k.frames; ++i)
        ASSERT_FLOAT_EQ(out[c][i], want[i]) << k.what << ": block " << blk << " channel " << c << " sample " << i;
    }
    // Advanced after all the channels, as each of them computes the same stretch of time.
    m.since_reset += k.frames;
  }
}

// The last case moves to delays of 1000, 2000 and 3000 after only 256 samples, so it fades from
// signal into the silence before the reset. Test names are built from the index because the
// descriptions contain spaces, which test names may not.
INSTANTIATE_TEST_SUITE_P(
    Cases, AlignedBypassAfterReset,
    testing::Values(
        Case{"delay longer than a block", 300, 64, 0, 200, {0}, false, 64},
        Case{"delay at the capacity", 300, 64, 0, 150, {150}, false, 64},
        Case{"no delay", 300, 64, 0, 0, {0}, false, 64},
        Case{"added to the output", 300, 64, 0, 77, {40}, true, 64},
        Case{"short calls", 300, 64, 0, 90, {0}, false, 48},
        Case{"a delay that moves inside its fade", 500, 64, 96, 100, {60, 60, 300, 300, 300, 20}, false, 64},
        Case{"a delay that moves, added, short calls", 500, 64, 96, 10, {400, 400, 400, 0}, true, 40},
        Case{"a delay moving away from silence", 4096, 256, 128, 0, {0, 3000, 3000, 3000, 100}, false, 256}),
    [](const testing::TestParamInfo<Case>& i) { return "case" + std::to_string(i.index); });

// A call with fewer channels than the bypass keeps the left-out channels' time with
// silence: brought back, they play neither the old history nor stale samples.
TEST(AlignedBypass, ChannelLeftOutOfACallPlaysSilenceForThatStretch) {
  nxdsp_test::TwoPass pass;
  qvdsp_aligned_bypass* b = nullptr;
  // The delay is longer than a block, so a call's output comes from the ring alone and never from
  // the samples just passed in.
  constexpr int32_t kBlock = 32, kDelay = 40;
  ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) { qvdsp_aligned_bypass_create(a, &b, 2, 100, kBlock, 0); }));
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(qvdsp_aligned_bypass_set_delay(b, kDelay), NXDSP_OK);
  std::vector<float> in0(kBlock), in1(kBlock), out0(kBlock), out1(kBlock);
  const float* ip[2] = {in0.data(), in1.data()};
  float* op[2] = {out0.data(), out1.data()};
  auto call = [&](int32_t channels) {
    nxdsp_status s;
    nxdsp_status_init(&s);
    nxdsp_processor_process(&b->base, &s, ip, channels, op, channels, kBlock, 0);
    return s.code;
  };
  std::fill(in0.begin(), in0.end(), 5.0f);
  std::fill(in1.begin(), in1.end(), 7.0f);
  for (int n = 0; n < 8; ++n) ASSERT_EQ(call(2), 0u);  // the whole ring holds 7s
  ASSERT_EQ(nxdsp_processor_reset(&b->base), NXDSP_OK);
  for (int n = 0; n < 4; ++n) ASSERT_EQ(call(1), 0u);  // channel 1 left out for 128 samples
  // This call covers samples 128 to 159 since the reset and so reads 88 to 119, all within the 128
  // that channel 1 missed. Channel 0 was fed throughout and must still play its 5s.
  ASSERT_EQ(call(2), 0u);
  // Channel 1's output reads 40 samples back: inside the stretch it was left out.
  for (int32_t i = 0; i < kBlock; ++i) EXPECT_EQ(out1[i], 0.0f) << i;
  for (int32_t i = 0; i < kBlock; ++i) EXPECT_EQ(out0[i], 5.0f) << i;
}

}  // namespace

}  // namespace aligned_bypass_test
