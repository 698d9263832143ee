#!/usr/bin/env bash
# The stand-in DSP host's resident set over sample-rate round trips (never run by the
# tests): 32 speakers with 2048 FIIR taps, the control daemon asked `cli --sample-rate
# 96000` and then `cli --sample-rate 48000`, ROUNDS times (200 unless given). A device
# that follows its source's rate sets its instance up again at every change; what a
# set-up takes beyond the instance's own memory and leaves on the heap shows here as a
# resident set that grows round after round.
#
# Prints the host's resident set (VmRSS) before the first change, after the first 96 kHz
# set-up (the reference), every 20 rounds, and the least and most after the first round
# with their ratio to the reference. Exits non-zero when one after the first 96 kHz set-up
# is more than 10 % above the reference.
#
#   scripts/rate_round_trips.sh BUILD_DIR [ROUNDS] [WORK_DIR]
#
# Use a Release tree (a sanitizer's quarantine and shadow memory are what it measures
# otherwise). The programs are found in BUILD_DIR as scripts/bench_road.sh finds them.
# The daemon's command-line endpoint is fixed: no other daemon may run meanwhile.
# Everything started here is stopped by its pid at the end, also on failure.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 3 ]; then
  echo "usage: $0 BUILD_DIR [ROUNDS] [WORK_DIR]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
rounds=${2:-200}
work=${3:-$build/rate-round-trips}
mkdir -p "$work"
work=$(cd "$work" && pwd)

qvctl=$build/backends/stimuli+filter_control/vantrel_qvctl/vantrel_qvctl
plugin=$build/backends/stimuli+filter_control/plugins/vantrel_plugin/engine/vantrel_plugin
dsp_host=$build/sim/dsp_host/vantrel_dsp_host_sim
notification=$build/sim/notification_backend/vantrel_notification_sim
for program in "$qvctl" "$plugin" "$dsp_host" "$notification"; do
  [ -x "$program" ] || { echo "bench: missing program $program" >&2; exit 1; }
done
# shellcheck source=lib/road_env.sh
. "$here/scripts/lib/road_env.sh"

exec 9>/tmp/vantrel_qvctl_cli_endpoint.lock
flock -w 240 9 || fail "the command-line endpoint's lock stayed taken"
if "$qvctl" cli >/dev/null 2>&1; then fail "a control daemon already runs"; fi

configure 32 2048 '[2]' 32768
start_road
host_pid=${pids[1]}
wait_for "$work/logs/vantrel_qvctl.log" "Initializing QVDSP runtime"

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$host_pid/status"; }
# A change of rate, then half a second of play, so that every reading is taken with the
# instance's audio thread having run over what a steady block touches.
rate() {
  "$qvctl" cli --sample-rate "$1" >/dev/null 2>&1 || fail "vantrel_qvctl cli --sample-rate $1 failed"
  ours "$host_pid" || fail "the DSP host ended (logs in $work/logs)"
  sleep 0.5
}

echo "Rate round trips: 32 speakers x 2048 FIIR taps, cli --sample-rate 96000 then 48000, $rounds rounds"
echo "  DSP host resident before the first change: $(rss_kb) kB"
rate 96000
reference=$(rss_kb)
echo "  after the first 96 kHz set-up: $reference kB (the reference)"
rate 48000
least=$reference
most=$reference
most96=0
most48=0
for ((i = 1; i <= rounds; i++)); do
  rate 96000
  at96=$(rss_kb)
  ((at96 > most96)) && most96=$at96
  rate 48000
  at48=$(rss_kb)
  ((at48 > most48)) && most48=$at48
  for now in "$at96" "$at48"; do
    ((now < least)) && least=$now
    ((now > most)) && most=$now
  done
  if ((i % 20 == 0)); then echo "  after $i rounds: $at96 kB at 96 kHz, $at48 kB at 48 kHz"; fi
done
echo "  most at 96 kHz $most96 kB, at 48 kHz $most48 kB; least $least kB, most $most kB:" \
  "$((most * 1000 / reference)) per mille of the reference (bound 1100)"
"$qvctl" cli --shutdown >/dev/null 2>&1 || true
((most * 10 <= reference * 11)) || fail "the DSP host's resident set grew beyond 10 % of its first 96 kHz set-up"
