#include "qvdsp_rt/drfir_rc.h"

#include <gtest/gtest.h>

#include "tests/qvdsp_rt/helpers/rc_loader_fixture.h"
#include "tests/qvdsp_rt/helpers/written_blob.h"

#include <cmath>
#include <cstring>
#include <algorithm>
#include <functional>
#include <random>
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

// One DRFIR processor of two channels, loaded cell by cell as the loader does.
struct Lane {
  nxdsp_test::TwoPass pass;
  qvdsp_drfir_rc_processor* p = nullptr;
  int32_t block = 0;
  // `more_low`, `more_high`: taps above the configured limits of each path, which give
  // that path's convolver another shape.
  void build(int32_t block_size, int32_t more_low = 0, int32_t more_high = 0) {
    block = block_size;
    qvdsp_config c = qvdsp_test::DrfirKind::config();
    c.topology_details.drfir.max_num_fir_taps_low += more_low;
    c.topology_details.drfir.max_num_fir_taps_high += more_high;
    ASSERT_TRUE(
        pass.build([&](nxdsp_allocator* a) { qvdsp_drfir_rc_processor_create(a, &p, &c, 2, 2, kRate, block); }));
    ASSERT_NE(p, nullptr);
  }
  // Diagonal cells: every channel the same filter, scaled per channel.
  void load(const Cell& cell) {
    ASSERT_EQ(qvdsp_drfir_rc_processor_begin(p), NXDSP_OK);
    for (int32_t ch = 0; ch < 2; ++ch) {
      std::vector<float> low = cell.low, high = cell.high;
      for (float& v : low) v *= 1.0f - 0.3f * static_cast<float>(ch);
      for (float& v : high) v *= 1.0f + 0.2f * static_cast<float>(ch);
      ASSERT_EQ(
          qvdsp_drfir_rc_processor_set_cell(p, QVDSP_DRFIR_LOW, ch, ch, low.data(), static_cast<int32_t>(low.size())),
          NXDSP_OK);
      ASSERT_EQ(qvdsp_drfir_rc_processor_set_cell(p, QVDSP_DRFIR_HIGH, ch, ch, high.data(),
                                                  static_cast<int32_t>(high.size())),
                NXDSP_OK);
      ASSERT_EQ(qvdsp_drfir_rc_processor_set_high_delay(p, ch, cell.high_delay), NXDSP_OK);
    }
    nxdsp_processor_reset(&p->base);
    ASSERT_EQ(qvdsp_drfir_rc_processor_commit(p, QVDSP_DRFIR_LOW), NXDSP_OK);
    ASSERT_EQ(qvdsp_drfir_rc_processor_commit(p, QVDSP_DRFIR_HIGH), NXDSP_OK);
  }
  // One block of `x` (two channels), its output appended to `y`.
  void run(const std::vector<std::vector<float>>& x, std::vector<std::vector<float>>& y) {
    std::vector<std::vector<float>> out(2, std::vector<float>(static_cast<size_t>(block)));
    const float* in[2] = {x[0].data(), x[1].data()};
    float* o[2] = {out[0].data(), out[1].data()};
    nxdsp_status s;
    nxdsp_status_init(&s);
    nxdsp_processor_process(&p->base, &s, in, 2, o, 2, static_cast<uint32_t>(block), 0);
    EXPECT_EQ(s.code, 0u);
    for (int32_t ch = 0; ch < 2; ++ch) y[ch].insert(y[ch].end(), out[ch].begin(), out[ch].end());
  }
};

// `n` random taps after `lead` zeros.
std::vector<float> random_taps(int32_t lead, int32_t n, uint32_t seed, float gain) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-gain, gain);
  std::vector<float> h(static_cast<size_t>(lead), 0.0f);
  for (int32_t k = 0; k < n; ++k) h.push_back(u(gen));
  return h;
}

}  // namespace

// A lane that takes over the playing lane's history plays, from the warm-up it asks for
// on, what a lane that played its own filter all along plays: with either low-rate
// convolver, a longer filter than the playing one's on both paths, and full-rate delays
// alike (the full-rate convolver taken over too) or not (it settles in the warm-up). The
// warm-up is what the parts at rest need: the output is compared from its very sample on,
// not from the block it ends in.
TEST(DrfirRcTakeOver, TheLaneComingInPlaysItsSteadyOutputAfterItsWarmUp) {
  struct Case {
    int32_t block;
    int32_t new_delay;  // the playing filter's is 318
    int32_t more_high = 0;  // full-rate taps above the default limit
  };
  // Blocks of 16 and 32 give the time-domain low-rate convolver one and two outputs a
  // block, which run their older taps ahead: its first outputs lack them and the warm-up
  // covers them. 2048 full-rate taps at blocks of 16 give the full-rate convolver tail
  // partitions, whose work of the period under way the take-over leaves to the warm-up.
  const Case cases[] = {{16, 318}, {32, 400}, {256, 318}, {256, 400}, {2048, 318}, {2048, 250}, {16, 318, 1024}};
  const Cell playing{0, 0, 318, random_taps(20, 60, 1, 0.1f), random_taps(100, 60, 2, 0.2f)};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "block " << k.block << ", full-rate delay " << k.new_delay
                                    << ", full-rate taps above the limit " << k.more_high);
    // With the longer limit, a full-rate filter with most of its energy late.
    const int32_t high_lead = k.more_high > 0 ? 1500 : 300;
    const Cell coming{0, 0, k.new_delay, random_taps(150, 200, 3, 0.05f), random_taps(high_lead, 500, 4, 0.1f)};
    Lane from, to, steady;
    for (Lane* l : {&from, &to, &steady}) l->build(k.block, 0, k.more_high);
    EXPECT_EQ(to.p->high->tail_block > 0, k.more_high > 0);
    ASSERT_FALSE(HasFatalFailure());
    from.load(playing);
    to.load(playing);
    steady.load(coming);
    ASSERT_FALSE(HasFatalFailure());
    std::mt19937 gen(9);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<std::vector<float>> x(2, std::vector<float>(static_cast<size_t>(k.block)));
    std::vector<std::vector<float>> ignored(2), got(2), want(2);
    auto next_input = [&] {
      for (auto& ch : x)
        for (float& v : ch) v = u(gen);
    };
    const int32_t before = 8192 / k.block + 2;
    for (int32_t b = 0; b < before; ++b) {
      next_input();
      from.run(x, ignored);
      to.run(x, ignored);
      steady.run(x, ignored);
    }
    to.load(coming);
    ASSERT_FALSE(HasFatalFailure());
    int32_t warm_up = -1;
    ASSERT_EQ(qvdsp_drfir_rc_take_history(to.p, from.p, &warm_up), NXDSP_OK);
    EXPECT_GT(warm_up, 0);
    EXPECT_LE(warm_up, 1024) << "the interpolators, or the full-rate filter's taps";
    for (int32_t b = 0; b < 1 + 2048 / k.block; ++b) {
      next_input();
      from.run(x, ignored);
      to.run(x, got);
      steady.run(x, want);
    }
    double worst = 0.0;
    for (int32_t ch = 0; ch < 2; ++ch)
      for (size_t i = static_cast<size_t>(warm_up); i < got[ch].size(); ++i)
        worst = std::max(worst, static_cast<double>(std::fabs(got[ch][i] - want[ch][i])));
    // Every part taken over or settled gives the same bits; a full-rate convolver started
    // at rest sums its partitions' rounding otherwise.
    EXPECT_LE(worst, k.new_delay == playing.high_delay ? 0.0 : 1e-6);
  }
}

// Lanes set up apart (another block size, hence another low-rate convolver) are refused:
// the lane is then reset and warmed up instead.
TEST(DrfirRcTakeOver, LanesSetUpApartAreRefused) {
  Lane a, b;
  a.build(256);
  b.build(2048);
  ASSERT_FALSE(HasFatalFailure());
  int32_t warm_up = -1;
  EXPECT_EQ(qvdsp_drfir_rc_take_history(a.p, b.p, &warm_up), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(warm_up, 0);
  EXPECT_EQ(qvdsp_drfir_rc_take_history(a.p, a.p, &warm_up), NXDSP_INVALID_ARGUMENT);
}

// A take-over refused because one convolver of the lane coming in is shaped apart from
// the playing lane's changes nothing of that lane: not its decimators and delay lines (the
// dual-rate part alone would pass), nor its low-rate convolver when the full-rate one is
// the part refused. It then plays, bit for bit, what a twin never asked to take over plays.
TEST(DrfirRcTakeOver, ARefusedTakeOverLeavesTheLaneComingInAsItWas) {
  struct Case {
    const char* what;
    int32_t block;
    int32_t more_low;
    int32_t more_high;
  };
  const Case cases[] = {
      {"low-rate convolver in the time domain", 256, 512, 0},
      {"low-rate convolver partitioned", 2048, 512, 0},
      {"full-rate convolver, time-domain low rate", 256, 0, 4096},
      {"full-rate convolver, partitioned low rate", 2048, 0, 4096},
  };
  const Cell playing{0, 0, 318, random_taps(20, 60, 1, 0.1f), random_taps(100, 60, 2, 0.2f)};
  const Cell coming{0, 0, 318, random_taps(150, 200, 3, 0.05f), random_taps(300, 200, 4, 0.1f)};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Lane from, to, twin;
    from.build(k.block);
    to.build(k.block, k.more_low, k.more_high);
    twin.build(k.block, k.more_low, k.more_high);
    ASSERT_FALSE(HasFatalFailure());
    from.load(playing);
    to.load(coming);
    twin.load(coming);
    ASSERT_FALSE(HasFatalFailure());
    std::mt19937 gen(17);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<std::vector<float>> x(2, std::vector<float>(static_cast<size_t>(k.block)));
    std::vector<std::vector<float>> other(2, std::vector<float>(static_cast<size_t>(k.block)));
    std::vector<std::vector<float>> ignored(2), got(2), want(2);
    auto fill = [&](std::vector<std::vector<float>>& v) {
      for (auto& ch : v)
        for (float& s : ch) s = u(gen);
    };
    // The playing lane hears another signal than the two alike, so any of its state taken
    // over shows in what the lane coming in plays.
    for (int32_t b = 0; b < 8192 / k.block + 2; ++b) {
      fill(x);
      fill(other);
      from.run(other, ignored);
      to.run(x, ignored);
      twin.run(x, ignored);
    }
    int32_t warm_up = -1;
    EXPECT_EQ(qvdsp_drfir_rc_take_history(to.p, from.p, &warm_up), NXDSP_INVALID_ARGUMENT);
    EXPECT_EQ(warm_up, 0);
    for (int32_t b = 0; b < 1 + 4096 / k.block; ++b) {
      fill(x);
      to.run(x, got);
      twin.run(x, want);
    }
    for (int32_t ch = 0; ch < 2; ++ch) {
      ASSERT_EQ(got[ch].size(), want[ch].size());
      size_t first_apart = got[ch].size();
      for (size_t i = 0; i < got[ch].size() && first_apart == got[ch].size(); ++i)
        if (got[ch][i] != want[ch][i]) first_apart = i;
      EXPECT_EQ(first_apart, got[ch].size()) << "channel " << ch << " departs from its twin at sample " << first_apart;
    }
  }
}

}  // namespace drfir_rc_test
