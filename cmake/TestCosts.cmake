# The longest tests and their seconds in the AddressSanitizer build (ctest -j3 on a loaded
# machine), as pairs of a test name (a trailing * for every test whose name starts so) and
# its seconds; vantrel_test_cost (cmake/Vantrel.cmake) hands them to ctest as COST. Only
# the order matters, and only roughly: a test that grows long belongs here, one that is
# not here counts as short.
#
# The two road tests run alone (RUN_SERIAL): a cost above every other makes them the first
# to start, while nothing else runs yet, instead of the last, for which every other core
# waits until the tests it runs have ended.
set(VANTREL_TEST_COSTS
  device_road_then_other_user 1000
  device_road 999
  vantrel_qvctl_program_test 190
  peer_fault_sample.engine_stop90_activation 110
  peer_fault_sample.engine_stop30_two_activations 50
  common_filter_store_writing_concurrency_test 70
  qvdsp_rt_loader_words_test 57
  common_subsampling_design_test.SubSamplingDesign.ACorrectionFilter* 55
  qvdsp_rt_instance_enable_multirate_test 55
  qvdsp_rt_instance_enable_test 50
  peer_fault.host_stop30_activation 48
  orpc_departures_test 46
  qvdsp_rt_instance_reload_test 45
  qvdsp_rt_load_orders_mt_test 45
  qvdsp_rt_control_audio_random_mt_test 44
  daemon_start_stop_row 40
  common_store_durability_test 40
  peer_fault.host_stop30_transfer 40
  peer_fault.engine_stop30_activation 40
  peer_fault.engine_stop30_transfer 39
  common_subsampling_design_test* 20
  common_store_kill_test 36
  sample_config_test 34
  qvdsp_rt_highpass_design_test 32
  vantrel_qvctl_transfer_test 30
  qvdsp_rt_load_orders_test 28
  qvctl_transport_test 25
  vantrel_qvctl_handler_test 25
  qvdsp_rt_instance_timing_test 24
  tools_clients_test 23
  common_properties_test 18
  proto_json_test 18
  dsp_host_sim_test 16
  peer_fault.* 14
  peer_fault_sample.* 14
  qvdsp_rt_group_update_orders_test 15
  endpoint_client_test.* 10
  tools_transcode_cli_test.* 10
)
