/*
 * Checks how the DSP runtime derives its structure from a configuration, and how a group's on/off
 * switch drives a crossfader. The topology tests are pure calculations: a config and an
 * input/output layout go in, and rate parameters, channel counts and a section list come out as
 * plain structs. The group tests share one rig, which builds a crossfader on test lanes and runs
 * it in blocks of 64 frames. There a request made between two blocks takes effect in the update
 * that opens the next block, so the checks follow the states block by block.
 */
#include <gtest/gtest.h>

#include <vector>

#include "helpers/instance_standin.h"
#include "qvdsp_rt/topology.h"

namespace topology_test {

namespace {

// The expected decimation is the smallest power of two that brings the rate to 48000 or below:
// 50000 needs 2, 128000 needs 4 and 200000 needs 8. The block limit grows with it, since 8192
// passes at 48000, 16384 at 96000 and 32768 at 192000, which is 8192 frames per decimation step.
// 48 and 0 fail because they are no powers of two.
TEST(Topology, SupportedRatesBlocksAndRateParameters) {
  const struct {
    int32_t rate;
    int32_t block;
    bool supported;
    int32_t d;
  } cases[] = {
      {44100, 64, true, 1},   {32000, 64, true, 1},   {48000, 8192, true, 1}, {48000, 16384, false, 1},
      {96000, 16384, true, 2}, {64000, 64, true, 2},  {192000, 32768, true, 4}, {128000, 48, false, 4},
      {50000, 64, false, 2},  {200000, 64, false, 8}, {30000, 64, false, 1},  {88200, 0, false, 2},
  };
  qvdsp_config c = *qvdsp_default_config();
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.rate << " " << tc.block);
    qvdsp_rate_params p;
    // The decimation is checked for refused cases too, so the function has to fill p even when it
    // returns false.
    EXPECT_EQ(qvdsp_samplerate_params(&c, tc.rate, tc.block, &p), tc.supported);
    EXPECT_EQ(p.supported, tc.supported);
    EXPECT_EQ(p.decimation, tc.d);
  }
  qvdsp_rate_params p;
  ASSERT_TRUE(qvdsp_samplerate_params(&c, 96000, 128, &p));
  // The FFT is twice the block, 2 x 128, and the base rate is the rate after decimation: 96000 / 2
  // / 50 = 960.
  EXPECT_EQ(p.fft_size, 256);
  EXPECT_EQ(p.num_taps[0], 1024);
  EXPECT_EQ(p.num_taps[1], 1024);
  EXPECT_EQ(p.num_iir_sections, 32);
  EXPECT_EQ(p.base_rate_div_50, 960);
  c.live_topology = QVDSP_LIVE_TOPOLOGY_DRFIR;
  c.topology_details.drfir.max_num_fir_taps_low = 300;
  c.topology_details.drfir.max_num_fir_taps_high = 200;
  // The result is not tested here, because the block of 100 is refused but the figures still
  // count: the FFT size is that of the next power of two, 2 x 128 = 256. The tap counts now come
  // from the DRFIR limits and no longer from the defaults.
  qvdsp_samplerate_params(&c, 44100, 100, &p);
  EXPECT_EQ(p.fft_size, 256);
  EXPECT_EQ(p.num_taps[0], 300);
  EXPECT_EQ(p.num_taps[1], 200);
  EXPECT_EQ(p.base_rate_div_50, 882);
  EXPECT_FALSE(p.supported);  // 100 is not a power of two
}

// Three main inputs of one group, an LFE input; a main output and a sub-woofer.
const int32_t kInputs[] = {7, 7, 7, QVDSP_LFE_GROUP};
const int32_t kOutputs[] = {0, 2};
const qvdsp_io_config kIo = {4, kInputs, 2, kOutputs};

// Pre buses are the distinct groups outside LFE. In the second layout 0x10001 appears twice and
// 0x10002 once, giving two pre buses and three channels, while the two inputs of 0x10000 are left
// out of both figures.
TEST(Topology, ChannelFiguresCountLfeOnlyByItsExactId) {
  qvdsp_channel_config_info info;
  ASSERT_EQ(qvdsp_get_channel_config_info(&kIo, &info), QVDSP_SUCCESS);
  EXPECT_EQ(info.num_pre_buses, 1);
  EXPECT_EQ(info.num_non_lfe_channels, 3);
  EXPECT_EQ(info.num_buses, 2);
  EXPECT_EQ(info.num_sub_woofers, 1);
  // 0x10001 (an unassigned input) is an ordinary group, not LFE.
  const int32_t inputs[] = {0x10001, 0x10001, 0x10002, 0x10000, 0x10000};
  const int32_t outputs[] = {2, 2, 1};
  const qvdsp_io_config io = {5, inputs, 3, outputs};
  ASSERT_EQ(qvdsp_get_channel_config_info(&io, &info), QVDSP_SUCCESS);
  EXPECT_EQ(info.num_pre_buses, 2);
  EXPECT_EQ(info.num_non_lfe_channels, 3);
  EXPECT_EQ(info.num_buses, 4);
  EXPECT_EQ(info.num_sub_woofers, 2);
  EXPECT_EQ(qvdsp_get_channel_config_info(nullptr, &info), QVDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_get_channel_config_info(&io, nullptr), QVDSP_INVALID_ARGUMENT);
  // A count of two with a null array must be refused before the array is read.
  const qvdsp_io_config missing = {2, nullptr, 0, nullptr};
  EXPECT_EQ(qvdsp_get_channel_config_info(&missing, &info), QVDSP_INVALID_ARGUMENT);
}

// Each row holds inputs, outputs, cells and type. The rows form a chain in which the outputs of
// one section are the inputs of the next: 4, 4, 4, 5, 5, 7, 7, 2, 2. A change to one section's
// width therefore has to be carried into its neighbour.
TEST(Topology, SectionListOfTheFourInTwoOutExample) {
  qvdsp_config c = *qvdsp_default_config();
  c.input_delay_gain_enabled = true;
  c.input_eq_num_sos = 2;
  c.bass_control_topology = QVDSP_BASS_CONTROL_IIR;
  int32_t n = 0;
  ASSERT_EQ(qvdsp_get_number_of_sections(&c, &n), QVDSP_SUCCESS);
  EXPECT_EQ(n, 8);
  const std::vector<std::vector<int32_t>> expected = {
      {4, 4, 4, 5}, {4, 4, 4, 4}, {4, 5, 7, 1}, {5, 5, 5, 1}, {5, 7, 11, 2}, {7, 7, 7, 1}, {7, 2, 5, 2}, {2, 2, 2, 3},
  };
  for (int32_t i = 0; i < n; ++i) {
    qvdsp_section_info info;
    ASSERT_EQ(qvdsp_get_section_info(i, &c, &kIo, &info), QVDSP_SUCCESS) << i;
    EXPECT_EQ((std::vector<int32_t>{info.num_inputs, info.num_outputs, info.num_cells, info.type}), expected[i]) << i;
  }
  qvdsp_section_info info;
  EXPECT_EQ(qvdsp_get_section_info(8, &c, &kIo, &info), QVDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_get_section_info(-1, &c, &kIo, &info), QVDSP_INVALID_ARGUMENT);
  // Type 1 stands at indexes 2, 3 and 5, so the search must return the first match.
  EXPECT_EQ(qvdsp_find_section_by_type(&c, &kIo, QVDSP_SECTION_IIR), 2);
  EXPECT_EQ(qvdsp_find_section_by_type(&c, &kIo, QVDSP_SECTION_ROOM_CORRECTION), 7);

  // Bass management inside the room correction: I x O cells, capped for DRFIR.
  c = *qvdsp_default_config();
  c.live_topology = QVDSP_LIVE_TOPOLOGY_DRFIR;
  c.bass_control_topology = QVDSP_BASS_CONTROL_IN_DRC;
  ASSERT_EQ(qvdsp_get_section_info(0, &c, &kIo, &info), QVDSP_SUCCESS);
  EXPECT_EQ((std::vector<int32_t>{info.num_inputs, info.num_outputs, info.num_cells}), (std::vector<int32_t>{4, 2, 8}));
  // The uncapped count is 4 x 2 = 8, so a limit of 5 has to win.
  c.topology_details.drfir.max_num_cells_low = 5;
  ASSERT_EQ(qvdsp_get_section_info(0, &c, &kIo, &info), QVDSP_SUCCESS);
  EXPECT_EQ(info.num_cells, 5);
  // Without bass control the room correction needs as many inputs as outputs.
  c = *qvdsp_default_config();
  EXPECT_EQ(qvdsp_get_section_info(0, &c, &kIo, &info), QVDSP_INVALID_ARGUMENT);
  const int32_t three[] = {1, 2, 3};
  const qvdsp_io_config square = {3, three, 3, three};
  ASSERT_EQ(qvdsp_get_section_info(0, &c, &square, &info), QVDSP_SUCCESS);
  EXPECT_EQ(info.num_cells, 3);
  // An invalid configuration answers the validation status.
  c.num_lanes = 0;
  EXPECT_EQ(qvdsp_get_number_of_sections(&c, &n), QVDSP_INVALID_ARGUMENT);
  // The search returns an index, so it reports a bad configuration as -1 and not as a status code.
  EXPECT_EQ(qvdsp_find_section_by_type(&c, &square, QVDSP_SECTION_ROOM_CORRECTION), -1);
}

// Rig of one crossfader, its group and one or two test lanes. The fade of 128 frames spans two
// blocks of 64, which lets a test see the state in the middle of a fade. The input stays silent,
// so the output level shows the lane's coefficient: 1.0 for lane 0 at full level.
struct Switch {
  nxdsp_test::TwoPass memory;
  qvdsp_test::LaneSlot lane0, lane1;
  nxdsp_xfade* x = nullptr;
  qvdsp_group group;
  std::vector<float> in = std::vector<float>(64, 0.0f), out = std::vector<float>(64, 0.0f);
  explicit Switch(bool two) {
    nxdsp_xfade_params p{};
    p.fade_length = 128;
    p.num_in = p.num_out = 1;
    p.block_size = 64;
    p.lane0_factory = qvdsp_test::lane_factory;
    p.lane0_context = &lane0;
    if (two) {
      p.lane1_factory = qvdsp_test::lane_factory;
      p.lane1_context = &lane1;
    }
    EXPECT_TRUE(memory.build([&](nxdsp_allocator* a) { nxdsp_xfade_create(a, &x, &p); }));
    EXPECT_EQ(nxdsp_xfade_init(x, &p), NXDSP_OK);
    qvdsp_group_init(&group, x, QVDSP_GROUP_STATE_ON, true);
    lane0.made->coefficient = 1.0f;
    if (lane1.made) lane1.made->coefficient = 2.0f;
  }
  // One block as its holder runs it: update, then process.
  void block() {
    // The update must come first: it passes the wanted state to the crossfader, and the process
    // call then starts the fade in this same block.
    qvdsp_group_update(&group);
    const float* ins[1] = {in.data()};
    float* outs[1] = {out.data()};
    nxdsp_status st;
    nxdsp_status_init(&st);
    nxdsp_processor_process(&x->base, &st, ins, 1, outs, 1, 64, 0);
    EXPECT_EQ(st.code, 0u);
  }
};

TEST(GroupUpdate, ToggleBetweenBlocksGivesNoFadeAndOffFadesAtTheNextBlock) {
  Switch s(false);
  s.block();
  EXPECT_EQ(nxdsp_xfade_get_state(s.x), NXDSP_XFADE_ACTIVE);
  // Both calls fall between two updates, so the next update finds the wanted state unchanged and
  // requests no fade.
  qvdsp_group_set_enabled(&s.group, false);
  qvdsp_group_set_enabled(&s.group, true);
  s.block();
  EXPECT_EQ(s.group.state.load(), QVDSP_GROUP_STATE_ON);
  EXPECT_EQ(nxdsp_xfade_get_state(s.x), NXDSP_XFADE_ACTIVE);
  EXPECT_EQ(s.out[63], 1.0f);

  qvdsp_group_set_enabled(&s.group, false);
  EXPECT_FALSE(qvdsp_group_is_enabled(&s.group));
  s.block();  // the fade starts in this block
  EXPECT_EQ(s.group.state.load(), QVDSP_GROUP_STATE_TURNING_OFF);
  EXPECT_EQ(nxdsp_xfade_get_state(s.x), NXDSP_XFADE_FADING_OUT);
  EXPECT_LT(s.out[63], 1.0f);
  // The second block supplies the remaining 64 of the 128 fade frames. Silence from the first
  // sample on is therefore expected only in the block after it.
  s.block();
  EXPECT_EQ(s.group.state.load(), QVDSP_GROUP_STATE_OFF);
  s.block();
  EXPECT_EQ(nxdsp_xfade_get_state(s.x), NXDSP_XFADE_MUTED);
  EXPECT_EQ(s.out[0], 0.0f);

  qvdsp_group_set_enabled(&s.group, true);
  s.block();
  EXPECT_EQ(s.group.state.load(), QVDSP_GROUP_STATE_TURNING_ON);
  EXPECT_EQ(nxdsp_xfade_get_state(s.x), NXDSP_XFADE_FADING_IN);
  s.block();
  EXPECT_EQ(s.group.state.load(), QVDSP_GROUP_STATE_ON);
}

// A refused mute must leave the group ON, so that the next update still sees a difference from the
// wanted state and asks again. The first block takes up the pending switch, which clears the way
// for the mute in the second.
TEST(GroupUpdate, RefusedRequestIsRetriedAtTheNextBlock) {
  Switch s(true);
  s.block();
  ASSERT_EQ(nxdsp_xfade_request_switch(s.x), NXDSP_OK);  // pending until the next process
  qvdsp_group_set_enabled(&s.group, false);
  s.block();  // the mute request is refused while the switch is pending
  EXPECT_EQ(s.group.state.load(), QVDSP_GROUP_STATE_ON);
  EXPECT_EQ(nxdsp_xfade_get_state(s.x), NXDSP_XFADE_CROSSFADING);
  s.block();
  EXPECT_EQ(s.group.state.load(), QVDSP_GROUP_STATE_TURNING_OFF);
}

TEST(GroupUpdate, StartStateAppliesTheRequestedSwitchFirst) {
  Switch s(false);
  // Replaces the ON state set by the rig's constructor. From START the group goes straight to OFF
  // and the crossfader to MUTED within one block, without passing through TURNING_OFF.
  qvdsp_group_init(&s.group, s.x, QVDSP_GROUP_STATE_START, false);
  s.block();
  EXPECT_EQ(s.group.state.load(), QVDSP_GROUP_STATE_OFF);
  EXPECT_EQ(nxdsp_xfade_get_state(s.x), NXDSP_XFADE_MUTED);
  s.block();
  EXPECT_EQ(s.group.state.load(), QVDSP_GROUP_STATE_OFF);
}

}  // namespace

}  // namespace topology_test
