/*
 * Tests a room-correction processor that splits a filter over four layers, each running at a
 * quarter of the rate of the one above, together with the loader that fills it from a binary blob.
 * Most tests describe a filter in a Blob, serialise it with mrfir_blob, feed it to the loader in
 * chunks, commit, and then look at the played output or at the processor's fields. Others call the
 * processor directly, without a blob. The take-over tests do so through TakeLane, which keeps
 * whole lanes side by side, so that one lane's history can be handed to another and compared with
 * a lane that never stopped.
 */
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

// One filter path from an input to an output. The taps run at the rate of the layer that holds the
// cell, so on layer 3 neighbouring taps lie 64 full-rate samples apart.
struct Cell {
  uint32_t input, output;
  std::vector<float> taps;
  uint32_t format = 0;
};

// An IIR stage lists five floats per biquad in the order a1, a2, b0, b1, b2, so b0 is at index 2.
// The loader multiplies the first b0 of an IIR stage, or every tap of an FIR stage, by the square
// root of stage_factor.
struct Stage {
  uint32_t stage_factor;
  std::vector<float> coefficients;  // biquads (5 floats each) or taps
};

// The defaults make a blob that loads as it stands but holds no cells, so each test sets only the
// fields it is about.
struct Blob {
  uint32_t version = 2;
  uint32_t latency = 0;
  uint32_t kind = 1;                      // 1 IIR stages, 0 FIR stages
  // The outer list holds factors and the inner one their stages. The b0 of 0.5 becomes 0.5 x
  // sqrt(4) = 1 in the loader, which is what makes this stage an identity.
  std::vector<std::vector<Stage>> factors = {{{4, {0.0f, 0.0f, 0.5f, 0.0f, 0.0f}}}};  // one identity stage
  // The same values a fresh processor starts with, so a blob that leaves them alone keeps the
  // layers at their usual delays.
  int32_t delays[4] = {1104, 204, 102, 100};
  std::vector<Cell> layers[4];
};

// Writes the parts in the order the loader reads them: header, then each factor with its stages,
// then each layer with its cells. A writer call that fails is reported by EXPECT and the writing
// goes on, so the returned bytes mean something only if no such failure showed.
std::vector<uint8_t> mrfir_blob(const Blob& b) {
  return written([&](nxdsp_allocator* a) {
    qvdsp_filter_writer w;
    EXPECT_EQ(qvdsp_filter_writer_open_mrfir_version(a, &w, b.version, b.latency,
                                                     static_cast<uint32_t>(b.factors.size()), 4),
              NXDSP_OK);
    for (const auto& f : b.factors) {
      EXPECT_EQ(qvdsp_filter_writer_mrfir_factor(&w, 4, b.kind, static_cast<int32_t>(f.size())), NXDSP_OK);
      for (size_t s = 0; s < f.size(); ++s) {
        // The coefficient count has a different unit in each branch: biquads for IIR, hence the
        // division by 5, and single taps for FIR.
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
    // All four layers are written even when they hold no cells. The flag is -1 on layer 0 and 0 on
    // the lower ones, and the loader refuses -1 on a lower layer.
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
// kLayer0 is 68, and the layer header of index, flag, delay and cell count takes 16 bytes, so the
// first cell starts at byte 84. Both offsets move as soon as a blob has more factors, stages or
// biquads than the default.
constexpr size_t kCell0 = kLayer0 + 16;

// Overwrites one 4-byte field in place, in the host's byte order. Nothing checks the offset, so at
// + 4 must not exceed the blob's size.
void put(std::vector<uint8_t>& blob, size_t at, int32_t v) { std::memcpy(blob.data() + at, &v, 4); }

using MrfirRc = qvdsp_test::RcLoaderTest<qvdsp_test::MrfirKind>;
using Lanes = qvdsp_test::RcLanes<qvdsp_test::MrfirKind>;

TEST_F(MrfirRc, LayersUseFrequencyDomainDownToTheThresholdAndTimeDomainBelow) {
  qvdsp_mrfir_rc_processor* p = active_processor();
  const int32_t blocks[4] = {256, 64, 16, 4};
  for (int32_t l = 0; l < 4; ++l) {
    EXPECT_EQ(p->multi_rate->layers[l].block, blocks[l]) << l;
    EXPECT_EQ(p->time_domain[l], l >= 2) << l;
    // The type is checked before the casts below, which are valid only for a layer that really
    // holds an FIR convolver. With two inputs and two outputs, every pair means 4 cells and the
    // diagonal means 2.
    EXPECT_EQ(nxdsp_processor_type(p->convolvers[l]), l >= 2 ? NXDSP_TYPE_FIR_CONVOLVER : NXDSP_TYPE_FDL_CONVOLVER);
  }
  // max_num_cells_low 0: every pair on the last layer, the diagonal elsewhere.
  EXPECT_EQ(reinterpret_cast<nxdsp_fir_convolver*>(p->convolvers[3])->created.max_cells, 4);
  EXPECT_EQ(reinterpret_cast<nxdsp_fir_convolver*>(p->convolvers[2])->created.max_cells, 2);
  EXPECT_EQ(nxdsp_processor_latency(&p->base), 0);
}

TEST(MrfirRcCreate, RefusesBlocksWithoutWholeLayersAndUnknownResamplers) {
  const qvdsp_config c = qvdsp_test::MrfirKind::config();
  // The slowest layer works on 1/64 of the block, as 256 gives 4 above. A block of 32 would leave
  // it half a sample and 96 one and a half, so neither can be divided into whole layers.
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

// The header's latency of 33 is only reported through the container's delay and does not move the
// sound: the delta comes out at layer 0's own delay of 1000. On input 1 the second tap carries the
// 0.5, so it appears one sample later, at 1001.
TEST_F(MrfirRc, ADeltaOnLayerZeroAppearsAfterTheHeadersDelayInAnyChunking) {
  Blob b;
  b.latency = 33;
  b.delays[0] = 1000;
  b.layers[0] = {{0, 0, {1.0f}}, {1, 1, {0.0f, 0.5f}}};
  const std::vector<uint8_t> blob = mrfir_blob(b);
  // Chunks of one byte and of seven cut through the 4-byte fields, so the loader must carry a
  // partly read field from one write to the next. The last size hands over everything at once.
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
  // The first index of expected is the input that is driven and the second the output that is
  // listened to. An output no cell feeds from that input must stay silent.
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

// Relies on the filter being linear: each layer is played alone, with the other layers' cells
// removed but their delays kept, and the sum of the four outputs must match the output of all
// layers together.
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
    // Without this check a layer that plays nothing would go unnoticed, because it would be
    // missing from the sum and from the joint output alike.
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

// The second factor's stage is written over the first one's. Its single biquad replaces section 0
// only, so section 1 still holds what the first stage put there.
TEST_F(MrfirRc, IirStagesScaleTheFirstNumeratorAndTheLastStageHolds) {
  Blob b;
  b.factors = {{{4, {0.1f, 0.2f, 0.5f, 0.25f, 0.125f, 0.0f, 0.0f, 3.0f, 0.0f, 0.0f}}},
               {{16, {0.0f, 0.0f, 0.25f, 0.5f, 0.75f}}}};
  b.layers[0] = {{0, 0, {1.0f}}};
  ASSERT_EQ(load(mrfir_blob(b), 4096), QVDSP_READY_TO_COMMIT);
  // The values are read from the lane the loader has filled but not yet committed, so these checks
  // come before commit().
  ASSERT_NE(loader_->target, nullptr);
  qvdsp_mrfir_rc_processor* p = reinterpret_cast<qvdsp_mrfir_rc_processor*>(loader_->target->inner);
  EXPECT_FLOAT_EQ(p->iir->gains[0], 1.0f);  // 0.25 x sqrt(16)
  // 0.5 / 0.25 = 2. This check tells the two stages apart, which the gain above cannot: the first
  // stage would give 0.5 x sqrt(4) = 1 there as well, but 0.25 / 0.5 = 0.5 here.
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
  // The cascade still has three sections although the blob names one. The two unused ones must
  // pass the signal through unchanged, which means a gain of 1 and zeros for the four
  // coefficients.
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
  // The instance was built for FIR resampling, so an IIR update is answered with a bad state even
  // though it carries no sections at all.
  EXPECT_EQ(qvdsp_mrfir_rc_processor_update_iir_resampler(p, nullptr, 0), NXDSP_BAD_STATE);
  const float taps[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  ASSERT_EQ(qvdsp_mrfir_rc_processor_update_fir_resampler(p, taps, 4, 4), NXDSP_OK);
  EXPECT_EQ(p->fir->length, 4);
  EXPECT_EQ(p->fir->factor, 4);
}

// The first stage brings 16 taps of 1 and the second 4 taps of 0.25. What stays is the second
// alone: length 4, and each tap 0.25 x sqrt(4) = 0.5. Had the first one held, there would be 16
// taps of 2.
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
  // The loader's limits come from the same config as the lane it is bound to, so that what the
  // loader accepts agrees with what the lane was built for.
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
  // Opening gives out the generic loader through handed, and the write and the commit below go
  // through that one.
  ASSERT_EQ(qvdsp_mrfir_loader_open(loader, &m, nullptr, &handed), QVDSP_SUCCESS);
  uint64_t consumed = 0;
  ASSERT_EQ(qvdsp_filter_loader_write(handed, blob.data(), blob.size(), &consumed), QVDSP_READY_TO_COMMIT);
  qvdsp_mrfir_rc_processor* p = reinterpret_cast<qvdsp_mrfir_rc_processor*>(lanes.made[0]->inner);
  ASSERT_EQ(p->fir->length, 4);
  for (int32_t k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(p->fir->data[k], 0.5f);
  EXPECT_EQ(qvdsp_filter_loader_commit(handed), QVDSP_SUCCESS);
}

// The same cell is written in each version and tap format and must peak at the same place: a layer
// delay of 500 plus tap index 1 gives 501. The height is compared for formats 0 and 1 only; for
// format 2 the position is all that is checked.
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
    // Writes of 5 bytes drift against the 4-byte fields, so most of them end in the middle of one.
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
    // Each layer allows four samples beyond its starting delay and no more. For layer 0 that is
    // 1108, the limit the loader test below meets from the blob side.
    EXPECT_EQ(qvdsp_mrfir_rc_processor_set_delay(p, l, start[l] + 4), NXDSP_OK);
    EXPECT_EQ(qvdsp_mrfir_rc_processor_set_delay(p, l, start[l] + 5), NXDSP_INVALID_ARGUMENT);
    EXPECT_EQ(qvdsp_mrfir_rc_processor_set_delay(p, l, -1), NXDSP_INVALID_ARGUMENT);
  }
  EXPECT_EQ(qvdsp_mrfir_rc_processor_set_delay(p, 4, 0), NXDSP_INVALID_ARGUMENT);
  // The loop last set layer 0 to 1108, so reading 1104 afterwards shows that configuring puts the
  // starting delays back.
  ASSERT_EQ(qvdsp_mrfir_rc_processor_configure(p, &config_, kChannels, kChannels, kRate, kBlock), NXDSP_OK);
  EXPECT_EQ(p->multi_rate->layers[0].delays[0]->delay, 1104);
  // A block that would change a layer's convolver kind is refused.
  EXPECT_EQ(qvdsp_mrfir_rc_processor_configure(p, &config_, kChannels, kChannels, kRate, 1024), NXDSP_INVALID_ARGUMENT);
}

// Each case damages a single field of a good blob, so the status can only come from that field.
// After every refusal the same container must still be active and the delta must still play at
// 300.
TEST_F(MrfirRc, RefusalsGiveTheirStatusesAndLeaveThePlayingFilter) {
  Blob base;
  base.delays[0] = 300;
  base.layers[0] = {{0, 0, {1.0f}}};
  ASSERT_EQ(load(mrfir_blob(base), 4096), QVDSP_READY_TO_COMMIT);
  commit();
  qvdsp_rc_container* playing = active();

  const std::vector<uint8_t> good = mrfir_blob(base);
  // at is a byte offset and value the 4-byte number put there. Most refusals come from the
  // loader's own checks, but the ones with NXDSP_INVALID_ARGUMENT carry the other library's code
  // in the same status. Input 64 breaks the header's limit of 63, while input 5 is within it and
  // fails only because the section has two channels.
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
    // A refused load stays open until it is cancelled, so each one is closed before the next blob
    // is loaded.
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
  // Layer 0 holds one cell with one tap, so its cell takes a 24-byte header plus 4 bytes of tap,
  // and layer 1 starts at 84 + 28 = 112. Its flag is 4 bytes further on.
  const size_t layer1 = kCell0 + 24 + 4;
  put(f, layer1 + 4, -1);
  EXPECT_EQ(load(f, 4096), QVDSP_LAYER_HEADER_ERROR);
  EXPECT_EQ(qvdsp_filter_loader_cancel(handed_), QVDSP_SUCCESS);
  // A write after completion takes nothing; commit twice fails the second time.
  ASSERT_EQ(load(good, 4096), QVDSP_READY_TO_COMMIT);
  // Starts at a value other than 0, so that the 0 expected below must have been written by the
  // call.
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
  // Layers are numbered 0 to 3, so 4 is the first index to be refused.
  EXPECT_EQ(qvdsp_mrfir_rc_processor_load_cell(p, 4, 0, 0, identity, 1), NXDSP_INVALID_ARGUMENT);
}

// One MRFIR lane, built on its own (a TwoPass per lane) and filtered straight through the
// processor's calls, as the loader makes them.
struct TakeLane {
  nxdsp_test::TwoPass pass;
  qvdsp_mrfir_rc_processor* p = nullptr;

  struct LayerCell {
    int32_t input, output;
    std::vector<float> taps;
  };
  // `cells[l]` on layer l, at `delays[l]`.
  void build(const qvdsp_config& c, const int32_t delays[4], const std::vector<LayerCell> cells[4], float gain = 1.0f) {
    ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) { qvdsp_mrfir_rc_processor_create(a, &p, &c, 2, 2, kRate, kBlock); }));
    load(delays, cells, gain);
  }
  // Follows a fixed order: reset the processor, begin every layer, set the resampler, and then
  // give each layer its delay and cells before committing it. Because it starts with a reset, it
  // can also refill a lane that has already played.
  void load(const int32_t delays[4], const std::vector<LayerCell> cells[4], float gain = 1.0f) {
    nxdsp_processor_reset(&p->base);
    for (int32_t l = 0; l < 4; ++l) ASSERT_EQ(qvdsp_mrfir_rc_processor_begin_layer(p, l), NXDSP_OK);
    // A low-pass of unit gain through a round trip: 16 windowed-sinc taps, or a sixth-order
    // IIR at a tenth of the rate above.
    if (p->resampler_type == QVDSP_RESAMPLER_FIR) {
      float taps[16];
      double sum = 0.0;
      for (int k = 0; k < 16; ++k) {
        // x runs from -7.5 to 7.5 in whole steps and never reaches 0, so the sinc needs no special
        // case for its centre.
        const double x = k - 7.5;
        taps[k] = static_cast<float>(std::sin(2.0 * M_PI * 0.11 * x) / (M_PI * x) * (0.5 - 0.5 * std::cos(2.0 * M_PI * k / 15)));
        sum += taps[k];
      }
      // The taps are made to add up to 2. Going down a layer and back up applies the filter twice,
      // and filling up with three zeros per sample divides the level by 4, so the round trip gives
      // 2 x 2 / 4 = 1.
      for (float& t : taps) t = static_cast<float>(t * 2.0 / sum);
      ASSERT_EQ(qvdsp_mrfir_rc_processor_update_fir_resampler(p, taps, 16, 4), NXDSP_OK);
    }
    std::vector<float> s;
    const double w0 = 2.0 * M_PI * 0.1;
    // These are the Q values of a sixth-order Butterworth low-pass split into three biquads. Only
    // the first one takes the factor 2, because the gains of the sections multiply and the cascade
    // as a whole must have a gain of 2.
    for (const double q : {0.51764, 0.70711, 1.93185}) {
      const double alpha = std::sin(w0) / (2.0 * q), cw = std::cos(w0), a0 = 1.0 + alpha;
      const double k = s.empty() ? 2.0 : 1.0;
      for (const double v : {-2.0 * cw / a0, (1.0 - alpha) / a0, k * (1.0 - cw) / 2.0 / a0, k * (1.0 - cw) / a0,
                             k * (1.0 - cw) / 2.0 / a0})
        s.push_back(static_cast<float>(v));
    }
    if (p->resampler_type == QVDSP_RESAMPLER_IIR) {
      ASSERT_EQ(qvdsp_mrfir_rc_processor_update_iir_resampler(p, s.data(), 3), NXDSP_OK);
    }
    for (int32_t l = 0; l < 4; ++l) {
      ASSERT_EQ(qvdsp_mrfir_rc_processor_set_delay(p, l, delays[l]), NXDSP_OK);
      for (const LayerCell& cell : cells[l]) {
        std::vector<float> taps = cell.taps;
        for (float& t : taps) t *= gain;
        ASSERT_EQ(qvdsp_mrfir_rc_processor_load_cell(p, l, cell.input, cell.output, taps.data(),
                                                     static_cast<int32_t>(taps.size())),
                  NXDSP_OK);
      }
      ASSERT_EQ(qvdsp_mrfir_rc_processor_commit_layer(p, l), NXDSP_OK);
    }
  }

  // `blocks` blocks from sample `start`: two tones on input 0, another on input 1; output 0.
  std::vector<float> play(int64_t start, int blocks) {
    std::vector<float> result, in0(kBlock), in1(kBlock), out0(kBlock), out1(kBlock);
    for (int b = 0; b < blocks; ++b) {
      for (int32_t i = 0; i < kBlock; ++i) {
        const double n = static_cast<double>(start + static_cast<int64_t>(b) * kBlock + i);
        in0[i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 0.02 * n) + 0.3 * std::sin(2.0 * M_PI * 0.002 * n));
        in1[i] = static_cast<float>(0.4 * std::sin(2.0 * M_PI * 0.0031 * n));
      }
      const float* ins[2] = {in0.data(), in1.data()};
      float* outs[2] = {out0.data(), out1.data()};
      nxdsp_status status;
      nxdsp_status_init(&status);
      nxdsp_processor_process(&p->base, &status, ins, 2, outs, 2, kBlock, 0);
      EXPECT_EQ(status.code, 0u);
      result.insert(result.end(), out0.begin(), out0.end());
    }
    return result;
  }
};

// A lane taking over from the one that plays: after the warm-up it names, it plays what it
// would have played all along. A layer whose convolver it cannot continue (delayed
// otherwise, or fed from an input the playing lane's filter left unplayed, or in the time
// domain without a hand-over) starts at rest and its span is in the warm-up; otherwise
// only the interpolators' span is.
TEST(MrfirRcTakeOver, TheIncomingLanePlaysItsSteadyOutputAfterTheWarmUpItNames) {
  // The energy sits in taps 200 to 239, so the output depends on input from long ago. On layer 3,
  // tap 200 reaches back 200 x 64 = 12800 samples, and history that was not handed over would
  // show.
  const std::vector<float> late = [] {
    std::vector<float> h(256, 0.0f);
    for (int32_t k = 0; k < 40; ++k) h[200 + k] = static_cast<float>(0.2 * std::pow(0.8, k));
    return h;
  }();
  const int32_t same[4] = {1104, 204, 102, 100};
  const int32_t other[4] = {1104, 200, 102, 100};
  const std::vector<TakeLane::LayerCell> direct[4] = {
      {{0, 0, late}, {1, 1, late}}, {{0, 0, late}, {1, 1, late}}, {{0, 0, late}, {1, 1, late}}, {{0, 0, late}, {1, 1, late}}};
  // Only the slowest layer holds cross cells: input 1 into output 0, where the playing
  // lane's filter used input 0 alone.
  const std::vector<TakeLane::LayerCell> first[4] = {{{0, 0, late}}, {{0, 0, late}}, {{0, 0, late}}, {{0, 0, late}}};
  const std::vector<TakeLane::LayerCell> crossed[4] = {{{0, 0, late}}, {{0, 0, late}}, {{0, 0, late}},
                                                       {{0, 0, late}, {1, 0, late}}};
  struct Case {
    const char* name;
    bool time_domain;  // the default threshold: the two slowest layers in the time domain
    int32_t resampler;
    const std::vector<TakeLane::LayerCell>* from_cells;
    const int32_t* to_delays;
    const std::vector<TakeLane::LayerCell>* to_cells;
    // Bounds in full-rate samples. A layer that starts at rest needs its whole span of 256 taps
    // times its rate step, which is 1024 samples for layer 1 and 16384 for layer 3. The further
    // blocks allow for the interpolators, with far more room for IIR ones, whose response only
    // fades out.
    int32_t min_warm_up, max_warm_up;
  };
  const Case cases[] = {
      {"every layer continued, IIR", false, QVDSP_RESAMPLER_IIR, direct, same, direct, 1, 16 * kBlock},
      {"every layer continued, FIR", false, QVDSP_RESAMPLER_FIR, direct, same, direct, 1, 2 * kBlock},
      {"layer 1 delayed otherwise", false, QVDSP_RESAMPLER_FIR, direct, other, direct, 256 * 4, 256 * 4 + 2 * kBlock},
      {"layer 3 fed from a new input", false, QVDSP_RESAMPLER_FIR, first, same, crossed, 256 * 64,
       256 * 64 + 2 * kBlock},
      {"time-domain layers", true, QVDSP_RESAMPLER_IIR, direct, same, direct, 1, 256 * 64 + 16 * kBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvdsp_config config = qvdsp_test::MrfirKind::config(c.resampler);
    // With a threshold of 1 even the slowest layer's block of 4 stays in the frequency domain.
    if (!c.time_domain) config.topology_details.mrfir.fdl_block_size_threshold = 1;
    TakeLane from, to, all_along;
    from.build(config, same, c.from_cells);
    // The gain of -0.7 gives the incoming lane a filter unlike the playing one, so simply
    // repeating the old lane's output would not pass.
    to.build(config, c.to_delays, c.to_cells, -0.7f);
    all_along.build(config, c.to_delays, c.to_cells, -0.7f);
    from.play(0, 40);
    all_along.play(0, 40);
    // The idle lane played something else before its load, whose commits no block has
    // taken up yet.
    to.play(777, 5);
    to.load(c.to_delays, c.to_cells, -0.7f);
    int32_t warm_up = -1;
    ASSERT_EQ(qvdsp_mrfir_rc_take_history(to.p, from.p, &warm_up), NXDSP_OK);
    EXPECT_GE(warm_up, c.min_warm_up);
    EXPECT_LE(warm_up, c.max_warm_up);
    // The 100 blocks have to outlast the warm-up, or there would be nothing left to compare; the
    // energy check below would show that.
    const std::vector<float> y = to.play(40 * kBlock, 100);
    const std::vector<float> want = all_along.play(40 * kBlock, 100);
    double worst = 0.0, energy = 0.0;
    for (size_t i = static_cast<size_t>(std::max(warm_up, 0)); i < y.size(); ++i) {
      worst = std::max(worst, std::fabs(static_cast<double>(y[i]) - want[i]));
      energy += static_cast<double>(want[i]) * want[i];
    }
    EXPECT_GT(energy, 10.0);
    EXPECT_LE(worst, 1e-5) << "warm-up " << warm_up;
  }
}

// Lanes whose resamplers differ cannot continue each other's decimated history.
TEST(MrfirRcTakeOver, OtherResamplerCoefficientsAreNotAvailable) {
  // Both lanes are built alike and only b's resampler is changed afterwards, so the coefficients
  // alone cause the refusal. The refused call also sets the warm-up to 0. A lane cannot take over
  // from itself, which is a different error.
  const qvdsp_config config = qvdsp_test::MrfirKind::config();
  const int32_t delays[4] = {1104, 204, 102, 100};
  const std::vector<TakeLane::LayerCell> cells[4] = {{{0, 0, {1.0f}}}, {{0, 0, {1.0f}}}, {{0, 0, {1.0f}}}, {{0, 0, {1.0f}}}};
  TakeLane a, b;
  a.build(config, delays, cells);
  b.build(config, delays, cells);
  const float halved[5] = {0.0f, 0.0f, 0.5f, 0.0f, 0.0f};
  ASSERT_EQ(qvdsp_mrfir_rc_processor_update_iir_resampler(b.p, halved, 1), NXDSP_OK);
  int32_t warm_up = -1;
  EXPECT_EQ(qvdsp_mrfir_rc_take_history(b.p, a.p, &warm_up), NXDSP_NOT_AVAILABLE);
  EXPECT_EQ(warm_up, 0);
  EXPECT_EQ(qvdsp_mrfir_rc_take_history(a.p, a.p, &warm_up), NXDSP_INVALID_ARGUMENT);
}

}  // namespace

}  // namespace mrfir_rc_test
