// Every filter group of a real instance against every order of enables, loads and
// refusals of the table (helpers/load_orders.h), one thread playing the blocks and making
// the calls: whatever the order, every block succeeds and the last valid filter plays.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/qvdsp_rt/helpers/load_orders.h"

namespace load_orders_test {

namespace {

using qvdsp_test::GroupCase;
using qvdsp_test::Row;

class LoadOrders : public qvdsp_test::RowTest {};

TEST_P(LoadOrders, EveryBlockSucceedsAndTheLastValidFilterPlays) {
  const Row& row = GetParam();
  const qvdsp_test::Setup s = qvdsp_test::setup_of(row.g);
  qvdsp_test::RealInstance r;
  ASSERT_EQ(r.build(s.config, s.inputs, s.outputs, s.rate, s.block), QVDSP_SUCCESS);
  qvdsp_test::LocalAudio audio(r);
  int last = 0;
  EXPECT_EQ(qvdsp_test::run_steps(r.get(), row, audio, &last), "");
  EXPECT_EQ(audio.first_failure(), 0) << "first failing block: " << audio.failed_at();
  EXPECT_EQ(audio.nonfinite_at(), 0) << "the first block with a non-finite sample";
  EXPECT_EQ(qvdsp_test::last_filter_plays(r, row, last), "");
}

INSTANTIATE_TEST_SUITE_P(Table, LoadOrders, testing::ValuesIn(qvdsp_test::all_rows()),
                         [](const testing::TestParamInfo<Row>& info) { return qvdsp_test::row_name(info.param); });

// The check above could not tell the filters apart if their responses were alike.
TEST(LoadOrdersFilters, EachGroupsTwoFiltersSoundDifferent) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  for (const GroupCase& g : qvdsp_test::all_group_cases()) {
    SCOPED_TRACE(qvdsp_test::group_name(g.group));
    const std::vector<float>& a = qvdsp_test::reference_response(g, 1);
    const std::vector<float>& b = qvdsp_test::reference_response(g, 2);
    ASSERT_FALSE(a.empty());
    EXPECT_GT(qvdsp_test::largest_difference(a, b), 0.05f);
    float peak = 0.0f;
    for (float v : a) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.1f);
  }
}

// A blob the loader takes whose IIR stage factor reads 2^29 instead of 4: a gain of
// about 1e15. Loaded while the group is off or on, into one lane or either of two, it
// plays what a fresh instance that took it with the group on plays.
TEST(LoadOrdersHugeGain, AnMrfirStageFactorOf2To29PlaysAlikeThroughEitherLane) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  std::vector<uint8_t> blob = qvdsp_test::mrfir_identity_blob(-0.5f);
  const uint32_t stage_factor = 0x20000000u;
  std::memcpy(blob.data() + 40, &stage_factor, 4);  // header 16, MRFIR 8, factor 12, stage index 4
  auto response = [&](int32_t lanes, bool on_first) {
    const qvdsp_test::Setup s = qvdsp_test::setup_of({qvdsp_test::Group::kMrfir, lanes});
    qvdsp_test::RealInstance r;
    EXPECT_EQ(r.build(s.config, s.inputs, s.outputs, s.rate, s.block), QVDSP_SUCCESS);
    qvdsp_test::LocalAudio audio(r);
    audio.play(2);
    if (on_first) qvdsp_drc_enable(r.get(), true);
    EXPECT_EQ(qvdsp_test::load_step(r.get(), qvdsp_test::Group::kMrfir, blob, audio, false), "");
    qvdsp_drc_enable(r.get(), true);
    audio.play(3 * qvdsp_test::kSettleBlocks);
    qvdsp_reset(r.get());
    audio.play(1);
    int32_t st = 0;
    std::vector<float> got = qvdsp_test::impulse_response(r, &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(audio.first_failure(), 0);
    return got;
  };
  for (int32_t lanes : {1, 2}) {
    const std::vector<float> want = response(lanes, true);
    float peak = 0.0f;
    for (float v : want) peak = std::max(peak, std::fabs(v));
    ASSERT_GT(peak, 1e12f) << "the blob is meant to carry a huge gain";
    for (bool on_first : {true, false}) {
      SCOPED_TRACE(std::to_string(lanes) + " lanes, group " + (on_first ? "on" : "off") + " at the load");
      const std::vector<float> got = response(lanes, on_first);
      EXPECT_LT(qvdsp_test::largest_difference(got, want), qvdsp_test::difference_bound(want));
    }
  }
}

}  // namespace

}  // namespace load_orders_test
