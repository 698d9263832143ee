#!/usr/bin/env bash
# The whole peer fault table, outside the default suite: every row of
# scripts/peer_fault_row.sh for {engine, host} x {kill, stop5, stop30, stop90} x the
# control daemon's phases, with the project's loader time-outs of 800 ms and with the
# sample configuration's own, JOBS rows at a time. Prints one line per row and a summary;
# a failed row's logs stay under WORK_DIR. VANTREL_FAULT_TABLE_PHASES (words) runs only
# those phases.
#
#   scripts/peer_fault_table.sh BUILD_DIR WORK_DIR [JOBS]
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_DIR WORK_DIR [JOBS]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
jobs=${3:-6}

cells=()
for timeouts in 800 sample; do
  for peer in engine host; do
    for signal in kill stop5 stop30 stop90; do
      for phase in ${VANTREL_FAULT_TABLE_PHASES:-idle transfer activation flags_then_slot slot_then_flags two_activations rate_change reload stimulus}; do
        cells+=("$timeouts $peer $signal $phase")
      done
    done
  done
done

run_cell() {
  local timeouts=$1 peer=$2 signal=$3 phase=$4 dir status start
  dir="$work/$timeouts/${peer}_${signal}_${phase}"
  mkdir -p "$dir"
  start=$SECONDS
  status=0
  VANTREL_FAULT_ROW_TIMEOUTS=$timeouts bash "$here/scripts/peer_fault_row.sh" "$build" "$dir" "$peer" "$signal" "$phase" \
    >"$dir/row.out" 2>&1 || status=$?
  case $status in 0) verdict=OK ;; 77) verdict=SKIPPED ;; *) verdict=FAILED ;; esac
  printf '%-7s %-7s %-7s %-16s %-8s %4ds\n' "$timeouts" "$peer" "$signal" "$phase" "$verdict" $((SECONDS - start))
}
export -f run_cell
export here build work

printf '%-7s %-7s %-7s %-16s %-8s %5s\n' timeouts peer signal phase verdict time
printf '%s\n' "${cells[@]}" | xargs -P "$jobs" -L 1 bash -c 'run_cell "$@"' _ | tee "$work/table.txt"
ok=$(grep -c ' OK ' "$work/table.txt" || true)
failed=$(grep -c ' FAILED ' "$work/table.txt" || true)
echo "rows: ${#cells[@]}, OK: $ok, failed: $failed"
[ "$failed" -eq 0 ]
