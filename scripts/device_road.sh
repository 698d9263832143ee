#!/usr/bin/env bash
# The device road with every process real: the notification back-end and DSP host
# stand-ins, the control daemon vantrel_qvctl with its engine vantrel_plugin, the
# conversion tool and the back-end clients, in one run that prints each step and fails
# (exit 1) on the first check that does not hold.
#
#   scripts/device_road.sh BUILD_DIR WORK_DIR
#
# BUILD_DIR is a configured and built tree; a program is taken from its place there
# unless VANTREL_ROAD_<NAME> names it (QVCTL, PLUGIN, DSP_HOST, NOTIFICATION, TRANSCODE,
# FILTER_CONTROL_CLI, STIMULI_CLI). WORK_DIR receives the configuration directory, the
# filter store, the host's record and request log and every program's log; what an
# earlier road left there is removed first. VANTREL_ROAD_CHUNK sets the control library's "max_chunk_size"
# (default 1024).
#
# The daemon's command-line endpoint ipc:///tmp/orvan/vantrel/vantrel_qvctl_cli.ipc is
# fixed, so only one road (or daemon) can run at a time; every other endpoint lives in a
# private directory under /tmp. Whatever the script started is stopped by its pid when
# it ends, also on failure or interruption. The socket folder /tmp/orvan/vantrel is left
# to the daemon, which makes it for its own user; when the road ends, the folders its
# daemon made there are removed, so a daemon of another user can make them again.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR WORK_DIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
demo="$here/sim/demo"
check=(python3 "$demo/road_check.py")
chunk=${VANTREL_ROAD_CHUNK:-1024}

qvctl=${VANTREL_ROAD_QVCTL:-$build/backends/stimuli+filter_control/vantrel_qvctl/vantrel_qvctl}
plugin=${VANTREL_ROAD_PLUGIN:-$build/backends/stimuli+filter_control/plugins/vantrel_plugin/engine/vantrel_plugin}
dsp_host=${VANTREL_ROAD_DSP_HOST:-$build/sim/dsp_host/vantrel_dsp_host_sim}
notification=${VANTREL_ROAD_NOTIFICATION:-$build/sim/notification_backend/vantrel_notification_sim}
transcode=${VANTREL_ROAD_TRANSCODE:-$build/tools/transcode/vantrel_transcode}
fc_cli=${VANTREL_ROAD_FILTER_CONTROL_CLI:-$build/tools/clients/vantrel_filter_control_cli}
st_cli=${VANTREL_ROAD_STIMULI_CLI:-$build/tools/clients/vantrel_stimuli_cli}
for program in "$qvctl" "$plugin" "$dsp_host" "$notification" "$transcode" "$fc_cli" "$st_cli"; do
  [ -x "$program" ] || { echo "road: missing program $program (build it first)" >&2; exit 1; }
done

cli_url=ipc:///tmp/orvan/vantrel/vantrel_qvctl_cli.ipc
config="$work/config"
store="$work/store"
logs="$work/logs"
record="$work/record.f32"
requests="$work/requests.log"
rm -rf "$config" "$store" "$logs" "$record" "$requests"
mkdir -p "$config" "$store" "$logs"
socket_folders=()  # the folders of the fixed endpoint that are not there yet, deepest first
for folder in /tmp/orvan/vantrel /tmp/orvan; do
  [ -e "$folder" ] || socket_folders+=("$folder")
done
# Endpoint paths must stay short (the orpc URL limit), whatever WORK_DIR is.
sockets=$(mktemp -d /tmp/road.XXXXXX)
fc_url="ipc://$sockets/filter_control.ipc"
st_url="ipc://$sockets/stimuli.ipc"
nt_url="ipc://$sockets/notification.ipc"
host_url="ipc://$sockets/dsp_host.ipc"
export VANTREL_CONFIG_DIR="$config"
# The programs' outputs are compared whole: a development-key build's notice at their
# start (one WARNING on standard error) stays off here.
export VANTREL_DEV_KEY_NOTICE=off

# ---------------------------------------------------------------- processes
pids=()          # everything started here, in start order
engine_pids=()   # every engine the daemon was seen to run
sampler_pid=""

# shellcheck source=lib/procs.sh
. "$here/scripts/lib/procs.sh"

children_of() {  # the live children of a pid
  local list="" p
  if [ -r "/proc/$1/task/$1/children" ]; then
    list=$(cat "/proc/$1/task/$1/children" 2>/dev/null || true)
  else
    for p in /proc/[0-9]*; do
      [ "$(awk '/^PPid:/ { print $2 }' "$p/status" 2>/dev/null)" = "$1" ] && list="$list ${p#/proc/}"
    done
  fi
  for p in $list; do alive "$p" && echo "$p"; done
  return 0
}

stop_pid() {  # SIGTERM, then SIGKILL after a bound; the pid is one this script knows
  local pid=$1 i
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 1 100); do alive "$pid" || return 0; sleep 0.1; done
  echo "road: pid $pid ignored SIGTERM; killing it" >&2
  kill -KILL "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$? i
  [ -n "$sampler_pid" ] && stop_pid "$sampler_pid"
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do ! ours "${pids[i]}" || stop_pid "${pids[i]}"; done
  for i in "${engine_pids[@]}"; do ! ours "$i" || stop_pid "$i"; done
  rm -rf "$sockets"
  for i in "${socket_folders[@]}"; do
    [ -d "$i" ] || continue
    rm -f "$i/vantrel_qvctl_cli.ipc" "$i/vantrel_qvctl.lock"
    rmdir "$i" 2>/dev/null || echo "road: left $i in place: it holds $(ls -A "$i" | tr '\n' ' ')" >&2
  done
  if [ $status -ne 0 ]; then
    echo "road: FAILED (logs in $logs)" >&2
    for log in "$logs"/*.log; do
      [ -f "$log" ] || continue
      echo "---- last lines of $log" >&2
      tail -n 25 "$log" >&2
    done
  fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() { echo "road: FAIL: $*" >&2; exit 1; }
step() { echo; echo "== $*"; }

# The road's own waits stretch by the tests' time factor VANTREL_TEST_TIME_SCALE (rounded
# up to a whole number, 1 when unset); the programs' own bounds stay as they are.
scale=$(awk -v s="${VANTREL_TEST_TIME_SCALE:-1}" 'BEGIN {
  s += 0; if (s < 1) s = 1; if (s > 100) s = 100; if (s > int(s)) s = int(s) + 1; printf "%d", s }')

# Bounds are kept on the clock (bash's SECONDS), not by counting rounds: on a loaded
# machine a round takes far longer than its sleep.
wait_for() {  # file text [seconds [pid]]: until the file holds the text (while pid runs)
  local file=$1 text=$2 bound=$(( ${3:-60} * scale )) pid=${4:-} end
  end=$((SECONDS + bound))
  while ((SECONDS < end)); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    [ -z "$pid" ] || alive "$pid" || fail "pid $pid ended before '$text' appeared in $file"
    sleep 0.05
  done
  grep -qF -- "$text" "$file" 2>/dev/null && return 0
  fail "'$text' did not appear in $file within ${bound}s"
}

wait_after() {  # file line text: until the file holds the text after its first `line` lines
  local file=$1 from=$2 text=$3 bound=$((60 * scale)) end
  end=$((SECONDS + bound))
  while ((SECONDS < end)); do
    grep -qF -- "$text" < <(tail -n +"$((from + 1))" "$file" 2>/dev/null) && return 0
    sleep 0.05
  done
  fail "'$text' did not appear in $file after its line $from within ${bound}s"
}

wait_exit() {  # pid name: waits for a child of this shell and checks status 0
  local status=0
  wait "$1" || status=$?
  [ $status -eq 0 ] || fail "$2 ended with status $status"
  echo "check: $2 (pid $1) ended with status 0: ok"
}

# ---------------------------------------------------------------- clients
run() {  # expected-output label command...: prints and checks one client run
  local expected=$1 label=$2 out status=0
  shift 2
  out=$("$@" 2>&1) || status=$?
  echo "\$ $label"
  [ -z "$out" ] || echo "$out"
  [ $status -eq 0 ] || fail "$label ended with status $status"
  if [ -n "$expected" ]; then
    [ "$out" = "$expected" ] || fail "$label printed '$out', expected '$expected'"
    echo "check: the answer is $expected: ok"
  fi
  return 0
}
fc() { local expected=$1; shift; run "$expected" "vantrel_filter_control_cli -r $*" "$fc_cli" -u "$fc_url" -r "$@"; }
st() { local expected=$1; shift; run "$expected" "vantrel_stimuli_cli -r $*" "$st_cli" -u "$st_url" -r "$@"; }
cli() { run "" "vantrel_qvctl cli $*" "$qvctl" cli "$@"; }
# A request of the daemon's whose reply may come on a bound: the daemon's own wait for its
# task (5 s, "Failed to wait for ...") or the client's wait for the reply. On a loaded
# machine the task itself may take longer; such a reply is shown and let pass, and the
# caller waits for the event the bound is about (a restart, a rate change, the daemon's exit).
cli_past_bound() {
  local out status=0
  out=$("$qvctl" cli "$@" 2>&1) || status=$?
  echo "\$ vantrel_qvctl cli $*"
  [ -z "$out" ] || echo "$out"
  [ $status -ne 0 ] || return 0
  case $out in
    *"Failed to wait for "* | *STATUS_RPC_TIMEOUT*)
      echo "  the reply came on a bound before the request was done; the event itself is waited for" ;;
    *) fail "vantrel_qvctl cli $* ended with status $status" ;;
  esac
}

job_done() {  # the daemon's answer to the last progress request said the job has ended
  local line
  line=$(grep -F 'slotUpdatedProgress' "$logs/vantrel_qvctl.log" | tail -n 1)
  [ "${line##*is_done = }" = 1 ]
}

# begin, progress until the job has ended, end. The client prints only the progress
# value, and 1.0 can come before the job's last step (a cache hit reports 1.0 before its
# write and commit), so the end waits for the daemon's own "is_done = 1" in its log:
# an end given while the job still runs would stop it.
slot_update() {  # [the progress the ended job must show]
  fc OK slot_updated_begin 0
  local i progress last=""
  for ((i = 0; i < 600 * scale; i++)); do
    progress=$("$fc_cli" -u "$fc_url" -r slot_updated_progress 2>&1) || fail "slot_updated_progress: $progress"
    [ "$progress" != "$last" ] && echo "  progress $progress"
    last=$progress
    job_done && break
    sleep 0.05
  done
  job_done || fail "the slot update did not end"
  [ -z "${1:-}" ] || [ "$progress" = "{\"progress\":$1}" ] || fail "the ended update shows $progress, expected $1"
  echo "check: the daemon reports the update done${1:+ at progress $1}: ok"
  fc OK slot_updated_end
}

write_slot() {  # slot JSON -> the store's slot 0, through a temporary file and a rename
  mkdir -p "$store/0"
  "$transcode" -i "$1" -o "$store/0/filter.bin.tmp" -f vantrel || fail "vantrel_transcode refused $1"
  mv -f "$store/0/filter.bin.tmp" "$store/0/filter.bin"
  echo "slot 0 <- $(basename "$1") ($(stat -c %s "$store/0/filter.bin") bytes)"
}

lines_of() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }
size_of() { if [ -f "$1" ]; then stat -c %s "$1"; else echo 0; fi; }
show_ids() { echo "filter_ids.json: $(cat "$store/0/filter_ids.json")"; }

# ---------------------------------------------------------------- configuration
# The sample configuration of config/, as a device would have it, with only its paths,
# endpoints and the engine's command line changed for this run (and the chunk size when
# VANTREL_ROAD_CHUNK sets one); road_config.py fails when a sample lacks one of these
# keys, so the samples cannot drift from what the programs read. Its generous per-call
# time-out also covers the sanitizer builds on a loaded machine.
python3 "$demo/road_config.py" "$here/config" "$config" \
  "vantrel.json:topology/filterStorePath=$store" \
  "vantrel.json:topology/filterStateFilePath=$config/state.json" \
  "vantrel.json:backends/filter_control=$fc_url" \
  "vantrel.json:backends/stimuli=$st_url" \
  "vantrel.json:backends/notification=$nt_url" \
  "vantrel_plugin.json:ladspa/url=$host_url" \
  "qvctl_impl_com.json:cmd=exec '$plugin'" \
  "qvctl_impl_com.json:max_chunk_size:=$chunk" || fail "the sample configuration in $here/config is unusable"
# The daemon keeps a copy of every blob it sends in the slot's directory (an optional key
# the sample leaves out): step 6 compares the sub-samplers sent before and after a rewrite.
python3 -c 'import json, sys
path = sys.argv[1]
with open(path) as f: tree = json.load(f)
tree["dump_qvdsp_rt_filters"] = True
with open(path + ".tmp", "w") as f: json.dump(tree, f, indent=2)' "$config/vantrel_qvctl.json"
mv -f "$config/vantrel_qvctl.json.tmp" "$config/vantrel_qvctl.json"

if "$qvctl" cli >/dev/null 2>&1; then
  fail "a control daemon already serves $cli_url; stop it first"
fi

# ---------------------------------------------------------------- 1. start-up
step "1. the stand-ins, then vantrel_qvctl (FIIR at 48000/256, sub-sampling [2])"
"$notification" --url "$nt_url" >"$logs/notification.log" 2>&1 &
pids+=($!); notification_pid=$!; note_start $!
# The runtime's filter caches turn an unchanged filter sent again into a cache hit.
"$dsp_host" --url "$host_url" --record "$record" --request-log "$requests" --cache-entries 4 \
  >"$logs/dsp_host.log" 2>&1 &
pids+=($!); host_pid=$!; note_start $!
wait_for "$logs/notification.log" "serving $nt_url"
wait_for "$logs/dsp_host.log" "listening $host_url"
echo "notification stand-in pid $notification_pid, DSP host stand-in pid $host_pid"
# The daemon logs at TRACE: its senders' chunk offsets tell a chunk the runtime asked for
# again from a new one.
"$qvctl" -l TRACE >"$logs/vantrel_qvctl.log" 2>&1 &
pids+=($!); daemon_pid=$!; note_start $!
wait_for "$logs/vantrel_qvctl.log" "server started for url '$cli_url'" 60 "$daemon_pid"
engine=$(children_of "$daemon_pid")
[ "$(echo "$engine" | wc -w)" -eq 1 ] || fail "expected one engine under the daemon, found '$engine'"
engine_pids+=($engine); note_start $engine
echo "check: vantrel_qvctl (pid $daemon_pid) runs one engine, vantrel_plugin (pid $engine): ok"
wait_for "$logs/notification.log" "vantrel_notification_sample_rate_updated {0,48000,48000}"
echo "check: the notification back-end heard the rate 48000: ok"
echo "  $(grep -F 'vantrel_notification_sample_rate_updated' "$logs/notification.log" | tail -n 1)"
[ "$(head -n 3 "$requests" | tr '\n' ' ')" = "qvctl_version qvctl_alloc qvctl_init " ] ||
  fail "the host's first requests were: $(head -n 3 "$requests" | tr '\n' ' ')"
echo "check: the DSP host's first requests set the runtime up: qvctl_version, qvctl_alloc, qvctl_init: ok"

# ---------------------------------------------------------------- 2. first slot
step "2. slot 0 from sim/demo/slot_a.json, activated and switched on"
write_slot "$demo/slot_a.json"
echo "announced to the daemon (not yet active: the store is re-read, nothing is sent):"
slot_update 0.0
mark=$(lines_of "$requests"); dmark=$(lines_of "$logs/vantrel_qvctl.log")
fc OK slot_set 0
"${check[@]}" upload "$requests" --from-line "$mark" --chunk "$chunk" \
  --daemon-log "$logs/vantrel_qvctl.log" --from-daemon-line "$dmark"
show_ids
id_a=$("${check[@]}" ids "$store/0/filter_ids.json")
fc OK state_set 1 1 1
"${check[@]}" response "$record" "$demo/slot_a.json" --from-byte "$(size_of "$record")"

# ---------------------------------------------------------------- 3. slot rewritten
step "3. slot 0 rewritten from sim/demo/slot_b.json and announced"
write_slot "$demo/slot_b.json"
mark=$(lines_of "$requests"); dmark=$(lines_of "$logs/vantrel_qvctl.log")
slot_update 1.0
"${check[@]}" upload "$requests" --from-line "$mark" --chunk "$chunk" \
  --daemon-log "$logs/vantrel_qvctl.log" --from-daemon-line "$dmark"
show_ids
id_b=$("${check[@]}" ids "$store/0/filter_ids.json")
[ "$id_b" != "$id_a" ] || fail "the rewritten slot kept the id $id_a"
echo "check: the rewritten slot has a new id ($id_a -> $id_b): ok"
"${check[@]}" response "$record" "$demo/slot_b.json" --from-byte "$(size_of "$record")"
echo "the same update again, nothing changed:"
mtime=$(stat -c %y "$store/0/filter_ids.json")
mark=$(lines_of "$requests"); dmark=$(lines_of "$logs/vantrel_qvctl.log")
slot_update 1.0
"${check[@]}" upload "$requests" --from-line "$mark" --cache-hit \
  --daemon-log "$logs/vantrel_qvctl.log" --from-daemon-line "$dmark"
[ "$(stat -c %y "$store/0/filter_ids.json")" = "$mtime" ] || fail "filter_ids.json was rewritten by a cache hit"
echo "check: filter_ids.json was not rewritten by the cache hit (mtime $mtime): ok"
show_ids
[ "$("${check[@]}" ids "$store/0/filter_ids.json")" = "$id_b" ] || fail "the unchanged slot got a new id"
echo "check: the unchanged slot kept its id $id_b: ok"

# ---------------------------------------------------------------- 4. the runtime's answers
step "4. what the runtime answers"
fc '{"index":0}' slot_get
fc '{"delay":true,"filtering":true,"gain":true}' state_get
fc '{"version_str":"v7.6.16"}' version_info_get

# ---------------------------------------------------------------- 5. reload, gain, new rate
step "5. reload with a state file naming slot 0, a stimulus gain, then 96000"
printf '%s' '{"active_slot":0,"filtering_enabled":true,"delay_enabled":true,"gain_enabled":true}' \
  >"$config/state.json.tmp"
mv -f "$config/state.json.tmp" "$config/state.json"
old_engine=$engine
mark=$(lines_of "$requests")
restarts=$(grep -c 'Server (re)started' "$logs/vantrel_qvctl.log" || true)
# Counts the engines under the daemon while the reload runs: never two.
(
  while :; do children_of "$daemon_pid" | wc -l; sleep 0.01; done
) >"$work/engine_counts" 2>/dev/null &
sampler_pid=$!
cli_past_bound --reload
for ((end = SECONDS + 60 * scale; SECONDS < end; )); do
  [ "$(grep -c 'Server (re)started' "$logs/vantrel_qvctl.log" || true)" -gt "$restarts" ] && break
  sleep 0.05
done
[ "$(grep -c 'Server (re)started' "$logs/vantrel_qvctl.log" || true)" -gt "$restarts" ] ||
  fail "the daemon did not restart its server within $((60 * scale))s of the reload"
stop_pid "$sampler_pid"; wait "$sampler_pid" 2>/dev/null || true; sampler_pid=""
engine=$(children_of "$daemon_pid")
[ "$(echo "$engine" | wc -w)" -eq 1 ] || fail "expected one engine after the reload, found '$engine'"
[ "$engine" != "$old_engine" ] || fail "the reload kept engine $old_engine"
engine_pids+=($engine); note_start $engine
most=$(sort -n "$work/engine_counts" | tail -n 1)
[ "${most:-0}" -le 1 ] || fail "$most engines ran at once during the reload"
echo "check: the reload replaced engine $old_engine by $engine, never two at once: ok"
grep -F 'Server (re)started' "$logs/vantrel_qvctl.log" | tail -n 1 | sed 's/.*| /  daemon: /'
"${check[@]}" methods "$requests" --from-line "$mark" qvctl_version qvctl_alloc qvctl_init qvctl_drc_load_filter \
  qvctl_filter_loader_commit
fc '{"index":0}' slot_get
fc '{"delay":true,"filtering":true,"gain":true}' state_get
st OK gain_set 0 -6
mark=$(lines_of "$requests"); dmark=$(lines_of "$logs/vantrel_qvctl.log")
cli_past_bound --sample-rate 96000
# The rate change is done once the runtime has its new filters and attenuations.
wait_after "$logs/vantrel_qvctl.log" "$dmark" '@48000) filter size'
wait_after "$requests" "$mark" qvctl_filter_loader_commit
wait_after "$requests" "$mark" qvctl_stimuli_set_channel_atten
sent=$(tail -n +"$((dmark + 1))" "$logs/vantrel_qvctl.log" | grep -F 'RC(' | grep -F '@48000) filter size' | tail -n 1 || true)
[ -n "$sent" ] || fail "at 96000 the daemon sent no room-correction filter for 48000"
echo "check: at 96000 the daemon sent the slot's 48000 filter, which the runtime runs sub-sampled by 2: ok"
echo "  daemon: ${sent##*| }"
wait_for "$logs/notification.log" "vantrel_notification_sample_rate_updated {0,96000,48000}"
echo "check: the notification back-end heard the rate 96000 (filters at 48000): ok"
echo "  $(grep -F 'vantrel_notification_sample_rate_updated' "$logs/notification.log" | tail -n 1)"
"${check[@]}" methods "$requests" --from-line "$mark" qvctl_alloc qvctl_init qvctl_drc_load_filter
"${check[@]}" methods "$requests" --from-line "$mark" qvctl_alloc qvctl_init qvctl_sub_sampling_load_filter \
  qvctl_filter_loader_commit
"${check[@]}" methods "$requests" --from-line "$mark" qvctl_alloc qvctl_init qvctl_stimuli_set_channel_atten
st '{"gain":-6.0}' gain_get 0
fc '{"index":0}' slot_get

# ---------------------------------------------------------------- 6. rewritten at 96000
step "6. at 96000, slot 0 rewritten from outside with sim/demo/slot_a.json and announced"
# What the daemon sent for slot_b's sub-sampler; the rewrite must not send it again.
ss_blob="$store/0/ss_2_qvdsp_rt.bin"
[ -f "$ss_blob" ] || fail "at 96000 the daemon sent (and kept) no sub-sampler for slot 0"
cp "$ss_blob" "$work/ss_2_of_slot_b.bin"
write_slot "$demo/slot_a.json"
mark=$(lines_of "$requests")
slot_update 1.0
"${check[@]}" methods "$requests" --from-line "$mark" qvctl_sub_sampling_load_filter qvctl_filter_loader_commit
(cd "$store/0" && sha256sum --quiet -c derived.sha256) ||
  fail "the sub-sampling section of slot 0 is not recorded as made from the filter.bin there now"
echo "check: the slot's sub-sampling section is recorded as made from the filter.bin written from outside: ok"
if cmp -s "$work/ss_2_of_slot_b.bin" "$ss_blob"; then
  fail "the sub-sampler sent after the rewrite is byte for byte the previous filter's"
fi
echo "check: the sub-sampler sent after the rewrite ($(stat -c %s "$ss_blob") bytes) is not the previous filter's: ok"

# ---------------------------------------------------------------- 7. host gone
step "7. the DSP host stopped: the services still answer"
stop_pid "$host_pid"
wait_exit "$host_pid" "DSP host stand-in"
echo "From here the calls to the runtime go nowhere: the DSP host's socket refuses connections, so"
echo "the engine answers every call with the runtime status \"Off-line\" (three configuration queries"
echo "it answers from its own copy of the runtime). The daemon takes \"Off-line\" as a runtime that is"
echo "not there, not as a failure: it records the active slot and the filtering state and loads"
echo "nothing, so the clients below still read OK."
write_slot "$demo/slot_a.json"
slot_update
fc OK state_set 1 1 1

# ---------------------------------------------------------------- 8. shutdown
step "8. shutdown"
cli_past_bound --shutdown
wait_exit "$daemon_pid" "vantrel_qvctl"
last=$(tail -n 1 "$logs/vantrel_qvctl.log" | sed 's/.*| //')
# The line names the program as it was started: in a cross build the emulator starts it by
# its own path, not by the wrapper's, so only the file names are compared.
[ "${last##*/}" = "${qvctl##*/} shutdown" ] || fail "the daemon's last line is '$last'"
echo "check: the daemon's last line is '$last': ok"
stop_pid "$notification_pid"
wait_exit "$notification_pid" "notification stand-in"
for pid in "${pids[@]}" "${engine_pids[@]}"; do
  ours "$pid" && fail "pid $pid still runs"
done
echo "check: nothing the road started is left running: ok"
echo
echo "Kept for a look afterwards:"
echo "  logs of every program:      $logs"
echo "  the filter store:           $store"
echo "  what the DSP host played:   $record (32-bit float frames), its requests in $requests"
echo "  the configuration used:     $config"
echo
echo "road: OK"
