// Every filter group of a real instance against every order of enables, loads and
// refusals of the table (helpers/load_orders.h), one thread playing the blocks and making
// the calls: whatever the order, every block succeeds and the last valid filter plays.
#include <gtest/gtest.h>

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

}  // namespace

}  // namespace load_orders_test
