#!/usr/bin/env bash
# Load figures of the control daemon (never run by the tests): 16 clients (each call on a
# connection of its own) for 60 s against its filter-control endpoint, with the built
# engine and the stand-in DSP host behind it as the device-road tests start them. Prints
# calls per second, p50 and p99 latency and errors for engine-bound and cached calls, and
# the daemon's resident memory before and after.
#
#   scripts/load_bench.sh BUILD_DIR [WORK_DIR]
#
# VANTREL_LOAD_CLIENTS and VANTREL_LOAD_SECONDS change the 16 clients and 60 s. Use a
# Release tree. The daemon's command-line endpoint is fixed: no other daemon may run
# meanwhile. Everything started here is stopped by its pid at the end, also on failure.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 BUILD_DIR [WORK_DIR]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
work=${2:-$build/load-bench}
mkdir -p "$work"
work=$(cd "$work" && pwd)
clients=${VANTREL_LOAD_CLIENTS:-16}
seconds=${VANTREL_LOAD_SECONDS:-60}

qvctl=$build/backends/stimuli+filter_control/vantrel_qvctl/vantrel_qvctl
plugin=$build/backends/stimuli+filter_control/plugins/vantrel_plugin/engine/vantrel_plugin
dsp_host=$build/sim/dsp_host/vantrel_dsp_host_sim
notification=$build/sim/notification_backend/vantrel_notification_sim
load=$build/bench/vantrel_qvctl/vantrel_qvctl_load_clients
for program in "$qvctl" "$plugin" "$dsp_host" "$notification" "$load"; do
  [ -x "$program" ] || { echo "bench: missing program $program" >&2; exit 1; }
done

sockets=$(mktemp -d /tmp/bench-road.XXXXXX)
export VANTREL_CONFIG_DIR="$work/config"
pids=()

alive() {
  local state
  state=$(awk '{ sub(/.*\) /, ""); print $1 }' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}
stop_pid() {
  local pid=$1 i
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 1 100); do alive "$pid" || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}
stop_all() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[i]}"; wait "${pids[i]}" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  local status=$?
  stop_all
  rm -rf "$sockets"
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
  mkdir -p "$work/config" "$work/logs" "$work/store" /tmp/orvan/vantrel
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
  pids+=($!)
  "$dsp_host" --url "ipc://$sockets/host.ipc" >"$work/logs/dsp_host.log" 2>&1 &
  pids+=($!)
  wait_for "$work/logs/notification.log" "serving"
  wait_for "$work/logs/dsp_host.log" "listening"
  "$qvctl" >"$work/logs/vantrel_qvctl.log" 2>&1 &
  pids+=($!)
  wait_for "$work/logs/vantrel_qvctl.log" "server started for url 'ipc:///tmp/orvan/vantrel/vantrel_qvctl_cli.ipc'"
}

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# The tests that serve or dial the fixed command-line endpoint hold this lock meanwhile.
exec 9>/tmp/vantrel_qvctl_cli_endpoint.lock
flock -w 240 9 || fail "the command-line endpoint's lock stayed taken"
if "$qvctl" cli >/dev/null 2>&1; then fail "a control daemon already runs"; fi

configure 2 1024 '[]' 1024
start_road
qvctl_pid=${pids[2]}
wait_for "$work/logs/vantrel_qvctl.log" "Initializing QVDSP runtime"
before=$(rss_kb "$qvctl_pid")
echo "Load: $clients clients for $seconds s on the daemon's filter-control endpoint"
status=0
"$load" "ipc://$sockets/fc.ipc" "$clients" "$seconds" || status=$?
after=$(rss_kb "$qvctl_pid")
echo "  daemon RSS before ${before} kB, after ${after} kB"
alive "$qvctl_pid" || fail "the daemon ended under load"
[ "$status" -eq 0 ] || fail "calls failed under load"
