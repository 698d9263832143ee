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
# shellcheck source=lib/road_env.sh
. "$here/scripts/lib/road_env.sh"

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
