// Room-correction loads on a real instance that end away from the plain path: a refused
// load on the single lane, and loads into a muted group whose earlier commit no audio
// block has taken up.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/qvdsp_rt/helpers/instance_fixture.h"

namespace lanes_loads_test {

namespace {

using qvdsp_test::fiir_blob;
using qvdsp_test::fiir_config;
using qvdsp_test::RealInstance;

constexpr int32_t kBlock = 256;
const std::vector<int32_t> kStereo = {0, 1};

class LanesLoads : public testing::Test {
 protected:
  void SetUp() override { qvdsp_test::use_lib_params(qvdsp_test::lib_params()); }
};

// Plays `blocks` silent blocks; the first failing status, or 0.
int32_t settle(RealInstance& r, int blocks = 10) {
  int32_t first = 0;
  for (int b = 0; b < blocks; ++b) {
    int32_t st = 0;
    r.block({}, &st);
    if (first == 0) first = st;
  }
  return first;
}

std::vector<std::vector<float>> impulse(RealInstance& r) {
  std::vector<std::vector<float>> in(r.io().num_inputs, std::vector<float>(kBlock, 0.0f));
  for (auto& c : in) c[0] = 1.0f;
  return r.block(in);
}

// Writes in chunks, playing a block whenever the lane is not ready yet.
qvdsp_status feed(RealInstance& r, qvdsp_filter_loader* l, const std::vector<uint8_t>& blob, uint64_t chunk) {
  uint64_t done = 0;
  qvdsp_status st = QVDSP_LOAD_MORE;
  for (int guard = 0; guard < 100000 && (st == QVDSP_LOAD_MORE || st == QVDSP_LOAD_NOT_READY); ++guard) {
    if (st == QVDSP_LOAD_MORE && done == blob.size()) break;
    uint64_t consumed = 0;
    const uint64_t n = std::min<uint64_t>(chunk, blob.size() - done);
    st = qvdsp_filter_loader_write(l, blob.data() + done, n, &consumed);
    done += consumed;
    if (st == QVDSP_LOAD_NOT_READY) settle(r, 1);
  }
  return st;
}

qvdsp_status load(RealInstance& r, const std::vector<uint8_t>& blob) {
  qvdsp_filter_metadata m{};
  m.size = blob.size();
  qvdsp_filter_loader* l = nullptr;
  const qvdsp_status open = qvdsp_drc_load_filter(r.get(), &l, &m);
  if (open != QVDSP_SUCCESS) return open;
  const qvdsp_status st = feed(r, l, blob, 7);
  if (st != QVDSP_READY_TO_COMMIT) {
    qvdsp_filter_loader_cancel(l);
    return st;
  }
  return qvdsp_filter_loader_commit(l);
}

TEST_F(LanesLoads, ARefusedSingleLaneLoadLeavesTheLaneAbleToPlay) {
  RealInstance r;
  ASSERT_EQ(r.build(fiir_config(1, false), kStereo, kStereo), QVDSP_SUCCESS);
  qvdsp* q = r.get();
  ASSERT_EQ(load(r, fiir_blob({{0.0f, 0.5f}, {0.0f, 0.0f, -0.25f}})), QVDSP_SUCCESS);
  ASSERT_EQ(qvdsp_drc_enable(q, true), QVDSP_SUCCESS);
  ASSERT_EQ(settle(r), 0);
  ASSERT_NEAR(impulse(r)[0][1], 0.5f, 1e-6f);

  // Refused at its second cell, after the first had rewritten the only lane.
  auto twice = fiir_blob({{0.0f, 1.0f}, {1.0f}});
  const int32_t zero = 0;
  std::memcpy(twice.data() + 16 + 12 + 8, &zero, 4);
  qvdsp_filter_metadata m{};
  qvdsp_filter_loader* l = nullptr;
  ASSERT_EQ(qvdsp_drc_load_filter(q, &l, &m), QVDSP_SUCCESS);
  ASSERT_EQ(feed(r, l, twice, 5), QVDSP_CELL_INDEX_ERROR);
  ASSERT_EQ(qvdsp_filter_loader_cancel(l), QVDSP_SUCCESS);

  // The open faded the lane out; once the switch brings it back it plays the cleared
  // lane: silence, never half of the refused filter, and every block succeeds.
  EXPECT_EQ(settle(r), 0);
  ASSERT_EQ(qvdsp_drc_enable(q, false), QVDSP_SUCCESS);
  EXPECT_EQ(settle(r), 0);
  ASSERT_EQ(qvdsp_drc_enable(q, true), QVDSP_SUCCESS);
  EXPECT_EQ(settle(r), 0);
  int32_t st = -1;
  const auto cleared = r.block({std::vector<float>(kBlock, 1.0f), std::vector<float>(kBlock, 1.0f)}, &st);
  EXPECT_EQ(st, 0);
  for (int ch = 0; ch < 2; ++ch) EXPECT_NEAR(cleared[ch][kBlock - 1], 0.0f, 1e-6f) << ch;
  EXPECT_EQ(settle(r), 0);

  // A good load afterwards plays.
  ASSERT_EQ(load(r, fiir_blob({{0.0f, 0.0f, 0.75f}, {0.5f}})), QVDSP_SUCCESS);
  EXPECT_EQ(settle(r), 0);
  const auto after = impulse(r);
  EXPECT_NEAR(after[0][2], 0.75f, 1e-6f);
  EXPECT_NEAR(after[1][0], 0.5f, 1e-6f);
}

// A DRFIR blob of one low-rate tap `low` and one full-rate tap `high` on each channel.
std::vector<uint8_t> drfir_blob(float low, float high) {
  return qvdsp_test::written([&](nxdsp_allocator* a) {
    qvdsp_filter_writer w;
    qvdsp_filter_writer_open_rc(a, &w, QVDSP_BLOB_DRFIR, 0, 2);
    for (uint32_t c = 0; c < 2; ++c) qvdsp_filter_writer_drfir_cell(&w, c, c, c, 0, &low, 1, &high, 1);
  });
}

TEST_F(LanesLoads, TwoLanesTakeAnotherMrfirLoadWhileRoomCorrectionIsDisabled) {
  qvdsp_config c = fiir_config(2, false);
  c.live_topology = QVDSP_LIVE_TOPOLOGY_MRFIR;
  c.topology_details.mrfir.resampler_type = QVDSP_RESAMPLER_IIR;
  RealInstance r;
  ASSERT_EQ(r.build(c, kStereo, kStereo), QVDSP_SUCCESS);
  ASSERT_EQ(settle(r, 2), 0);
  for (float level : {0.25f, 0.5f, -0.5f}) {
    ASSERT_EQ(load(r, qvdsp_test::mrfir_identity_blob(level)), QVDSP_SUCCESS) << level;
    ASSERT_EQ(settle(r, 3), 0);
  }
  ASSERT_EQ(qvdsp_drc_enable(r.get(), true), QVDSP_SUCCESS);
  EXPECT_EQ(settle(r, 40), 0);
}

TEST_F(LanesLoads, TwoLanesTakeASecondLoadWhileRoomCorrectionIsDisabled) {
  for (qvdsp_live_topology topology : {QVDSP_LIVE_TOPOLOGY_FIIR, QVDSP_LIVE_TOPOLOGY_DRFIR}) {
    SCOPED_TRACE(static_cast<int>(topology));
    qvdsp_config c = fiir_config(2, false);
    c.live_topology = topology;
    RealInstance r;
    ASSERT_EQ(r.build(c, kStereo, kStereo), QVDSP_SUCCESS);
    qvdsp* q = r.get();
    ASSERT_EQ(settle(r, 2), 0);
    const auto blob = [&](float level) {
      return topology == QVDSP_LIVE_TOPOLOGY_DRFIR ? drfir_blob(0.0f, level)
                                                   : fiir_blob({{level}, {level}});
    };
    // Disabled throughout: nothing plays either lane, and each load goes into the active one.
    ASSERT_EQ(load(r, blob(0.25f)), QVDSP_SUCCESS);
    ASSERT_EQ(settle(r, 3), 0);
    ASSERT_EQ(load(r, blob(0.5f)), QVDSP_SUCCESS);
    ASSERT_EQ(settle(r, 3), 0);
    ASSERT_EQ(load(r, blob(-0.5f)), QVDSP_SUCCESS);
    ASSERT_EQ(qvdsp_drc_enable(q, true), QVDSP_SUCCESS);
    ASSERT_EQ(settle(r, 40), 0);
    // The last filter plays: a constant level comes out scaled by its gain.
    int32_t st = -1;
    auto out = r.block({std::vector<float>(kBlock, 1.0f), std::vector<float>(kBlock, 1.0f)}, &st);
    for (int k = 0; k < 40 && st == 0; ++k)
      out = r.block({std::vector<float>(kBlock, 1.0f), std::vector<float>(kBlock, 1.0f)}, &st);
    ASSERT_EQ(st, 0);
    for (int ch = 0; ch < 2; ++ch) EXPECT_NEAR(out[ch][kBlock - 1], -0.5f, 1e-3f) << ch;
  }
}

}  // namespace

}  // namespace lanes_loads_test
