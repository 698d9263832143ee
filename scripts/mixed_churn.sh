#!/usr/bin/env bash
# Mixed client churn against the control daemon and the stand-in DSP host (never run by
# the tests): 32 loops each on the filter-control, stimuli and command-line endpoints, each
# loop starting one client after another of a mode picked at random: calls with time-outs
# of 1-3 ms that exit with calls under way, pipelined requests written without waiting for
# a reply, a client killed 0-300 ms into its call, and a client that times out and leaves.
# 8 loops of the same on the stand-in DSP host's endpoint and on the capture daemon's (on
# libasound's test PCM "vmicin" of the capture tests). Meanwhile an honest `state_get` of
# the control daemon and an honest `capture_info_get` of the capture daemon are made once a
# second and must always be answered.
# Prints the descriptors of the daemon, its engine, the DSP host and the capture daemon
# every 10 s, then the least and most of each, the stated bound, and the honest calls and
# their failures, with the latencies of the honest calls (median, 99th percentile, most,
# and the slowest few with their time in the churn; every one in WORK_DIR/honest_latencies),
# how often and how late a sleeper on the same cores woke (WORK_DIR/late_wakeups), and what
# share of a core a process that needs the processor got there (WORK_DIR/cpu_shares).
# Exits non-zero when an honest call failed or a server went over its bound.
#
#   scripts/mixed_churn.sh BUILD_DIR [SECONDS] [WORK_DIR]
#
# BUILD_DIR is a tree with the programs (the capture daemon and its client among them) and
# the test peer orpc_departing_peer built. The
# churn lasts SECONDS (600 unless given). The daemon's command-line endpoint is fixed: no
# other daemon may run meanwhile. Everything started here is stopped by its pid at the end.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 3 ]; then
  echo "usage: $0 BUILD_DIR [SECONDS] [WORK_DIR]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
seconds=${2:-600}
work=${3:-$build/mixed-churn}
mkdir -p "$work"
work=$(cd "$work" && pwd)
loops=32

qvctl=$build/backends/stimuli+filter_control/vantrel_qvctl/vantrel_qvctl
plugin=$build/backends/stimuli+filter_control/plugins/vantrel_plugin/engine/vantrel_plugin
dsp_host=$build/sim/dsp_host/vantrel_dsp_host_sim
notification=$build/sim/notification_backend/vantrel_notification_sim
fc_cli=$build/tools/clients/vantrel_filter_control_cli
capture=$build/backends/capture/vantrel_capture
capture_cli=$build/tools/clients/vantrel_capture_cli
peer=$build/tests/orpc/orpc_departing_peer
for program in "$qvctl" "$plugin" "$dsp_host" "$notification" "$fc_cli" "$capture" "$capture_cli" "$peer"; do
  [ -x "$program" ] || { echo "churn: missing program $program" >&2; exit 1; }
done
command -v python3 >/dev/null || { echo "churn: python3 is needed for the pipelining clients" >&2; exit 1; }
# shellcheck source=lib/road_env.sh
. "$here/scripts/lib/road_env.sh"

# The connections one server keeps (orpc's ORPC_MAX_CONNECTIONS), and what a server may
# hold besides them: its own descriptors, measured before the churn, and this slack.
per_endpoint=64
slack=16

exec 9>/tmp/vantrel_qvctl_cli_endpoint.lock
flock -w 240 9 || fail "the command-line endpoint's lock stayed taken"
if "$qvctl" cli >/dev/null 2>&1; then fail "a control daemon already runs"; fi

configure 2 1024 '[]' 1024
start_road
host_pid=${pids[1]}
qvctl_pid=${pids[2]}
wait_for "$work/logs/vantrel_qvctl.log" "Initializing QVDSP runtime"
# The daemon's engine child, from /proc (a minimal Debian has no pgrep): a child of the
# daemon whose command line names vantrel_plugin. A process's name in stat may hold spaces
# and parentheses; its parent is the second field after the last ')'.
engine_pid=""
for stat in /proc/[0-9]*/stat; do
  { read -r line < "$stat"; } 2>/dev/null || continue
  fields=${line##*) }
  read -r _ ppid _ <<<"$fields"
  [ "$ppid" = "$qvctl_pid" ] || continue
  cmdline=$(tr '\0' ' ' < "${stat%/stat}/cmdline" 2>/dev/null || true)
  case "$cmdline" in *vantrel_plugin*) engine_pid=${stat#/proc/}; engine_pid=${engine_pid%/stat}; break ;; esac
done

# The capture daemon on the capture tests' own PCMs (no sound card needed), at normal
# priority: it runs no capture here, so its audio thread stays idle.
start_test_capture 200
"$capture_cli" -u "$cap_url" -r capture_info_get >/dev/null 2>&1 || fail "the capture daemon did not answer"

fc_url="ipc://$sockets/fc.ipc"
st_url="ipc://$sockets/st.ipc"
cli_url=ipc:///tmp/orvan/vantrel/vantrel_qvctl_cli.ipc
cli_socket=/tmp/orvan/vantrel/vantrel_qvctl_cli.ipc

fds() { local n; n=$(ls "/proc/$1/fd" 2>/dev/null | wc -l) && echo "$n"; }
# The connections a server holds on one ipc endpoint (those it accepted and has not closed).
held() { ss -xH state connected src "$1" 2>/dev/null | wc -l; }

# Pipelined requests below nng: negotiates, writes 2-8 framed requests back to back
# (tags of no method: each is answered "unimplemented"), reads a little and leaves.
pipeline() {
  python3 - "$1" <<'EOF' 2>/dev/null || true
import os, random, socket, struct, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(1.0)
try:
    s.connect(sys.argv[1])
    s.sendall(b"\x00SP\x00\x00\x30\x00\x00")
    for i in range(random.randint(2, 8)):
        body = struct.pack(">II", 0x80000000 | random.getrandbits(31), random.getrandbits(32))
        s.sendall(b"\x01" + struct.pack(">Q", len(body)) + body)
    time.sleep(random.random() * 0.05)
    s.recv(4096)
except OSError:
    pass
s.close()
EOF
}

# One loop of clients on one endpoint until the churn's end.
churn_loop() {
  local url=$1 socket=$2 end=$3 methods=("${@:4}") method child
  while [ "$(date +%s)" -lt "$end" ]; do
    method=${methods[RANDOM % ${#methods[@]}]}
    case $((RANDOM % 4)) in
      0) "$peer" timeouts "$url" "$RANDOM" "${methods[@]}" >/dev/null 2>&1 || true ;;
      1) pipeline "$socket" ;;
      2)
        "$peer" call "$url" "$method" 1000 >/dev/null 2>&1 &
        child=$!
        note_start "$child"
        sleep "0.$(printf '%03d' $((RANDOM % 300)))"
        ! ours "$child" || kill -KILL "$child" 2>/dev/null || true
        wait "$child" 2>/dev/null || true
        ;;
      3) "$peer" call "$url" "$method" $((1 + RANDOM % 3)) >/dev/null 2>&1 || true ;;
    esac
  done
}

base_qvctl=$(fds "$qvctl_pid")
base_host=$(fds "$host_pid")
base_engine=$(fds "${engine_pid:-$qvctl_pid}")
base_capture=$(fds "$capture_pid")
bound_qvctl=$((base_qvctl + 3 * per_endpoint + slack))
bound_host=$((base_host + per_endpoint + slack))
bound_capture=$((base_capture + per_endpoint + slack))
echo "Mixed churn: $loops loops on each of filter-control, stimuli and the command-line endpoint for $seconds s"
echo "  descriptors before: daemon $base_qvctl, engine $base_engine, DSP host $base_host, capture daemon $base_capture"
echo "  bound: daemon $bound_qvctl (3 endpoints x $per_endpoint connections + its own + $slack)," \
  "DSP host $bound_host, capture daemon $bound_capture (each $per_endpoint + its own + $slack)"

end=$(($(date +%s) + seconds))
loop_pids=()
for ((i = 0; i < loops; i++)); do
  churn_loop "$fc_url" "$sockets/fc.ipc" "$end" vantrel_active_slot_get vantrel_filtering_state_get \
    vantrel_version_info_get &
  loop_pids+=($!)
  churn_loop "$st_url" "$sockets/st.ipc" "$end" vantrel_stimuli_info_get vantrel_stimuli_progress_get &
  loop_pids+=($!)
  churn_loop "$cli_url" "$cli_socket" "$end" cli_do_update &
  loop_pids+=($!)
  if ((i < 8)); then
    # Without its argument a dispatch is refused at once; the engine's own calls go on.
    churn_loop "ipc://$sockets/host.ipc" "$sockets/host.ipc" "$end" dispatch &
    loop_pids+=($!)
    churn_loop "$cap_url" "$sockets/cap.ipc" "$end" vantrel_capture_info_get vantrel_capture_gain_get &
    loop_pids+=($!)
  fi
done

# Each honest call's latency (the client process's whole life: start, dial, call, exit),
# one line each: seconds into the churn, the call, milliseconds.
latencies=$work/honest_latencies
: >"$latencies"
record_latency() {
  echo "$(($(date +%s) - start)) $1 $((($(now_ns) - $2) / 1000000))" >>"$latencies"
}
# The least, median, 99th percentile and most of a call's latencies, in milliseconds.
latency_figures() {
  awk -v call="$1" '$2 == call { print $3 }' "$latencies" | sort -n | awk '
    { v[NR] = $1 }
    END {
      if (NR == 0) { print "none"; exit }
      p50 = v[int((NR - 1) * 0.50) + 1]; p99 = v[int((NR - 1) * 0.99) + 1]
      printf "p50 %d ms, p99 %d ms, max %d ms (of %d)\n", p50, p99, v[NR], NR
    }'
}

# How late a sleeper on the same cores wakes: a process that asks to sleep 10 ms and is
# not run again for a second or more shows the machine, not a server, holding a call up.
# Each wake-up later than 100 ms: seconds into the churn, milliseconds late.
wakeups=$work/late_wakeups
python3 - "$wakeups" "$end" <<'EOF' &
import sys, time
out, end = open(sys.argv[1], "w", buffering=1), int(sys.argv[2])
start = time.time()
while time.time() < end:
    before = time.monotonic()
    time.sleep(0.01)
    late = (time.monotonic() - before - 0.01) * 1000
    if late > 100:
        out.write("%d %d\n" % (time.time() - start, late))
EOF
track $!

# What share of a core a process that needs the processor gets: a sleeper is run again
# promptly however busy the cores are (the scheduler favours a task that mostly sleeps),
# while a client starting up has to compete for its share. Once a second a probe on the
# same cores does 10 ms of work and records the share of the wall time it ran: seconds
# into the churn, percent.
shares=$work/cpu_shares
python3 - "$shares" "$end" <<'EOF' &
import sys, time
out, end = open(sys.argv[1], "w", buffering=1), int(sys.argv[2])
start = time.time()
while time.time() < end:
    wall, cpu = time.monotonic(), time.process_time()
    while time.process_time() - cpu < 0.01:
        pass
    share = (time.process_time() - cpu) / (time.monotonic() - wall) * 100
    out.write("%d %.1f\n" % (time.time() - start, share))
    time.sleep(max(0.0, 1.0 - (time.monotonic() - wall)))
EOF
track $!

# The probe's latest share, as "N %".
cpu_share() { tail -n 1 "$shares" 2>/dev/null | awk '{ print $2 " %" }'; }

honest=0
honest_failed=0
honest_capture_failed=0
max_qvctl=$base_qvctl max_host=$base_host max_engine=$base_engine max_capture=$base_capture
min_qvctl=$base_qvctl min_host=$base_host min_engine=$base_engine min_capture=$base_capture
next_report=$(($(date +%s) + 10))
start=$(date +%s)
while [ "$(date +%s)" -lt "$end" ]; do
  tick=$(now_ns)
  honest=$((honest + 1))
  call_start=$(now_ns)
  if ! out=$("$fc_cli" -u "$fc_url" -r state_get 2>&1) || grep -q ERROR <<<"$out"; then
    honest_failed=$((honest_failed + 1))
    echo "  $(($(date +%s) - start)) s: honest state_get failed: $out" \
      "(filter-control endpoint holding $(held "$sockets/fc.ipc") connections of $per_endpoint, daemon $(fds "$qvctl_pid") descriptors;" \
      "a process got $(cpu_share) of a core)"
  fi
  record_latency state_get "$call_start"
  call_start=$(now_ns)
  if ! out=$("$capture_cli" -u "$cap_url" -r capture_info_get 2>&1) || grep -q ERROR <<<"$out"; then
    honest_capture_failed=$((honest_capture_failed + 1))
    echo "  $(($(date +%s) - start)) s: honest capture_info_get failed: $out" \
      "(endpoint holding $(held "$sockets/cap.ipc") connections of $per_endpoint, $(fds "$capture_pid") descriptors;" \
      "a process got $(cpu_share) of a core)"
  fi
  record_latency capture_info_get "$call_start"
  alive "$qvctl_pid" || fail "the daemon ended under the churn"
  alive "$host_pid" || fail "the DSP host ended under the churn"
  alive "$capture_pid" || fail "the capture daemon ended under the churn"
  q=$(fds "$qvctl_pid") h=$(fds "$host_pid") e=$(fds "${engine_pid:-$qvctl_pid}") c=$(fds "$capture_pid")
  ((q > max_qvctl)) && max_qvctl=$q; ((q < min_qvctl)) && min_qvctl=$q
  ((h > max_host)) && max_host=$h; ((h < min_host)) && min_host=$h
  ((e > max_engine)) && max_engine=$e; ((e < min_engine)) && min_engine=$e
  ((c > max_capture)) && max_capture=$c; ((c < min_capture)) && min_capture=$c
  if [ "$(date +%s)" -ge "$next_report" ]; then
    echo "  $(($(date +%s) - start)) s: descriptors daemon $q, engine $e, DSP host $h, capture daemon $c;" \
      "honest calls $honest each, failed $honest_failed (daemon), $honest_capture_failed (capture daemon)"
    next_report=$((next_report + 10))
  fi
  left=$((1000 - $(ms_since "$tick")))
  [ "$left" -gt 0 ] && sleep "$(printf '0.%03d' "$left")"
done
for p in "${loop_pids[@]}"; do wait "$p" 2>/dev/null || true; done
sleep 2
after_qvctl=$(fds "$qvctl_pid") after_host=$(fds "$host_pid") after_capture=$(fds "$capture_pid")
echo "Result over $seconds s:"
echo "  daemon descriptors $min_qvctl..$max_qvctl (bound $bound_qvctl), $after_qvctl 2 s after the churn"
echo "  engine descriptors $min_engine..$max_engine"
echo "  DSP host descriptors $min_host..$max_host (bound $bound_host), $after_host 2 s after the churn"
echo "  capture daemon descriptors $min_capture..$max_capture (bound $bound_capture), $after_capture 2 s after the churn"
echo "  honest state_get calls $honest, failed $honest_failed; honest capture_info_get calls $honest, failed $honest_capture_failed"
echo "  honest state_get latency: $(latency_figures state_get)"
echo "  honest capture_info_get latency: $(latency_figures capture_info_get)"
echo "  slowest honest calls (s into the churn, call, ms):"
# sed reads all that sort writes: with pipefail a reader that leaves early ends the script.
sort -k3,3nr "$latencies" | sed -n '1,5s/^/    /p'
echo "  a 10 ms sleeper woke more than 100 ms late $(wc -l <"$wakeups") times; the latest (s into the churn, ms late):"
sort -k2,2nr "$wakeups" | sed -n '1,5s/^/    /p'
echo "  a process that needs the processor got $(sort -n -k2,2 "$shares" | awk '{ v[NR] = $2 } END {
  if (NR) printf "a median %s %% of a core, %s %% at the 1st percentile", v[int((NR + 1) / 2)], v[int((NR - 1) * 0.01) + 1] }');" \
  "the least (s into the churn, %):"
sort -n -k2,2 "$shares" | sed -n '1,5s/^/    /p'
# A listener the servers' watch judged broken and replaced (each a WARNING in its log).
replaced=$(cat "$work"/logs/*.log 2>/dev/null | grep -c "stopped accepting connections, listening again" || true)
echo "  listeners replaced by the servers' watch: $replaced"
status=0
[ "$honest_failed" -eq 0 ] || { echo "churn: honest calls failed" >&2; status=1; }
[ "$honest_capture_failed" -eq 0 ] || { echo "churn: honest calls of the capture daemon failed" >&2; status=1; }
[ "$max_capture" -le "$bound_capture" ] || { echo "churn: the capture daemon went over its bound" >&2; status=1; }
[ "$max_qvctl" -le "$bound_qvctl" ] || { echo "churn: the daemon went over its bound" >&2; status=1; }
[ "$max_host" -le "$bound_host" ] || { echo "churn: the DSP host went over its bound" >&2; status=1; }
exit $status
