#include "qvdsp_rt/mrfir_rc.h"

#include <gtest/gtest.h>

#include "tests/qvdsp_rt/helpers/rc_loader_fixture.h"
#include "tests/qvdsp_rt/helpers/written_blob.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "../nxdsp/helpers/build_twice.h"
#include "nxdsp/fir_convolver.h"
#include "qvdsp_rt/filter_writer.h"
#include "qvdsp_rt/topology.h"

namespace mrfir_rc_test {

namespace {

constexpr int32_t kRate = qvdsp_test::kRcRate;
constexpr int32_t kBlock = qvdsp_test::MrfirKind::kBlock;
constexpr int32_t kChannels = qvdsp_test::kRcChannels;

using qvdsp_test::written;

struct Cell {
  uint32_t input, output;
  std::vector<float> taps;
  uint32_t format = 0;
};

struct Stage {
  uint32_t stage_factor;
  std::vector<float> coefficients;  // biquads (5 floats each) or taps
};

struct Blob {
  uint32_t version = 2;
  uint32_t latency = 0;
  uint32_t kind = 1;                      // 1 IIR stages, 0 FIR stages
  std::vector<std::vector<Stage>> factors = {{{4, {0.0f, 0.0f, 0.5f, 0.0f, 0.0f}}}};  // one identity stage
  int32_t delays[4] = {1104, 204, 102, 100};
  std::vector<Cell> layers[4];
};

std::vector<uint8_t> mrfir_blob(const Blob& b) {
  return written([&](nxdsp_allocator* a) {
    qvdsp_filter_writer w;
    EXPECT_EQ(qvdsp_filter_writer_open_mrfir_version(a, &w, b.version, b.latency,
                                                     static_cast<uint32_t>(b.factors.size()), 4),
              NXDSP_OK);
    for (const auto& f : b.factors) {
      EXPECT_EQ(qvdsp_filter_writer_mrfir_factor(&w, 4, b.kind, static_cast<int32_t>(f.size())), NXDSP_OK);
      for (size_t s = 0; s < f.size(); ++s) {
        if (b.kind != 0)
          EXPECT_EQ(qvdsp_filter_writer_mrfir_iir_stage(&w, static_cast<uint32_t>(s), f[s].stage_factor,
                                                        f[s].coefficients.data(),
                                                        static_cast<int32_t>(f[s].coefficients.size() / 5)),
                    NXDSP_OK);
        else
          EXPECT_EQ(qvdsp_filter_writer_mrfir_fir_stage(&w, static_cast<uint32_t>(s), f[s].stage_factor,
                                                        f[s].coefficients.data(),
                                                        static_cast<int32_t>(f[s].coefficients.size())),
                    NXDSP_OK);
      }
    }
    for (uint32_t l = 0; l < 4; ++l) {
      EXPECT_EQ(qvdsp_filter_writer_mrfir_layer(&w, l, l == 0 ? -1 : 0, b.delays[l],
                                                static_cast<int32_t>(b.layers[l].size())),
                NXDSP_OK);
      for (size_t c = 0; c < b.layers[l].size(); ++c) {
        const Cell& cell = b.layers[l][c];
        EXPECT_EQ(qvdsp_filter_writer_mrfir_cell(&w, static_cast<uint32_t>(c), cell.input, cell.output, 0, cell.format,
                                                 cell.taps.data(), static_cast<int32_t>(cell.taps.size())),
                  NXDSP_OK);
      }
    }
  });
}

// Offsets in a blob of one factor with one IIR stage of one biquad.
constexpr size_t kLayer0 = 16 + 8 + 12 + 12 + 20;
constexpr size_t kCell0 = kLayer0 + 16;

void put(std::vector<uint8_t>& blob, size_t at, int32_t v) { std::memcpy(blob.data() + at, &v, 4); }

using MrfirRc = qvdsp_test::RcLoaderTest<qvdsp_test::MrfirKind>;
using Lanes = qvdsp_test::RcLanes<qvdsp_test::MrfirKind>;

TEST_F(MrfirRc, LayersUseFrequencyDomainDownToTheThresholdAndTimeDomainBelow) {
  qvdsp_mrfir_rc_processor* p = active_processor();
  const int32_t blocks[4] = {256, 64, 16, 4};
  for (int32_t l = 0; l < 4; ++l) {
    EXPECT_EQ(p->multi_rate->layers[l].block, blocks[l]) << l;
    EXPECT_EQ(p->time_domain[l], l >= 2) << l;
    EXPECT_EQ(nxdsp_processor_type(p->convolvers[l]), l >= 2 ? NXDSP_TYPE_FIR_CONVOLVER : NXDSP_TYPE_FDL_CONVOLVER);
  }
  // max_num_cells_low 0: every pair on the last layer, the diagonal elsewhere.
  EXPECT_EQ(reinterpret_cast<nxdsp_fir_convolver*>(p->convolvers[3])->created.max_cells, 4);
  EXPECT_EQ(reinterpret_cast<nxdsp_fir_convolver*>(p->convolvers[2])->created.max_cells, 2);
  EXPECT_EQ(nxdsp_processor_latency(&p->base), 0);
}

TEST(MrfirRcCreate, RefusesBlocksWithoutWholeLayersAndUnknownResamplers) {
  const qvdsp_config c = qvdsp_test::MrfirKind::config();
  for (int32_t block : {32, 96}) {
    nxdsp_test::last_error();
    EXPECT_NE(nxdsp_test::TwoPass::sizing_error([&](nxdsp_allocator* a) {
                qvdsp_mrfir_rc_processor* p = nullptr;
                qvdsp_mrfir_rc_processor_create(a, &p, &c, 2, 2, kRate, block);
              }),
              0)
        << block;
  }
  qvdsp_config bad = c;
  bad.topology_details.mrfir.resampler_type = static_cast<qvdsp_resampler_type>(3);
  nxdsp_test::last_error();
  EXPECT_NE(nxdsp_test::TwoPass::sizing_error([&](nxdsp_allocator* a) {
              qvdsp_mrfir_rc_processor* p = nullptr;
              qvdsp_mrfir_rc_processor_create(a, &p, &bad, 2, 2, kRate, kBlock);
            }),
            0);
  EXPECT_NE(nxdsp_test::last_error().find("Resampler type 3 unknown"), std::string::npos);
}

TEST_F(MrfirRc, ADeltaOnLayerZeroAppearsAfterTheHeadersDelayInAnyChunking) {
  Blob b;
  b.latency = 33;
  b.delays[0] = 1000;
  b.layers[0] = {{0, 0, {1.0f}}, {1, 1, {0.0f, 0.5f}}};
  const std::vector<uint8_t> blob = mrfir_blob(b);
  for (size_t chunk : {size_t{1}, size_t{7}, blob.size()}) {
    SCOPED_TRACE(chunk);
    ASSERT_EQ(load(blob, chunk), QVDSP_READY_TO_COMMIT);
    commit();
    EXPECT_EQ(active()->delay.load(), 33);
    EXPECT_EQ(active_processor()->multi_rate->layers[0].delays[0]->delay, 1000);
    const auto y = run(0, 6);
    for (size_t i = 0; i < y[0].size(); ++i) ASSERT_NEAR(y[0][i], i == 1000 ? 1.0f : 0.0f, 1e-5f) << i;
    const auto z = run(1, 6);
    EXPECT_NEAR(z[1][1001], 0.5f, 1e-5f);
  }
}

// Cells that cross the channels play from their own input into their own output on the
// last layer, the one that holds every pair (the others hold one cell per channel); a
// swapped input and output shows.
TEST_F(MrfirRc, CrossCellsPlayFromTheirInputIntoTheirOutput) {
  const struct {
    const char* name;
    std::vector<Cell> cells;
    long expected[2][2];  // [input][output]
  } cases[] = {
      {"crossed", {{0, 1, {1.0f}}, {1, 0, {0.5f}}}, {{kSilent, kAnywhere}, {kAnywhere, kSilent}}},
      {"a diagonal and a cross cell from input 0", {{0, 0, {1.0f}}, {0, 1, {0.5f}}},
       {{kAnywhere, kAnywhere}, {kSilent, kSilent}}},
      {"one cell from input 1", {{1, 0, {1.0f}}}, {{kSilent, kSilent}, {kAnywhere, kSilent}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Blob b;
    b.layers[3] = tc.cells;
    ASSERT_EQ(load(mrfir_blob(b), 4096), QVDSP_READY_TO_COMMIT);
    commit();
    expect_routes(tc.expected, 40);
  }
}

TEST_F(MrfirRc, TheLayersAddUp) {
  Blob all;
  const std::vector<float> taps[4] = {{0.5f, 0.25f}, {0.3f, -0.2f, 0.1f}, {0.7f}, {0.4f, 0.4f}};
  for (int l = 0; l < 4; ++l) all.layers[l] = {{0, 0, taps[l]}};
  std::vector<float> sum;
  for (int l = 0; l < 4; ++l) {
    Blob one = all;
    for (int k = 0; k < 4; ++k)
      if (k != l) one.layers[k].clear();
    ASSERT_EQ(load(mrfir_blob(one), 4096), QVDSP_READY_TO_COMMIT);
    commit();
    const auto y = run(0, 40);
    if (sum.empty()) sum.assign(y[0].size(), 0.0f);
    float energy = 0.0f;
    for (size_t i = 0; i < y[0].size(); ++i) {
      sum[i] += y[0][i];
      energy += y[0][i] * y[0][i];
    }
    EXPECT_GT(energy, 1e-3f) << "layer " << l << " is heard";
  }
  ASSERT_EQ(load(mrfir_blob(all), 4096), QVDSP_READY_TO_COMMIT);
  commit();
  const auto y = run(0, 40);
  for (size_t i = 0; i < y[0].size(); ++i) ASSERT_NEAR(y[0][i], sum[i], 1e-4f) << i;
}

TEST_F(MrfirRc, IirStagesScaleTheFirstNumeratorAndTheLastStageHolds) {
  Blob b;
  b.factors = {{{4, {0.1f, 0.2f, 0.5f, 0.25f, 0.125f, 0.0f, 0.0f, 3.0f, 0.0f, 0.0f}}},
               {{16, {0.0f, 0.0f, 0.25f, 0.5f, 0.75f}}}};
  b.layers[0] = {{0, 0, {1.0f}}};
  ASSERT_EQ(load(mrfir_blob(b), 4096), QVDSP_READY_TO_COMMIT);
  ASSERT_NE(loader_->target, nullptr);
  qvdsp_mrfir_rc_processor* p = reinterpret_cast<qvdsp_mrfir_rc_processor*>(loader_->target->inner);
  EXPECT_FLOAT_EQ(p->iir->gains[0], 1.0f);  // 0.25 x sqrt(16)
  EXPECT_FLOAT_EQ(p->iir->sections[2], 2.0f);  // b1 / b0 of the second stage
  EXPECT_FLOAT_EQ(p->iir->gains[1], 3.0f);  // left by the first stage, not scaled again
  commit();
}

// Each blob's stages build on the cascade of a fresh instance, not on the sections the
// lane's earlier blob left (both lanes have held three sections here).
TEST_F(MrfirRc, AStageOfFewerSectionsLeavesNoneOfTheLastBlobs) {
  Blob three;
  three.factors = {{{4, {0.1f, 0.2f, 0.5f, 0.25f, 0.125f, -0.5f, 0.25f, 3.0f, 1.0f, 0.0f, 0.0f, 0.0f, 2.0f, 0.0f, 0.0f}}}};
  three.layers[0] = {{0, 0, {1.0f}}};
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(load(mrfir_blob(three), 4096), QVDSP_READY_TO_COMMIT);
    commit();
  }
  Blob one;
  one.layers[0] = {{0, 0, {1.0f}}};
  ASSERT_EQ(load(mrfir_blob(one), 4096), QVDSP_READY_TO_COMMIT);
  const qvdsp_mrfir_rc_processor* p = reinterpret_cast<qvdsp_mrfir_rc_processor*>(loader_->target->inner);
  ASSERT_EQ(p->iir->count, 3);
  for (int32_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p->iir->gains[i], 1.0f);
    for (int32_t k = 0; k < 4; ++k) EXPECT_EQ(p->iir->sections[5 * i + k], 0.0f);
  }
  commit();
}

TEST(MrfirRcFir, FirStagesScaleEveryTapAndTheLastStageHolds) {
  const qvdsp_config c = qvdsp_test::MrfirKind::config(QVDSP_RESAMPLER_FIR);
  qvdsp_mrfir_rc_processor* p = nullptr;
  nxdsp_test::TwoPass pass;
  ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) { qvdsp_mrfir_rc_processor_create(a, &p, &c, 2, 2, kRate, kBlock); }));
  for (int32_t k = 0; k < p->fir->length; ++k) EXPECT_EQ(p->fir->data[k], 0.0f);
  EXPECT_EQ(qvdsp_mrfir_rc_processor_update_iir_resampler(p, nullptr, 0), NXDSP_BAD_STATE);
  const float taps[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  ASSERT_EQ(qvdsp_mrfir_rc_processor_update_fir_resampler(p, taps, 4, 4), NXDSP_OK);
  EXPECT_EQ(p->fir->length, 4);
  EXPECT_EQ(p->fir->factor, 4);
}

TEST(MrfirRcFir, LoaderScalesFirTapsBySqrtOfTheStageFactor) {
  // Through a loader bound to one lane of an FIR-resampled instance.
  qvdsp_config c = qvdsp_test::MrfirKind::config(QVDSP_RESAMPLER_FIR);
  Blob b;
  b.kind = 0;
  b.factors = {{{4, std::vector<float>(16, 1.0f)}}, {{4, {0.25f, 0.25f, 0.25f, 0.25f}}}};
  b.layers[0] = {{0, 0, {1.0f}}};
  const std::vector<uint8_t> blob = mrfir_blob(b);
  Lanes lanes{&c};
  nxdsp_xfade_params xp{};
  xp.fade_length = kBlock;
  xp.num_in = xp.num_out = kChannels;
  xp.block_size = kBlock;
  xp.lane0_factory = Lanes::factory;
  xp.lane0_context = &lanes;
  nxdsp_xfade* xfade = nullptr;
  qvdsp_mrfir_loader* loader = nullptr;
  qvdsp_mrfir_limits limits{};
  ASSERT_EQ(qvdsp_mrfir_limits_of(&c, &limits), NXDSP_OK);
  nxdsp_test::TwoPass pass;
  ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) {
    nxdsp_xfade_create(a, &xfade, &xp);
    qvdsp_mrfir_loader_create(a, &loader, &limits);
  }));
  ASSERT_EQ(nxdsp_xfade_init(xfade, &xp), NXDSP_OK);
  qvdsp_group group;
  qvdsp_group_init(&group, xfade, QVDSP_GROUP_STATE_START, false);
  qvdsp_loader_host host{};
  host.num_lanes = 1;
  host.groups[QVDSP_GROUP_ROOM_CORRECTION] = &group;
  qvdsp_mrfir_loader_bind(loader, &host, lanes.made[0], nullptr);
  qvdsp_filter_metadata m{};
  qvdsp_filter_loader* handed = nullptr;
  ASSERT_EQ(qvdsp_mrfir_loader_open(loader, &m, nullptr, &handed), QVDSP_SUCCESS);
  uint64_t consumed = 0;
  ASSERT_EQ(qvdsp_filter_loader_write(handed, blob.data(), blob.size(), &consumed), QVDSP_READY_TO_COMMIT);
  qvdsp_mrfir_rc_processor* p = reinterpret_cast<qvdsp_mrfir_rc_processor*>(lanes.made[0]->inner);
  ASSERT_EQ(p->fir->length, 4);
  for (int32_t k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(p->fir->data[k], 0.5f);
  EXPECT_EQ(qvdsp_filter_loader_commit(handed), QVDSP_SUCCESS);
}

TEST_F(MrfirRc, VersionOneCellsAndPackedTapsLoadAlike) {
  struct Case {
    uint32_t version, format;
  } cases[] = {{1, 0}, {2, 0}, {2, 1}, {2, 2}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << "version " << tc.version << " format " << tc.format);
    Blob b;
    b.version = tc.version;
    b.delays[0] = 500;
    b.layers[0] = {{0, 0, {0.0f, 0.5f}, tc.format}};
    const std::vector<uint8_t> blob = mrfir_blob(b);
    ASSERT_EQ(load(blob, 5), QVDSP_READY_TO_COMMIT);
    commit();
    const auto y = run(0, 4);
    size_t at = 0;
    for (size_t i = 0; i < y[0].size(); ++i)
      if (std::fabs(y[0][i]) > std::fabs(y[0][at])) at = i;
    EXPECT_EQ(at, 501u);
    if (tc.format <= 1) {
      EXPECT_NEAR(y[0][501], 0.5f, 1e-5f);
    }
  }
}

TEST_F(MrfirRc, LayerDelaysStartAtTheirTableValuesAndStopAtTheirLimits) {
  qvdsp_mrfir_rc_processor* p = active_processor();
  const int32_t start[4] = {1104, 204, 102, 100};
  for (int32_t l = 0; l < 4; ++l) {
    EXPECT_EQ(p->multi_rate->layers[l].delays[0]->delay, start[l]);
    EXPECT_EQ(qvdsp_mrfir_rc_processor_set_delay(p, l, start[l] + 4), NXDSP_OK);
    EXPECT_EQ(qvdsp_mrfir_rc_processor_set_delay(p, l, start[l] + 5), NXDSP_INVALID_ARGUMENT);
    EXPECT_EQ(qvdsp_mrfir_rc_processor_set_delay(p, l, -1), NXDSP_INVALID_ARGUMENT);
  }
  EXPECT_EQ(qvdsp_mrfir_rc_processor_set_delay(p, 4, 0), NXDSP_INVALID_ARGUMENT);
  ASSERT_EQ(qvdsp_mrfir_rc_processor_configure(p, &config_, kChannels, kChannels, kRate, kBlock), NXDSP_OK);
  EXPECT_EQ(p->multi_rate->layers[0].delays[0]->delay, 1104);
  // A block that would change a layer's convolver kind is refused.
  EXPECT_EQ(qvdsp_mrfir_rc_processor_configure(p, &config_, kChannels, kChannels, kRate, 1024), NXDSP_INVALID_ARGUMENT);
}

TEST_F(MrfirRc, RefusalsGiveTheirStatusesAndLeaveThePlayingFilter) {
  Blob base;
  base.delays[0] = 300;
  base.layers[0] = {{0, 0, {1.0f}}};
  ASSERT_EQ(load(mrfir_blob(base), 4096), QVDSP_READY_TO_COMMIT);
  commit();
  qvdsp_rc_container* playing = active();

  const std::vector<uint8_t> good = mrfir_blob(base);
  struct Case {
    const char* name;
    size_t at;
    int32_t value;
    qvdsp_status status;
  } cases[] = {
      {"type", 4, 1, QVDSP_INVALID_FILTER_TYPE},
      {"version", 0, 3, QVDSP_INVALID_FILTER_VERSION},
      {"no factors", 16, 0, QVDSP_GENERAL_FAILURE},
      {"four factors", 16, 4, QVDSP_GENERAL_FAILURE},
      {"layers", 20, 3, QVDSP_GENERAL_FAILURE},
      {"factor not a power of two", 24, 3, QVDSP_GENERAL_FAILURE},
      {"four stages", 32, 4, QVDSP_GENERAL_FAILURE},
      {"stage index", 36, 1, QVDSP_GENERAL_FAILURE},
      {"negative stage count", 44, -1, QVDSP_GENERAL_FAILURE},
      {"layer index beyond", kLayer0, 4, QVDSP_LAYER_HEADER_ERROR},
      {"layer delay above its maximum", kLayer0 + 8, 1109, NXDSP_INVALID_ARGUMENT},
      {"negative layer delay", kLayer0 + 8, -1, NXDSP_INVALID_ARGUMENT},
      {"negative cell count", kLayer0 + 12, -1, QVDSP_LAYER_HEADER_ERROR},
      {"cell out of order", kCell0, 1, QVDSP_CELL_INDEX_ERROR},
      {"input above 63", kCell0 + 4, 64, QVDSP_CELL_HEADER_ERROR},
      {"output above 63", kCell0 + 8, 64, QVDSP_CELL_HEADER_ERROR},
      {"cell delay", kCell0 + 12, 2, QVDSP_LOAD_NOT_SUPPORTED},
      {"too many taps", kCell0 + 16, 257, QVDSP_CELL_HEADER_ERROR},
      {"negative taps", kCell0 + 16, -1, QVDSP_CELL_HEADER_ERROR},
      {"input beyond the section", kCell0 + 4, 5, NXDSP_INVALID_ARGUMENT},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<uint8_t> blob = good;
    put(blob, tc.at, tc.value);
    EXPECT_EQ(load(blob, 4096), tc.status);
    EXPECT_EQ(qvdsp_filter_loader_cancel(handed_), QVDSP_SUCCESS);
    EXPECT_EQ(active(), playing);
    const auto y = run(0, 3);
    EXPECT_NEAR(y[0][300], 1.0f, 1e-5f);
  }
  // The layer-0 delay's maximum itself is accepted.
  std::vector<uint8_t> edge = good;
  put(edge, kLayer0 + 8, 1108);
  EXPECT_EQ(load(edge, 4096), QVDSP_READY_TO_COMMIT);
  EXPECT_EQ(qvdsp_filter_loader_cancel(handed_), QVDSP_SUCCESS);
  // Layer 1 first (with the flag of a lower layer).
  std::vector<uint8_t> order = good;
  put(order, kLayer0, 1);
  put(order, kLayer0 + 4, 0);
  EXPECT_EQ(load(order, 4096), QVDSP_LAYER_INDEX_ERROR);
  EXPECT_EQ(qvdsp_filter_loader_cancel(handed_), QVDSP_SUCCESS);
  // A layer flag of -1 below layer 0.
  Blob flagged = base;
  flagged.layers[1] = {{0, 0, {1.0f}}};
  std::vector<uint8_t> f = mrfir_blob(flagged);
  const size_t layer1 = kCell0 + 24 + 4;
  put(f, layer1 + 4, -1);
  EXPECT_EQ(load(f, 4096), QVDSP_LAYER_HEADER_ERROR);
  EXPECT_EQ(qvdsp_filter_loader_cancel(handed_), QVDSP_SUCCESS);
  // A write after completion takes nothing; commit twice fails the second time.
  ASSERT_EQ(load(good, 4096), QVDSP_READY_TO_COMMIT);
  uint64_t consumed = 9;
  EXPECT_EQ(qvdsp_filter_loader_write(handed_, good.data(), good.size(), &consumed), QVDSP_READY_TO_COMMIT);
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(qvdsp_filter_loader_commit(handed_), QVDSP_SUCCESS);
  EXPECT_EQ(qvdsp_filter_loader_commit(handed_), QVDSP_GENERAL_FAILURE);
}

TEST(MrfirRcIirOnFir, AnIirStageOnAnFirInstanceIsABadState) {
  const qvdsp_config c = qvdsp_test::MrfirKind::config(QVDSP_RESAMPLER_FIR);
  qvdsp_mrfir_rc_processor* p = nullptr;
  nxdsp_test::TwoPass pass;
  ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) { qvdsp_mrfir_rc_processor_create(a, &p, &c, 2, 2, kRate, kBlock); }));
  const float identity[5] = {0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
  EXPECT_EQ(qvdsp_mrfir_rc_processor_update_iir_resampler(p, identity, 1), NXDSP_BAD_STATE);
  EXPECT_EQ(qvdsp_mrfir_rc_processor_load_cell(p, 4, 0, 0, identity, 1), NXDSP_INVALID_ARGUMENT);
}

}  // namespace

}  // namespace mrfir_rc_test
