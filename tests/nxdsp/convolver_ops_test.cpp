// Both convolvers through their common loading interface, on the same cases.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "helpers/build_twice.h"
#include "helpers/conv_reference.h"
#include "nxdsp/convolver.h"
#include "nxdsp/fdl.h"
#include "nxdsp/fir_convolver.h"
#include "nxdsp/vec.h"

namespace convolver_ops_test {

namespace {

using nxdsp_test::ConvReference;
using nxdsp_test::TwoPass;
using Cells = std::map<std::pair<int32_t, int32_t>, std::vector<float>>;

enum class Kind { Fdl, Fir };

// One routing case for both convolvers. In the cases below max_cells equals the number of cells
// listed, so the tables are loaded to their limit.
struct Layout {
  const char* name;
  int32_t inputs, outputs, max_cells;
  std::vector<std::pair<std::pair<int32_t, int32_t>, int32_t>> cells;  // (in, out) -> taps
  bool fir_only = false;  // equal counts make the partitioned convolver one-to-one
};

constexpr int32_t kBlock = 16;
constexpr int32_t kMaxTaps = 40;  // three partitions of 16

// Hides which convolver is under test: build() picks the type, and the rest goes through p and ops
// alone. The memory member must outlive both.
struct Convolver {
  TwoPass memory;
  nxdsp_processor* p = nullptr;
  const nxdsp_convolver_ops* ops = nullptr;
  int32_t inputs = 0, outputs = 0;

  // The ASSERT macros only leave this function, so callers have to check HasFatalFailure() before
  // using p or ops.
  void build(Kind kind, int32_t ni, int32_t no, int32_t cells) {
    inputs = ni;
    outputs = no;
    if (kind == Kind::Fdl) {
      // Assigned separately because a static initialiser would run once and keep the values of the
      // first layout. Static storage also keeps the address handed to create and init valid after
      // build() returns.
      static nxdsp_fdl_config config;
      config = nxdsp_fdl_config{false, 2 * kBlock, kMaxTaps, ni, no, cells};
      nxdsp_fdl* f = nullptr;
      ASSERT_TRUE(memory.build([&](nxdsp_allocator* a) { nxdsp_fdl_create(a, &f, &config); }));
      p = &f->base;
      ops = nxdsp_convolver_get_ops(p);
      ASSERT_EQ(ops->init(p, &config), 0);
    } else {
      static nxdsp_fir_convolver_config config;
      config = nxdsp_fir_convolver_config{kMaxTaps, ni, no, cells, kBlock};
      nxdsp_fir_convolver* f = nullptr;
      ASSERT_TRUE(memory.build([&](nxdsp_allocator* a) { nxdsp_fir_convolver_create(a, &f, &config); }));
      p = &f->base;
      ops = nxdsp_convolver_get_ops(p);
      ASSERT_EQ(ops->init(p, &config), 0);
    }
  }

  // Begins, adds and commits in that order. The first non-zero code is returned at once, and after
  // a refused cell the load is left open, neither committed nor cancelled.
  int32_t load(const Cells& cells) {
    int32_t r = ops->begin_load(p);
    if (r) return r;
    for (const auto& c : cells) {
      r = ops->add_cell(p, c.first.first, c.first.second, c.second.data(), static_cast<int32_t>(c.second.size()));
      if (r) return r;
    }
    return ops->commit(p);
  }

  void stream(ConvReference& ref, std::mt19937& rng, int32_t blocks) {
    for (int32_t t = 0; t < blocks; ++t) {
      // Outputs start at 9 and accumulate is off, so a channel the convolver fails to write cannot
      // pass as silence.
      std::vector<std::vector<float>> x(inputs), y(outputs, std::vector<float>(kBlock, 9.0f));
      std::vector<const float*> ip;
      std::vector<float*> op;
      for (auto& v : x) {
        v = nxdsp_test::random_block(rng, kBlock);
        ip.push_back(v.data());
      }
      for (auto& v : y) op.push_back(v.data());
      nxdsp_status s;
      nxdsp_status_init(&s);
      nxdsp_processor_process(p, &s, ip.data(), inputs, op.data(), outputs, kBlock, 0);
      ASSERT_EQ(s.code, 0u);
      // The reference sees the same blocks in the same order and keeps its history between calls,
      // so a second stream() continues the signal instead of restarting it.
      const auto want = ref.process(ip);
      for (int32_t o = 0; o < outputs; ++o) {
        for (int32_t n = 0; n < kBlock; ++n) {
          ASSERT_NEAR(y[o][n], want[o][n], 2e-5) << "block " << t << " output " << o << " sample " << n;
        }
      }
    }
  }
};

Cells make_cells(const Layout& layout, std::mt19937& rng) {
  Cells cells;
  // Taps are drawn from the shared generator, so two calls with one layout give the same cells and
  // lengths with different values.
  for (const auto& c : layout.cells) cells[c.first] = nxdsp_test::random_taps(rng, c.second);
  return cells;
}

class ConvolverOps : public ::testing::TestWithParam<Kind> {};

const std::vector<Layout>& layouts() {
  // Lengths sit around the partition size of 16: 16 fills one partition, 17 and 33 spill a single
  // tap into the next, 40 is the maximum, and 1 and 9 stay inside the first.
  static const std::vector<Layout> all = {
      {"one-to-one", 3, 3, 3, {{{0, 0}, 40}, {{1, 1}, 16}, {{2, 2}, 17}}},
      {"matrix with unequal cells", 2, 3, 5, {{{0, 0}, 40}, {{1, 0}, 9}, {{0, 1}, 33}, {{1, 2}, 40}, {{0, 2}, 1}}},
      {"full 2 x 2 matrix", 2, 2, 4, {{{0, 0}, 24}, {{0, 1}, 24}, {{1, 0}, 24}, {{1, 1}, 24}}},
      // Two cells on one input although there are only as many cells as channels.
      {"two cells of one input", 2, 2, 2, {{{0, 0}, 30}, {{0, 1}, 12}}, true},
  };
  return all;
}

// Loaded before streaming, then reloaded between blocks: both match direct convolution
// over more than twice as many blocks as partitions.
TEST_P(ConvolverOps, MatchDirectConvolutionBeforeAndAfterAReload) {
  const Kind kind = GetParam();
  for (const Layout& layout : layouts()) {
    SCOPED_TRACE(layout.name);
    if (layout.fir_only && kind == Kind::Fdl) continue;
    // A fresh seed per layout keeps the data of one case independent of which cases were skipped
    // before it.
    std::mt19937 rng(11);
    Convolver conv;
    conv.build(kind, layout.inputs, layout.outputs, layout.max_cells);
    ASSERT_FALSE(HasFatalFailure());
    const Cells a = make_cells(layout, rng), b = make_cells(layout, rng);
    ASSERT_EQ(conv.load(a), 0);
    // The partitioned convolver's change empties the history its older partitions see; the
    // FIR convolver's routes start from cleared histories.
    ConvReference ref(layout.inputs, layout.outputs, kBlock,
                      kind == Kind::Fdl ? kBlock : ConvReference::kCutHistory);
    ref.set_filter(a);
    conv.stream(ref, rng, 8);
    ASSERT_FALSE(HasFatalFailure());
    // The reload uses the same convolver without rebuilding or resetting it. The reference
    // switches filter at the same block boundary, otherwise the two would disagree from there on.
    ASSERT_EQ(conv.load(b), 0);
    ref.set_filter(b);
    conv.stream(ref, rng, 8);
  }
}

TEST_P(ConvolverOps, HalfPrecisionCellsAndLoadingRefusals) {
  const Kind kind = GetParam();
  std::mt19937 rng(12);
  Convolver conv;
  conv.build(kind, 2, 2, 2);
  ASSERT_FALSE(HasFatalFailure());
  std::vector<float> taps = nxdsp_test::random_taps(rng, 20), decoded;
  std::vector<uint16_t> halves;
  for (float t : taps) {
    halves.push_back(nxdsp_half_from_float(t));
    // The float cell gets the values after rounding to half precision. With the original taps the
    // two cells would differ by the rounding error and the exact comparison below would fail.
    decoded.push_back(nxdsp_float_from_half(halves.back()));
  }
  const nxdsp_convolver_ops* ops = conv.ops;
  EXPECT_EQ(ops->commit(conv.p), NXDSP_ERROR);  // nothing being loaded
  ASSERT_EQ(ops->begin_load(conv.p), 0);
  const int32_t bad = NXDSP_INVALID_ARGUMENT;
  // Two inputs make index 2 the first invalid one. The refused cells here do not end the load: the
  // valid ones that follow are still accepted and committed.
  EXPECT_EQ(ops->add_cell(conv.p, 2, 0, taps.data(), 20), bad);
  EXPECT_EQ(ops->add_cell(conv.p, 0, 2, taps.data(), 20), bad);
  EXPECT_EQ(ops->add_cell(conv.p, 64, 64, taps.data(), 20), bad);
  EXPECT_EQ(ops->add_cell(conv.p, -1, 0, taps.data(), 20), bad);
  EXPECT_EQ(ops->add_cell(conv.p, 0, 0, nullptr, 20), bad);
  // One tap over the limit, 41 against 40.
  std::vector<float> longer(kMaxTaps + 1, 0.0f);
  EXPECT_EQ(ops->add_cell(conv.p, 0, 0, longer.data(), kMaxTaps + 1), bad);
  ASSERT_EQ(ops->add_cell_f16(conv.p, 0, 0, halves.data(), 20), 0);
  ASSERT_EQ(ops->add_cell(conv.p, 1, 1, decoded.data(), 20), 0);
  EXPECT_EQ(ops->reserved(conv.p), 0);
  ASSERT_EQ(ops->commit(conv.p), 0);
  for (int t = 0; t < 4; ++t) {
    std::vector<float> x = nxdsp_test::random_block(rng, kBlock), y0(kBlock), y1(kBlock);
    // Both inputs carry the same signal, so cells (0, 0) and (1, 1) must produce identical
    // outputs, bit for bit rather than within a tolerance. Four blocks are 64 samples, well past
    // the 20 taps.
    const float* in[2] = {x.data(), x.data()};
    float* out[2] = {y0.data(), y1.data()};
    nxdsp_status s;
    nxdsp_status_init(&s);
    nxdsp_processor_process(conv.p, &s, in, 2, out, 2, kBlock, 0);
    ASSERT_EQ(s.code, 0u);
    for (int32_t n = 0; n < kBlock; ++n) ASSERT_EQ(y0[n], y1[n]);
  }
  // A cancelled load leaves nothing to commit.
  ASSERT_EQ(ops->begin_load(conv.p), 0);
  ASSERT_EQ(ops->add_cell(conv.p, 0, 0, taps.data(), 20), 0);
  EXPECT_EQ(ops->cancel(conv.p), 0);
  EXPECT_EQ(ops->commit(conv.p), NXDSP_ERROR);
}

// Runs the parameterised tests once per kind. The generated suffixes must be unique and made of
// letters and digits, so the names are spelled out here.
INSTANTIATE_TEST_SUITE_P(BothConvolvers, ConvolverOps, ::testing::Values(Kind::Fdl, Kind::Fir),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return std::string(info.param == Kind::Fdl ? "Partitioned" : "Fir");
                         });

}  // namespace

}  // namespace convolver_ops_test
