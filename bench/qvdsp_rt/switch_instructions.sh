#!/usr/bin/env bash
# Instructions per block of a switch, independent of the machine's load (callgrind counts
# them): for every configuration of qvdsp_rt_switch_instructions, a steady block (one lane
# playing), the blocks that read a commit's lane in before its crossfade ("wait", mean), the
# block that takes up a commit (or an enable) and starts the switch (mean and largest of
# six switches) and the mean of the warm-up and crossfade blocks after it, each also in
# steady lanes (a lane is one steady block's instructions). The instance rows count the
# inside of `qvdsp_process`; the lanes_ rows the 16-channel DRFIR lanes of
# nxdsp_lane_switch_bench (one lane's block; the take-over's block; the twelve after it).
#
#   bench/qvdsp_rt/switch_instructions.sh BUILD_DIR [PATTERN]
#
# PATTERN (an extended regular expression) picks configurations by name. Use a Release
# tree: the instructions of that build are the ones compared. VANTREL_BENCH_JOBS runs that
# many configurations at once (default 1; each is its own process); the counts do not
# depend on it. Needs valgrind. The raw callgrind dumps stay in BUILD_DIR/switch-instructions.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 BUILD_DIR [PATTERN]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
pattern=${2:-.}
jobs=${VANTREL_BENCH_JOBS:-1}
program=$build/bench/qvdsp_rt/qvdsp_rt_switch_instructions
if [ ! -x "$program" ]; then
  echo "$program is not built (target qvdsp_rt_switch_instructions)" >&2
  exit 1
fi
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
work=$build/switch-instructions
rm -rf "$work"
mkdir -p "$work"

names=$("$program" --list | grep -E -- "$pattern" || true)
if [ -z "$names" ]; then
  echo "no configuration matches $pattern" >&2
  exit 1
fi

# One process per configuration; a failed one leaves its log and is named below.
count() {
  valgrind --tool=callgrind --instr-atstart=no --collect-atstart=no \
    --callgrind-out-file="$2/$3.cg" "$1" "$3" >"$2/$3.log" 2>&1 || echo "$3" >>"$2/failed"
}
export -f count
printf '%s\n' $names | xargs -P "$jobs" -I{} bash -c 'count "$0" "$1" {}' "$program" "$work"

# Each dump: "desc: Trigger: Client Request: <configuration> <kind> <blocks>", then
# "totals: <instructions>".
printf '%s\n' $names | while read -r name; do
  cat "$work/$name".cg.* 2>/dev/null
done | awk '
  /^desc: Trigger: Client Request: / { split(substr($0, 32), f, " "); name = f[1]; kind = f[2]; blocks = f[3] }
  /^totals: / {
    if (blocks == 0) next
    per = $2 / blocks
    if (!(name in seen)) { seen[name] = 1; order[++n] = name }
    if (kind == "steady") steady[name] = per
    if (kind == "switch") { sw[name] += per; swn[name]++; if (per > swmax[name]) swmax[name] = per }
    if (kind == "fade") { fade[name] += $2; fadeblocks[name] += blocks }
    if (kind == "wait") { wait[name] += $2; waitblocks[name] += blocks }
  }
  END {
    printf "%-32s %12s %12s %12s %8s %8s %12s %8s %12s %8s\n", "configuration", "steady", "switch", "switch max", "lanes", "max", "fade", "lanes", "wait", "blocks"
    for (i = 1; i <= n; ++i) {
      c = order[i]; s = steady[c]
      m = swn[c] ? sw[c] / swn[c] : 0; fa = fadeblocks[c] ? fade[c] / fadeblocks[c] : 0
      w = waitblocks[c] ? wait[c] / waitblocks[c] : 0
      printf "%-32s %12.0f %12.0f %12.0f %8.2f %8.2f %12.0f %8.2f %12.0f %8.1f\n", c, s, m, swmax[c], s ? m / s : 0, s ? swmax[c] / s : 0, fa, s ? fa / s : 0, w, swn[c] ? waitblocks[c] / swn[c] : 0
    }
  }'
if [ -f "$work/failed" ]; then
  echo "failed (logs in $work):" $(cat "$work/failed") >&2
  exit 1
fi
