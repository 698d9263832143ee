#include "qvdsp_rt/fiir_rc.h"

#include <gtest/gtest.h>

#include "tests/qvdsp_rt/helpers/written_blob.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "../nxdsp/helpers/build_twice.h"
#include "qvdsp_rt/filter_writer.h"
#include "qvdsp_rt/topology.h"

namespace {

constexpr int32_t kRate = 48000;
constexpr int32_t kBlock = 64;
constexpr int32_t kChannels = 2;

using qvdsp_test::written;

struct Cell {
  uint32_t channel;
  std::vector<float> taps;
  std::vector<float> sections;  // 4 floats each
};

std::vector<uint8_t> fiir_blob(const std::vector<Cell>& cells, uint32_t latency = 0, int32_t num_cells = -1) {
  return written([&](nxdsp_allocator* a) {
    qvdsp_filter_writer w;
    qvdsp_filter_writer_open_rc(a, &w, QVDSP_BLOB_FIIR, latency,
                                num_cells < 0 ? static_cast<int32_t>(cells.size()) : num_cells);
    for (const Cell& c : cells)
      qvdsp_filter_writer_fiir_cell(&w, c.channel, c.taps.data(), static_cast<int32_t>(c.taps.size()),
                                    c.sections.data(), static_cast<int32_t>(c.sections.size() / 4));
  });
}

std::vector<float> delta(int32_t at) {
  std::vector<float> t(static_cast<size_t>(at) + 1, 0.0f);
  t[static_cast<size_t>(at)] = 1.0f;
  return t;
}

struct Lanes {
  const qvdsp_config* config;
  qvdsp_rc_container* made[2] = {nullptr, nullptr};
};

void lane_factory(nxdsp_allocator* a, nxdsp_processor** slot, void* context, int32_t lane) {
  Lanes* lanes = static_cast<Lanes*>(context);
  *slot = nullptr;
  qvdsp_fiir_rc_processor* p = nullptr;
  qvdsp_fiir_rc_processor_create(a, &p, lanes->config, kChannels, kRate, kBlock);
  qvdsp_rc_container* c = nullptr;
  qvdsp_rc_container_create(a, &c, p ? &p->base : nullptr);
  if (lane >= 0) lanes->made[lane] = c;
  if (c) *slot = &c->base;
}

class FiirRc : public testing::Test {
 protected:
  void SetUp() override {
    config_ = *qvdsp_default_config();
    config_.live_topology = QVDSP_LIVE_TOPOLOGY_FIIR;
    lanes_.config = &config_;
    nxdsp_xfade_params p{};
    p.fade_length = 128;
    p.num_in = p.num_out = kChannels;
    p.block_size = kBlock;
    p.lane0_factory = lane_factory;
    p.lane0_context = &lanes_;
    p.lane1_factory = lane_factory;
    p.lane1_context = &lanes_;
    const qvdsp_fiir_limits limits = {config_.topology_details.fiir.max_num_fir_taps,
                                      config_.topology_details.fiir.max_num_iir_sections};
    ASSERT_TRUE(pass_.build([&](nxdsp_allocator* a) {
      nxdsp_xfade_create(a, &xfade_, &p);
      qvdsp_fiir_loader_create(a, &loader_, &limits);
    }));
    ASSERT_EQ(nxdsp_xfade_init(xfade_, &p), NXDSP_OK);
    // As the main graph starts it: muted, since a lane without a filter cannot play.
    ASSERT_EQ(nxdsp_xfade_set_muted(xfade_, 1), NXDSP_OK);
    qvdsp_group_init(&group_, xfade_, QVDSP_GROUP_STATE_START, false);
    host_.num_lanes = 2;
    host_.groups[QVDSP_GROUP_ROOM_CORRECTION] = &group_;
    qvdsp_fiir_loader_bind(loader_, &host_, lanes_.made[0], lanes_.made[1]);
    run(-1, 1);
  }

  qvdsp_status load(const std::vector<uint8_t>& blob, size_t chunk) {
    qvdsp_filter_metadata m{};
    EXPECT_EQ(qvdsp_fiir_loader_open(loader_, &m, nullptr, &handed_), QVDSP_SUCCESS);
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

  // Commits and plays until the crossfade is over.
  void commit() {
    ASSERT_EQ(qvdsp_filter_loader_commit(handed_), QVDSP_SUCCESS);
    qvdsp_group_set_enabled(&group_, true);
    run(-1, 8);
    ASSERT_EQ(nxdsp_xfade_get_state(xfade_), NXDSP_XFADE_ACTIVE);
  }

  // An impulse on every channel (`channel` -1: none) at the first sample, then silence.
  std::vector<std::vector<float>> run(int32_t impulse_on, int blocks) {
    std::vector<std::vector<float>> result(kChannels);
    for (int b = 0; b < blocks; ++b) {
      qvdsp_group_update(&group_);
      std::vector<float> in[kChannels], out[kChannels];
      for (int c = 0; c < kChannels; ++c) {
        in[c].assign(kBlock, 0.0f);
        out[c].assign(kBlock, -7.0f);
        if (b == 0 && impulse_on >= 0) in[c][0] = 1.0f;
      }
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

  qvdsp_config config_{};
  Lanes lanes_{};
  nxdsp_test::TwoPass pass_;
  nxdsp_xfade* xfade_ = nullptr;
  qvdsp_fiir_loader* loader_ = nullptr;
  qvdsp_group group_;
  qvdsp_loader_host host_{};
  qvdsp_filter_loader* handed_ = nullptr;
};

TEST_F(FiirRc, DeltasSentInAnyOrderDelayEachChannelAndTheLatencyWordIsKept) {
  for (size_t chunk : {size_t{1}, size_t{100000}}) {
    SCOPED_TRACE(chunk);
    ASSERT_EQ(load(fiir_blob({{1, delta(17), {}}, {0, delta(5), {}}}, 32), chunk), QVDSP_READY_TO_COMMIT);
    uint64_t consumed = 3;
    const uint8_t byte = 0;
    EXPECT_EQ(qvdsp_filter_loader_write(handed_, &byte, 1, &consumed), QVDSP_GENERAL_FAILURE);
    EXPECT_EQ(consumed, 0u);
    commit();
    EXPECT_EQ(active()->delay, 32);
    EXPECT_EQ(nxdsp_processor_type(&active()->base), NXDSP_TYPE_RC_CONTAINER);
    EXPECT_EQ(nxdsp_processor_type(active()->inner), NXDSP_TYPE_FIIR_RC);
    auto out = run(0, 2);
    for (size_t n = 0; n < out[0].size(); ++n) {
      EXPECT_NEAR(out[0][n], n == 5 ? 1.0f : 0.0f, 1e-5) << n;
      EXPECT_NEAR(out[1][n], n == 17 ? 1.0f : 0.0f, 1e-5) << n;
    }
  }
}

TEST_F(FiirRc, TapsThenParallelSectionsGiveTheFirPlusIirResponse) {
  // Taps {1, 0.5}, then from sample 2 on the section 1 / (1 - 0.5 z^-1).
  ASSERT_EQ(load(fiir_blob({{0, {1.0f, 0.5f}, {-0.5f, 0.0f, 1.0f, 0.0f}}, {1, {0.0f}, {}}}), 7), QVDSP_READY_TO_COMMIT);
  commit();
  auto out = run(0, 2);
  for (size_t n = 0; n < 40; ++n) {
    const double expected = n == 0 ? 1.0 : n == 1 ? 0.5 : std::pow(0.5, static_cast<double>(n - 2));
    EXPECT_NEAR(out[0][n], expected, 1e-5) << n;
    EXPECT_NEAR(out[1][n], 0.0f, 1e-6) << n;
  }
}

TEST_F(FiirRc, AShorterBlobClearsTheChannelsItLeavesOut) {
  const std::vector<float> ring = {-0.9f, 0.0f, 1.0f, 0.0f};
  ASSERT_EQ(load(fiir_blob({{0, delta(1), ring}, {1, delta(2), ring}}), 1000), QVDSP_READY_TO_COMMIT);
  commit();
  ASSERT_EQ(load(fiir_blob({{0, delta(3), {}}, {1, delta(4), {}}}), 1000), QVDSP_READY_TO_COMMIT);
  commit();
  // Back into the lane of the first filter, with channel 0 only.
  ASSERT_EQ(load(fiir_blob({{0, delta(6), {}}}), 1000), QVDSP_READY_TO_COMMIT);
  commit();
  auto out = run(0, 3);
  for (size_t n = 0; n < out[0].size(); ++n) {
    EXPECT_NEAR(out[0][n], n == 6 ? 1.0f : 0.0f, 1e-5) << n;
    EXPECT_NEAR(out[1][n], 0.0f, 1e-6) << n;
  }
}

TEST_F(FiirRc, RefusalsGiveTheirStatusAndLeaveThePlayingFilter) {
  const int32_t max_taps = config_.topology_details.fiir.max_num_fir_taps;
  const int32_t max_sos = config_.topology_details.fiir.max_num_iir_sections;
  ASSERT_EQ(load(fiir_blob({{0, delta(2), {}}, {1, delta(3), {}}}), 1000), QVDSP_READY_TO_COMMIT);
  commit();
  auto with_header = [](uint32_t version, uint32_t type) {
    std::vector<uint8_t> b(16);
    const uint32_t h[4] = {version, type, 0, 2};
    std::memcpy(b.data(), h, 16);
    return b;
  };
  auto with_cell = [&](int32_t channel, int32_t ntaps, int32_t nsos) {
    auto b = with_header(1, 0);
    const int32_t c[3] = {channel, ntaps, nsos};
    b.resize(16 + sizeof c);
    std::memcpy(b.data() + 16, c, sizeof c);
    return b;
  };
  const struct {
    const char* name;
    std::vector<uint8_t> blob;
    qvdsp_status status;
  } cases[] = {
      {"type before version", with_header(9, 1), QVDSP_INVALID_FILTER_TYPE},
      {"version 3", with_header(3, 0), QVDSP_INVALID_FILTER_VERSION},
      {"too many taps", with_cell(0, max_taps + 1, 0), QVDSP_GENERAL_FAILURE},
      {"too many sections", with_cell(0, 0, max_sos + 1), QVDSP_GENERAL_FAILURE},
      {"negative taps", with_cell(0, -1, 0), QVDSP_GENERAL_FAILURE},
      {"channel beyond the cells", with_cell(2, 0, 0), QVDSP_CELL_INDEX_ERROR},
      // Passes the loader's checks; the processor has no FIR part of no taps.
      {"no taps", with_cell(0, 0, 0), static_cast<qvdsp_status>(NXDSP_INVALID_ARGUMENT)},
      {"channel twice", fiir_blob({{1, {0.0f}, {}}, {1, {0.0f}, {}}}), QVDSP_CELL_INDEX_ERROR},
      {"more cells than channels", fiir_blob({{0, {0.0f}, {}}}, 0, 3), QVDSP_GENERAL_FAILURE},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(load(tc.blob, 5), tc.status);
    EXPECT_EQ(qvdsp_filter_loader_commit(handed_), QVDSP_GENERAL_FAILURE);
    EXPECT_EQ(qvdsp_filter_loader_cancel(handed_), QVDSP_SUCCESS);
    auto out = run(0, 1);
    EXPECT_NEAR(out[0][2], 1.0f, 1e-5);
    EXPECT_NEAR(out[1][3], 1.0f, 1e-5);
  }
  // The limits themselves load.
  std::vector<float> longest(static_cast<size_t>(max_taps), 0.0f);
  longest[10] = 0.25f;
  ASSERT_EQ(load(fiir_blob({{1, longest, std::vector<float>(4 * max_sos, 0.0f)}, {0, {0.0f}, {}}}), 4096),
            QVDSP_READY_TO_COMMIT);
  commit();
  auto out = run(0, 1);
  EXPECT_NEAR(out[1][10], 0.25f, 1e-5);
}

TEST(FiirRcCreate, RefusesUnsupportedRates) {
  nxdsp_test::last_error();
  const qvdsp_config c = *qvdsp_default_config();
  EXPECT_NE(nxdsp_test::TwoPass::sizing_error([&](nxdsp_allocator* a) {
              qvdsp_fiir_rc_processor* p = nullptr;
              qvdsp_fiir_rc_processor_create(a, &p, &c, 2, 50000, 64);
            }),
            0);
  EXPECT_NE(nxdsp_test::last_error().find("samplerate (50000) not supported"), std::string::npos);
}

}  // namespace
