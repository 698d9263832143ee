#include "qvdsp_rt/main_graph.h"

#include <gtest/gtest.h>

#include "tests/qvdsp_rt/helpers/written_blob.h"

#include <cmath>
#include <functional>
#include <vector>

#include "../nxdsp/helpers/build_twice.h"
#include "qvdsp_rt/filter_writer.h"

namespace main_graph_test {

namespace {

constexpr int32_t kRate = 48000;
constexpr int32_t kBlock = 256;

const int32_t kTwoInputs[] = {0, 1};
const int32_t kTwoOutputs[] = {0, 1};
const qvdsp_io_config kStereo = {2, kTwoInputs, 2, kTwoOutputs};
const int32_t kBcInputs[] = {0, 0, QVDSP_LFE_GROUP};
const int32_t kBcOutputs[] = {0, 1, QVDSP_SUBWOOFER_OUTPUT};
const qvdsp_io_config kBcIo = {3, kBcInputs, 3, kBcOutputs};

using qvdsp_test::written;

class MainGraph : public testing::Test {
 protected:
  void build(const qvdsp_config& config, const qvdsp_io_config& io) {
    config_ = config;
    io_ = io;
    ASSERT_TRUE(pass_.build([&](nxdsp_allocator* a) {
      qvdsp_main_graph_create(a, &graph_, &config_, &io_, kRate, kBlock);
      const qvdsp_fiir_limits limits = {config_.topology_details.fiir.max_num_fir_taps,
                                        config_.topology_details.fiir.max_num_iir_sections};
      qvdsp_fiir_loader_create(a, &loader_, &limits);
    }));
    ASSERT_NE(graph_, nullptr);
    host_.num_lanes = graph_->num_lanes;
    host_.groups[QVDSP_GROUP_ROOM_CORRECTION] = qvdsp_main_graph_group(graph_, QVDSP_GROUP_ROOM_CORRECTION);
    qvdsp_fiir_loader_bind(loader_, &host_, graph_->rc[0], graph_->rc[1]);
  }

  // One block of a constant `level` on every input; returns every output.
  std::vector<std::vector<float>> block(float level) {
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
    qvdsp_filter_metadata m{};
    qvdsp_filter_loader* l = nullptr;
    ASSERT_EQ(qvdsp_fiir_loader_open(loader_, &m, nullptr, &l), QVDSP_SUCCESS);
    uint64_t done = 0;
    qvdsp_status st = QVDSP_LOAD_MORE;
    while (st == QVDSP_LOAD_MORE && done < blob.size()) {
      uint64_t consumed = 0;
      st = qvdsp_filter_loader_write(l, blob.data() + done, blob.size() - done, &consumed);
      done += consumed;
    }
    ASSERT_EQ(st, QVDSP_READY_TO_COMMIT);
    ASSERT_EQ(qvdsp_filter_loader_commit(l), QVDSP_SUCCESS);
  }

  qvdsp_config config_{};
  qvdsp_io_config io_{};
  nxdsp_test::TwoPass pass_;
  qvdsp_main_graph* graph_ = nullptr;
  qvdsp_fiir_loader* loader_ = nullptr;
  qvdsp_loader_host host_{};
};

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
  EXPECT_EQ(nxdsp_processor_type(&graph_->base), NXDSP_TYPE_MAIN_GRAPH);
  EXPECT_NE(qvdsp_main_graph_group(graph_, QVDSP_GROUP_INPUT_EQ), nullptr);
  EXPECT_NE(qvdsp_main_graph_group(graph_, QVDSP_GROUP_BASS_CONTROL), nullptr);
  EXPECT_EQ(qvdsp_main_graph_group(graph_, QVDSP_GROUP_BASS_CONTROL)->extra, &graph_->bc_bypass->base);
  EXPECT_EQ(qvdsp_main_graph_group(graph_, QVDSP_GROUP_SUB_SAMPLER), nullptr);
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
  build(fiir(false), kStereo);
  EXPECT_EQ(qvdsp_main_graph_group(graph_, QVDSP_GROUP_INPUT_EQ), nullptr);
  EXPECT_EQ(qvdsp_main_graph_group(graph_, QVDSP_GROUP_BASS_CONTROL), nullptr);
  auto out = block(0.5f);
  for (float x : out[1]) EXPECT_EQ(x, 0.0f);
}

TEST_F(MainGraph, EnablingFadesInOverTwentyMillisecondsOfWholeBlocks) {
  EXPECT_EQ(qvdsp_main_graph_fade_length(48000, 256), 1024);
  EXPECT_EQ(qvdsp_main_graph_fade_length(44100, 64), 896);
  EXPECT_EQ(qvdsp_main_graph_fade_length(96000, 128), 1920);
  build(fiir(true), kStereo);
  EXPECT_EQ(graph_->fade_length, 1024);
  block(1.0f);
  load_gain(0.5f);
  qvdsp_group_set_enabled(qvdsp_main_graph_group(graph_, QVDSP_GROUP_ROOM_CORRECTION), true);
  int between = 0;
  bool settled = false;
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

TEST_F(MainGraph, ANewSetUpMutesEveryGroupAndDropsItsFilter) {
  build(fiir(true, 1), kStereo);
  block(1.0f);
  load_gain(0.5f);
  qvdsp_group_set_enabled(qvdsp_main_graph_group(graph_, QVDSP_GROUP_ROOM_CORRECTION), true);
  for (int b = 0; b < 10; ++b) block(1.0f);
  EXPECT_FLOAT_EQ(block(1.0f)[0][0], 0.5f);
  ASSERT_EQ(qvdsp_main_graph_init(graph_, &config_, &io_, kRate, kBlock), NXDSP_OK);
  EXPECT_FALSE(qvdsp_group_is_enabled(qvdsp_main_graph_group(graph_, QVDSP_GROUP_ROOM_CORRECTION)));
  auto out = block(1.0f);
  for (float x : out[0]) EXPECT_EQ(x, 1.0f);
}

TEST(MainGraphCreate, RefusesChannelsTheRoomCorrectionCannotMap) {
  const qvdsp_config c = fiir(true);
  const int32_t three[] = {0, 1, 2};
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
  for (int lane = 0; lane < 2; ++lane) {
    ASSERT_NE(g->rc[lane], nullptr);
    EXPECT_EQ(nxdsp_processor_type(g->rc[lane]->inner), NXDSP_TYPE_MRFIR_RC);
  }
  EXPECT_EQ(qvdsp_main_graph_init(g, &c, &kStereo, kRate, kBlock), NXDSP_OK);
}

}  // namespace

}  // namespace main_graph_test
