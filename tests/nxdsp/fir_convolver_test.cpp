// FIR convolver: creation limits, the cell count, and padding of unequal cells of one input.
#include "nxdsp/fir_convolver.h"

#include <gtest/gtest.h>

#include <vector>

#include "helpers/build_twice.h"

namespace fir_convolver_test {

namespace {

using nxdsp_test::TwoPass;

TEST(FirConvolver, MoreCellsThanPairsFailsCreation) {
  nxdsp_fir_convolver_config config{8, 2, 2, 5, 16};
  nxdsp_fir_convolver* c = nullptr;
  nxdsp_test::last_error();
  EXPECT_EQ(TwoPass::sizing_error([&](nxdsp_allocator* a) { nxdsp_fir_convolver_create(a, &c, &config); }),
            NXDSP_ERROR);
  EXPECT_EQ(nxdsp_test::last_error(), "fir convolver: max_num_cells (5) error");
}

struct Rig {
  TwoPass memory;
  nxdsp_fir_convolver_config config{};
  nxdsp_fir_convolver* c = nullptr;
  const nxdsp_convolver_ops* ops = nullptr;
  void build(nxdsp_fir_convolver_config cfg) {
    config = cfg;
    ASSERT_TRUE(memory.build([&](nxdsp_allocator* a) { nxdsp_fir_convolver_create(a, &c, &config); }));
    ops = nxdsp_convolver_get_ops(&c->base);
    ASSERT_EQ(ops->init(c, &config), 0);
  }
  std::vector<std::vector<float>> run(const std::vector<float>& x, int32_t outputs) {
    std::vector<std::vector<float>> y(outputs, std::vector<float>(config.block_size));
    std::vector<float*> op;
    for (auto& v : y) op.push_back(v.data());
    const float* in[1] = {x.data()};
    nxdsp_status s;
    nxdsp_status_init(&s);
    nxdsp_processor_process(&c->base, &s, in, 1, op.data(), outputs, config.block_size, 0);
    EXPECT_EQ(s.code, 0u);
    return y;
  }
};

TEST(FirConvolver, CellsBeyondTheInitialisedCountAreRefused) {
  Rig rig;
  rig.build({8, 2, 2, 4, 16});
  ASSERT_FALSE(HasFatalFailure());
  nxdsp_fir_convolver_config two{8, 2, 2, 2, 16};
  ASSERT_EQ(rig.ops->init(rig.c, &two), 0);
  const float taps[2] = {1.0f, 0.5f};
  ASSERT_EQ(rig.ops->begin_load(rig.c), 0);
  EXPECT_EQ(rig.ops->add_cell(rig.c, 0, 0, taps, 2), 0);
  EXPECT_EQ(rig.ops->add_cell(rig.c, 1, 1, taps, 2), 0);
  EXPECT_EQ(rig.ops->add_cell(rig.c, 0, 1, taps, 2), NXDSP_BAD_STATE);
  EXPECT_EQ(rig.ops->commit(rig.c), 0);
  nxdsp_fir_convolver_config bigger{8, 2, 2, 5, 16};
  EXPECT_EQ(rig.ops->init(rig.c, &bigger), NXDSP_INVALID_ARGUMENT);
}

// Cells of one input share its history; a shorter cell is padded with zeros to the longest
// one of that input, so both keep their own responses, across block boundaries.
TEST(FirConvolver, UnequalCellsOfOneInputArePaddedWithZeros) {
  Rig rig;
  rig.build({24, 1, 2, 2, 8});
  ASSERT_FALSE(HasFatalFailure());
  std::vector<float> longer(20, 0.0f), shorter = {0.5f, 0.25f};
  longer[19] = 1.0f;  // 19 samples of delay
  ASSERT_EQ(rig.ops->begin_load(rig.c), 0);
  ASSERT_EQ(rig.ops->add_cell(rig.c, 0, 0, shorter.data(), 2), 0);
  ASSERT_EQ(rig.ops->add_cell(rig.c, 0, 1, longer.data(), 20), 0);
  ASSERT_EQ(rig.ops->commit(rig.c), 0);
  EXPECT_EQ(rig.c->cells[0].state->length, 20);
  std::vector<float> y0, y1;
  for (int block = 0; block < 5; ++block) {
    std::vector<float> x(8, 0.0f);
    if (block == 0) x[3] = 1.0f;
    const auto y = rig.run(x, 2);
    y0.insert(y0.end(), y[0].begin(), y[0].end());
    y1.insert(y1.end(), y[1].begin(), y[1].end());
  }
  for (size_t n = 0; n < y0.size(); ++n) {
    EXPECT_EQ(y0[n], n == 3 ? 0.5f : n == 4 ? 0.25f : 0.0f) << n;
    EXPECT_EQ(y1[n], n == 22 ? 1.0f : 0.0f) << n;
  }
}

}  // namespace

}  // namespace fir_convolver_test
