#include "qvdsp_rt/drfir_rc.h"

#include <gtest/gtest.h>

#include "tests/qvdsp_rt/helpers/written_blob.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "../nxdsp/helpers/build_twice.h"
#include "nxdsp/resampler.h"
#include "qvdsp_rt/filter_writer.h"
#include "qvdsp_rt/topology.h"

namespace {

constexpr int32_t kRate = 48000;
constexpr int32_t kBlock = 256;
constexpr int32_t kChannels = 2;

using qvdsp_test::written;

struct Cell {
  uint32_t input, output;
  int32_t high_delay;
  std::vector<float> low, high;
};

std::vector<uint8_t> drfir_blob(const std::vector<Cell>& cells, uint32_t latency = 0) {
  return written([&](nxdsp_allocator* a) {
    qvdsp_filter_writer w;
    qvdsp_filter_writer_open_rc(a, &w, QVDSP_BLOB_DRFIR, latency, static_cast<int32_t>(cells.size()));
    for (size_t i = 0; i < cells.size(); ++i) {
      const Cell& c = cells[i];
      qvdsp_filter_writer_drfir_cell(&w, static_cast<uint32_t>(i), c.input, c.output, c.high_delay, c.low.data(),
                                     static_cast<int32_t>(c.low.size()), c.high.data(),
                                     static_cast<int32_t>(c.high.size()));
    }
  });
}

qvdsp_config drfir_config() {
  qvdsp_config c = *qvdsp_default_config();
  c.live_topology = QVDSP_LIVE_TOPOLOGY_DRFIR;
  return c;
}

struct Lanes {
  const qvdsp_config* config;
  qvdsp_rc_container* made[2] = {nullptr, nullptr};
};

void lane_factory(nxdsp_allocator* a, nxdsp_processor** slot, void* context, int32_t lane) {
  Lanes* lanes = static_cast<Lanes*>(context);
  qvdsp_drfir_rc_processor* p = nullptr;
  qvdsp_drfir_rc_processor_create(a, &p, lanes->config, kChannels, kChannels, kRate, kBlock);
  qvdsp_rc_container* c = nullptr;
  qvdsp_rc_container_create(a, &c, p ? &p->base : nullptr);
  if (lane >= 0) lanes->made[lane] = c;
  *slot = c ? &c->base : nullptr;
}

size_t peak(const std::vector<float>& x) {
  size_t at = 0;
  for (size_t i = 0; i < x.size(); ++i)
    if (std::fabs(x[i]) > std::fabs(x[at])) at = i;
  return at;
}

class DrfirRc : public testing::Test {
 protected:
  void SetUp() override {
    config_ = drfir_config();
    lanes_.config = &config_;
    nxdsp_xfade_params p{};
    p.fade_length = kBlock;
    p.num_in = p.num_out = kChannels;
    p.block_size = kBlock;
    p.lane0_factory = lane_factory;
    p.lane0_context = &lanes_;
    p.lane1_factory = lane_factory;
    p.lane1_context = &lanes_;
    const qvdsp_drfir_limits limits = {config_.topology_details.drfir.max_num_fir_taps_low,
                                       config_.topology_details.drfir.max_num_fir_taps_high};
    ASSERT_TRUE(pass_.build([&](nxdsp_allocator* a) {
      nxdsp_xfade_create(a, &xfade_, &p);
      qvdsp_drfir_loader_create(a, &loader_, &limits);
    }));
    ASSERT_EQ(nxdsp_xfade_init(xfade_, &p), NXDSP_OK);
    ASSERT_EQ(nxdsp_xfade_set_muted(xfade_, 1), NXDSP_OK);
    qvdsp_group_init(&group_, xfade_, QVDSP_GROUP_STATE_START, false);
    host_.num_lanes = 2;
    host_.groups[QVDSP_GROUP_ROOM_CORRECTION] = &group_;
    qvdsp_drfir_loader_bind(loader_, &host_, lanes_.made[0], lanes_.made[1]);
    run(-1, 1);
  }

  qvdsp_status load(const std::vector<uint8_t>& blob, size_t chunk) {
    qvdsp_filter_metadata m{};
    EXPECT_EQ(qvdsp_drfir_loader_open(loader_, &m, nullptr, &handed_), QVDSP_SUCCESS);
    uint64_t done = 0;
    qvdsp_status st = QVDSP_LOAD_MORE;
    while (st == QVDSP_LOAD_MORE && done < blob.size()) {
      uint64_t consumed = 0;
      const size_t n = std::min(chunk, blob.size() - static_cast<size_t>(done));
      st = qvdsp_filter_loader_write(handed_, blob.data() + done, n, &consumed);
      done += consumed;
    }
    return st;
  }

  void commit() {
    ASSERT_EQ(qvdsp_filter_loader_commit(handed_), QVDSP_SUCCESS);
    qvdsp_group_set_enabled(&group_, true);
    run(-1, 6);
    ASSERT_EQ(nxdsp_xfade_get_state(xfade_), NXDSP_XFADE_ACTIVE);
    nxdsp_processor_reset(&active()->base);
  }

  std::vector<std::vector<float>> run(int32_t impulse_on, int blocks) {
    std::vector<std::vector<float>> result(kChannels);
    for (int b = 0; b < blocks; ++b) {
      qvdsp_group_update(&group_);
      std::vector<float> in[kChannels], out[kChannels];
      for (int c = 0; c < kChannels; ++c) {
        in[c].assign(kBlock, 0.0f);
        out[c].assign(kBlock, -7.0f);
      }
      if (b == 0 && impulse_on >= 0) in[impulse_on][0] = 1.0f;
      const float* ins[kChannels] = {in[0].data(), in[1].data()};
      float* outs[kChannels] = {out[0].data(), out[1].data()};
      nxdsp_status status;
      nxdsp_status_init(&status);
      nxdsp_processor_process(&xfade_->base, &status, ins, kChannels, outs, kChannels, kBlock, 0);
      EXPECT_EQ(status.code, 0u);
      for (int c = 0; c < kChannels; ++c) result[c].insert(result[c].end(), out[c].begin(), out[c].end());
    }
    return result;
  }

  qvdsp_rc_container* active() {
    int32_t lane = -1;
    nxdsp_xfade_get_active_lane(xfade_, &lane);
    return lanes_.made[lane];
  }
  qvdsp_drfir_rc_processor* active_drfir() { return reinterpret_cast<qvdsp_drfir_rc_processor*>(active()->inner); }

  qvdsp_config config_{};
  Lanes lanes_{};
  nxdsp_test::TwoPass pass_;
  nxdsp_xfade* xfade_ = nullptr;
  qvdsp_drfir_loader* loader_ = nullptr;
  qvdsp_group group_;
  qvdsp_loader_host host_{};
  qvdsp_filter_loader* handed_ = nullptr;
};

TEST_F(DrfirRc, TheHeaderDelayLinesTheHighPathUpWithTheLowPath) {
  const int32_t d4 = nxdsp_resampler_delay(4);
  EXPECT_EQ(d4, 318);
  // Channel 0 through the high path alone, channel 1 through the low path alone.
  ASSERT_EQ(load(drfir_blob({{0, 0, 370, {}, {1.0f}}, {1, 1, 0, {1.0f}, {}}}, 21), 9), QVDSP_READY_TO_COMMIT);
  commit();
  EXPECT_EQ(active()->delay, 21);
  EXPECT_EQ(nxdsp_processor_latency(&active()->base), d4);
  EXPECT_EQ(active_drfir()->dual->delays[0]->delay, 318);
  EXPECT_EQ(active_drfir()->dual->delays[1]->delay, active_drfir()->max_delays[1]);  // no high taps: untouched
  auto high = run(0, 4);
  EXPECT_EQ(peak(high[0]), 318u);
  EXPECT_FLOAT_EQ(high[0][318], 1.0f);
  auto low = run(1, 4);
  EXPECT_EQ(peak(low[1]), 318u);
  // The delay rule at its edges.
  for (const auto& tc : {std::make_pair(40, 0), std::make_pair(100, 48)}) {
    ASSERT_EQ(load(drfir_blob({{0, 0, tc.first, {1.0f}, {1.0f}}, {1, 1, 0, {1.0f}, {}}}), 1000), QVDSP_READY_TO_COMMIT);
    commit();
    EXPECT_EQ(active_drfir()->dual->delays[0]->delay, tc.second) << tc.first;
  }
}

TEST_F(DrfirRc, ALowRateOnlyBlobSilencesTheLanesEarlierFullRatePath) {
  ASSERT_EQ(load(drfir_blob({{0, 0, 370, {}, {1.0f}}, {1, 1, 370, {}, {1.0f}}}), 1000), QVDSP_READY_TO_COMMIT);
  commit();
  ASSERT_EQ(load(drfir_blob({{0, 0, 370, {}, {0.5f}}, {1, 1, 370, {}, {0.5f}}}), 1000), QVDSP_READY_TO_COMMIT);
  commit();
  // Back into the first lane, with low-rate taps only.
  ASSERT_EQ(load(drfir_blob({{0, 0, 0, {1.0f}, {}}, {1, 1, 0, {1.0f}, {}}}), 1000), QVDSP_READY_TO_COMMIT);
  commit();
  auto out = run(0, 4);
  // Only the low path's round trip sounds: its peak stays well below a full-rate delta.
  const size_t at = peak(out[0]);
  EXPECT_EQ(at, 318u);
  EXPECT_LT(out[0][at], 0.9f);
  for (float x : out[1]) EXPECT_NEAR(x, 0.0f, 1e-6);
}

TEST_F(DrfirRc, RefusalsGiveTheirStatusAndLeaveThePlayingFilter) {
  ASSERT_EQ(load(drfir_blob({{0, 0, 370, {}, {1.0f}}, {1, 1, 370, {}, {1.0f}}}), 1000), QVDSP_READY_TO_COMMIT);
  commit();
  const int32_t lo = config_.topology_details.drfir.max_num_fir_taps_low;
  const int32_t hi = config_.topology_details.drfir.max_num_fir_taps_high;
  auto header = [](uint32_t version, uint32_t type, uint32_t cells) {
    std::vector<uint8_t> b(16);
    const uint32_t h[4] = {version, type, 0, cells};
    std::memcpy(b.data(), h, 16);
    return b;
  };
  auto cell = [&](int32_t index, int32_t n_low, int32_t n_high) {
    auto b = header(1, 1, 2);
    const int32_t c[6] = {index, 0, 0, 0, n_low, n_high};
    b.insert(b.end(), reinterpret_cast<const uint8_t*>(c), reinterpret_cast<const uint8_t*>(c) + 24);
    return b;
  };
  const struct {
    const char* name;
    std::vector<uint8_t> blob;
    qvdsp_status status;
  } cases[] = {
      {"type before version", header(7, 0, 1), QVDSP_INVALID_FILTER_TYPE},
      {"version 0", header(0, 1, 1), QVDSP_INVALID_FILTER_VERSION},
      {"no cells", header(1, 1, 0), QVDSP_GENERAL_FAILURE},
      {"low taps", cell(0, lo + 1, 0), QVDSP_GENERAL_FAILURE},
      {"high taps", cell(0, 1, hi + 1), QVDSP_GENERAL_FAILURE},
      {"negative taps", cell(0, -1, 0), QVDSP_GENERAL_FAILURE},
      {"out of order", cell(1, 1, 0), QVDSP_CELL_INDEX_ERROR},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(load(tc.blob, 7), tc.status);
    EXPECT_EQ(qvdsp_filter_loader_commit(handed_), QVDSP_GENERAL_FAILURE);
    EXPECT_EQ(qvdsp_filter_loader_cancel(handed_), QVDSP_SUCCESS);
    auto out = run(0, 3);
    EXPECT_EQ(peak(out[0]), 318u);
    EXPECT_FLOAT_EQ(out[0][318], 1.0f);
  }
  // A cancel after a commit is a no-op: the committed filter plays on.
  ASSERT_EQ(load(drfir_blob({{0, 0, 370, {}, {0.5f}}, {1, 1, 370, {}, {0.5f}}}), 1000), QVDSP_READY_TO_COMMIT);
  commit();
  EXPECT_EQ(qvdsp_filter_loader_cancel(handed_), QVDSP_SUCCESS);
  auto out = run(0, 3);
  EXPECT_FLOAT_EQ(out[0][318], 0.5f);
}

TEST(DrfirRcCreate, TheBlockSizeChoosesTheLowRateConvolver) {
  const qvdsp_config c = drfir_config();
  for (const auto& tc : {std::make_pair(1024, true), std::make_pair(2048, false)}) {
    nxdsp_test::TwoPass pass;
    qvdsp_drfir_rc_processor* p = nullptr;
    ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) { qvdsp_drfir_rc_processor_create(a, &p, &c, 2, 2, kRate, tc.first); }));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->low_in_time_domain, tc.second) << tc.first;
    EXPECT_EQ(nxdsp_processor_type(p->low), tc.second ? NXDSP_TYPE_FIR_CONVOLVER : NXDSP_TYPE_FDL_CONVOLVER);
    EXPECT_EQ(nxdsp_processor_type(&p->base), NXDSP_TYPE_DRFIR_RC);
    EXPECT_EQ(p->max_delays[0], 480 + 318);
  }
  nxdsp_test::last_error();
  EXPECT_NE(nxdsp_test::TwoPass::sizing_error([&](nxdsp_allocator* a) {
              qvdsp_drfir_rc_processor* p = nullptr;
              qvdsp_drfir_rc_processor_create(a, &p, &c, 2, 2, 30000, 256);
            }),
            0);
  EXPECT_NE(nxdsp_test::last_error().find("samplerate (30000) not supported"), std::string::npos);
}

}  // namespace
