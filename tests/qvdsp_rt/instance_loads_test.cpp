// Loads through a real instance: the groups the instance answers to its loaders, and the
// refusals of the room-correction and bass-control checks with one and with two lanes,
// each leaving the filter that played before.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/qvdsp_rt/helpers/instance_fixture.h"

namespace instance_loads_test {

namespace {

using qvdsp_test::fiir_blob;
using qvdsp_test::fiir_config;
using qvdsp_test::RealInstance;

// These tests drive one real instance per lane count through load, refuse and compare. A good
// filter is loaded and switched on, silence lets the fades finish, and its impulse response is
// recorded. Each malformed blob then goes through open, write, commit and cancel on the same
// instance, and the response is measured again against the recording. Since the instance is not
// rebuilt between cases, damage left by one refusal also shows in the cases after it. A separate
// test compares the group pointers held by the instance's host with those of its graph and
// sub-sampler.
constexpr int32_t kBlock = 256;
const std::vector<int32_t> kStereo = {0, 1};

// The parameter is the number of lanes, 1 or 2. It decides whether a refused load has to be
// followed by switching the group off and on before the old filter is heard again.
class InstanceLoads : public testing::TestWithParam<int32_t> {
 protected:
  void SetUp() override { qvdsp_test::use_lib_params(qvdsp_test::lib_params()); }
};

// Plays silent blocks so that fades and filter tails run out before the next measurement or switch
// change.
void settle(RealInstance& r, int blocks = 10) {
  for (int b = 0; b < blocks; ++b) r.level_block(0.0f);
}

// Output of a unit impulse on every input, first block.
std::vector<std::vector<float>> impulse(RealInstance& r) {
  std::vector<std::vector<float>> in(r.io().num_inputs, std::vector<float>(kBlock, 0.0f));
  for (auto& c : in) c[0] = 1.0f;
  const auto out = r.block(in);
  // The silence after the measured block flushes the impulse's tail, so a later call does not
  // record it.
  settle(r, 2);
  return out;
}

// Writes in chunks of `chunk`, playing a block whenever the lane is not ready yet.
qvdsp_status feed(RealInstance& r, qvdsp_filter_loader* l, const std::vector<uint8_t>& blob, uint64_t chunk) {
  uint64_t done = 0;
  qvdsp_status st = QVDSP_LOAD_MORE;
  // Both retryable statuses keep the loop going, and any other ends it and is returned, whether a
  // refusal or ready to commit. The guard bounds the loop if the lane never becomes ready.
  for (int guard = 0; guard < 100000 && (st == QVDSP_LOAD_MORE || st == QVDSP_LOAD_NOT_READY); ++guard) {
    // A blob that ends too early leaves the loader asking for more, so the result is
    // QVDSP_LOAD_MORE rather than an endless loop. A lane that is not ready is still polled after
    // the last byte, with n equal to 0.
    if (st == QVDSP_LOAD_MORE && done == blob.size()) break;
    uint64_t consumed = 0;
    const uint64_t n = std::min<uint64_t>(chunk, blob.size() - done);
    st = qvdsp_filter_loader_write(l, blob.data() + done, n, &consumed);
    done += consumed;
    // Nothing else plays audio in this single-threaded test, so the lane can only become ready
    // through blocks played here.
    if (st == QVDSP_LOAD_NOT_READY) r.level_block(0.0f);
  }
  return st;
}

TEST(InstanceGroups, TheInstanceAnswersItsLoadersGroupLookups) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  struct Case {
    qvdsp_bass_control_topology bc;
    int32_t rate;
    int32_t block;
    bool has_bc;
    bool has_ss;
  };
  for (const Case& k : {Case{QVDSP_BASS_CONTROL_NONE, 48000, 256, false, false},
                        Case{QVDSP_BASS_CONTROL_IIR, 48000, 256, true, false},
                        Case{QVDSP_BASS_CONTROL_NONE, 96000, 512, false, true}}) {
    qvdsp_config c = fiir_config();
    c.bass_control_topology = k.bc;
    RealInstance r;
    // With bass control the instance gets a third input in the LFE group and a third output for
    // the subwoofer; the other cases are plain stereo.
    const std::vector<int32_t> ins = k.has_bc ? std::vector<int32_t>{0, 0, QVDSP_LFE_GROUP} : kStereo;
    const std::vector<int32_t> outs = k.has_bc ? std::vector<int32_t>{0, 1, QVDSP_SUBWOOFER_OUTPUT} : kStereo;
    ASSERT_EQ(r.build(c, ins, outs, k.rate, k.block), QVDSP_SUCCESS);
    qvdsp* q = r.get();
    EXPECT_EQ(q->host.num_lanes, 2);
    EXPECT_EQ(q->host.groups[QVDSP_GROUP_ROOM_CORRECTION], qvdsp_main_graph_group(q->graph, QVDSP_GROUP_ROOM_CORRECTION));
    // The equality above would also hold for two null pointers, so presence is checked on its own.
    EXPECT_NE(q->host.groups[QVDSP_GROUP_ROOM_CORRECTION], nullptr);
    EXPECT_EQ(q->host.groups[QVDSP_GROUP_BASS_CONTROL] != nullptr, k.has_bc);
    EXPECT_EQ(q->host.groups[QVDSP_GROUP_BASS_CONTROL], qvdsp_main_graph_group(q->graph, QVDSP_GROUP_BASS_CONTROL));
    EXPECT_EQ(q->host.groups[QVDSP_GROUP_SUB_SAMPLER] != nullptr, k.has_ss);
    // This group comes from the sub-sampler, not the main graph. In the two 48 kHz cases both
    // sides must be null; only the 96 kHz case has one.
    EXPECT_EQ(q->host.groups[QVDSP_GROUP_SUB_SAMPLER], qvdsp_subsamp_group_switch(q->subsampler, QVDSP_GROUP_SUB_SAMPLER));
    // Every loader an opener hands out works on this instance's groups.
    qvdsp_filter_metadata m{};
    qvdsp_filter_loader* l = nullptr;
    ASSERT_EQ(qvdsp_drc_load_filter(q, &l, &m), QVDSP_SUCCESS);
    EXPECT_EQ(l->instance, &q->host);
    EXPECT_EQ(l->type, QVDSP_LOADER_ROOM_CORRECTION);
    EXPECT_EQ(qvdsp_filter_loader_cancel(l), QVDSP_SUCCESS);
    // Without bass control the opener refuses, so there is no new loader to inspect or cancel.
    EXPECT_EQ(qvdsp_bc_load_filter(q, &l, &m), k.has_bc ? QVDSP_SUCCESS : QVDSP_NOT_IMPLEMENTED);
    if (k.has_bc) {
      EXPECT_EQ(l->type, QVDSP_LOADER_BASS_CONTROL);
      EXPECT_EQ(qvdsp_filter_loader_cancel(l), QVDSP_SUCCESS);
    }
  }
}

TEST_P(InstanceLoads, RoomCorrectionRefusalsLeaveThePlayingFilter) {
  const int32_t lanes = GetParam();
  qvdsp_config c = fiir_config(lanes, false);
  RealInstance r;
  ASSERT_EQ(r.build(c, kStereo, kStereo), QVDSP_SUCCESS);
  qvdsp* q = r.get();
  // The two channels have different gains at different taps, 0.5 at sample 2 and -0.25 at sample
  // 3, so swapped channels or a partly replaced filter would change the comparison.
  ASSERT_EQ(qvdsp_test::load_rc(q, fiir_blob({{0.0f, 0.0f, 0.5f}, {0.0f, 0.0f, 0.0f, -0.25f}})), QVDSP_SUCCESS);
  ASSERT_EQ(qvdsp_drc_enable(q, true), QVDSP_SUCCESS);
  settle(r);
  const auto playing = impulse(r);
  ASSERT_NEAR(playing[0][2], 0.5f, 1e-6f);
  ASSERT_NEAR(playing[1][3], -0.25f, 1e-6f);

  // The limits are read from the configuration, so the cases below stay exactly one past them if
  // it changes.
  const int32_t max_taps = c.topology_details.fiir.max_num_fir_taps;
  const int32_t max_sos = c.topology_details.fiir.max_num_iir_sections;
  auto with_header = [](uint32_t version, uint32_t type) {
    std::vector<uint8_t> b(16);
    const uint32_t h[4] = {version, type, 0, 2};
    std::memcpy(b.data(), h, 16);
    return b;
  };
  // Only the cell's three leading words follow the header, with no coefficients. The refusal must
  // therefore come from those words alone; a loader that accepted them would leave feed returning
  // QVDSP_LOAD_MORE.
  auto with_cell = [&](int32_t channel, int32_t ntaps, int32_t nsos) {
    auto b = with_header(1, 0);
    const int32_t cell[3] = {channel, ntaps, nsos};
    b.resize(16 + sizeof cell);
    std::memcpy(b.data() + 16, cell, sizeof cell);
    return b;
  };
  // The second cell's channel repeats the first, after a whole first cell was written.
  auto twice = fiir_blob({{0.0f, 1.0f}, {1.0f}});
  const int32_t one = 0;
  // The offset skips the 16-byte header, the first cell's three words (12 bytes) and its two taps
  // (8 bytes), landing at byte 36 on the second cell's channel. Writing 0 there makes both cells
  // claim channel 0.
  std::memcpy(twice.data() + 16 + 12 + 8, &one, 4);
  const struct {
    const char* name;
    std::vector<uint8_t> blob;
    qvdsp_status status;
    bool two_lanes_only;
  } cases[] = {
      {"type", with_header(9, 1), QVDSP_INVALID_FILTER_TYPE, false},
      {"version", with_header(3, 0), QVDSP_INVALID_FILTER_VERSION, false},
      {"too many taps", with_cell(0, max_taps + 1, 0), QVDSP_GENERAL_FAILURE, false},
      {"too many sections", with_cell(0, 0, max_sos + 1), QVDSP_GENERAL_FAILURE, false},
      {"negative taps", with_cell(0, -1, 0), QVDSP_GENERAL_FAILURE, false},
      {"channel beyond the cells", with_cell(2, 0, 0), QVDSP_CELL_INDEX_ERROR, false},
      // With one lane the refused load has already rewritten the only lane's first cell,
      // so only two lanes can keep the playing filter.
      {"channel twice", twice, QVDSP_CELL_INDEX_ERROR, true},
  };
  for (const auto& tc : cases) {
    if (tc.two_lanes_only && lanes == 1) continue;
    SCOPED_TRACE(tc.name);
    qvdsp_filter_metadata m{};
    qvdsp_filter_loader* l = nullptr;
    ASSERT_EQ(qvdsp_drc_load_filter(q, &l, &m), QVDSP_SUCCESS);
    // Chunks of 5 bytes cut across the 4-byte words, so the loader has to join values split
    // between writes. A 16-byte header arrives as 5, 5, 5 and 1.
    EXPECT_EQ(feed(r, l, tc.blob, 5), tc.status);
    // A refused load must not be committable, yet cancelling it still succeeds, and the next case
    // must be able to open a new one.
    EXPECT_EQ(qvdsp_filter_loader_commit(l), QVDSP_GENERAL_FAILURE);
    EXPECT_EQ(qvdsp_filter_loader_cancel(l), QVDSP_SUCCESS);
    if (lanes == 1) {
      // The open faded the single lane out; it stays muted until its switch changes.
      settle(r);
      // If the lane were playing, a steady input of 1 would give 0.5 on channel 0, the sum of its
      // taps; a muted one gives 0.
      EXPECT_NEAR(r.level_block(1.0f)[0][kBlock - 1], 0.0f, 1e-6f);
      // The switch has to change to unmute the lane, so it goes off and on again, with silence
      // after each step to let that fade end before the next measurement.
      qvdsp_drc_enable(q, false);
      settle(r);
      qvdsp_drc_enable(q, true);
      settle(r);
    }
    const auto after = impulse(r);
    // Eight samples cover all the taps of the playing filter, the last of which is at sample 3.
    for (int ch = 0; ch < 2; ++ch)
      for (int32_t i = 0; i < 8; ++i) EXPECT_NEAR(after[ch][i], playing[ch][i], 1e-6f) << ch << " " << i;
  }
}

// Follows the same scheme as the room-correction test, with a bass-control filter playing. Each
// blob here is refused with either lane count, and the old filter must still be intact afterwards.
TEST_P(InstanceLoads, BassControlRefusalsLeaveThePlayingFilter) {
  const int32_t lanes = GetParam();
  qvdsp_config c = fiir_config(lanes, true);
  c.bass_control_topology = QVDSP_BASS_CONTROL_IIR;
  RealInstance r;
  ASSERT_EQ(r.build(c, {0, 0, QVDSP_LFE_GROUP}, {0, 1, QVDSP_SUBWOOFER_OUTPUT}), QVDSP_SUCCESS);
  qvdsp* q = r.get();
  // The largest default blob the configuration admits, loaded and playing.
  const auto good = qvdsp_test::written(
      [&](nxdsp_allocator* a) { qvdsp_write_default_bc_filter(a, &r.config(), &r.io()); });
  ASSERT_FALSE(good.empty());
  qvdsp_filter_metadata m{};
  qvdsp_filter_loader* l = nullptr;
  ASSERT_EQ(qvdsp_bc_load_filter(q, &l, &m), QVDSP_SUCCESS);
  // The good blob goes in larger chunks and has to reach the ready state, so a fault in the
  // reference load stops the test before any refusal is judged.
  ASSERT_EQ(feed(r, l, good, 1000), QVDSP_READY_TO_COMMIT);
  ASSERT_EQ(qvdsp_filter_loader_commit(l), QVDSP_SUCCESS);
  ASSERT_EQ(qvdsp_bc_enable(q, true), QVDSP_SUCCESS);
  settle(r);
  const auto playing = impulse(r);

  // Packs 32-bit words in the machine's own byte order, letting each malformed blob be spelled out
  // word by word.
  auto words = [](std::initializer_list<uint32_t> w) {
    std::vector<uint8_t> b(4 * w.size());
    std::memcpy(b.data(), w.begin(), b.size());
    return b;
  };
  // Each blob stops at or soon after its bad word. The section index 5 is one past the last of 5
  // sections, the kind 2 differs from the 0 and 1 used elsewhere, and 0xfffffff0 read as a signed
  // word is a delay of -16. That last case expects an nxdsp status, hence the cast.
  const struct {
    const char* name;
    std::vector<uint8_t> blob;
    qvdsp_status status;
  } cases[] = {
      {"version", words({2, 5}), QVDSP_INVALID_FILTER_VERSION},
      {"section index", words({1, 5, 5, 0, 1}), QVDSP_INVALID_ARGUMENT},
      {"kind", words({1, 5, 0, 2, 1}), QVDSP_INVALID_ARGUMENT},
      {"biquads beyond the processor", words({1, 5, 0, 0, 1, 0, 0, 0, 5}), QVDSP_INVALID_ARGUMENT},
      {"negative delay", words({1, 5, 4, 1, 1, 0, 0, 0, 0xfffffff0u, 0x3f800000u}),
       static_cast<qvdsp_status>(NXDSP_INVALID_ARGUMENT)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_EQ(qvdsp_bc_load_filter(q, &l, &m), QVDSP_SUCCESS);
    // Three-byte chunks split every 4-byte word across writes.
    EXPECT_EQ(feed(r, l, tc.blob, 3), tc.status);
    EXPECT_EQ(qvdsp_filter_loader_commit(l), QVDSP_GENERAL_FAILURE);
    EXPECT_EQ(qvdsp_filter_loader_cancel(l), QVDSP_SUCCESS);
    // With a single lane, the open has taken the playing lane out, so the switch is cycled before
    // measuring.
    if (lanes == 1) {
      qvdsp_bc_enable(q, false);
      settle(r);
      qvdsp_bc_enable(q, true);
      settle(r);
    }
    const auto after = impulse(r);
    // The whole first block is compared on every output, the subwoofer's included, because a
    // recursive filter's response runs on well past a few samples.
    for (size_t ch = 0; ch < after.size(); ++ch)
      for (int32_t i = 0; i < kBlock; ++i) EXPECT_NEAR(after[ch][i], playing[ch][i], 1e-6f) << ch << " " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Lanes, InstanceLoads, testing::Values(1, 2));

}  // namespace

}  // namespace instance_loads_test
