// What plays while room correction, or the whole filter path, is switched on and off under
// real correction filters (tests/qvdsp_rt/helpers/enable_rig.h): FIIR lanes switched on
// and off, the instance switched on, and the filter path back from a stimulus. The DRFIR
// and MRFIR rows of the room-correction switch are instance_enable_multirate_test.cpp.
#include "tests/qvdsp_rt/helpers/enable_rig.h"

namespace instance_enable_test {

using namespace qvdsp_test::enable_rig;

TEST(InstanceEnable, SwitchingFiirRoomCorrectionIsTheCrossfadeOfTwoSteadyOutputs) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  for (const Row& row : rows_of(QVDSP_LIVE_TOPOLOGY_FIIR)) check_room_correction_switches(row);
}

// The instance switched off (its pass-through plays) and on again with room correction
// on: the filter path comes back from rest as the room-correction lane does after its
// enable, and the switch is the crossfade of the pass-through's steady output and the
// filter's, judged as above.
TEST(InstanceEnable, SwitchingTheInstanceOnIsTheCrossfadeOfTwoSteadyOutputs) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  for (const qvdsp_live_topology t : {QVDSP_LIVE_TOPOLOGY_FIIR, QVDSP_LIVE_TOPOLOGY_DRFIR, QVDSP_LIVE_TOPOLOGY_MRFIR}) {
    for (const int32_t rate : {48000, 96000}) {
      for (const Signal signal : {Signal::kTone100, Signal::kNoise}) {
        const Row row{t, 2, rate, signal};
        SCOPED_TRACE(testing::Message() << topology_name(t) << ", " << rate << " Hz, " << signal_name(signal));
        const qvdsp_config config = config_of(row);
        const std::vector<uint8_t> blob = blob_of(row, config);
        Player switched(config, rate, blob, true, signal), off(config, rate, blob, true, signal, false),
            on(config, rate, blob, true, signal);
        const int32_t second = rate / switched.block();
        auto play_all = [&](int32_t blocks) {
          for (Player* p : {&switched, &off, &on}) p->play(blocks);
        };
        play_all(second / 4);
        ASSERT_EQ(qvdsp_enable(switched.get(), false), QVDSP_SUCCESS);
        play_all(second / 4);
        const size_t from = switched.played();
        ASSERT_EQ(qvdsp_enable(switched.get(), true), QVDSP_SUCCESS);
        play_all(second * 4 / 5);
        const size_t to = switched.played();
        for (int32_t c = 0; c < kChannels; ++c) {
          const Switch s = judge(switched.out[c], off.out[c], on.out[c], from, to);
          EXPECT_LE(s.outside_db, -60.0) << "channel " << c;
          EXPECT_LE(s.step_ratio, 1.5) << "channel " << c;
          const Switch end = judge(switched.out[c], on.out[c], on.out[c], to - (to - from) / 4, to);
          EXPECT_LE(end.outside_db, -60.0) << "the switch has not ended, channel " << c;
        }
      }
    }
  }
}

// A stimulus played and stopped with room correction on: the filter path, not fed while
// the stimulus played, comes back from rest, and its return is the fade of the silent
// stimulus path into the filter's steady output: within the span of silence and that
// output, and no steeper than it.
TEST(InstanceEnable, TheFilterPathReturnsFromAStimulusAsTheFilterSteadyOutput) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  for (const qvdsp_live_topology t : {QVDSP_LIVE_TOPOLOGY_FIIR, QVDSP_LIVE_TOPOLOGY_DRFIR, QVDSP_LIVE_TOPOLOGY_MRFIR}) {
    for (const int32_t rate : {48000, 96000}) {
      const Row row{t, 2, rate, Signal::kTone100};
      SCOPED_TRACE(testing::Message() << topology_name(t) << ", " << rate << " Hz");
      const qvdsp_config config = config_of(row);
      const std::vector<uint8_t> blob = blob_of(row, config);
      Player switched(config, rate, blob, true, row.signal), on(config, rate, blob, true, row.signal);
      size_t from = 0, to = 0;
      ASSERT_NO_FATAL_FAILURE(play_stimulus_then_filter(switched, on, rate, from, to));
      const std::vector<float> silence(to, 0.0f);
      for (int32_t c = 0; c < kChannels; ++c) {
        const Switch s = judge(switched.out[c], silence, on.out[c], from, to);
        EXPECT_LE(s.outside_db, -60.0) << "channel " << c;
        EXPECT_LE(s.step_ratio, 1.5) << "channel " << c;
        const Switch end = judge(switched.out[c], on.out[c], on.out[c], to - (to - from) / 4, to);
        EXPECT_LE(end.outside_db, -60.0) << "the filter path has not come back, channel " << c;
      }
    }
  }
}

}  // namespace instance_enable_test
