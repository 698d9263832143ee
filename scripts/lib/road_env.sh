# Shared by the process-level benchmarks scripts/bench_road.sh and scripts/load_bench.sh
# (sourced, never run): a private socket directory, the configuration of one run, the
# start of the stand-ins and the daemon, and the stop of everything started, by pid, when
# the sourcing script ends (also on failure or interruption). The folder of the daemon's
# fixed command-line endpoint, /tmp/orvan/vantrel, is left to the daemon, which makes it
# for its own user; what of it was not there before is removed at the end, so that a
# daemon of another user can make it again.
#
# Before sourcing, the script sets: work (its work directory), qvctl, plugin, dsp_host and
# notification (the programs). It gets: sockets, pids, alive, stop_pid, stop_all, fail,
# wait_for, now_ns, ms_since, configure, start_road and start_test_capture, and the
# EXIT/INT/TERM traps.

sockets=$(mktemp -d /tmp/bench-road.XXXXXX)
socket_folders=()  # the folders of the fixed endpoint that are not there yet, deepest first
for socket_folder in /tmp/orvan/vantrel /tmp/orvan; do
  [ -e "$socket_folder" ] || socket_folders+=("$socket_folder")
done
unset socket_folder
export VANTREL_CONFIG_DIR="$work/config"
# The programs' outputs are compared whole: a development-key build's notice at their
# start (one WARNING on standard error) stays off here.
export VANTREL_DEV_KEY_NOTICE=off
pids=()

# shellcheck source=procs.sh
. "$(dirname "${BASH_SOURCE[0]}")/procs.sh"
stop_all() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[i]}"; wait "${pids[i]}" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  local status=$?
  stop_all
  rm -rf "$sockets"
  for i in "${socket_folders[@]}"; do
    [ -d "$i" ] || continue
    rm -f "$i/vantrel_qvctl_cli.ipc" "$i/vantrel_qvctl.lock"
    rmdir "$i" 2>/dev/null || echo "bench: left $i in place: it holds $(ls -A "$i" | tr '\n' ' ')" >&2
  done
  [ $status -eq 0 ] || echo "bench: FAILED (logs in $work/logs)" >&2
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() { echo "bench: $*" >&2; exit 1; }
wait_for() {
  local i
  for ((i = 0; i < 1200; i++)); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  fail "'$2' did not appear in $1"
}
now_ns() { date +%s%N; }
ms_since() { echo $((($(now_ns) - $1) / 1000000)); }

# Configuration of one run: speakers, FIIR tap limit, sub-sampling factors, chunk size.
configure() {
  local speakers=$1 taps=$2 subsampling=$3 chunk=$4 list="" i
  rm -rf "$work/config" "$work/logs"
  mkdir -p "$work/config" "$work/logs" "$work/store"
  for ((i = 0; i < speakers; i++)); do
    list="$list${list:+,}{\"name\":\"S$i\",\"type\":\"FULLRANGE_SPEAKER\",\"group_id\":$i}"
  done
  cat >"$work/config/vantrel.json" <<EOF
{ "deviceInfo": { "manufacturer": "Orvan", "model_name": "Road bench", "num_filter_slots": 2,
                  "speaker_alignment_info": {}, "uuid": { "seed_value": "road-bench" } },
  "speakerInfo": [ $list ],
  "topology": { "fiirInfo": [ { "variant": 0, "samplerate": 48000 } ], "subsampling": $subsampling,
                "filterStorePath": "$work/store", "filterStateFilePath": "$work/config/state.json" },
  "backends": { "filter_control": "ipc://$sockets/fc.ipc", "stimuli": "ipc://$sockets/st.ipc",
                "notification": "ipc://$sockets/nt.ipc" } }
EOF
  echo "{ \"samplerate\": 48000, \"block_size\": 256, \"update_on_start\": true," \
       "\"topology_details.fiir.max_num_fir_taps\": $taps }" >"$work/config/vantrel_qvctl.json"
  echo '{ "level": "WARNING", "stderr": true, "vantrel_qvctl": { "level": "DEBUG" } }' >"$work/config/vantrel_log.json"
  echo "{ \"ladspa\": { \"url\": \"ipc://$sockets/host.ipc\" } }" >"$work/config/vantrel_plugin.json"
  echo "{ \"cmd\": \"exec '$plugin'\", \"timeout\": { \"*\": 20000 }, \"max_chunk_size\": $chunk }" \
    >"$work/config/qvctl_impl_com.json"
}

start_road() {
  "$notification" --url "ipc://$sockets/nt.ipc" >"$work/logs/notification.log" 2>&1 &
  track $!
  "$dsp_host" --url "ipc://$sockets/host.ipc" >"$work/logs/dsp_host.log" 2>&1 &
  track $!
  wait_for "$work/logs/notification.log" "serving"
  wait_for "$work/logs/dsp_host.log" "listening"
  "$qvctl" >"$work/logs/vantrel_qvctl.log" 2>&1 &
  track $!
  wait_for "$work/logs/vantrel_qvctl.log" "server started for url 'ipc:///tmp/orvan/vantrel/vantrel_qvctl_cli.ipc'"
}

# The capture daemon ($capture, its client $capture_cli) on the capture tests' own PCMs (no
# sound card needed), at cap_url in the socket directory; waits up to TRIES tenths of a
# second for its first answer and leaves its pid in capture_pid (the caller judges a
# daemon that never answered).
start_test_capture() {  # tries
  local i
  mkdir -p "$work/alsa"
  sed -e "s|@DATA@|$work/alsa|g" -e "s|@EXTRA@||" "$here/tests/backends/capture/alsa/capture.conf.in" >"$work/alsa/asound.conf"
  head -c $((16384 * 32 * 4)) /dev/zero >"$work/alsa/vmicin.raw"
  echo '{ "deviceName": "vmicin" }' >"$work/config/vantrel_capture.json"
  cap_url="ipc://$sockets/cap.ipc"
  ALSA_CONFIG_PATH="$work/alsa/asound.conf" "$capture" -d vmicin --url "$cap_url" >"$work/logs/capture.log" 2>&1 &
  capture_pid=$!
  track "$capture_pid"
  for ((i = 0; i < $1; i++)); do
    "$capture_cli" -u "$cap_url" -r capture_info_get >/dev/null 2>&1 && break
    sleep 0.1
  done
}
