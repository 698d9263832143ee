#!/usr/bin/env bash
# Starting and stopping the control daemon with every process real: the DSP host stand-in,
# vantrel_qvctl and its engine vantrel_plugin, with the sample configuration's own
# time-outs and slot 0 active with filtering, delay and gain on in the filter state file
# (state.json, which the platform writes).
#
#   scripts/daemon_start_stop_row.sh BUILD_DIR WORK_DIR [ROUNDS]
#
# 1. Two daemons started at once, ROUNDS times (10 unless given): one ends with status 1
#    before it starts an engine, naming the other by its pid; the host was set up once in
#    the round; the survivor restores slot 0 with its flags, and the host plays slot 0's
#    filter (its record). The survivor is then ended with `vantrel_qvctl cli --shutdown`.
# 2. `vantrel_qvctl cli --shutdown` with the DSP host, and then with the engine, stopped
#    (SIGSTOP): the client exits 0 printing nothing, and the daemon's last line is written
#    within 2 s of the client's start; nothing of the daemon's is left running.
#
# The row runs in a mount namespace of its own with an empty /tmp/orvan (the daemon's
# command-line endpoint and its lock are fixed there); without the right to make one it
# ends with 77 (skipped). Programs come from BUILD_DIR unless VANTREL_ROAD_<NAME> names
# them (QVCTL, PLUGIN, DSP_HOST, TRANSCODE, FILTER_CONTROL_CLI). Whatever the row started
# is stopped by its pid.
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 BUILD_DIR WORK_DIR [ROUNDS]" >&2
  exit 2
fi
# shellcheck source=lib/row_private.sh
. "$(dirname "$0")/lib/row_private.sh"
row_private_orvan VANTREL_START_ROW_PRIVATE "$0" "$@"

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
rounds=${3:-10}
demo="$here/sim/demo"
check=(python3 "$demo/road_check.py")

# shellcheck source=lib/row_setup.sh
. "$here/scripts/lib/row_setup.sh"
row_programs
row_require "$qvctl" "$plugin" "$dsp_host" "$transcode" "$fc_cli"
row_work_folders start-stop
lock=/tmp/orvan/vantrel/vantrel_qvctl.lock

pids=()
# shellcheck source=lib/procs.sh
. "$here/scripts/lib/procs.sh"
row_name=row row_log_lines=20
# shellcheck source=lib/row.sh
. "$here/scripts/lib/row.sh"
fc_until() {  # expected args...: until one filter-control call prints expected (60 s)
  local expected=$1 out="" end=$((SECONDS + 60 * scale))
  shift
  while ((SECONDS < end)); do
    out=$("$fc_cli" -u "$fc_url" -r "$@" 2>&1) && [ "$out" = "$expected" ] && { echo "check: $* -> $out: ok"; return 0; }
    sleep 0.2
  done
  fail "vantrel_filter_control_cli -r $* printed '$out', expected '$expected'"
}
write_slot() {  # index slot-json
  mkdir -p "$store/$1"
  "$transcode" -i "$2" -o "$store/$1/filter.bin.tmp" -f vantrel || fail "vantrel_transcode refused $2"
  mv -f "$store/$1/filter.bin.tmp" "$store/$1/filter.bin"
}
size_of() { if [ -f "$1" ]; then stat -c %s "$1"; else echo 0; fi; }
lines_of() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }
engine_of() { awk '{ print $1 }' "/proc/$1/task/$1/children" 2>/dev/null || true; }
ms_now() { date +%s%3N; }

python3 "$demo/road_config.py" "$here/config" "$config" \
  "vantrel.json:topology/filterStorePath=$store" \
  "vantrel.json:topology/filterStateFilePath=$config/state.json" \
  "vantrel.json:backends/filter_control=$fc_url" \
  "vantrel.json:backends/stimuli=$st_url" \
  "vantrel.json:backends/notification=ipc://$sockets/none.ipc" \
  "vantrel_plugin.json:ladspa/url=$host_url" \
  "qvctl_impl_com.json:cmd=exec '$plugin'" >/dev/null || fail "the sample configuration is unusable"

"$dsp_host" --url "$host_url" --record "$record" --request-log "$requests" >"$logs/dsp_host.log" 2>&1 &
host_pid=$!; track $!
wait_for "$logs/dsp_host.log" "listening $host_url"
write_slot 0 "$demo/slot_a.json"
write_slot 1 "$demo/slot_b.json"

start_daemon() {  # log-name: one daemon, serving, slot 0 playing with its flags
  "$qvctl" -l DEBUG >"$logs/$1.log" 2>&1 &
  daemon_pid=$!; track $!
  wait_for "$logs/$1.log" "server started for url '$fc_url'"
  engine_pid=$(engine_of "$daemon_pid")
  [ -n "$engine_pid" ] || fail "no engine under the daemon"
  track "$engine_pid"
}
shutdown_daemon() {  # log-name [what is stopped]: cli --shutdown, 0 and silent; last line within 2 s
  local out status=0 start took i
  start=$(ms_now)
  out=$("$qvctl" cli --shutdown 2>&1) || status=$?
  [ $status -eq 0 ] || fail "cli --shutdown${2:+ with $2} exited $status: $out"
  [ -z "$out" ] || fail "cli --shutdown${2:+ with $2} printed: $out"
  for i in $(seq 1 $((200 * scale))); do
    grep -qF "$qvctl shutdown" "$logs/$1.log" && break
    sleep 0.01
  done
  took=$(($(ms_now) - start))
  grep -qF "$qvctl shutdown" "$logs/$1.log" || fail "the daemon wrote no shutdown line${2:+ with $2}"
  ((took < 2000)) || fail "the daemon's last line came $took ms after cli --shutdown${2:+ with $2}"
  for i in $(seq 1 $((100 * scale))); do ours "$daemon_pid" || break; sleep 0.05; done
  ! ours "$daemon_pid" || fail "the daemon still runs after cli --shutdown"
  wait "$daemon_pid" || fail "the daemon exited $? after cli --shutdown${2:+ with $2}"
  for i in $(seq 1 $((100 * scale))); do ours "$engine_pid" || break; sleep 0.05; done
  ! ours "$engine_pid" || fail "the engine outlived the daemon"
  echo "check: cli --shutdown${2:+ with $2}: exit 0, nothing printed, the daemon's last line $took ms later: ok"
  shutdown_ms+=("$took")
}
shutdown_ms=()

# ------------------------------------------------------------ the baseline: slot 0 recorded
# The platform writes the filter state file; a daemon restores what it names at its start.
printf '{"active_slot": 0, "filtering_enabled": true, "delay_enabled": true, "gain_enabled": true}\n' \
  >"$config/state.json"
start_daemon baseline
fc_until '{"index":0}' slot_get
fc_until '{"delay":true,"filtering":true,"gain":true}' state_get
"${check[@]}" response "$record" "$demo/slot_a.json" --from-byte "$(size_of "$record")" >/dev/null ||
  fail "slot 0 does not play"
echo "check: slot 0 (slot_a) plays: ok"
shutdown_daemon baseline

# ------------------------------------------------------------ two daemons at once
for round in $(seq 1 "$rounds"); do
  from_line=$(lines_of "$requests")
  "$qvctl" -l DEBUG >"$logs/round${round}_a.log" 2>&1 &
  a=$!
  "$qvctl" -l DEBUG >"$logs/round${round}_b.log" 2>&1 &
  b=$!
  track "$a" "$b"
  end=$((SECONDS + 60 * scale)) loser=""
  while [ -z "$loser" ] && ((SECONDS < end)); do
    if ! alive "$a"; then loser=a; elif ! alive "$b"; then loser=b; fi
    sleep 0.02
  done
  [ -n "$loser" ] || fail "round $round: both daemons still run"
  if [ $loser = a ]; then lost=$a daemon_pid=$b name=b; else lost=$b daemon_pid=$a name=a; fi
  status=0; wait "$lost" || status=$?
  [ $status -eq 1 ] || fail "round $round: the daemon that ended exited $status"
  lost_log="$logs/round${round}_$loser.log"
  grep -qF "FATAL: Another control daemon (pid $daemon_pid) holds $lock; this one ends before it starts an engine" \
    "$lost_log" || fail "round $round: the daemon that ended does not name $daemon_pid: $(tail -n 3 "$lost_log")"
  ! grep -qF "Cmd: '" "$lost_log" || fail "round $round: the daemon that ended started an engine"
  wait_for "$logs/round${round}_$name.log" "server started for url '$fc_url'"
  engine_pid=$(engine_of "$daemon_pid")
  [ -n "$engine_pid" ] || fail "round $round: no engine under the survivor"
  track "$engine_pid"
  fc_until '{"index":0}' slot_get
  fc_until '{"delay":true,"filtering":true,"gain":true}' state_get
  "${check[@]}" response "$record" "$demo/slot_a.json" --from-byte "$(size_of "$record")" >/dev/null ||
    fail "round $round: the host does not play slot 0"
  # The host was set up by one engine only: one instance made in the round.
  allocs=$(tail -n +"$((from_line + 1))" "$requests" | grep -c '^qvctl_alloc' || true)
  [ "$allocs" = 1 ] || fail "round $round: the host was set up $allocs times"
  echo "check: round $round: pid $lost ended naming $daemon_pid, before any engine; the survivor plays slot 0: ok"
  shutdown_daemon "round${round}_$name"
done

# ------------------------------------------------------------ cli --shutdown with a peer stopped
for victim in host engine; do
  start_daemon "shutdown_${victim}_stopped"
  fc_until '{"index":0}' slot_get
  if [ $victim = host ]; then stopped=$host_pid; else stopped=$engine_pid; fi
  kill -STOP "$stopped"
  # A call that meets the stall, as a client would make it, before the shutdown.
  "$fc_cli" -u "$fc_url" -r slot_set 1 >/dev/null 2>&1 &
  caller=$!; track "$caller"
  sleep 0.3
  shutdown_daemon "shutdown_${victim}_stopped" "the $victim stopped"
  kill -CONT "$stopped" 2>/dev/null || true
  wait "$caller" 2>/dev/null || true
done
echo "row: OK (cli --shutdown to the daemon's last line: ${shutdown_ms[*]} ms)"
