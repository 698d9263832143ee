// Partitioned convolver: against direct convolution, bank switching, loading rules, limits.
#include "nxdsp/fdl.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "helpers/build_twice.h"
#include "helpers/conv_reference.h"
#include "nxdsp/vec.h"
#include "qvdsp_rt/qvdsp.h"

namespace fdl_test {

namespace {

using nxdsp_test::ConvReference;
using nxdsp_test::TwoPass;
using Cells = std::map<std::pair<int32_t, int32_t>, std::vector<float>>;

// Collects the library's log lines while it lives.
struct LogCapture {
  static std::vector<std::string>& lines() {
    static std::vector<std::string> all;
    return all;
  }
  static void on_log(void*, int32_t, const char*, int32_t, const char* message) { lines().push_back(message); }
  LogCapture() {
    lines().clear();
    qvdsp_set_log_callback(on_log, nullptr);
    qvdsp_set_log_level(QVDSP_LOG_LEVEL_TRACE);
  }
  ~LogCapture() { qvdsp_set_log_callback(nullptr, nullptr); }
  bool saw(const std::string& text) const {
    for (const std::string& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

struct Rig {
  TwoPass memory;
  nxdsp_fdl_config config{};
  nxdsp_fdl* f = nullptr;
  std::vector<std::vector<float>> out;

  void build(bool double_buffered, int32_t fft, int32_t taps, int32_t ni, int32_t no, int32_t cells,
             int32_t tail = 0) {
    config = nxdsp_fdl_config{double_buffered, fft, taps, ni, no, cells, tail};
    ASSERT_TRUE(memory.build([&](nxdsp_allocator* a) { nxdsp_fdl_create(a, &f, &config); }));
    ASSERT_EQ(nxdsp_fdl_init(f, &config), 0);
    out.assign(no, std::vector<float>(fft / 2, 0.0f));
  }

  int32_t load(const Cells& cells) {
    for (const auto& c : cells) {
      const int32_t r = nxdsp_fdl_add_cell(f, c.first.first, c.first.second, c.second.data(),
                                           static_cast<int32_t>(c.second.size()));
      if (r) return r;
    }
    return nxdsp_fdl_commit(f);
  }

  uint32_t process(const std::vector<const float*>& in, int32_t accumulate = 0, uint32_t frames = 0) {
    std::vector<float*> op;
    for (auto& o : out) op.push_back(o.data());
    nxdsp_status s;
    nxdsp_status_init(&s);
    nxdsp_processor_process(&f->base, &s, in.data(), static_cast<int32_t>(in.size()), op.data(),
                            static_cast<int32_t>(op.size()), frames ? frames : config.fft_size / 2, accumulate);
    return s.code;
  }
};

void expect_near_block(const std::vector<std::vector<float>>& got, const std::vector<std::vector<double>>& want,
                       int32_t block_index) {
  for (size_t o = 0; o < want.size(); ++o) {
    for (size_t n = 0; n < want[o].size(); ++n) {
      ASSERT_NEAR(got[o][n], want[o][n], 2e-5) << "block " << block_index << " output " << o << " sample " << n;
    }
  }
}

// Streams `blocks` random blocks through the convolver and the reference.
void stream(Rig& rig, ConvReference& ref, std::mt19937& rng, int32_t blocks, int32_t inputs) {
  const int32_t b = rig.config.fft_size / 2;
  for (int32_t t = 0; t < blocks; ++t) {
    std::vector<std::vector<float>> x(inputs);
    std::vector<const float*> ip;
    for (auto& v : x) {
      v = nxdsp_test::random_block(rng, b);
      ip.push_back(v.data());
    }
    ASSERT_EQ(rig.process(ip), 0u);
    expect_near_block(rig.out, ref.process(ip), t);
  }
}

TEST(Fdl, OneToOneMatchesDirectConvolutionWithCellsInAnyOrderAndGaps) {
  std::mt19937 rng(1);
  Rig rig;
  rig.build(false, 64, 130, 4, 4, 4);  // B = 32, 5 partitions
  ASSERT_FALSE(HasFatalFailure());
  Cells cells;
  cells[{3, 3}] = nxdsp_test::random_taps(rng, 130);
  cells[{0, 0}] = nxdsp_test::random_taps(rng, 32);   // exactly one partition
  cells[{2, 2}] = nxdsp_test::random_taps(rng, 33);   // two partitions
  // Sent out of channel order, channel 1 left out.
  for (int32_t c : {3, 0, 2}) {
    ASSERT_EQ(nxdsp_fdl_add_cell(rig.f, c, c, cells[{c, c}].data(), static_cast<int32_t>(cells[{c, c}].size())), 0);
  }
  ASSERT_EQ(nxdsp_fdl_commit(rig.f), 0);
  ConvReference ref(4, 4, 32, 32);
  ref.set_filter(cells);
  stream(rig, ref, rng, 12, 4);  // more than twice the partitions
}

// The kernel picked for this machine and the portable one give the same convolution.
TEST(Fdl, PortableKernelMatchesDirectConvolutionToo) {
  std::mt19937 rng(10);
  Rig rig;
  rig.build(false, 64, 200, 2, 3, 4);  // B = 32, 7 partitions, 33 bins padded to 40
  ASSERT_FALSE(HasFatalFailure());
  nxdsp_fdl_use_portable_kernels(rig.f);
  EXPECT_EQ(rig.f->mac, nxdsp_fdl_portable_mac());
  Cells cells;
  cells[{0, 0}] = nxdsp_test::random_taps(rng, 200);
  cells[{1, 0}] = nxdsp_test::random_taps(rng, 64);
  cells[{0, 2}] = nxdsp_test::random_taps(rng, 100);
  cells[{1, 1}] = nxdsp_test::random_taps(rng, 3);
  ASSERT_EQ(rig.load(cells), 0);
  ConvReference ref(2, 3, 32, 32);
  ref.set_filter(cells);
  stream(rig, ref, rng, 16, 2);
}

TEST(Fdl, MatrixMatchesDirectConvolutionAndClearsOnlyUnwrittenOutputs) {
  std::mt19937 rng(2);
  Rig rig;
  rig.build(false, 32, 64, 3, 4, 7);  // B = 16, 4 partitions
  ASSERT_FALSE(HasFatalFailure());
  Cells cells;
  cells[{0, 0}] = nxdsp_test::random_taps(rng, 64);
  cells[{1, 0}] = nxdsp_test::random_taps(rng, 20);
  cells[{2, 0}] = nxdsp_test::random_taps(rng, 5);
  cells[{1, 1}] = nxdsp_test::random_taps(rng, 48);
  cells[{0, 3}] = nxdsp_test::random_taps(rng, 17);
  cells[{2, 3}] = nxdsp_test::random_taps(rng, 64);
  // Added in reverse order: commit sorts them.
  for (auto it = cells.rbegin(); it != cells.rend(); ++it) {
    ASSERT_EQ(nxdsp_fdl_add_cell(rig.f, it->first.first, it->first.second, it->second.data(),
                                 static_cast<int32_t>(it->second.size())),
              0);
  }
  ASSERT_EQ(nxdsp_fdl_commit(rig.f), 0);
  ConvReference ref(3, 4, 16, 16);
  ref.set_filter(cells);
  stream(rig, ref, rng, 10, 3);

  // Accumulate: written outputs add, unwritten ones (output 2) keep what they held.
  std::vector<float> x(16, 0.5f);
  std::vector<const float*> ip = {x.data(), x.data(), x.data()};
  for (auto& o : rig.out) std::fill(o.begin(), o.end(), 3.0f);
  const auto want = ref.process(ip);
  ASSERT_EQ(rig.process(ip, 1), 0u);
  for (int32_t n = 0; n < 16; ++n) {
    EXPECT_NEAR(rig.out[0][n], 3.0 + want[0][n], 2e-5);
    EXPECT_EQ(rig.out[2][n], 3.0f);
  }
  // Any other mode computes but writes nothing.
  for (auto& o : rig.out) std::fill(o.begin(), o.end(), 3.0f);
  ASSERT_EQ(rig.process(ip, 2), 0u);
  EXPECT_EQ(rig.out[0][0], 3.0f);
  EXPECT_EQ(rig.out[2][0], 3.0f);
}

TEST(Fdl, ImpulsesGiveZeroLatencyAndWholeBlockDelays) {
  Rig rig;
  rig.build(false, 16, 16, 2, 2, 2);  // B = 8, 2 partitions
  ASSERT_FALSE(HasFatalFailure());
  std::vector<float> identity(1, 1.0f), delay(16, 0.0f);
  delay[8] = 1.0f;
  ASSERT_EQ(rig.load({{{0, 0}, identity}, {{1, 1}, delay}}), 0);
  EXPECT_EQ(nxdsp_processor_latency(&rig.f->base), 0);
  std::vector<float> a(8), b(8);
  for (int32_t n = 0; n < 8; ++n) a[n] = static_cast<float>(n + 1);
  ASSERT_EQ(rig.process({a.data(), a.data()}), 0u);
  for (int32_t n = 0; n < 8; ++n) {
    EXPECT_NEAR(rig.out[0][n], a[n], 1e-5);
    EXPECT_NEAR(rig.out[1][n], 0.0f, 1e-5);
  }
  ASSERT_EQ(rig.process({b.data(), b.data()}), 0u);
  for (int32_t n = 0; n < 8; ++n) EXPECT_NEAR(rig.out[1][n], a[n], 1e-5);
}

// Loading into the idle bank while streaming: the old filter plays until the commit, the
// new one from the first block after it, and the active bank's memory is never touched.
TEST(Fdl, DoubleBufferedLoadPlaysOldFilterUntilCommitAndNeverWritesTheActiveBank) {
  for (bool one_to_one : {true, false}) {
    SCOPED_TRACE(one_to_one ? "one-to-one" : "matrix");
    std::mt19937 rng(3);
    Rig rig;
    const int32_t ni = 2, no = 2;
    rig.build(true, 32, 48, ni, no, one_to_one ? 2 : 4);
    ASSERT_FALSE(HasFatalFailure());
    Cells a, b;
    a[{0, 0}] = nxdsp_test::random_taps(rng, 48);
    a[{1, 1}] = nxdsp_test::random_taps(rng, 40);
    b[{0, 0}] = nxdsp_test::random_taps(rng, 30);
    b[{1, 1}] = nxdsp_test::random_taps(rng, 48);
    if (!one_to_one) {
      a[{1, 0}] = nxdsp_test::random_taps(rng, 16);
      b[{0, 1}] = nxdsp_test::random_taps(rng, 48);
    }
    ASSERT_EQ(rig.load(a), 0);
    ConvReference ref(ni, no, 16, 16);
    ref.set_filter(a);
    stream(rig, ref, rng, 7, ni);
    ASSERT_FALSE(HasFatalFailure());

    const int32_t active = nxdsp_fdl_active_bank(rig.f);
    const nxdsp_fdl_bank& bank = rig.f->banks[active];
    const size_t bytes = static_cast<size_t>(rig.f->created.max_cells) * rig.f->partitions * rig.f->slot_floats *
                         sizeof(float);
    std::vector<char> before(reinterpret_cast<const char*>(bank.cells[0].spectra),
                             reinterpret_cast<const char*>(bank.cells[0].spectra) + bytes);
    std::vector<nxdsp_fdl_cell> cells_before(bank.cells, bank.cells + rig.f->created.max_cells);

    // One cell per block, processing in between.
    ASSERT_EQ(nxdsp_fdl_begin_load(rig.f), 0);
    for (const auto& c : b) {
      ASSERT_EQ(nxdsp_fdl_add_cell(rig.f, c.first.first, c.first.second, c.second.data(),
                                   static_cast<int32_t>(c.second.size())),
                0);
      stream(rig, ref, rng, 1, ni);
      ASSERT_FALSE(HasFatalFailure());
    }
    ASSERT_EQ(nxdsp_fdl_commit(rig.f), 0);
    EXPECT_EQ(nxdsp_fdl_active_bank(rig.f), active);
    EXPECT_EQ(std::memcmp(before.data(), bank.cells[0].spectra, bytes), 0);
    for (int32_t c = 0; c < rig.f->created.max_cells; ++c) {
      EXPECT_EQ(cells_before[c].in, bank.cells[c].in);
      EXPECT_EQ(cells_before[c].out, bank.cells[c].out);
      EXPECT_EQ(cells_before[c].num_partitions, bank.cells[c].num_partitions);
    }
    ref.set_filter(b);
    stream(rig, ref, rng, 8, ni);
    EXPECT_EQ(nxdsp_fdl_active_bank(rig.f), 1 - active);
  }
}

TEST(Fdl, CancelLeavesNoPendingSwitchAndTheOldFilterPlaying) {
  std::mt19937 rng(4);
  Rig rig;
  rig.build(true, 32, 32, 1, 1, 1);
  ASSERT_FALSE(HasFatalFailure());
  Cells a{{{0, 0}, nxdsp_test::random_taps(rng, 32)}}, b{{{0, 0}, nxdsp_test::random_taps(rng, 32)}};
  ASSERT_EQ(rig.load(a), 0);
  ConvReference ref(1, 1, 16, 16);
  ref.set_filter(a);
  stream(rig, ref, rng, 3, 1);
  ASSERT_EQ(rig.load(b), 0);
  EXPECT_TRUE(rig.f->flags.load() & NXDSP_FDL_SWITCH_PENDING);
  ASSERT_EQ(nxdsp_fdl_cancel(rig.f), 0);
  EXPECT_FALSE(rig.f->flags.load() & NXDSP_FDL_SWITCH_PENDING);
  stream(rig, ref, rng, 3, 1);  // still filter a, with its history intact
  EXPECT_EQ(nxdsp_fdl_commit(rig.f), NXDSP_ERROR);  // nothing left to commit
}

TEST(Fdl, SingleBankIsNotProcessedWhileItLoads) {
  std::mt19937 rng(5);
  Rig rig;
  rig.build(false, 32, 32, 1, 1, 1);
  ASSERT_FALSE(HasFatalFailure());
  std::vector<float> x(16, 1.0f);
  nxdsp_test::last_error();
  EXPECT_EQ(rig.process({x.data()}), NXDSP_ERROR);  // nothing loaded yet
  EXPECT_EQ(nxdsp_test::last_error(), "FDL not initialized");
  Cells a{{{0, 0}, nxdsp_test::random_taps(rng, 32)}};
  ASSERT_EQ(rig.load(a), 0);
  ASSERT_EQ(rig.process({x.data()}), 0u);
  // A load started by begin_load or by the first cell stops the filter until its commit.
  ASSERT_EQ(nxdsp_fdl_begin_load(rig.f), 0);
  EXPECT_EQ(rig.process({x.data()}), NXDSP_ERROR);
  ASSERT_EQ(rig.load(a), 0);
  ASSERT_EQ(rig.process({x.data()}), 0u);
  ASSERT_EQ(nxdsp_fdl_add_cell(rig.f, 0, 0, a.begin()->second.data(), 32), 0);
  EXPECT_EQ(rig.process({x.data()}), NXDSP_ERROR);
  ASSERT_EQ(nxdsp_fdl_cancel(rig.f), 0);
  EXPECT_EQ(rig.process({x.data()}), NXDSP_ERROR);
  nxdsp_test::last_error();
}

TEST(Fdl, HalfPrecisionTapsEqualTheirFloatValues) {
  std::mt19937 rng(6);
  const std::vector<float> taps = nxdsp_test::random_taps(rng, 40);
  std::vector<uint16_t> halves;
  std::vector<float> decoded;
  for (float t : taps) {
    halves.push_back(nxdsp_half_from_float(t));
    decoded.push_back(nxdsp_float_from_half(halves.back()));
  }
  halves[3] = 0x0001;  // a subnormal: flushed to zero
  decoded[3] = 0.0f;
  Rig h, f;
  h.build(false, 32, 40, 1, 1, 1);
  f.build(false, 32, 40, 1, 1, 1);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(nxdsp_fdl_add_cell_f16(h.f, 0, 0, halves.data(), 40), 0);
  ASSERT_EQ(nxdsp_fdl_commit(h.f), 0);
  ASSERT_EQ(f.load({{{0, 0}, decoded}}), 0);
  for (int t = 0; t < 6; ++t) {
    std::vector<float> x = nxdsp_test::random_block(rng, 16);
    ASSERT_EQ(h.process({x.data()}), 0u);
    ASSERT_EQ(f.process({x.data()}), 0u);
    for (int32_t n = 0; n < 16; ++n) ASSERT_EQ(h.out[0][n], f.out[0][n]);
  }
}

TEST(Fdl, CreationTextsForThePartitionLimits) {
  struct Case {
    int32_t taps;
    const char* text;
  };
  // B = 8: 256 partitions hold 2048 taps.
  for (const Case& c : {Case{0, "Max num partitions == 0"}, Case{2049, "FDL: Too many partitions (257)"},
                        Case{2048, ""}}) {
    SCOPED_TRACE(c.taps);
    nxdsp_fdl_config config{false, 16, c.taps, 1, 1, 1};
    nxdsp_fdl* f = nullptr;
    nxdsp_test::last_error();
    const int32_t error = TwoPass::sizing_error([&](nxdsp_allocator* a) { nxdsp_fdl_create(a, &f, &config); });
    EXPECT_EQ(error, c.text[0] ? static_cast<int32_t>(NXDSP_ERROR) : 0);
    EXPECT_EQ(nxdsp_test::last_error(), c.text);
  }
  // Tail partitions: a power of two of at least two blocks, and at most 256 of them.
  struct TailCase {
    int32_t tail, taps;
    const char* text;
  };
  for (const TailCase& c : {TailCase{8, 100, "FDL: tail block 8 is not a power of two of at least two blocks"},
                            TailCase{24, 100, "FDL: tail block 24 is not a power of two of at least two blocks"},
                            TailCase{16, 32 + 256 * 16 + 1, "FDL: Too many partitions (257)"},
                            TailCase{16, 32 + 256 * 16, ""}, TailCase{1024, 40, ""}}) {
    SCOPED_TRACE(c.tail);
    nxdsp_fdl_config config{false, 16, c.taps, 1, 1, 1, c.tail};
    nxdsp_fdl* f = nullptr;
    nxdsp_test::last_error();
    const int32_t error = TwoPass::sizing_error([&](nxdsp_allocator* a) { nxdsp_fdl_create(a, &f, &config); });
    EXPECT_EQ(error, c.text[0] ? static_cast<int32_t>(NXDSP_ERROR) : 0);
    EXPECT_EQ(nxdsp_test::last_error(), c.text);
  }
  // The tail size about evens the head's and the tail's work: F x F x 2B <= taps, F >= 8.
  EXPECT_EQ(nxdsp_fdl_tail_block(16, 2048), 128);
  EXPECT_EQ(nxdsp_fdl_tail_block(8, 2048), 64);
  EXPECT_EQ(nxdsp_fdl_tail_block(32, 4096), 256);
  EXPECT_EQ(nxdsp_fdl_tail_block(16, 2047), 0);
  EXPECT_EQ(nxdsp_fdl_tail_block(64, 2048), 0);
  EXPECT_EQ(nxdsp_fdl_tail_block(512, 65536), 4096);
  EXPECT_EQ(nxdsp_fdl_partition_count(64, 32), 1);
  EXPECT_EQ(nxdsp_fdl_partition_count(64, 33), 2);
  EXPECT_EQ(nxdsp_fdl_partition_count(0, 33), 0);
}

TEST(Fdl, LoadingRefusals) {
  Rig rig;
  rig.build(false, 16, 16, 2, 2, 2);  // one-to-one, B = 8, 2 partitions
  ASSERT_FALSE(HasFatalFailure());
  std::vector<float> taps(17, 0.1f);
  nxdsp_fdl* f = rig.f;
  const int32_t bad = NXDSP_INVALID_ARGUMENT;
  EXPECT_EQ(nxdsp_fdl_add_cell(f, -1, -1, taps.data(), 8), bad);
  EXPECT_EQ(nxdsp_fdl_add_cell(f, 2, 2, taps.data(), 8), bad);
  EXPECT_EQ(nxdsp_fdl_add_cell(f, 64, 64, taps.data(), 8), bad);
  EXPECT_EQ(nxdsp_fdl_add_cell(f, 0, 0, nullptr, 8), bad);
  EXPECT_EQ(nxdsp_fdl_add_cell(f, 0, 0, taps.data(), 17), bad);  // more taps than configured
  EXPECT_EQ(nxdsp_fdl_add_cell(f, 0, 0, taps.data(), 0), bad);
  EXPECT_EQ(nxdsp_fdl_commit(f), NXDSP_ERROR);                    // no load in progress
  {
    LogCapture log;
    EXPECT_EQ(nxdsp_fdl_add_cell(f, 0, 1, taps.data(), 8), NXDSP_ERROR);
    EXPECT_TRUE(log.saw("in_idx (0) does not match out_idx (1) for siso filter"));
  }
  EXPECT_EQ(nxdsp_fdl_add_cell(f, 1, 1, taps.data(), 16), 0);
  EXPECT_EQ(nxdsp_fdl_add_cell(f, 1, 1, taps.data(), 16), bad);  // the channel already has a cell
  EXPECT_EQ(nxdsp_fdl_add_cell(f, 0, 0, taps.data(), 16), 0);
  EXPECT_EQ(nxdsp_fdl_commit(f), 0);

  Rig m;
  m.build(false, 16, 16, 2, 2, 2);
  ASSERT_FALSE(HasFatalFailure());
  m.f->one_to_one = false;  // two cells over a 2 x 2 matrix
  EXPECT_EQ(nxdsp_fdl_add_cell(m.f, 0, 1, taps.data(), 8), 0);
  EXPECT_EQ(nxdsp_fdl_add_cell(m.f, 0, 1, taps.data(), 8), bad);  // the pair already has a cell
  EXPECT_EQ(nxdsp_fdl_add_cell(m.f, 1, 1, taps.data(), 8), 0);
  EXPECT_EQ(nxdsp_fdl_add_cell(m.f, 1, 0, taps.data(), 8), bad);  // bank full
}

TEST(Fdl, ProcessRefusalsWriteNothing) {
  std::mt19937 rng(7);
  Rig rig;
  rig.build(false, 16, 16, 2, 2, 3);  // matrix layout
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(rig.load({{{0, 0}, nxdsp_test::random_taps(rng, 16)}, {{1, 1}, nxdsp_test::random_taps(rng, 16)}}), 0);
  std::vector<float> x(9, 1.0f);
  for (auto& o : rig.out) o.assign(9, 5.0f);
  nxdsp_test::last_error();
  EXPECT_EQ(rig.process({x.data(), x.data()}, 0, 9), NXDSP_BLOCK_SIZE_ERROR);
  EXPECT_EQ(nxdsp_test::last_error(), "num_frames(9) != nfft2(8)");
  EXPECT_EQ(rig.out[0][0], 5.0f);
  // Fewer channels than configured in the matrix layout.
  EXPECT_EQ(rig.process({x.data()}), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(rig.out[0][0], 5.0f);
  EXPECT_EQ(rig.out[1][0], 5.0f);
  nxdsp_test::last_error();
  EXPECT_EQ(nxdsp_fdl_fits(rig.f, 2, 2, 16), 0);
  EXPECT_EQ(nxdsp_fdl_fits(rig.f, 2, 2, 17), NXDSP_ERROR);
  EXPECT_EQ(nxdsp_fdl_fits(rig.f, 3, 2, 16), NXDSP_ERROR);
}

TEST(Fdl, TransformFailureFailsTheLoad) {
  std::mt19937 rng(8);
  Rig rig;
  rig.build(true, 16, 16, 1, 1, 1);
  ASSERT_FALSE(HasFatalFailure());
  Cells a{{{0, 0}, nxdsp_test::random_taps(rng, 16)}};
  ASSERT_EQ(rig.load(a), 0);
  ConvReference ref(1, 1, 8, 8);
  ref.set_filter(a);
  stream(rig, ref, rng, 2, 1);
  // A coefficient transform that refuses (built as an inverse transform).
  nxdsp_fft* saved = rig.f->fft_coeffs;
  rig.f->fft_coeffs = rig.f->fft_inverse;
  std::vector<float> taps(16, 0.5f);
  {
    LogCapture log;
    EXPECT_EQ(nxdsp_fdl_add_cell(rig.f, 0, 0, taps.data(), 16), NXDSP_FFT_ERROR);
    EXPECT_TRUE(log.saw("nxdsp_fft_rforward returned error code: 4106"));
  }
  rig.f->fft_coeffs = saved;
  EXPECT_EQ(nxdsp_fdl_commit(rig.f), NXDSP_FFT_ERROR);
  EXPECT_FALSE(rig.f->flags.load() & NXDSP_FDL_SWITCH_PENDING);
  stream(rig, ref, rng, 2, 1);  // the old filter goes on
}

TEST(Fdl, MatrixOfTapPointersLoadsAndCommits) {
  std::mt19937 rng(13);
  Rig rig;
  rig.build(false, 16, 16, 2, 2, 3);
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<float> t00 = nxdsp_test::random_taps(rng, 16), t10 = nxdsp_test::random_taps(rng, 16);
  const std::vector<float> t11 = nxdsp_test::random_taps(rng, 16);
  // Three inputs and outputs given: the third row and column lie beyond the convolver.
  const float* row0[3] = {t00.data(), nullptr, t00.data()};
  const float* row1[3] = {t10.data(), t11.data(), nullptr};
  const float* row2[3] = {t11.data(), t11.data(), t11.data()};
  const float* const* rows[3] = {row0, row1, row2};
  const nxdsp_fdl_matrix matrix{rows, 3, 3};
  ASSERT_EQ(nxdsp_fdl_add_matrix(rig.f, &matrix, 16), 0);
  ConvReference ref(2, 2, 8, 8);
  ref.set_filter({{{0, 0}, t00}, {{1, 0}, t10}, {{1, 1}, t11}});
  stream(rig, ref, rng, 5, 2);

  // Nothing to add, or cells refused before anything is written: the filter plays on.
  const float* empty_row[3] = {nullptr, nullptr, nullptr};
  const float* const* empty_rows[3] = {empty_row, empty_row, empty_row};
  const nxdsp_fdl_matrix empty{empty_rows, 3, 3};
  EXPECT_EQ(nxdsp_fdl_add_matrix(rig.f, &empty, 16), NXDSP_ERROR);
  EXPECT_EQ(nxdsp_fdl_add_matrix(rig.f, &matrix, 17), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(rig.f->flags.load() & (NXDSP_FDL_LOADING | NXDSP_FDL_SWITCH_PENDING), 0u);
  stream(rig, ref, rng, 2, 2);

  // A cell refused after the load began (a pair given twice is impossible here; a full
  // bank is not): the load is abandoned, and the single bank, partly rewritten, is off.
  const float* full0[2] = {t00.data(), t00.data()};
  const float* full1[2] = {t10.data(), t11.data()};
  const float* const* full_rows[2] = {full0, full1};
  const nxdsp_fdl_matrix full{full_rows, 2, 2};
  EXPECT_EQ(nxdsp_fdl_add_matrix(rig.f, &full, 16), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(rig.f->flags.load() & (NXDSP_FDL_LOADING | NXDSP_FDL_SWITCH_PENDING | NXDSP_FDL_HAS_FILTER), 0u);
}

TEST(Fdl, ResetClearsTheHistory) {
  std::mt19937 rng(9);
  Rig rig;
  rig.build(false, 16, 24, 1, 1, 1);
  ASSERT_FALSE(HasFatalFailure());
  Cells a{{{0, 0}, nxdsp_test::random_taps(rng, 24)}};
  ASSERT_EQ(rig.load(a), 0);
  ConvReference warm(1, 1, 8, 8);
  warm.set_filter(a);
  stream(rig, warm, rng, 4, 1);
  EXPECT_EQ(nxdsp_processor_reset(&rig.f->base), 0);
  ConvReference fresh(1, 1, 8, 8);
  fresh.set_filter(a);
  stream(rig, fresh, rng, 6, 1);
}

// A response of n taps with most of its energy late (a pre-delayed or linear-phase
// correction): a decaying noise tail after a peak at `peak`.
std::vector<float> late_taps(std::mt19937& rng, int32_t n, int32_t peak) {
  std::vector<float> h = nxdsp_test::random_taps(rng, n);
  for (int32_t j = 0; j < n; ++j) h[j] *= std::exp(-std::fabs(static_cast<float>(j - peak)) / (n / 4.0f));
  h[peak] += 0.7f;
  if (peak + 3 < n) h[peak + 3] -= 0.4f;
  return h;
}

// Tail partitions give the direct convolution, whatever the cell's length against the
// head (2L taps) and the tail partitions (cells of the head only, of one tap into the tail,
// ending inside a partition), in either layout and with either kernel, across many periods,
// after a reset in the middle of a period (from silence again) and when adding to outputs.
TEST(FdlTail, MatchesDirectConvolution) {
  struct Case {
    const char* name;
    int32_t fft, tail, max_taps, inputs, outputs;
    bool one_to_one, portable;
    std::vector<std::pair<std::pair<int32_t, int32_t>, int32_t>> cells;  // (in, out), taps
  };
  const Case cases[] = {
      {"one-to-one, B 8, L 32", 16, 32, 200, 3, 3, true, false, {{{0, 0}, 200}, {{1, 1}, 64}, {{2, 2}, 65}}},
      {"matrix, B 16, L 128, 2048 taps", 32, 128, 2048, 2, 3, false, false,
       {{{0, 0}, 2048}, {{1, 0}, 1500}, {{0, 1}, 300}, {{1, 2}, 2048}, {{0, 2}, 100}}},
      {"matrix, the smallest tail (two blocks)", 16, 16, 100, 2, 2, false, false,
       {{{0, 0}, 100}, {{1, 0}, 33}, {{1, 1}, 90}}},
      {"one-to-one, portable kernel", 32, 64, 700, 2, 2, true, true, {{{0, 0}, 700}, {{1, 1}, 450}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::mt19937 rng(77);
    Rig rig;
    rig.build(false, k.fft, k.max_taps, k.inputs, k.outputs,
              k.one_to_one ? k.inputs : static_cast<int32_t>(k.cells.size()), k.tail);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(rig.f->tail_block, k.tail);
    if (k.portable) nxdsp_fdl_use_portable_kernels(rig.f);
    Cells cells;
    for (const auto& c : k.cells) cells[c.first] = late_taps(rng, c.second, c.second * 2 / 3);
    ASSERT_EQ(rig.load(cells), 0);
    const int32_t b = k.fft / 2;
    ConvReference ref(k.inputs, k.outputs, b, b);
    ref.set_filter(cells);
    const int32_t blocks = k.max_taps / b + 3 * k.tail / b + 1;
    stream(rig, ref, rng, blocks, k.inputs);
    ASSERT_FALSE(HasFatalFailure());
    // A reset one block into a period: silence before it, and the period goes on from its
    // start.
    stream(rig, ref, rng, 1, k.inputs);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(nxdsp_processor_reset(&rig.f->base), 0);
    ConvReference fresh(k.inputs, k.outputs, b, b);
    fresh.set_filter(cells);
    stream(rig, fresh, rng, blocks, k.inputs);
    ASSERT_FALSE(HasFatalFailure());
    // Added to what the outputs hold.
    for (int32_t t = 0; t < 2 * k.tail / b; ++t) {
      std::vector<std::vector<float>> x(k.inputs);
      std::vector<const float*> ip;
      for (auto& v : x) {
        v = nxdsp_test::random_block(rng, b);
        ip.push_back(v.data());
      }
      for (auto& o : rig.out) std::fill(o.begin(), o.end(), 0.25f);
      ASSERT_EQ(rig.process(ip, 1), 0u);
      const auto want = fresh.process(ip);
      for (int32_t o = 0; o < k.outputs; ++o)
        for (int32_t n = 0; n < b; ++n) ASSERT_NEAR(rig.out[o][n], 0.25 + want[o][n], 2e-5) << "block " << t;
    }
  }
}

// Two convolvers of a crossfade pair, one-to-one on two channels, with one reference per
// channel of each: a channel's reference holds the input since that channel's history
// started, so a take-over copies the playing convolver's reference and a reset or a new
// load starts a fresh one.
struct Pair {
  static constexpr int32_t kFft = 16, kBlock = 8, kChannels = 2;
  int32_t taps_most = 40, tail = 0;
  Rig lane[2];
  std::vector<std::vector<float>> taps[2];  // per lane and channel; empty: no cell
  std::vector<std::unique_ptr<ConvReference>> ref[2];

  void build() {
    for (Rig& r : lane) {
      r.build(false, kFft, taps_most, kChannels, kChannels, kChannels, tail);
      if (::testing::Test::HasFatalFailure()) return;
    }
    for (int l = 0; l < 2; ++l) {
      taps[l].assign(kChannels, {});
      ref[l].resize(kChannels);
    }
  }
  std::unique_ptr<ConvReference> fresh(int32_t l, int32_t c) const {
    auto r = std::make_unique<ConvReference>(1, 1, kBlock, 0);
    r->set_filter({{{0, 0}, taps[l][c]}});
    return r;
  }
  // Loads lane l with late-energy taps on the given channels (the lane is idle).
  void load(int32_t l, std::mt19937& rng, const std::vector<int32_t>& channels) {
    nxdsp_processor_reset(&lane[l].f->base);
    taps[l].assign(kChannels, {});
    for (int32_t c : channels) {
      // Energy late in the filter, as in a linear-phase or pre-delayed correction.
      std::vector<float> h = nxdsp_test::random_taps(rng, taps_most - 3 * c);
      h[h.size() - 5] += 0.8f;
      taps[l][c] = h;
      ASSERT_EQ(nxdsp_fdl_add_cell(lane[l].f, c, c, h.data(), static_cast<int32_t>(h.size())), 0);
    }
    ASSERT_EQ(nxdsp_fdl_commit(lane[l].f), 0);
    for (int32_t c = 0; c < kChannels; ++c) ref[l][c] = taps[l][c].empty() ? nullptr : fresh(l, c);
  }
  void take_over(int32_t to, int32_t from) {
    ASSERT_EQ(nxdsp_fdl_take_history(lane[to].f, lane[from].f), 0);
    for (int32_t c = 0; c < kChannels; ++c) {
      if (taps[to][c].empty()) {
        ref[to][c] = nullptr;
      } else if (ref[from][c]) {
        ref[to][c] = std::make_unique<ConvReference>(*ref[from][c]);
        ref[to][c]->set_filter({{{0, 0}, taps[to][c]}});
      } else {
        ref[to][c] = fresh(to, c);  // an input the playing lane did not play starts empty
      }
    }
  }
  void reset(int32_t l) {
    ASSERT_EQ(nxdsp_processor_reset(&lane[l].f->base), 0);
    for (int32_t c = 0; c < kChannels; ++c) ref[l][c] = taps[l][c].empty() ? nullptr : fresh(l, c);
  }
  // One block of `x` through lane l, checked against its references.
  void play(int32_t l, const std::vector<std::vector<float>>& x, const std::string& where) {
    std::vector<const float*> ip;
    for (const auto& v : x) ip.push_back(v.data());
    ASSERT_EQ(lane[l].process(ip), 0u) << where;
    for (int32_t c = 0; c < kChannels; ++c) {
      if (!ref[l][c]) continue;
      const auto want = ref[l][c]->process({ip[c]});
      for (int32_t n = 0; n < kBlock; ++n) {
        ASSERT_NEAR(lane[l].out[c][n], want[0][n], 2e-5) << where << " lane " << l << " channel " << c << " sample " << n;
      }
    }
  }
};

std::vector<std::vector<float>> random_input(std::mt19937& rng) {
  return {nxdsp_test::random_block(rng, Pair::kBlock), nxdsp_test::random_block(rng, Pair::kBlock)};
}

// Rounds of switches back and forth: the incoming lane takes over, both play their own
// filter's steady output through the crossfade, the outgoing one is reloaded while the other
// plays on alone and comes back by the next take-over. Some loads leave channel 1 out, so
// the next incoming lane finds that input unplayed; some rounds reset one lane halfway
// through the crossfade, which must leave the other's output intact.
//
// With tail partitions (200 taps: 32 in the head, 11 tail partitions of 16, periods of two
// blocks; or of 32 and four blocks), rounds of 13 blocks take over at every place in a
// period and the take-over's first block is already the steady output.
class FdlTakeHistoryRows : public ::testing::TestWithParam<std::pair<int32_t, int32_t>> {};

TEST_P(FdlTakeHistoryRows, BothLanesKeepTheirSteadyOutputWhileSharingAndAfterEitherLeaves) {
  std::mt19937 rng(48);
  Pair pair;
  pair.taps_most = GetParam().first;
  pair.tail = GetParam().second;
  pair.build();
  ASSERT_FALSE(HasFatalFailure());
  pair.load(0, rng, {0, 1});
  ASSERT_FALSE(HasFatalFailure());
  for (int t = 0; t < 8; ++t) pair.play(0, random_input(rng), "warm");
  ASSERT_FALSE(HasFatalFailure());
  for (int round = 0; round < 8; ++round) {
    const int32_t from = round % 2, to = 1 - from;
    const std::string where = "round " + std::to_string(round);
    pair.load(to, rng, round % 3 == 1 ? std::vector<int32_t>{0} : std::vector<int32_t>{0, 1});
    ASSERT_FALSE(HasFatalFailure());
    pair.take_over(to, from);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(pair.lane[to].f->inputs[0].ring, pair.lane[from].f->inputs[0].ring) << where << ": shared, not copied";
    // Seven blocks: more than the partitions, so the shared rings wrap.
    for (int t = 0; t < 7; ++t) {
      if (t == 3 && round % 4 == 1) pair.reset(from);
      if (t == 3 && round % 4 == 3) pair.reset(to);
      const auto x = random_input(rng);
      // Either may be processed first within a block.
      pair.play(round % 2 ? to : from, x, where + " crossfade " + std::to_string(t));
      pair.play(round % 2 ? from : to, x, where + " crossfade " + std::to_string(t));
      ASSERT_FALSE(HasFatalFailure());
    }
    for (int t = 0; t < 6; ++t) pair.play(to, random_input(rng), where + " alone " + std::to_string(t));
    ASSERT_FALSE(HasFatalFailure());
  }
}

INSTANTIATE_TEST_SUITE_P(Fdl, FdlTakeHistoryRows,
                         ::testing::Values(std::make_pair(40, 0), std::make_pair(200, 16), std::make_pair(200, 32)));

// An unheard take-over leaves the tail's work of the period under way out: at every place
// in a period, what it reports as settle is at most two periods, and from there on its
// output has the bits of a take-over that did that work (itself the steady output).
TEST(FdlTakeHistory, AnUnheardTakeOverHasTheSteadyBitsFromItsSettleOn) {
  constexpr int32_t kTail = 32, kTaps = 300, kPeriod = kTail / 8;
  for (int32_t phase = 0; phase < kPeriod; ++phase) {
    SCOPED_TRACE(testing::Message() << "taken over at block " << phase << " of a period");
    std::mt19937 rng(60 + phase);
    Rig playing, heard, unheard;
    for (Rig* r : {&playing, &heard, &unheard}) r->build(false, 16, kTaps, 1, 1, 1, kTail);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(playing.load({{{0, 0}, late_taps(rng, kTaps, 40)}}), 0);
    const Cells coming{{{0, 0}, late_taps(rng, kTaps - 20, 250)}};
    ASSERT_EQ(heard.load(coming), 0);
    ASSERT_EQ(unheard.load(coming), 0);
    ConvReference ref(1, 1, 8, 0);
    ref.set_filter(coming);
    std::vector<float> x;
    for (int32_t t = 0; t < 5 * kPeriod + phase; ++t) {
      x = nxdsp_test::random_block(rng, 8);
      ref.process({x.data()});
      ASSERT_EQ(playing.process({x.data()}), 0u);
    }
    ASSERT_EQ(nxdsp_fdl_take_history(heard.f, playing.f), 0);
    int32_t settle = -1;
    ASSERT_EQ(nxdsp_fdl_take_history_unheard(unheard.f, playing.f, &settle), 0);
    EXPECT_GT(settle, 0);
    EXPECT_LE(settle, 2 * kTail);
    for (int32_t t = 0; t < 4 * kPeriod; ++t) {
      x = nxdsp_test::random_block(rng, 8);
      const auto want = ref.process({x.data()});
      for (Rig* r : {&playing, &heard, &unheard}) ASSERT_EQ(r->process({x.data()}), 0u);
      for (int32_t n = 0; n < 8; ++n) {
        ASSERT_NEAR(heard.out[0][n], want[0][n], 2e-5) << "block " << t << " sample " << n;
        if (t * 8 + n >= settle) {
          ASSERT_EQ(unheard.out[0][n], heard.out[0][n]) << "block " << t << " sample " << n;
        }
      }
    }
  }
  // Without tail partitions nothing is left out. A convolver whose next block is left out
  // as well is silent in it, whatever it held, and from the next block on (and the settle)
  // has a heard take-over's bits: one cell, a matrix (cells sorted by output, outputs of
  // several cells) and a matrix with a tail.
  struct Shape {
    int32_t inputs, outputs, tail;
  };
  for (const Shape shape : {Shape{1, 1, 0}, Shape{2, 2, 0}, Shape{2, 2, 32}}) {
    SCOPED_TRACE(testing::Message() << shape.inputs << "x" << shape.outputs << " tail " << shape.tail);
    const int32_t cells = shape.inputs * shape.outputs;
    Rig a, heard, b;
    for (Rig* r : {&a, &heard, &b}) r->build(false, 16, 100, shape.inputs, shape.outputs, cells, shape.tail);
    ASSERT_FALSE(HasFatalFailure());
    std::mt19937 rng(5);
    Cells playing, coming;
    for (int32_t i = 0; i < shape.inputs; ++i) {
      for (int32_t o = 0; o < shape.outputs; ++o) {
        playing[{i, o}] = nxdsp_test::random_taps(rng, 100);
        coming[{i, o}] = nxdsp_test::random_taps(rng, 90);
      }
    }
    ASSERT_EQ(a.load(playing), 0);
    ASSERT_EQ(heard.load(coming), 0);
    ASSERT_EQ(b.load(coming), 0);
    std::vector<std::vector<float>> x(shape.inputs);
    auto next_input = [&] {
      std::vector<const float*> in;
      for (auto& v : x) {
        v = nxdsp_test::random_block(rng, 8);
        in.push_back(v.data());
      }
      return in;
    };
    for (int32_t t = 0; t < 40; ++t) {
      const auto in = next_input();
      ASSERT_EQ(a.process(in), 0u);
      ASSERT_EQ(b.process(in), 0u);  // b's own history, to be replaced
    }
    ASSERT_EQ(nxdsp_fdl_take_history(heard.f, a.f), 0);
    int32_t settle = -1;
    ASSERT_EQ(nxdsp_fdl_take_history_unheard(b.f, a.f, &settle), 0);
    if (shape.tail == 0) {
      EXPECT_EQ(settle, 0);
    }
    EXPECT_LE(settle, 2 * shape.tail);
    ASSERT_EQ(nxdsp_fdl_leave_out_next_block(b.f), 0);
    for (int32_t t = 0; t < 12; ++t) {
      const auto in = next_input();
      for (Rig* r : {&a, &heard, &b}) ASSERT_EQ(r->process(in), 0u);
      for (int32_t o = 0; o < shape.outputs; ++o) {
        for (int32_t n = 0; n < 8; ++n) {
          if (t == 0) {
            ASSERT_EQ(b.out[o][n], 0.0f) << "output " << o << " sample " << n;
          } else if (t * 8 + n >= settle || shape.tail == 0) {
            ASSERT_EQ(b.out[o][n], heard.out[o][n]) << "block " << t << " output " << o << " sample " << n;
          }
        }
      }
    }
    EXPECT_EQ(nxdsp_fdl_take_history_unheard(b.f, b.f, &settle), NXDSP_INVALID_ARGUMENT);
    EXPECT_EQ(settle, 0);
    // A heard take-over of a tail works it out in its next block, which is never left out.
    if (shape.tail > 0) {
      ASSERT_EQ(nxdsp_fdl_take_history(heard.f, a.f), 0);
      EXPECT_EQ(nxdsp_fdl_leave_out_next_block(heard.f), NXDSP_INVALID_ARGUMENT);
    }
  }
}

// A third convolver that takes over from one already sharing gets its own copy; all three
// keep their own steady output.
TEST(FdlTakeHistory, ATakeOverFromAConvolverSharingWithAnotherCopiesTheHistory) {
  std::mt19937 rng(4);
  Rig rigs[3];
  std::vector<float> h[3];
  ConvReference refs[3] = {{1, 1, 8, 0}, {1, 1, 8, 0}, {1, 1, 8, 0}};
  for (int k = 0; k < 3; ++k) {
    rigs[k].build(false, 16, 40, 1, 1, 1);
    ASSERT_FALSE(HasFatalFailure());
    h[k] = nxdsp_test::random_taps(rng, 40 - 7 * k);
    ASSERT_EQ(rigs[k].load({{{0, 0}, h[k]}}), 0);
    refs[k].set_filter({{{0, 0}, h[k]}});
  }
  std::vector<float> x;
  auto step = [&](std::initializer_list<int> playing, int block) {
    x = nxdsp_test::random_block(rng, 8);
    for (int k = 0; k < 3; ++k) {
      const auto want = refs[k].process({x.data()});
      if (std::find(playing.begin(), playing.end(), k) == playing.end()) continue;
      ASSERT_EQ(rigs[k].process({x.data()}), 0u);
      for (int n = 0; n < 8; ++n) ASSERT_NEAR(rigs[k].out[0][n], want[0][n], 2e-5) << "convolver " << k << " block " << block;
    }
  };
  for (int t = 0; t < 7; ++t) step({0}, t);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(nxdsp_fdl_take_history(rigs[1].f, rigs[0].f), 0);
  for (int t = 0; t < 3; ++t) step({0, 1}, 10 + t);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(nxdsp_fdl_take_history(rigs[2].f, rigs[0].f), 0);
  EXPECT_NE(rigs[2].f->inputs[0].ring, rigs[0].f->inputs[0].ring);
  for (int t = 0; t < 7; ++t) step({0, 1, 2}, 20 + t);
}

}  // namespace

}  // namespace fdl_test
