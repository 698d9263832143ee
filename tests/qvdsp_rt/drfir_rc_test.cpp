#include "qvdsp_rt/drfir_rc.h"

#include <gtest/gtest.h>

#include "tests/qvdsp_rt/helpers/rc_loader_fixture.h"
#include "tests/qvdsp_rt/helpers/written_blob.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "../nxdsp/helpers/build_twice.h"
#include "nxdsp/resampler.h"
#include "qvdsp_rt/filter_writer.h"
#include "qvdsp_rt/topology.h"

namespace drfir_rc_test {

namespace {

constexpr int32_t kRate = qvdsp_test::kRcRate;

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

size_t peak(const std::vector<float>& x) {
  size_t at = 0;
  for (size_t i = 0; i < x.size(); ++i)
    if (std::fabs(x[i]) > std::fabs(x[at])) at = i;
  return at;
}

using DrfirRc = qvdsp_test::RcLoaderTest<qvdsp_test::DrfirKind>;

TEST_F(DrfirRc, TheHeaderDelayLinesTheHighPathUpWithTheLowPath) {
  const int32_t d4 = nxdsp_resampler_delay(4);
  EXPECT_EQ(d4, 318);
  // Channel 0 through the high path alone, channel 1 through the low path alone.
  ASSERT_EQ(load(drfir_blob({{0, 0, 370, {}, {1.0f}}, {1, 1, 0, {1.0f}, {}}}, 21), 9), QVDSP_READY_TO_COMMIT);
  commit();
  EXPECT_EQ(active()->delay.load(), 21);
  EXPECT_EQ(nxdsp_processor_latency(&active()->base), d4);
  EXPECT_EQ(active_processor()->dual->delays[0]->delay, 318);
  EXPECT_EQ(active_processor()->dual->delays[1]->delay, active_processor()->max_delays[1]);  // no high taps: untouched
  auto high = run(0, 4);
  EXPECT_EQ(peak(high[0]), 318u);
  EXPECT_FLOAT_EQ(high[0][318], 1.0f);
  auto low = run(1, 4);
  EXPECT_EQ(peak(low[1]), 318u);
  // The delay rule at its edges.
  for (const auto& tc : {std::make_pair(40, 0), std::make_pair(100, 48)}) {
    ASSERT_EQ(load(drfir_blob({{0, 0, tc.first, {1.0f}, {1.0f}}, {1, 1, 0, {1.0f}, {}}}), 1000), QVDSP_READY_TO_COMMIT);
    commit();
    EXPECT_EQ(active_processor()->dual->delays[0]->delay, tc.second) << tc.first;
  }
}

// Cells that cross the channels play from their own input into their own output. The
// low path takes them where the configuration gives it more cells than the diagonal (the
// full-rate path is one cell per channel); each pair has its own delay, so a swapped input
// and output shows.
TEST_F(DrfirRc, CrossCellsPlayFromTheirInputIntoTheirOutput) {
  qvdsp_config c = qvdsp_test::DrfirKind::config();
  c.topology_details.drfir.max_num_cells_low = kChannels * kChannels;
  build(c);
  auto delta = [](size_t at) {
    std::vector<float> t(at + 1, 0.0f);
    t[at] = 1.0f;
    return t;
  };
  // A low-rate tap k plays k low-rate samples after the path's round trip.
  auto low_at = [](long k) { return 318 + QVDSP_DRFIR_FACTOR * k; };
  const struct {
    const char* name;
    std::vector<Cell> cells;
    long expected[2][2];  // [input][output]
  } cases[] = {
      {"crossed", {{0, 1, 0, delta(1), {}}, {1, 0, 0, delta(3), {}}}, {{kSilent, low_at(1)}, {low_at(3), kSilent}}},
      {"a diagonal and a cross cell from input 0", {{0, 0, 0, {1.0f}, {}}, {0, 1, 0, delta(2), {}}},
       {{low_at(0), low_at(2)}, {kSilent, kSilent}}},
      {"one cell from input 1", {{1, 0, 0, delta(1), {}}}, {{kSilent, kSilent}, {low_at(1), kSilent}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_EQ(load(drfir_blob(tc.cells), 1000), QVDSP_READY_TO_COMMIT);
    commit();
    expect_routes(tc.expected, 4);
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
  const qvdsp_config c = qvdsp_test::DrfirKind::config();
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

}  // namespace drfir_rc_test
