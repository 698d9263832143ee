// The DRFIR and MRFIR rows of room correction switched on and off under real correction
// filters (tests/qvdsp_rt/helpers/enable_rig.h): the DRFIR filter split into its low-rate
// and full-rate parts, every MRFIR layer a correction filter of 256 taps at its own rate,
// the slowest layers putting the energy thousands of samples late.
#include "tests/qvdsp_rt/helpers/enable_rig.h"

namespace instance_enable_multirate_test {

using namespace qvdsp_test::enable_rig;

TEST(InstanceEnableMultirate, SwitchingDrfirRoomCorrectionIsTheCrossfadeOfTwoSteadyOutputs) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  for (const Row& row : rows_of(QVDSP_LIVE_TOPOLOGY_DRFIR)) check_room_correction_switches(row);
}

TEST(InstanceEnableMultirate, SwitchingMrfirRoomCorrectionIsTheCrossfadeOfTwoSteadyOutputs) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  for (const Row& row : rows_of(QVDSP_LIVE_TOPOLOGY_MRFIR)) check_room_correction_switches(row);
}

}  // namespace instance_enable_multirate_test
