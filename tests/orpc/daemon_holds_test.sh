#!/usr/bin/env bash
# The build's daemons against clients that would hold what a server has: one raw
# connection that sends requests and never reads a reply (again on a new connection each
# time the server closes one), and 500 connections that stay idle (each one the server
# closes made again), on the control daemon's filter-control and command-line endpoints
# and on the capture daemon's. Meanwhile another client's call is answered within its own
# time-out: at 3, 6, 9 and 15 s of a flood, and at once and 2 s into the idle hold. Runs in
# a mount namespace with a fresh /tmp/orvan (the command-line endpoint is fixed there);
# exit 77 (skipped) without root or a mount namespace.
#
#   daemon_holds_test.sh SOURCE_DIR WORK_DIR     (programs from the VANTREL_HOLDS_* variables)
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 SOURCE_DIR WORK_DIR" >&2; exit 2; }
here=$1 work=$2
skip() { echo "skipped: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "a fresh /tmp/orvan needs root, and this runs as $(id -un)"
. "$here/tests/support/private_orvan.sh"
private_orvan VANTREL_HOLDS_INSIDE "$0" "$@"

qvctl=$VANTREL_HOLDS_QVCTL plugin=$VANTREL_HOLDS_PLUGIN dsp_host=$VANTREL_HOLDS_DSP_HOST
notification=$VANTREL_HOLDS_NOTIFICATION fc_cli=$VANTREL_HOLDS_FC_CLI capture=$VANTREL_HOLDS_CAPTURE
capture_cli=$VANTREL_HOLDS_CAPTURE_CLI peer=$VANTREL_HOLDS_PEER
rm -rf "$work"
mkdir -p "$work"
# shellcheck source=../../scripts/lib/road_env.sh
. "$here/scripts/lib/road_env.sh"
fail() { echo "FAIL: $*" >&2; exit 1; }

configure 2 128 '[]' 1024
start_road
wait_for "$work/logs/vantrel_qvctl.log" "Initializing QVDSP runtime"

# The capture daemon on the capture tests' own PCMs (no sound card needed).
start_test_capture 300
fc_url="ipc://$sockets/fc.ipc"
cli_socket=/tmp/orvan/vantrel/vantrel_qvctl_cli.ipc
fc_call=("$fc_cli" -u "$fc_url" -r state_get)
cli_call=("$qvctl" cli --sample-rate 48000)
capture_call=("$capture_cli" -u "$cap_url" -r capture_info_get)
for call in fc_call cli_call capture_call; do
  declare -n command=$call
  "${command[@]}" >"$work/logs/first_$call.out" 2>&1 || { cat "$work/logs/first_$call.out" >&2; fail "$call: no answer before any hold"; }
  unset -n command
done

# The client's own call, with the client's own time-out: it must end well.
honest() {
  local what=$1 out="$work/logs/honest.out" start
  shift
  start=$(now_ns)
  if ! "$@" >"$out" 2>&1; then
    cat "$out" >&2
    fail "$what: not answered (after $(ms_since "$start") ms)"
  fi
  echo "  $what: answered in $(ms_since "$start") ms"
}

# flood NAME SOCKET SECONDS CALL_ARRAY OFFSET...: the call at each offset (s) of the flood.
flood() {
  local name=$1 socket=$2 seconds=$3 call=$4 start offset log pid
  shift 4
  declare -n command=$call
  echo "== $name: one connection that sends and never reads"
  log="$work/logs/flood_${name// /_}.log"
  "$peer" flood "$socket" "$seconds" >"$log" 2>&1 &
  pid=$!
  track "$pid"
  wait_for "$log" "flooding"
  start=$(now_ns)
  for offset in "$@"; do
    while [ "$(ms_since "$start")" -lt $((offset * 1000)) ]; do sleep 0.05; done
    honest "$name at ${offset} s" "${command[@]}"
  done
  wait "$pid" || fail "$name: the flooding peer failed"
  cat "$log"
  grep -q "on [1-9][0-9]* connections the server closed" "$log" || fail "$name: the server never closed the flooding connection"
  unset -n command
}

# idle NAME SOCKET CALL_ARRAY: 500 idle connections held; the call at once and 2 s later.
idle() {
  local name=$1 socket=$2 call=$3 log pid start
  declare -n command=$call
  echo "== $name: 500 idle connections"
  log="$work/logs/idle_${name// /_}.log"
  "$peer" idle "$socket" 500 >"$log" 2>&1 &
  pid=$!
  track "$pid"
  wait_for "$log" "holding"
  start=$(now_ns)
  honest "$name at once" "${command[@]}"
  while [ "$(ms_since "$start")" -lt 2000 ]; do sleep 0.05; done
  honest "$name at 2 s" "${command[@]}"
  stop_pid "$pid"
  wait "$pid" 2>/dev/null || true
  unset -n command
}

flood "filter_control" "$sockets/fc.ipc" 16 fc_call 3 6 9 15
flood "capture" "$sockets/cap.ipc" 10 capture_call 3 6 9
idle "filter_control" "$sockets/fc.ipc" fc_call
idle "vantrel_qvctl_cli" "$cli_socket" cli_call
idle "capture" "$sockets/cap.ipc" capture_call
echo "every call answered"
