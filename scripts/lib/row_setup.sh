# The row scripts' programs and work folders (sourced, never run). BUILD_DIR's programs
# unless VANTREL_ROAD_<NAME> names them, as the road scripts take them.

# Sets qvctl, plugin, dsp_host, transcode, fc_cli, st_cli, capture and cap_cli from $build.
row_programs() {
  qvctl=${VANTREL_ROAD_QVCTL:-$build/backends/stimuli+filter_control/vantrel_qvctl/vantrel_qvctl}
  plugin=${VANTREL_ROAD_PLUGIN:-$build/backends/stimuli+filter_control/plugins/vantrel_plugin/engine/vantrel_plugin}
  dsp_host=${VANTREL_ROAD_DSP_HOST:-$build/sim/dsp_host/vantrel_dsp_host_sim}
  transcode=${VANTREL_ROAD_TRANSCODE:-$build/tools/transcode/vantrel_transcode}
  fc_cli=${VANTREL_ROAD_FILTER_CONTROL_CLI:-$build/tools/clients/vantrel_filter_control_cli}
  st_cli=${VANTREL_ROAD_STIMULI_CLI:-$build/tools/clients/vantrel_stimuli_cli}
  capture=${VANTREL_ROAD_CAPTURE:-$build/backends/capture/vantrel_capture}
  cap_cli=${VANTREL_ROAD_CAPTURE_CLI:-$build/tools/clients/vantrel_capture_cli}
}

# Ends the row (exit 1) when one of the programs is not built.
row_require() {  # program...
  local program
  for program in "$@"; do
    [ -x "$program" ] || { echo "row: missing program $program (build it first)" >&2; exit 1; }
  done
}

# Fresh config, store and logs folders under $work, a socket folder of the row's own
# (/tmp/PREFIX.XXXXXX, short enough for a socket path) and the daemons' urls in it.
row_work_folders() {  # socket-folder prefix
  config="$work/config" store="$work/store" logs="$work/logs"
  record="$work/record.f32" requests="$work/requests.log"
  rm -rf "$config" "$store" "$logs" "$record" "$requests"
  mkdir -p "$config" "$store" "$logs"
  sockets=$(mktemp -d "/tmp/$1.XXXXXX")
  fc_url="ipc://$sockets/fc.ipc" st_url="ipc://$sockets/st.ipc" host_url="ipc://$sockets/host.ipc"
  export VANTREL_CONFIG_DIR="$config"
}
