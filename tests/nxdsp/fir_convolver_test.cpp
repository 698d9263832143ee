// FIR convolver: creation limits, the cell count, padding of unequal cells of one input, and
// every cell's own bits whichever way a block size runs the cells.
#include "nxdsp/fir_convolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "helpers/build_twice.h"
#include "nxdsp/vec.h"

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
  // `x` into input 0; with `all_inputs` the other inputs are given silence (else only input
  // 0 is given, which runs the cells through the route table).
  std::vector<std::vector<float>> run(const std::vector<float>& x, int32_t outputs, bool all_inputs = false) {
    std::vector<std::vector<float>> y(outputs, std::vector<float>(config.block_size));
    std::vector<float*> op;
    for (auto& v : y) op.push_back(v.data());
    const std::vector<float> silence(x.size(), 0.0f);
    std::vector<const float*> in(static_cast<size_t>(all_inputs ? config.num_inputs : 1), silence.data());
    in[0] = x.data();
    nxdsp_status s;
    nxdsp_status_init(&s);
    nxdsp_processor_process(&c->base, &s, in.data(), static_cast<int32_t>(in.size()), op.data(), outputs,
                            config.block_size, 0);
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

// After a reset and after a new table is taken up, a cell starts from silence wherever
// the history's window had got to: an impulse gives exactly the cell's taps.
TEST(FirConvolver, ResetAndNewTablesStartFromSilence) {
  const std::vector<float> taps = {0.5f, -0.25f, 0.125f, 1.0f, 0.0f, 2.0f, -1.0f};
  for (int32_t after_blocks : {1, 3, 5, 6, 13}) {
    for (bool by_reset : {true, false}) {
      SCOPED_TRACE(testing::Message() << after_blocks << " blocks, " << (by_reset ? "reset" : "new table"));
      Rig rig;
      rig.build({7, 1, 1, 1, 4});
      ASSERT_FALSE(HasFatalFailure());
      ASSERT_EQ(rig.ops->begin_load(rig.c), 0);
      ASSERT_EQ(rig.ops->add_cell(rig.c, 0, 0, taps.data(), 7), 0);
      ASSERT_EQ(rig.ops->commit(rig.c), 0);
      for (int32_t b = 0; b < after_blocks; ++b) rig.run({1.0f, -2.0f, 3.0f, 0.5f}, 1);
      if (by_reset) {
        ASSERT_EQ(nxdsp_processor_reset(&rig.c->base), 0);
      } else {
        ASSERT_EQ(rig.ops->begin_load(rig.c), 0);
        ASSERT_EQ(rig.ops->add_cell(rig.c, 0, 0, taps.data(), 7), 0);
        ASSERT_EQ(rig.ops->commit(rig.c), 0);
      }
      std::vector<float> y;
      for (int32_t b = 0; b < 3; ++b) {
        const auto out = rig.run(b == 0 ? std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f} : std::vector<float>(4, 0.0f), 1);
        y.insert(y.end(), out[0].begin(), out[0].end());
      }
      for (size_t n = 0; n < y.size(); ++n) EXPECT_EQ(y[n], n < taps.size() ? taps[n] : 0.0f) << n;
    }
  }
}

// A matrix of 3 inputs to 10 outputs with more cells per input than one kernel call or
// lane group takes, cells of unequal lengths (padded per input), added out of order, and
// an output no cell feeds. Whatever the block size (below eight samples the cells run in
// vector lanes, from eight on in passes per input), every output must have the bits of
// its cells' own FIRs added in route order (input, then output) after the first one,
// overwriting and adding to what the output holds, over enough blocks for every input's
// window to move back to the start of its history more than once.
TEST(FirConvolver, EveryBlockSizeGivesEachCellsOwnBitsInRouteOrder) {
  constexpr int32_t kIn = 3, kOut = 10, kBlocks = 100;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  struct Cell {
    int32_t in, out;
    std::vector<float> taps;
  };
  std::vector<Cell> cells;
  for (int32_t o = kOut - 2; o >= 0; --o) {
    for (int32_t i = 0; i < kIn; ++i) {
      std::vector<float> taps(static_cast<size_t>(30 + 7 * ((o + 2 * i) % 5)));
      for (float& t : taps) t = d(rng);
      cells.push_back({i, o, taps});
    }
  }
  // The FIR of one cell over the whole signal, as the reference kernel sums it.
  const nxdsp_fused_kernels* portable = nxdsp_get_portable_kernels();
  auto own_fir = [&](const Cell& cell, const std::vector<float>& signal) {
    const uint32_t n = static_cast<uint32_t>(cell.taps.size());
    std::vector<float> reversed(cell.taps.rbegin(), cell.taps.rend()), history(n - 1, 0.0f), y(signal.size());
    history.insert(history.end(), signal.begin(), signal.end());
    portable->fir(y.data(), reversed.data(), history.data(), n, static_cast<uint32_t>(signal.size()));
    return y;
  };
  for (int32_t block : {1, 2, 3, 4, 7, 8, 9, 16}) {
    for (int32_t accumulate : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "block " << block << " accumulate " << accumulate);
      Rig rig;
      rig.build({80, kIn, kOut, static_cast<int32_t>(cells.size()), block});
      ASSERT_FALSE(HasFatalFailure());
      ASSERT_EQ(rig.ops->begin_load(rig.c), 0);
      for (const Cell& cell : cells) {
        ASSERT_EQ(rig.ops->add_cell(rig.c, cell.in, cell.out, cell.taps.data(), static_cast<int32_t>(cell.taps.size())),
                  0);
      }
      ASSERT_EQ(rig.ops->commit(rig.c), 0);
      const size_t total = static_cast<size_t>(block) * kBlocks;
      std::vector<std::vector<float>> signal(kIn, std::vector<float>(total)), prior(kOut, std::vector<float>(total));
      for (auto& v : signal) {
        for (float& x : v) x = d(rng);
      }
      for (auto& v : prior) {
        for (float& x : v) x = d(rng);
      }
      std::vector<std::vector<float>> want(kOut);
      for (int32_t o = 0; o < kOut; ++o) {
        want[o] = accumulate ? prior[o] : std::vector<float>(total, 0.0f);
        bool first = accumulate == 0;
        for (int32_t i = 0; i < kIn; ++i) {
          for (const Cell& cell : cells) {
            if (cell.in != i || cell.out != o) continue;
            const auto y = own_fir(cell, signal[i]);
            for (size_t n = 0; n < total; ++n) want[o][n] = first ? y[n] : want[o][n] + y[n];
            first = false;
          }
        }
      }
      std::vector<std::vector<float>> got(kOut, std::vector<float>(total));
      for (int32_t b = 0; b < kBlocks; ++b) {
        const size_t at = static_cast<size_t>(b) * block;
        std::vector<const float*> ip;
        std::vector<float*> op;
        for (int32_t i = 0; i < kIn; ++i) ip.push_back(signal[i].data() + at);
        for (int32_t o = 0; o < kOut; ++o) {
          std::memcpy(got[o].data() + at, prior[o].data() + at, sizeof(float) * block);
          op.push_back(got[o].data() + at);
        }
        nxdsp_status s;
        nxdsp_status_init(&s);
        nxdsp_processor_process(&rig.c->base, &s, ip.data(), kIn, op.data(), kOut, static_cast<uint32_t>(block),
                                accumulate);
        ASSERT_EQ(s.code, 0u);
      }
      for (int32_t o = 0; o < kOut; ++o) {
        EXPECT_EQ(std::memcmp(got[o].data(), want[o].data(), sizeof(float) * total), 0) << "output " << o;
      }
    }
  }
}

// Long cells with one to three outputs a block run their older taps ahead, a slice each
// sample. A matrix with cross cells: input 0 feeds nine outputs (two lane groups) with a
// pre-delayed response, input 1 five with a response of that length (three groups of one
// length in a row: their slices ahead run in more than one call), input 2 three with an
// odd length, input 3 one short cell that runs directly. Over calls of varying
// length (blocks of four or more run directly, and a short call after them rebuilds the
// sums carried ahead from the history), a reset, and
// blocks that leave an output out (the cells then run through the route table), every
// output has the bits of its cells' own FIRs over the signal since the last reset, added
// in route order.
TEST(FirConvolver, CellsRunningAheadKeepEachCellsOwnBits) {
  constexpr int32_t kIn = 4, kOut = 9, kBlocks = 150, kResetAt = 97;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  struct Cell {
    int32_t in, out;
    std::vector<float> taps;
  };
  std::vector<Cell> cells;
  auto cell = [&](int32_t in, int32_t out, size_t n, size_t quiet) {
    std::vector<float> taps(n, 0.0f);
    for (size_t j = quiet; j < n; ++j) taps[j] = d(rng);
    cells.push_back({in, out, taps});
  };
  for (int32_t o = 0; o < kOut; ++o) cell(0, o, 300, 150);
  for (int32_t o : {1, 5, 6, 2, 7}) cell(1, o, 300, 40);
  for (int32_t o : {8, 0, 4}) cell(2, o, 67, 0);
  cell(3, 3, 20, 0);
  const nxdsp_fused_kernels* portable = nxdsp_get_portable_kernels();
  auto own_fir = [&](const Cell& c, const float* signal, size_t count) {
    const uint32_t n = static_cast<uint32_t>(c.taps.size());
    std::vector<float> reversed(c.taps.rbegin(), c.taps.rend()), history(n - 1, 0.0f), y(count);
    history.insert(history.end(), signal, signal + count);
    portable->fir(y.data(), reversed.data(), history.data(), n, static_cast<uint32_t>(count));
    return y;
  };
  for (int32_t block : {1, 2, 3, 4, 7}) {
    SCOPED_TRACE(testing::Message() << "block " << block);
    Rig rig;
    rig.build({300, kIn, kOut, static_cast<int32_t>(cells.size()), block});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(rig.ops->begin_load(rig.c), 0);
    for (const Cell& c : cells)
      ASSERT_EQ(rig.ops->add_cell(rig.c, c.in, c.out, c.taps.data(), static_cast<int32_t>(c.taps.size())), 0);
    ASSERT_EQ(rig.ops->commit(rig.c), 0);
    std::vector<int32_t> frames;
    for (int32_t b = 0; b < kBlocks; ++b) frames.push_back(b % 5 == 3 ? 1 + b % block : block);
    size_t total = 0, reset_sample = 0;
    for (int32_t b = 0; b < kBlocks; ++b) {
      if (b == kResetAt) reset_sample = total;
      total += static_cast<size_t>(frames[b]);
    }
    std::vector<std::vector<float>> signal(kIn, std::vector<float>(total));
    for (auto& v : signal) {
      for (float& x : v) x = d(rng);
    }
    std::vector<std::vector<float>> want(kOut, std::vector<float>(total, 0.0f));
    for (int32_t o = 0; o < kOut; ++o) {
      bool first = true;
      for (const Cell& c : cells) {
        if (c.out != o) continue;
        const auto before = own_fir(c, signal[c.in].data(), reset_sample);
        const auto after = own_fir(c, signal[c.in].data() + reset_sample, total - reset_sample);
        for (size_t n = 0; n < total; ++n) {
          const float y = n < reset_sample ? before[n] : after[n - reset_sample];
          want[o][n] = first ? y : want[o][n] + y;
        }
        first = false;
      }
    }
    std::vector<std::vector<float>> got(kOut, std::vector<float>(total));
    size_t at = 0;
    for (int32_t b = 0; b < kBlocks; ++b) {
      if (b == kResetAt) {
        ASSERT_EQ(nxdsp_processor_reset(&rig.c->base), 0);
      }
      // Blocks 40 .. 42 and 120 leave the last output out.
      const int32_t outputs = (b >= 40 && b < 43) || b == 120 ? kOut - 1 : kOut;
      std::vector<const float*> ip;
      std::vector<float*> op;
      for (int32_t i = 0; i < kIn; ++i) ip.push_back(signal[i].data() + at);
      for (int32_t o = 0; o < kOut; ++o) op.push_back(got[o].data() + at);
      nxdsp_status s;
      nxdsp_status_init(&s);
      nxdsp_processor_process(&rig.c->base, &s, ip.data(), kIn, op.data(), outputs, static_cast<uint32_t>(frames[b]),
                              0);
      ASSERT_EQ(s.code, 0u);
      if (outputs < kOut) std::copy_n(want[kOut - 1].begin() + at, frames[b], got[kOut - 1].begin() + at);
      at += static_cast<size_t>(frames[b]);
    }
    for (int32_t o = 0; o < kOut; ++o) {
      for (size_t n = 0; n < total; ++n) {
        ASSERT_EQ(std::memcmp(&got[o][n], &want[o][n], sizeof(float)), 0)
            << "output " << o << " sample " << n << ": " << got[o][n] << " against " << want[o][n];
      }
    }
  }
}

}  // namespace

namespace {

// Loads cells 0 -> o of `taps` (one filter per output, scaled) and commits.
void load_cells(Rig& rig, const std::vector<float>& taps, int32_t outputs) {
  ASSERT_EQ(rig.ops->begin_load(rig.c), 0);
  for (int32_t o = 0; o < outputs; ++o) {
    std::vector<float> h = taps;
    for (float& v : h) v *= 1.0f - 0.5f * static_cast<float>(o);
    ASSERT_EQ(rig.ops->add_cell(rig.c, 0, o, h.data(), static_cast<int32_t>(h.size())), 0);
  }
  ASSERT_EQ(rig.ops->commit(rig.c), 0);
}

// `n` taps, the last `energy` of them non-zero: a filter whose energy comes late.
std::vector<float> late_taps(int32_t n, int32_t energy, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> h(static_cast<size_t>(n), 0.0f);
  for (int32_t k = n - energy; k < n; ++k) h[static_cast<size_t>(k)] = u(gen);
  return h;
}

}  // namespace

// A convolver that takes over the history of one playing another filter gives, from its
// first block on, the bits of one that played its own filter all along, whichever of the
// two filters is longer and whichever way the block size runs the cells (by input, in
// lanes, with the older taps ahead); taking it over unheard, from the output its settle
// names on; an input the playing convolver had no cell on starts silent. Given every
// input, blocks below eight run the cells in lanes; given one, by input. Unheard with the
// older taps ahead, the history comes over during the first batch: the rows with taps
// non-zero all along read every part of it, with either convolver run first in a block.
TEST(FirConvolver, TakingOverAHistoryGivesTheSteadyOutputOfItsOwnFilter) {
  struct Case {
    int32_t block;
    int32_t from_taps;
    int32_t to_taps;
    bool dense = false;     // every tap non-zero (else only the last few)
    bool to_first = false;  // the one taking over runs before the other in each block
  };
  const Case cases[] = {{16, 5, 120},
                        {16, 120, 5},
                        {4, 3, 97},
                        {4, 97, 3},
                        {2, 8, 128},
                        {2, 128, 70},
                        {1, 64, 100},
                        {1, 128, 128, true},
                        {1, 100, 64, true, true},
                        {2, 70, 128, true, true},
                        {3, 128, 100, true},
                        {3, 64, 128, true, true}};
  for (const Case& k : cases) {
    for (const auto& [unheard, all] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
      SCOPED_TRACE(testing::Message() << "block " << k.block << ", " << k.from_taps << " taps -> " << k.to_taps
                                      << (k.dense ? ", dense" : "") << (k.to_first ? ", taking over first" : "")
                                      << (unheard ? ", unheard" : "") << (all ? ", every input" : ", input 0"));
      const nxdsp_fir_convolver_config config{128, 2, 2, 4, k.block};
      Rig from, to, steady;
      for (Rig* r : {&from, &to, &steady}) r->build(config);
      ASSERT_FALSE(HasFatalFailure());
      const std::vector<float> old_filter = late_taps(k.from_taps, k.dense ? k.from_taps : std::min(k.from_taps, 6), 1);
      const std::vector<float> new_filter = late_taps(k.to_taps, k.dense ? k.to_taps : std::min(k.to_taps, 9), 2);
      load_cells(from, old_filter, 2);
      load_cells(steady, new_filter, 2);
      load_cells(to, old_filter, 1);  // what the lane held before
      ASSERT_FALSE(HasFatalFailure());
      std::mt19937 gen(7);
      std::uniform_real_distribution<float> u(-1.0f, 1.0f);
      auto input = [&] {
        std::vector<float> x(static_cast<size_t>(k.block));
        for (float& v : x) v = u(gen);
        return x;
      };
      const int32_t before = 300 / k.block + 3;
      for (int32_t b = 0; b < before; ++b) {
        const std::vector<float> x = input();
        from.run(x, 2, all);
        steady.run(x, 2, all);
        to.run(x, 2, all);
      }
      load_cells(to, new_filter, 2);
      ASSERT_FALSE(HasFatalFailure());
      // Unheard, the sums carried ahead start in their steady form: where the older taps run
      // ahead (blocks below four), the first batch of outputs lacks them.
      int32_t settle = -1;
      if (unheard) {
        ASSERT_EQ(nxdsp_fir_convolver_take_history_unheard(to.c, from.c, &settle), 0);
        const bool ahead = k.block < NXDSP_FIR_CONVOLVER_AHEAD_BELOW_FRAMES;
        EXPECT_EQ(settle, ahead ? static_cast<int32_t>(NXDSP_FIR_CONVOLVER_AHEAD) : 0);
      } else {
        ASSERT_EQ(nxdsp_fir_convolver_take_history(to.c, from.c), 0);
        settle = 0;
      }
      for (int32_t b = 0; b < before; ++b) {
        const std::vector<float> x = input();
        std::vector<std::vector<float>> got;
        if (k.to_first) got = to.run(x, 2, all);
        from.run(x, 2, all);
        const auto want = steady.run(x, 2, all);
        if (!k.to_first) got = to.run(x, 2, all);
        for (int32_t o = 0; o < 2; ++o)
          for (int32_t i = b * k.block < settle ? settle - b * k.block : 0; i < k.block; ++i)
            ASSERT_EQ(got[o][i], want[o][i]) << "block " << b << ", output " << o << ", sample " << i;
      }
    }
  }
}

// A convolver taken over unheard gets the history over its first batch; one that takes
// over from it meanwhile (a later switch, right away) still gets the whole history, and
// plays its own filter's steady output from its first block, the first one's outputs
// after its settle having their steady bits too.
TEST(FirConvolver, TakingOverFromOneStillTakingOverGetsTheWholeHistory) {
  for (int32_t after : {0, 1, 3, 7}) {
    SCOPED_TRACE(testing::Message() << "second take-over " << after << " blocks after the first");
    const nxdsp_fir_convolver_config config{128, 1, 2, 2, 1};
    Rig a, b, c, steady_b, steady_c;
    for (Rig* r : {&a, &b, &c, &steady_b, &steady_c}) r->build(config);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<float> fa = late_taps(128, 128, 1), fb = late_taps(100, 100, 2), fc = late_taps(128, 128, 3);
    load_cells(a, fa, 2);
    load_cells(b, fb, 2);
    load_cells(steady_b, fb, 2);
    load_cells(c, fc, 2);
    load_cells(steady_c, fc, 2);
    ASSERT_FALSE(HasFatalFailure());
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int32_t n = 0; n < 200; ++n) {
      const std::vector<float> x{u(gen)};
      for (Rig* r : {&a, &steady_b, &steady_c}) r->run(x, 2);
    }
    int32_t settle = 0;
    ASSERT_EQ(nxdsp_fir_convolver_take_history_unheard(b.c, a.c, &settle), 0);
    ASSERT_EQ(settle, static_cast<int32_t>(NXDSP_FIR_CONVOLVER_AHEAD));
    for (int32_t n = 0; n < 40; ++n) {
      if (n == after) {
        ASSERT_EQ(nxdsp_fir_convolver_take_history(c.c, b.c), 0);
      }
      const std::vector<float> x{u(gen)};
      a.run(x, 2);
      const auto got_b = b.run(x, 2), want_b = steady_b.run(x, 2), want_c = steady_c.run(x, 2);
      for (int32_t o = 0; o < 2 && n >= settle; ++o) ASSERT_EQ(got_b[o][0], want_b[o][0]) << "sample " << n;
      if (n < after) continue;
      const auto got_c = c.run(x, 2);
      for (int32_t o = 0; o < 2; ++o) ASSERT_EQ(got_c[o][0], want_c[o][0]) << "sample " << n << ", output " << o;
    }
  }
}

// Inputs the playing convolver had no cell on hold no history: the one taking over starts
// them silent, so an impulse right after gives exactly the taps.
TEST(FirConvolver, TakingOverStartsTheInputsThePlayingOneDidNotUseSilent) {
  const nxdsp_fir_convolver_config config{16, 2, 1, 2, 4};
  Rig from, to;
  for (Rig* r : {&from, &to}) r->build(config);
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<float> taps = {0.5f, -1.0f, 0.25f, 2.0f, 0.0f, 1.0f};
  ASSERT_EQ(to.ops->begin_load(to.c), 0);
  ASSERT_EQ(to.ops->add_cell(to.c, 1, 0, taps.data(), 6), 0);  // input 1, which `from` never used
  ASSERT_EQ(to.ops->commit(to.c), 0);
  load_cells(from, taps, 1);
  ASSERT_FALSE(HasFatalFailure());
  // Input 1 of the one taking over once held a signal; `from` plays only input 0.
  auto run2 = [](Rig& r, const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> y(4);
    float* out[1] = {y.data()};
    const float* in[2] = {a.data(), b.data()};
    nxdsp_status s;
    nxdsp_status_init(&s);
    nxdsp_processor_process(&r.c->base, &s, in, 2, out, 1, 4, 0);
    EXPECT_EQ(s.code, 0u);
    return y;
  };
  for (int b = 0; b < 5; ++b) {
    run2(to, {1.0f, 1.0f, 1.0f, 1.0f}, {1.0f, -1.0f, 1.0f, -1.0f});
    run2(from, {1.0f, 1.0f, 1.0f, 1.0f}, {1.0f, -1.0f, 1.0f, -1.0f});
  }
  ASSERT_EQ(nxdsp_fir_convolver_take_history(to.c, from.c), 0);
  std::vector<float> y;
  for (int b = 0; b < 3; ++b) {
    const auto o = run2(to, std::vector<float>(4, 0.0f), b == 0 ? std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f}
                                                                : std::vector<float>(4, 0.0f));
    y.insert(y.end(), o.begin(), o.end());
  }
  for (size_t n = 0; n < y.size(); ++n) EXPECT_EQ(y[n], n < taps.size() ? taps[n] : 0.0f) << n;
}

// Set up differently (block size, tap limit): refused.
TEST(FirConvolver, TakingOverRefusesOneSetUpDifferently) {
  Rig a, b, c;
  a.build({16, 1, 1, 1, 8});
  b.build({16, 1, 1, 1, 4});
  c.build({32, 1, 1, 1, 8});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(nxdsp_fir_convolver_take_history(a.c, b.c), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_fir_convolver_take_history(a.c, c.c), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_fir_convolver_take_history(a.c, a.c), NXDSP_INVALID_ARGUMENT);
}

}  // namespace fir_convolver_test

namespace fir_convolver_test {

namespace {

// A room-correction response of `n` taps: its main peak late (at 3/4), a ringing before
// it, a decaying tail after, and the top octave rolled off (a windowed sinc at 0.45 of the
// sample rate carries the peak).
std::vector<float> correction_taps(int32_t n, float gain, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const double pi = 3.14159265358979323846;
  const int32_t peak = 3 * n / 4;
  std::vector<float> h(static_cast<size_t>(n));
  for (int32_t k = 0; k < n; ++k) {
    const double t = k - peak;
    const double sinc = t == 0 ? 0.9 : std::sin(0.9 * pi * t) / (pi * t);
    const double window = 0.5 - 0.5 * std::cos(2.0 * pi * (k + 0.5) / n);
    const double ringing = k < peak ? 0.05 * std::exp(-(peak - k) / 12.0) * std::sin(0.7 * pi * k)
                                    : 0.1 * std::exp(-(k - peak) / 20.0) * u(gen);
    h[static_cast<size_t>(k)] = gain * static_cast<float>(sinc * window + ringing);
  }
  return h;
}

// Several inputs and outputs, `frames` samples each.
std::vector<std::vector<float>> run_matrix(Rig& r, const std::vector<std::vector<float>>& x, int32_t frames) {
  std::vector<std::vector<float>> y(static_cast<size_t>(r.config.num_outputs), std::vector<float>(frames));
  std::vector<float*> op;
  for (auto& v : y) op.push_back(v.data());
  std::vector<const float*> ip;
  for (const auto& v : x) ip.push_back(v.data());
  nxdsp_status s;
  nxdsp_status_init(&s);
  nxdsp_processor_process(&r.c->base, &s, ip.data(), r.config.num_inputs, op.data(), r.config.num_outputs,
                          static_cast<uint32_t>(frames), 0);
  EXPECT_EQ(s.code, 0u);
  return y;
}

}  // namespace

// After a take-over the outputs running ahead start their carried sums again: the first
// batch runs all its taps in the sample each output is due, and the share of the older
// taps that runs ahead grows over the batches after it, over as many blocks as those
// span. Whatever phase of the ahead cycle the playing lane was at, and when a second
// take-over, a block of four or more samples (which runs the cells directly) or a reset
// comes before those sums are built, every output has the bits of a convolver that
// played the new filter all along (from the reset on: of one that starts from silence
// there). Cross cells: input 0 feeds nine outputs (two lane groups), input 1 three.
TEST(FirConvolver, TakingOverSpreadsTheRebuildOfTheSumsCarriedAhead) {
  enum Event { kNone, kTakeOverAgain, kLongBlock, kReset };
  struct Case {
    int32_t block;
    int32_t lead;   // samples played before the take-over, past whole cycles of two batches
    int32_t after;  // blocks after the take-over at which `event` comes
    Event event;
  };
  const Case cases[] = {{1, 0, 0, kNone},          {1, 5, 0, kNone},          {1, 13, 0, kNone},
                        {2, 3, 0, kNone},          {3, 7, 0, kNone},          {1, 0, 3, kTakeOverAgain},
                        {2, 9, 1, kTakeOverAgain}, {3, 2, 2, kTakeOverAgain}, {1, 4, 5, kLongBlock},
                        {3, 11, 1, kLongBlock},    {1, 6, 2, kReset},         {2, 1, 3, kReset},
                        {1, 3, 37, kTakeOverAgain}, {2, 0, 20, kLongBlock},       {1, 8, 50, kReset}};
  constexpr int32_t kIn = 2, kOut = 9, kTaps = 200;
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "block " << k.block << ", lead " << k.lead << ", event " << k.event
                                    << " after " << k.after);
    const nxdsp_fir_convolver_config config{kTaps, kIn, kOut, kIn * kOut, 4};
    Rig from, to, steady;
    for (Rig* r : {&from, &to, &steady}) r->build(config);
    ASSERT_FALSE(HasFatalFailure());
    auto load = [&](Rig& r, int32_t taps, uint32_t seed) {
      ASSERT_EQ(r.ops->begin_load(r.c), 0);
      for (int32_t o = 0; o < kOut; ++o) {
        const std::vector<float> h = correction_taps(taps, 1.0f - 0.1f * static_cast<float>(o), seed + o);
        ASSERT_EQ(r.ops->add_cell(r.c, 0, o, h.data(), taps), 0);
      }
      for (int32_t o : {8, 0, 4}) {
        const std::vector<float> h = correction_taps(taps, 0.5f, seed + 20 + o);
        ASSERT_EQ(r.ops->add_cell(r.c, 1, o, h.data(), taps), 0);
      }
      ASSERT_EQ(r.ops->commit(r.c), 0);
    };
    load(from, kTaps, 1);
    load(steady, kTaps - 23, 2);
    load(to, kTaps, 3);
    ASSERT_FALSE(HasFatalFailure());
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    auto input = [&](int32_t frames) {
      std::vector<std::vector<float>> x(kIn, std::vector<float>(static_cast<size_t>(frames)));
      for (auto& v : x)
        for (float& s : v) s = u(gen);
      return x;
    };
    auto all = [&](const std::vector<std::vector<float>>& x, int32_t frames) {
      run_matrix(from, x, frames);
      run_matrix(to, x, frames);
      return run_matrix(steady, x, frames);
    };
    for (int32_t b = 0; b < 2 * kTaps; ++b) all(input(1), 1);
    for (int32_t s = 0; s < k.lead; ++s) all(input(1), 1);
    load(to, kTaps - 23, 2);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(nxdsp_fir_convolver_take_history(to.c, from.c), 0);
    for (int32_t b = 0; b < 120; ++b) {
      int32_t frames = k.block;
      if (b == k.after && k.event == kTakeOverAgain) {
        ASSERT_EQ(nxdsp_fir_convolver_take_history(to.c, from.c), 0);
      }
      if (b == k.after && k.event == kLongBlock) frames = 4;
      if (b == k.after && k.event == kReset) {
        ASSERT_EQ(nxdsp_processor_reset(&to.c->base), 0);
        ASSERT_EQ(nxdsp_processor_reset(&steady.c->base), 0);
      }
      const auto x = input(frames);
      run_matrix(from, x, frames);
      const auto want = run_matrix(steady, x, frames);
      const auto got = run_matrix(to, x, frames);
      for (int32_t o = 0; o < kOut; ++o)
        for (int32_t i = 0; i < frames; ++i)
          ASSERT_EQ(std::memcmp(&got[o][i], &want[o][i], sizeof(float)), 0)
              << "block " << b << ", output " << o << ", sample " << i << ": " << got[o][i] << " against "
              << want[o][i];
    }
  }
}

}  // namespace fir_convolver_test
