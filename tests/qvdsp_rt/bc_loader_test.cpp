/*
 * Feeds filter blobs to the bass control loader and judges them by what the crossfade processor
 * plays. A blob comes from the filter writers or, when it has to be malformed, from raw words.
 * make builds the lanes, bypass, crossfade, group and host; open then hands out the loader, feed
 * writes the blob, and a commit starts the switch. The switch advances only as impulse plays
 * blocks, so tests call settle before they measure with peak. The lanes belong to the fixture as
 * well as the loader, which lets a test compare the playing filter before and after a refused
 * load.
 */
#include "qvdsp_rt/bc_loader.h"

#include <gtest/gtest.h>

#include "tests/qvdsp_rt/helpers/written_blob.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../nxdsp/helpers/build_twice.h"
#include "qvdsp_rt/filter_writer.h"
#include "qvdsp_rt/topology.h"

namespace bc_loader_test {

namespace {

const int32_t kInputs[] = {0, 0, QVDSP_LFE_GROUP};
const int32_t kOutputs[] = {0, 1, QVDSP_SUBWOOFER_OUTPUT};
const qvdsp_io_config kIo = {3, kInputs, 3, kOutputs};
constexpr int32_t kBlock = 64;
// Two blocks long, so a single block after a commit still lies inside the fade.
constexpr int32_t kFade = 128;

qvdsp_config bc_config() {
  qvdsp_config c = *qvdsp_default_config();
  c.bass_control_topology = QVDSP_BASS_CONTROL_IIR;
  return c;
}

using qvdsp_test::written;

// The path of the processor test, as a blob with the sections out of order: input 0 ->
// 2 / (1 - 0.5 z^-1) -> x3 -> x0.5 -> x-1 -> output 2 delayed by `delay`, times `last_gain`.
// Section 2 has three cells of which only the last is sent.
std::vector<uint8_t> path_blob(int32_t delay, float last_gain = 1.5f) {
  return written([=](nxdsp_allocator* a) {
    // Together the sections have gain 2 * 3 * 0.5 * -1 * `last_gain`: -4.5 for the default 1.5 and
    // -9 for 3.
    const float first[5] = {-0.5f, 0, 2, 0, 0};
    const float times3[5] = {0, 0, 3, 0, 0};
    const float minus[10] = {0, 0, -1, 0, 0, 0, 0, 1, 0, 0};
    qvdsp_filter_writer_bc_header(a, 5);
    qvdsp_filter_writer_bc_section(a, QVDSP_BC_KIND_DELAY_GAIN, 4, 1);
    qvdsp_filter_writer_bc_dg_cell(a, 0, 4, 2, delay, last_gain);
    qvdsp_filter_writer_bc_section(a, QVDSP_BC_KIND_IIR, 0, 1);
    qvdsp_filter_writer_bc_iir_cell(a, 0, 0, 0, first, 1);
    // The count in the section header is the number of cells the section has, not the number that
    // follow. The next header comes after one cell, so the loader has to tell the two apart by
    // itself.
    qvdsp_filter_writer_bc_section(a, QVDSP_BC_KIND_DELAY_GAIN, 2, 3);
    qvdsp_filter_writer_bc_dg_cell(a, 2, 1, 2, 0, 0.5f);
    qvdsp_filter_writer_bc_section(a, QVDSP_BC_KIND_IIR, 1, 1);
    qvdsp_filter_writer_bc_iir_cell(a, 0, 0, 1, times3, 1);
    qvdsp_filter_writer_bc_section(a, QVDSP_BC_KIND_IIR, 3, 1);
    qvdsp_filter_writer_bc_iir_cell(a, 0, 2, 4, minus, 2);
  });
}

// Little-endian words for blobs the writers refuse to write.
struct Bytes {
  std::vector<uint8_t> b;
  // Copies the word in the machine's own byte order, which is little-endian where these tests'
  // blobs are meant to be read. Returning the object allows a whole blob to be chained in one
  // expression.
  Bytes& u(uint32_t v) {
    uint8_t w[4];
    std::memcpy(w, &v, 4);
    b.insert(b.end(), w, w + 4);
    return *this;
  }
  // Stores the bit pattern of the float, not its value converted to an integer.
  Bytes& f(float v) {
    uint32_t w;
    std::memcpy(&w, &v, 4);
    return u(w);
  }
};

// Where `capture` puts its messages; while it is null they are dropped. It points at a vector
// local to one test, which must reset it before returning.
std::vector<std::string>* g_log = nullptr;
void capture(void*, int32_t, const char* file, int32_t, const char* message) {
  if (g_log) g_log->push_back(std::string(file) + ": " + message);
}

// Shared by the factory calls and the fixture. The crossfade sees only base processors, so the
// full types are kept here for the loader and for configuring the bypass.
struct Lanes {
  const qvdsp_config* config;
  qvdsp_bc_processor* made[2] = {nullptr, nullptr};
  qvdsp_bc_bypass* bypass = nullptr;
};

void lane_factory(nxdsp_allocator* a, nxdsp_processor** slot, void* context, int32_t lane) {
  Lanes* lanes = static_cast<Lanes*>(context);
  *slot = nullptr;
  // A negative lane asks for the bypass; 0 and 1 index `made`.
  if (lane < 0) {
    qvdsp_bc_bypass_create(a, &lanes->bypass, 3);
    // The slot stays null if creation failed, so the base of a null object is never taken.
    if (lanes->bypass) *slot = &lanes->bypass->base;
    return;
  }
  qvdsp_bc_processor* bc = nullptr;
  qvdsp_bc_processor_create(a, &bc, lanes->config, &kIo, kBlock);
  lanes->made[lane] = bc;
  if (bc) *slot = &bc->base;
}

class BcLoader : public testing::Test {
 protected:
  void make(int32_t num_lanes) {
    config_ = bc_config();
    // `lanes_` keeps a pointer, so the configuration has to be a member that lives as long as the
    // factories may use it.
    lanes_.config = &config_;
    // Zeroed first, so with one lane the second factory stays null.
    nxdsp_xfade_params p{};
    p.fade_length = kFade;
    p.num_in = 3;
    p.num_out = 3;
    p.block_size = kBlock;
    p.lane0_factory = lane_factory;
    p.lane0_context = &lanes_;
    if (num_lanes == 2) {
      p.lane1_factory = lane_factory;
      p.lane1_context = &lanes_;
    }
    p.bypass_factory = lane_factory;
    p.bypass_context = &lanes_;
    // A new builder for each call, because one test calls make once per chunk size.
    pass_ = std::make_unique<nxdsp_test::TwoPass>();
    ASSERT_TRUE(pass_->build([&](nxdsp_allocator* a) { nxdsp_xfade_create(a, &xfade_, &p); }));
    ASSERT_EQ(nxdsp_xfade_init(xfade_, &p), NXDSP_OK);
    ASSERT_EQ(qvdsp_bc_bypass_configure(lanes_.bypass, 3), NXDSP_OK);
    qvdsp_group_init(&group_, xfade_, QVDSP_GROUP_STATE_ON, true);
    host_.num_lanes = num_lanes;
    host_.groups[QVDSP_GROUP_BASS_CONTROL] = &group_;
    // With one lane `made[1]` is still null, as no factory call filled it.
    qvdsp_bc_loader_init(&loader_, &host_, lanes_.made[0], lanes_.made[1]);
    // The audio thread runs before the first load, as in the instance.
    impulse(-1, 1);
  }

  // Writes the blob in chunks of `chunk` bytes, each call taking at most one item, until
  // the loader stops asking for more.
  qvdsp_status feed(const std::vector<uint8_t>& blob, size_t chunk, uint64_t* total = nullptr) {
    uint64_t done = 0;
    qvdsp_status st = QVDSP_LOAD_MORE;
    // Stops at the first status other than QVDSP_LOAD_MORE, so a refusal ends the feed even with
    // bytes left over. If the blob runs out first, the caller gets QVDSP_LOAD_MORE back.
    while (st == QVDSP_LOAD_MORE && done < blob.size()) {
      const size_t n = std::min(chunk, blob.size() - static_cast<size_t>(done));
      uint64_t consumed = 0;
      st = qvdsp_filter_loader_write(handed_, blob.data() + done, n, &consumed);
      // Advances by what was taken, not by what was offered, so bytes left over are offered again.
      // The loop relies on the loader taking something whenever it asks for more.
      done += consumed;
    }
    if (total) *total = done;
    return st;
  }

  // Later calls go through `handed_`, which the loader sets here, not through `loader_` directly.
  int32_t open() {
    qvdsp_filter_metadata m{};
    return qvdsp_bc_loader_open(&loader_, &m, nullptr, &handed_);
  }

  // Blocks of silence until the switch settles.
  void settle() {
    // Twenty blocks are 1280 samples against a fade of 128, enough for a fade out and a fade in as
    // well as the tail of an earlier impulse.
    for (int i = 0; i < 20; ++i) impulse(-1, 1);
  }

  // An impulse on input `channel` (-1: none), then silence.
  std::vector<std::vector<float>> impulse(int32_t channel, int blocks) {
    std::vector<std::vector<float>> result(3);
    for (int b = 0; b < blocks; ++b) {
      // Updated before each block, so that a switch requested by the loader moves on as audio is
      // played.
      qvdsp_group_update(&group_);
      std::vector<float> in[3], out[3];
      for (int c = 0; c < 3; ++c) {
        in[c].assign(kBlock, 0.0f);
        out[c].assign(kBlock, -7.0f);
      }
      if (b == 0 && channel >= 0) in[channel][0] = 1.0f;
      const float* ins[3] = {in[0].data(), in[1].data(), in[2].data()};
      float* outs[3] = {out[0].data(), out[1].data(), out[2].data()};
      nxdsp_status status;
      nxdsp_status_init(&status);
      nxdsp_processor_process(&xfade_->base, &status, ins, 3, outs, 3, kBlock, 0);
      EXPECT_EQ(status.code, 0u);
      for (int c = 0; c < 3; ++c) result[c].insert(result[c].end(), out[c].begin(), out[c].end());
    }
    return result;
  }

  // The output-2 peak of the loaded path and where it is.
  std::pair<size_t, float> peak() {
    // 256 samples, enough for the longest delay of 150. The path's first sample is its largest,
    // since the pole halves each one after it, so the position of the peak equals the delay.
    auto out = impulse(0, 4);
    size_t at = 0;
    for (size_t n = 0; n < out[2].size(); ++n)
      if (std::fabs(out[2][n]) > std::fabs(out[2][at])) at = n;
    return {at, out[2][at]};
  }

  qvdsp_config config_{};
  Lanes lanes_{};
  std::unique_ptr<nxdsp_test::TwoPass> pass_;
  nxdsp_xfade* xfade_ = nullptr;
  qvdsp_group group_;
  qvdsp_loader_host host_{};
  qvdsp_bc_loader loader_;
  qvdsp_filter_loader* handed_ = nullptr;
};

TEST_F(BcLoader, AWrittenBlobLoadsInAnyChunkSizeAndPlaysAfterTheCrossfade) {
  const auto blob = path_blob(QVDSP_BC_MAX_DELAY_SECTION_4);
  // One byte at a time splits every word, seven bytes straddle the four-byte words, and the last
  // size offers the whole blob at once.
  for (size_t chunk : {size_t{1}, size_t{7}, blob.size()}) {
    SCOPED_TRACE(chunk);
    make(2);
    ASSERT_EQ(open(), QVDSP_SUCCESS);
    uint64_t taken = 0;
    ASSERT_EQ(feed(blob, chunk, &taken), QVDSP_READY_TO_COMMIT);
    EXPECT_EQ(taken, blob.size());
    // Preset to a value other than 0, so the check below proves that the loader wrote it.
    uint64_t consumed = 9;
    EXPECT_EQ(qvdsp_filter_loader_write(handed_, blob.data(), 4, &consumed), QVDSP_READY_TO_COMMIT);
    EXPECT_EQ(consumed, 0u);
    // Before the commit the playing lane is untouched: silence.
    auto before = impulse(0, 4);
    for (float x : before[2]) EXPECT_EQ(x, 0.0f);
    ASSERT_EQ(qvdsp_filter_loader_commit(handed_), QVDSP_SUCCESS);
    // One block is half of the 128-sample fade, so the state has to be crossfading still.
    impulse(-1, 1);
    EXPECT_EQ(nxdsp_xfade_get_state(xfade_), NXDSP_XFADE_CROSSFADING);
    settle();
    const auto p = peak();
    EXPECT_EQ(p.first, 150u);
    EXPECT_FLOAT_EQ(p.second, -4.5f);
  }
}

TEST_F(BcLoader, ATwoLaneReloadCrossfadesToTheNewFilter) {
  make(2);
  ASSERT_EQ(open(), QVDSP_SUCCESS);
  ASSERT_EQ(feed(path_blob(3), 5), QVDSP_READY_TO_COMMIT);
  ASSERT_EQ(qvdsp_filter_loader_commit(handed_), QVDSP_SUCCESS);
  settle();
  EXPECT_EQ(peak(), std::make_pair(size_t{3}, -4.5f));
  ASSERT_EQ(open(), QVDSP_SUCCESS);
  ASSERT_EQ(feed(path_blob(40, 3.0f), 1000), QVDSP_READY_TO_COMMIT);
  ASSERT_EQ(qvdsp_filter_loader_commit(handed_), QVDSP_SUCCESS);
  // During the fade both filters sound, each weighted by the curve.
  auto during = impulse(0, 1);
  // At sample 3 only the old filter can sound, because the new one is silent until 40. The value
  // is therefore -4.5 times a weight strictly between 0 and 1.
  EXPECT_LT(std::fabs(during[2][3]), 4.5f);
  EXPECT_GT(std::fabs(during[2][3]), 0.0f);
  settle();
  auto p = peak();
  EXPECT_EQ(p.first, 40u);
  // 2 * 3 * 0.5 * -1 * 3 = -9, with nothing left of the old -4.5.
  EXPECT_FLOAT_EQ(p.second, -9.0f);
}

TEST_F(BcLoader, OneLaneFadesOutWritesThenFadesBackIn) {
  make(1);
  ASSERT_EQ(open(), QVDSP_SUCCESS);
  const auto blob = path_blob(10);
  uint64_t consumed = 0;
  // There is no idle lane to write into until the only one has faded out, so the loader takes
  // nothing and the same blob can be offered again from its start.
  EXPECT_EQ(qvdsp_filter_loader_write(handed_, blob.data(), blob.size(), &consumed), QVDSP_LOAD_NOT_READY);
  EXPECT_EQ(consumed, 0u);
  settle();
  ASSERT_EQ(feed(blob, 3), QVDSP_READY_TO_COMMIT);
  ASSERT_EQ(qvdsp_filter_loader_commit(handed_), QVDSP_SUCCESS);
  settle();
  EXPECT_EQ(peak(), std::make_pair(size_t{10}, -4.5f));
}

TEST_F(BcLoader, RefusalsGiveTheirStatusAndLeaveThePlayingFilter) {
  std::vector<std::string> log;
  g_log = &log;
  qvdsp_set_log_callback(capture, nullptr);
  // The words are the version and the section count, then index, kind and cell count for each
  // section. An IIR cell is index, input, output, biquad count and five floats per biquad; a delay
  // cell is index, input, output, delay and gain. In "delay 151" the words 4, 1, 1 open section 4
  // with one delay cell, and 0, 0, 0, 151 and a gain follow. 0xfffffff0 reads as -16 when signed.
  const struct {
    const char* name;
    std::vector<uint8_t> blob;
    qvdsp_status status;
    // Null where the loader must refuse without logging. Rows with a text are cells the bank
    // itself turned down: their status is the bank's own code, and the text names the section and
    // cell.
    const char* logged;
  } cases[] = {
      {"version", Bytes().u(2).u(5).b, QVDSP_INVALID_FILTER_VERSION, nullptr},
      {"index 5", Bytes().u(1).u(5).u(5).u(0).u(1).b, QVDSP_INVALID_ARGUMENT, nullptr},
      {"kind 2", Bytes().u(1).u(5).u(0).u(2).u(1).b, QVDSP_INVALID_ARGUMENT, nullptr},
      {"no cells", Bytes().u(1).u(5).u(0).u(0).u(0).b, QVDSP_INVALID_ARGUMENT, nullptr},
      {"twice", Bytes().u(1).u(5).u(1).u(0).u(1).u(0).u(0).u(1).u(1).f(0).f(0).f(1).f(0).f(0).u(1).u(0).u(1).b,
       QVDSP_INVALID_ARGUMENT, nullptr},
      {"kind of another section", Bytes().u(1).u(5).u(2).u(0).u(1).u(0).u(0).u(0).u(1).f(0).f(0).f(1).f(0).f(0).b,
       QVDSP_INVALID_ARGUMENT, nullptr},
      {"five biquads", Bytes().u(1).u(5).u(0).u(0).u(1).u(0).u(0).u(0).u(5).b, QVDSP_INVALID_ARGUMENT, nullptr},
      {"negative biquads", Bytes().u(1).u(5).u(0).u(0).u(1).u(0).u(0).u(0).u(0xffffffffu).b, QVDSP_INVALID_ARGUMENT,
       nullptr},
      {"delay in section 2", Bytes().u(1).u(5).u(2).u(1).u(1).u(0).u(1).u(2).u(1).f(1).b,
       static_cast<qvdsp_status>(NXDSP_INVALID_ARGUMENT), "Section (2): Error setting DelayGain cell index=0,in=1,out=2"},
      {"delay 151", Bytes().u(1).u(5).u(4).u(1).u(1).u(0).u(0).u(0).u(151).f(1).b,
       static_cast<qvdsp_status>(NXDSP_INVALID_ARGUMENT), "Section (4): Error setting DelayGain cell index=0,in=0,out=0"},
      {"negative delay", Bytes().u(1).u(5).u(4).u(1).u(1).u(0).u(0).u(0).u(0xfffffff0u).f(1).b,
       static_cast<qvdsp_status>(NXDSP_INVALID_ARGUMENT), "Section (4): Error setting DelayGain"},
      {"cell beyond the section", Bytes().u(1).u(5).u(0).u(0).u(9).u(5).u(0).u(0).u(1).f(0).f(0).f(1).f(0).f(0).b,
       static_cast<qvdsp_status>(NXDSP_INVALID_ARGUMENT), "Section (0): Error setting IIR cell index=5,in=0,out=0"},
  };
  // A good filter plays first, so each refusal can be shown to leave it alone.
  make(2);
  ASSERT_EQ(open(), QVDSP_SUCCESS);
  ASSERT_EQ(feed(path_blob(3), 1000), QVDSP_READY_TO_COMMIT);
  ASSERT_EQ(qvdsp_filter_loader_commit(handed_), QVDSP_SUCCESS);
  settle();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    log.clear();
    ASSERT_EQ(open(), QVDSP_SUCCESS);
    // One byte at a time, so the refusal must come from the offending word itself and not from
    // seeing the whole blob.
    EXPECT_EQ(feed(tc.blob, 1), tc.status);
    if (tc.logged) {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_NE(log[0].find(tc.logged), std::string::npos) << log[0];
      EXPECT_NE(log[0].find("bc_load_filter"), std::string::npos);
    } else {
      EXPECT_TRUE(log.empty());
    }
    // A refused load cannot be committed. Cancelling it succeeds and lets the next round open the
    // same loader again.
    EXPECT_EQ(qvdsp_filter_loader_commit(handed_), QVDSP_GENERAL_FAILURE);
    EXPECT_EQ(qvdsp_filter_loader_cancel(handed_), QVDSP_SUCCESS);
    EXPECT_EQ(nxdsp_xfade_get_state(xfade_), NXDSP_XFADE_ACTIVE);
    EXPECT_EQ(peak(), std::make_pair(size_t{3}, -4.5f));
  }
  // Whatever the refused loads left in the idle lane does not reach the next filter.
  ASSERT_EQ(open(), QVDSP_SUCCESS);
  ASSERT_EQ(feed(path_blob(7), 1000), QVDSP_READY_TO_COMMIT);
  ASSERT_EQ(qvdsp_filter_loader_commit(handed_), QVDSP_SUCCESS);
  settle();
  auto out = impulse(0, 3);
  for (size_t n = 0; n < out[2].size(); ++n) {
    // Outputs 0 and 1 are not on the path, so a cell surviving from a refused load could show up
    // here.
    EXPECT_NEAR(out[0][n], 0.0f, 1e-9) << n;
    EXPECT_NEAR(out[1][n], 0.0f, 1e-9) << n;
  }
  EXPECT_FLOAT_EQ(out[2][7], -4.5f);
  // The callback and the pointer are both reset, because `log` ends with this test.
  qvdsp_set_log_callback(nullptr, nullptr);
  g_log = nullptr;
}

TEST_F(BcLoader, IdleLoadersAndMissingGroups) {
  make(2);
  uint64_t consumed = 5;
  const uint8_t byte = 0;
  // Points at the loader without opening it, to reach the calls in their idle state.
  handed_ = &loader_.head;
  EXPECT_EQ(qvdsp_filter_loader_write(handed_, &byte, 1, &consumed), QVDSP_GENERAL_FAILURE);
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(qvdsp_filter_loader_commit(handed_), QVDSP_GENERAL_FAILURE);
  EXPECT_EQ(qvdsp_filter_loader_invalidate(handed_), QVDSP_LOAD_NOT_SUPPORTED);
  qvdsp_filter_metadata m{};
  EXPECT_EQ(qvdsp_bc_loader_open(nullptr, &m, nullptr, &handed_), QVDSP_INVALID_ARGUMENT);
  // Removed after the loader was initialised and still noticed by open: the loader goes by the
  // host's current contents, so the host has to outlive it.
  host_.groups[QVDSP_GROUP_BASS_CONTROL] = nullptr;
  EXPECT_EQ(qvdsp_bc_loader_open(&loader_, &m, nullptr, &handed_), QVDSP_NOT_IMPLEMENTED);
}

}  // namespace

}  // namespace bc_loader_test
