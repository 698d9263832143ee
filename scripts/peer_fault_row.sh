#!/usr/bin/env bash
# One row of the peer fault table: the DSP host stand-in, the control daemon vantrel_qvctl
# and its engine vantrel_plugin, all real; slot 0 active and playing with filtering, delay
# and gain on; then one peer is stopped or killed while the daemon works, and the row
# checks what holds afterwards with no further step: the active slot, the flags, what
# the host plays (its record), what the client was told, and the store.
#
#   scripts/peer_fault_row.sh BUILD_DIR WORK_DIR PEER SIGNAL PHASE
#
# PEER is host, engine or capture (the capture daemon vantrel_capture on a virtual
# microphone, which only the capture phase asks for). SIGNAL is kill, stop5, stop30 or
# stop90 (SIGSTOP for that many seconds, then SIGCONT); a killed host or capture daemon is started
# again once the client was answered, as the platform would, and a killed engine is the
# daemon's to start again. PHASE is transfer (slot 0 rewritten and its update begun),
# activation (slot 1 asked for), flags_then_slot and slot_then_flags (the flags off
# before the hit, then the flags switched on and slot 1 asked for, in that order or the
# other), two_activations (slot 1 asked for, then slot 0: the last one stands), rate_change
# (`vantrel_qvctl cli --sample-rate 96000`: the host must then run 96 kHz and play slot 0 as
# a set-up at 96 kHz with nothing failing played it, taken before the hit), reload
# (`vantrel_qvctl cli --reload`), stimulus (a sweep started), idle (nothing asked at all: only the daemon's own watch can notice)
# or capture (a capture started and its blocks
# being read, the capture daemon hit under the reader), each asked right after the peer
# was hit, so the work meets the fault at its first call to the peer. The control
# library's loader calls give up after 800 ms here, so every stop outlasts them, and the
# client's 2 s wait sees the daemon's answer; with VANTREL_FAULT_ROW_TIMEOUTS=sample the
# sample configuration's own time-outs stand instead (a stalled peer then often answers
# "Off-line", or the client's wait runs out first). Either way, 5 s after the peer is back
# (woken, or started again) the slot and flags the daemon reports and what the host plays
# must be the last ones asked.
#
# The row runs in a mount namespace of its own with an empty /tmp/orvan, so rows run side
# by side; without the right to make one it ends with 77 (skipped). Programs come from
# BUILD_DIR unless VANTREL_ROAD_<NAME> names them (QVCTL, PLUGIN, DSP_HOST, TRANSCODE,
# FILTER_CONTROL_CLI, STIMULI_CLI, CAPTURE, CAPTURE_CLI). Whatever the row started is
# stopped by its pid.
set -euo pipefail
# The programs' outputs are compared whole: a development-key build's notice at their
# start (one WARNING on standard error) stays off here.
export VANTREL_DEV_KEY_NOTICE=off

if [ $# -ne 5 ]; then
  echo "usage: $0 BUILD_DIR WORK_DIR host|engine|capture kill|stop5|stop30|stop90" \
    "transfer|activation|flags_then_slot|slot_then_flags|two_activations|rate_change|reload|stimulus|idle|capture" >&2
  exit 2
fi
# shellcheck source=lib/row_private.sh
. "$(dirname "$0")/lib/row_private.sh"
row_private_orvan VANTREL_FAULT_ROW_PRIVATE "$0" "$@"

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
peer=$3 signal=$4 phase=$5
case $peer in host | engine | capture) ;; *) echo "unknown peer $peer" >&2; exit 2 ;; esac
case $signal in kill | stop5 | stop30 | stop90) ;; *) echo "unknown signal $signal" >&2; exit 2 ;; esac
case $phase in
  transfer | activation | flags_then_slot | slot_then_flags | two_activations | rate_change | reload | stimulus | idle | capture) ;; *) echo "unknown phase $phase" >&2; exit 2 ;; esac
{ [ "$peer" = capture ] && [ "$phase" = capture ]; } || { [ "$peer" != capture ] && [ "$phase" != capture ]; } ||
  { echo "the capture phase goes with the capture daemon only" >&2; exit 2; }
demo="$here/sim/demo"
check=(python3 "$demo/road_check.py")

# shellcheck source=lib/row_setup.sh
. "$here/scripts/lib/row_setup.sh"
row_programs
wanted_programs=("$qvctl" "$plugin" "$dsp_host" "$transcode" "$fc_cli" "$st_cli")
[ "$peer" != capture ] || wanted_programs+=("$capture" "$cap_cli")
row_require "${wanted_programs[@]}"
row_work_folders fault
cap_url="ipc://$sockets/capture.ipc"

pids=()
# shellcheck source=lib/procs.sh
. "$here/scripts/lib/procs.sh"
row_name="row $peer $signal $phase" row_log_lines=30
# shellcheck source=lib/row.sh
. "$here/scripts/lib/row.sh"
fc() {  # expected-output args...: one filter-control call that must print expected
  local expected=$1 out
  shift
  out=$("$fc_cli" -u "$fc_url" -r "$@" 2>&1) || fail "vantrel_filter_control_cli -r $* failed: $out"
  [ "$out" = "$expected" ] || fail "vantrel_filter_control_cli -r $* printed '$out', expected '$expected'"
  echo "check: $* -> $out: ok"
}
job_done() {
  local line
  line=$(grep -F 'slotUpdatedProgress' "$logs/vantrel_qvctl.log" | tail -n 1)
  [ "${line##*is_done = }" = 1 ]
}
await_job() {
  local end=$((SECONDS + 60 * scale))
  while ((SECONDS < end)); do
    "$fc_cli" -u "$fc_url" -r slot_updated_progress >/dev/null 2>&1 || true
    job_done && return 0
    sleep 0.05
  done
  fail "the slot update did not end"
}
write_slot() {  # index slot-json
  mkdir -p "$store/$1"
  "$transcode" -i "$2" -o "$store/$1/filter.bin.tmp" -f vantrel || fail "vantrel_transcode refused $2"
  mv -f "$store/$1/filter.bin.tmp" "$store/$1/filter.bin"
}
size_of() { if [ -f "$1" ]; then stat -c %s "$1"; else echo 0; fi; }
store_whole() {
  local slot
  for slot in "$@"; do
    [ -s "$store/$slot/filter.bin" ] || fail "slot $slot lost its filter.bin"
    if [ -e "$store/$slot/filter_ids.json" ]; then
      "${check[@]}" ids "$store/$slot/filter_ids.json" >/dev/null || fail "slot $slot's filter_ids.json is broken"
    fi
  done
  ! ls "$store"/*/*.tmp >/dev/null 2>&1 || fail "temporary files left in the store: $(ls "$store"/*/*.tmp)"
  echo "check: the store holds every slot whole: ok"
}

loader_timeout=800
timeouts=()
if [ "${VANTREL_FAULT_ROW_TIMEOUTS:-800}" != sample ]; then
  timeouts=("qvctl_impl_com.json:timeout:={\"*\": 10000, \"qvctl_drc_load_filter\": $loader_timeout,
    \"qvctl_sub_sampling_load_filter\": $loader_timeout, \"qvctl_bc_load_filter\": $loader_timeout,
    \"qvctl_filter_loader_write\": $loader_timeout, \"qvctl_filter_loader_commit\": $loader_timeout,
    \"qvctl_filter_loader_cancel\": $loader_timeout}")
fi
# VANTREL_FAULT_ROW_LIBRARY_LEVEL (FATAL, ERROR, ...) sets the control library's own log
# level: what the daemon does must not depend on it.
if [ -n "${VANTREL_FAULT_ROW_LIBRARY_LEVEL:-}" ]; then
  timeouts+=("vantrel_log.json:qvctl_impl_com/level=$VANTREL_FAULT_ROW_LIBRARY_LEVEL")
fi
python3 "$demo/road_config.py" "$here/config" "$config" \
  "vantrel.json:topology/filterStorePath=$store" \
  "vantrel.json:topology/filterStateFilePath=$config/state.json" \
  "vantrel.json:backends/filter_control=$fc_url" \
  "vantrel.json:backends/stimuli=$st_url" \
  "vantrel.json:backends/notification=ipc://$sockets/none.ipc" \
  "vantrel_plugin.json:ladspa/url=$host_url" \
  "qvctl_impl_com.json:cmd=exec '$plugin'" \
  ${timeouts[@]+"${timeouts[@]}"} >/dev/null || fail "the sample configuration is unusable"

# ------------------------------------------------------------ the baseline
start_host() {  # log-name
  "$dsp_host" --url "$host_url" --record "$record" --request-log "$requests" >"$logs/$1.log" 2>&1 &
  host_pid=$!; track $!
  wait_for "$logs/$1.log" "listening $host_url"
}
# The capture daemon on libasound's own plug-ins (tests/backends/capture/alsa): a virtual
# microphone that reads a file and keeps no clock, paced by its reader. Its audio thread may
# not take real-time priority, which would give it a core of the machine's for as long as
# a capture runs.
capture_ready() {
  local end=$((SECONDS + 60 * scale))
  while ((SECONDS < end)); do
    "$cap_cli" -u "$cap_url" -r capture_info_get >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "the capture daemon does not answer"
}
start_capture_daemon() {  # log-name
  ALSA_CONFIG_PATH="$work/alsa/asound.conf" setpriv --bounding-set -sys_nice --inh-caps -sys_nice \
    prlimit --rtprio=0 -- "$capture" -d vmicin --url "$cap_url" >"$logs/$1.log" 2>&1 &
  capture_pid=$!; track $!
  capture_ready
}
start_host dsp_host
write_slot 0 "$demo/slot_a.json"
write_slot 1 "$demo/slot_b.json"
"$qvctl" -l DEBUG >"$logs/vantrel_qvctl.log" 2>&1 &
daemon_pid=$!; track $!
wait_for "$logs/vantrel_qvctl.log" "server started for url '$fc_url'"
engine_pid=$(cat "/proc/$daemon_pid/task/$daemon_pid/children" 2>/dev/null | awk '{ print $1 }')
[ -n "$engine_pid" ] || fail "no engine under the daemon"
track "$engine_pid"
fc OK slot_set 0
fc OK state_set 1 1 1
"${check[@]}" response "$record" "$demo/slot_a.json" --from-byte "$(size_of "$record")" >/dev/null
echo "check: slot 0 (slot_a) plays: ok"
ids_before=$(cat "$store/0/filter_ids.json")
host_rate() {  # the rate of the host's last audio start
  grep -F 'audio started at' "$logs"/dsp_host*.log 2>/dev/null | tail -n 1 | sed 's/.*audio started at \([0-9]*\) Hz.*/\1/'
}
cli() {  # args...: one vantrel_qvctl cli call that must succeed
  local out
  out=$("$qvctl" cli "$@" 2>&1) || fail "vantrel_qvctl cli $* failed: $out"
  echo "check: vantrel_qvctl cli $*: ok"
}
lines_of() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }
await_rate() {  # rate request-mark: until the host runs the rate and the runtime has its
  # filters, committed after the mark: room correction's, and above 48000 the sub-sampler's
  local end=$((SECONDS + 60 * scale)) loads=1
  [ "$1" -le 48000 ] || loads=2
  until [ "$(host_rate)" = "$1" ] &&
        [ "$(tail -n +"$(($2 + 1))" "$requests" | grep -c qvctl_filter_loader_commit)" -ge $loads ]; do
    ((SECONDS < end)) || fail "the host does not run $1 Hz with its filters (it runs $(host_rate))"
    sleep 0.1
  done
}
play_rate=48000
if [ "$phase" = rate_change ] || [ "$phase" = reload ]; then
  # A set-up restores the slot and flags the platform recorded in the filter state file; it
  # records what it asked, as the platform does.
  printf '%s' '{"active_slot":0,"filtering_enabled":true,"delay_enabled":true,"gain_enabled":true}' \
    >"$config/state.json.tmp" && mv -f "$config/state.json.tmp" "$config/state.json"
fi
if [ "$phase" = rate_change ]; then
  # Slot 0 at 96 kHz runs its 48000 filter sub-sampled, whose response is the runtime's own:
  # what a set-up at 96 kHz with nothing failing plays is taken as the slot's response there.
  mark=$(lines_of "$requests")
  cli --sample-rate 96000
  await_rate 96000 "$mark"
  "${check[@]}" take "$record" "$work/slot_a_96000.json" --rate 96000 --from-byte "$(size_of "$record")" >/dev/null
  echo "check: slot 0 (slot_a) at 96000 taken as its response there: ok"
  mark=$(lines_of "$requests")
  cli --sample-rate 48000
  await_rate 48000 "$mark"
  "${check[@]}" response "$record" "$demo/slot_a.json" --from-byte "$(size_of "$record")" >/dev/null
  echo "check: back at 48000, slot 0 (slot_a) plays: ok"
fi
if [ "$peer" = capture ]; then
  rm -rf "$work/alsa" && mkdir -p "$work/alsa"
  sed -e "s|@DATA@|$work/alsa|g" -e "s|@EXTRA@||" "$here/tests/backends/capture/alsa/capture.conf.in" \
    >"$work/alsa/asound.conf"
  python3 -c 'import struct, sys; sys.stdout.buffer.write(struct.pack("<65536f", *[(i % 997) / 997.0 for i in range(65536)]))' \
    >"$work/alsa/vmicin.raw"
  printf '{"deviceName": "vmicin", "wait_for_fifo": true}\n' >"$config/vantrel_capture.json"
  start_capture_daemon vantrel_capture
  echo "check: the capture daemon serves on vmicin: ok"
fi

case $peer in host) victim=$host_pid ;; engine) victim=$engine_pid ;; capture) victim=$capture_pid ;; esac
hit() {
  case $signal in
    kill) kill -KILL "$victim" ;;
    stop*) kill -STOP "$victim" ;;
  esac
  echo "$peer (pid $victim): $signal"
}
returned=""
resume() {  # the stop's length from the hit, then SIGCONT; a killed host comes back
  case $signal in
    stop*)
      sleep "${signal#stop}"
      # A reload replaces a stalled engine, which may be gone by now.
      if ours "$victim" && kill -CONT "$victim" 2>/dev/null; then
        echo "$peer: SIGCONT"
      else
        echo "$peer: ended before its SIGCONT (replaced)"
      fi
      returned=$SECONDS ;;
    kill)
      # A killed process keeps its listening socket open until the kernel has torn its
      # memory down (long for a sanitizer's), and connections to it are still taken
      # then: as a supervisor does, start the peer again once the old one has ended.
      if [ "$peer" = host ] || [ "$peer" = capture ]; then wait "$victim" 2>/dev/null || true; fi
      if [ "$peer" = host ]; then
        start_host dsp_host_again
        returned=$SECONDS
        echo "host: started again (pid $host_pid)"
      elif [ "$peer" = capture ]; then
        start_capture_daemon vantrel_capture_again
        echo "capture daemon: started again (pid $capture_pid)"
      fi ;;
  esac
}

# ------------------------------------------------------------ the fault
answer="" status=0
case $phase in
  transfer)
    write_slot 0 "$demo/slot_b.json"
    hit
    # The begin re-reads the store only; the job it starts meets the peer at its first call.
    "$fc_cli" -u "$fc_url" -r slot_updated_begin 0 >/dev/null 2>&1 || fail "slot_updated_begin 0 refused"
    # A killed host comes back once the update has ended, as its client sees it.
    [ "$signal" = kill ] || resume
    await_job
    [ "$signal" != kill ] || resume
    answer=$("$fc_cli" -u "$fc_url" -r slot_updated_end 2>&1) || status=$?
    asked=0 wanted="$demo/slot_b.json" ;;
  activation)
    hit
    answer=$("$fc_cli" -u "$fc_url" -r slot_set 1 2>&1) || status=$?
    resume
    asked=1 wanted="$demo/slot_b.json" ;;
  flags_then_slot | slot_then_flags)
    fc OK state_set 0 0 0
    hit
    if [ "$phase" = flags_then_slot ]; then
      "$fc_cli" -u "$fc_url" -r state_set 1 1 1 >"$logs/first.out" 2>&1 || true
      answer=$("$fc_cli" -u "$fc_url" -r slot_set 1 2>&1) || status=$?
    else
      answer=$("$fc_cli" -u "$fc_url" -r slot_set 1 2>&1) || status=$?
      "$fc_cli" -u "$fc_url" -r state_set 1 1 1 >"$logs/first.out" 2>&1 || true
    fi
    resume
    asked=1 wanted="$demo/slot_b.json" ;;
  two_activations)
    hit
    "$fc_cli" -u "$fc_url" -r slot_set 1 >"$logs/first.out" 2>&1 || true
    answer=$("$fc_cli" -u "$fc_url" -r slot_set 0 2>&1) || status=$?
    resume
    asked=0 wanted="$demo/slot_a.json" ;;
  rate_change)
    hit
    answer=$("$qvctl" cli --sample-rate 96000 2>&1) || status=$?
    [ $status -ne 0 ] || [ -n "$answer" ] || answer="(rc 0, nothing printed)"
    resume
    asked=0 wanted="$work/slot_a_96000.json" play_rate=96000 ;;
  reload)
    hit
    answer=$("$qvctl" cli --reload 2>&1) || status=$?
    [ $status -ne 0 ] || [ -n "$answer" ] || answer="(rc 0, nothing printed)"
    resume
    asked=0 wanted="$demo/slot_a.json" ;;
  stimulus)
    hit
    answer=$("$st_cli" -u "$st_url" -r stimuli_start sweep 0 2>&1) || status=$?
    resume
    # The sweep would play over the record's impulses.
    "$st_cli" -u "$st_url" -r stimuli_stop >/dev/null 2>&1 || true
    asked=0 wanted="$demo/slot_a.json" ;;
  idle)
    hit
    resume
    answer="(nothing was asked)"
    asked=0 wanted="$demo/slot_a.json" ;;
  capture)
    out=$("$cap_cli" -u "$cap_url" -r capture_start 2 256 48000 2>&1) || fail "capture_start refused: $out"
    "$cap_cli" -u "$cap_url" -r capture_data 2 256 >"$logs/reader.out" 2>"$logs/reader.err" &
    reader_pid=$!; track "$reader_pid"
    wait_for "$logs/reader.out" "."
    hit
    resume
    # The capture is ended by its owner; a reader still waiting on the stopped daemon ends
    # by its own time-out.
    "$cap_cli" -u "$cap_url" -r capture_stop >/dev/null 2>&1 || true
    end=$((SECONDS + 60 * scale))
    while alive "$reader_pid" && ((SECONDS < end)); do sleep 0.1; done
    alive "$reader_pid" && fail "the capture's reader did not end"
    wait "$reader_pid" || status=$?
    answer="$(sed 's/^\.*//' "$logs/reader.out")$(cat "$logs/reader.err")"
    [ -n "$answer" ] || [ $status -ne 0 ] || answer="(blocks until the capture was stopped)"
    asked=0 wanted="$demo/slot_a.json" ;;
esac
echo "the client was told (status $status): $answer"
[ -n "$answer" ] || fail "the client got no answer"
# A stopped capture daemon's reader may also be told that the capture lost blocks: its
# audio thread waits at most one second for the reader, and whether that second passes
# before the reader's next request is taken up after SIGCONT depends on which of the
# daemon's threads runs first, and on how quickly the reader asks on a slow machine.
lost_blocks=""
[ "$phase" != capture ] || [ "$signal" = kill ] || lost_blocks="STATUS_DATA_LOSS fifo overflow"
if [ $status -ne 0 ]; then
  case $answer in
    # "Failed to wait for" is the command-line endpoint's own time-out: the reload or rate
    # change goes on after it.
    *"the engine"* | *CLIENT_TIMEOUT* | *"Failed to connect"* | *"stimuli start failed"* | *"Failed to wait for "*) ;;
    *) [ -n "$lost_blocks" ] && [[ $answer == *"$lost_blocks"* ]] ||
         fail "the client's error names no peer and no cause: $answer" ;;
  esac
fi

# ------------------------------------------------------------ afterwards, with no step of ours
# The slot the client asked for goes once the peer answers again: a stopped one once it is
# woken, a killed engine once the daemon has started it again, a killed host once it is back
# and the daemon has set it up again.
if [ "$peer" = capture ]; then
  :  # no peer of the control daemon's
elif [ "$peer" = engine ] && [ "$phase" = activation ] && [ "$signal" = kill ]; then
  # After the kill the daemon sets up again and sends the slot active then: slot 1 when
  # the request met the dead peer, slot 0 when the daemon noticed the kill first (a slow
  # machine's client asks late). Slot 1 then goes as the request itself, whether or not
  # the client's wait outlasted the set-up. Either way slot 1 ends up active.
  end=$((SECONDS + 90 * scale))
  until grep -qE "Slot [01] sent again and active" "$logs/vantrel_qvctl.log" 2>/dev/null &&
        [ "$("$fc_cli" -u "$fc_url" -r slot_get 2>&1)" = '{"index":1}' ]; do
    ((SECONDS < end)) || fail "the daemon did not set up again with slot 1 active after the $peer was killed"
    sleep 0.2
  done
  echo "check: the daemon set up again once the $peer was killed, and slot 1 went: ok"
elif [ "$signal" = kill ] || { [ "$phase" != stimulus ] && [ $status -ne 0 ]; }; then
  if [ "$phase" = flags_then_slot ] || [ "$phase" = slot_then_flags ] || [ "$phase" = two_activations ] ||
     [ "$phase" = rate_change ] || [ "$phase" = reload ]; then
    :  # judged by what holds below
  elif [[ $answer == *CLIENT_TIMEOUT* ]] && [ "$signal" != kill ]; then
    :  # the client stopped waiting; the request may have gone on its own once the peer answered
  else
    wait_for "$logs/vantrel_qvctl.log" "Slot $asked sent again and active" 90
    echo "check: the daemon sent slot $asked again once the $peer answered: ok"
  fi
fi
# A killed engine is back once the daemon has started a new one.
if [ "$peer" = engine ] && [ "$signal" = kill ] && [ -z "$returned" ]; then
  end=$((SECONDS + 90 * scale))
  until now=$(cat "/proc/$daemon_pid/task/$daemon_pid/children" 2>/dev/null | awk '{ print $1 }') &&
        [ -n "$now" ] && [ "$now" != "$engine_pid" ]; do
    ((SECONDS < end)) || fail "no new engine under the daemon"
    sleep 0.1
  done
  returned=$SECONDS
fi
# What holds is judged 5 s after the peer is back (VANTREL_FAULT_ROW_SETTLE seconds if
# given, stretched by the suite's factor).
if [ -n "$returned" ]; then
  settle=$((returned + ${VANTREL_FAULT_ROW_SETTLE:-5} * scale - SECONDS))
  ((settle <= 0)) || sleep "$settle"
fi
if [ "$peer" = capture ]; then
  out=$("$cap_cli" -u "$cap_url" -r capture_start 2 256 48000 2>&1) || fail "a new capture was refused: $out"
  out=$("$cap_cli" -u "$cap_url" -r capture_stop 2>&1) || fail "the new capture did not stop: $out"
  echo "check: the capture daemon starts and stops a new capture: ok"
fi
if [ "$peer" = engine ] && [ "$signal" = kill ]; then
  now=$(cat "/proc/$daemon_pid/task/$daemon_pid/children" 2>/dev/null | awk '{ print $1 }')
  [ -n "$now" ] && [ "$now" != "$engine_pid" ] || fail "no new engine under the daemon"
  track "$now"
  echo "check: the daemon started a new engine (pid $now): ok"
fi
fc "{\"index\":$asked}" slot_get
playing=$wanted
fc '{"delay":true,"filtering":true,"gain":true}' state_get
[ "$(host_rate)" = "$play_rate" ] || fail "the host runs $(host_rate) Hz, $play_rate was asked"
reference=()
[ "$play_rate" = 48000 ] || reference=(--reference --rate "$play_rate")
"${check[@]}" response "$record" "$playing" ${reference[@]+"${reference[@]}"} --from-byte "$(size_of "$record")" >/dev/null
echo "check: the host plays $(basename "$playing") at $play_rate Hz: ok"
if [ "$phase" = transfer ] && [ "$playing" = "$demo/slot_a.json" ]; then
  [ "$(cat "$store/0/filter_ids.json")" = "$ids_before" ] || fail "filter_ids.json records a filter that never went"
fi
store_whole 0 1
alive "$daemon_pid" || fail "the daemon ended"
echo "row $peer $signal $phase: OK"
