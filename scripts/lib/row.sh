# The shared frame of the row scripts that start every process real and stop them by pid
# (sourced after procs.sh, never run). The script sets `row_name` (the label of its
# failure line), `row_log_lines` (how much of each log a failure shows), `logs`, `sockets`
# and `pids` before sourcing this; the traps end whatever the row started.

# A peer the row stopped must be woken to act on SIGTERM. The row stops only the pids that
# are still its own processes (ours): a peer it killed, or an engine the daemon replaced,
# may have left its pid to an unrelated process.
stop_pid() {
  local pid=$1 i
  ours "$pid" || return 0
  kill -CONT "$pid" 2>/dev/null || true
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 1 100); do ours "$pid" || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}
cleanup() {
  local status=$? i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do ! ours "${pids[i]}" || stop_pid "${pids[i]}"; done
  rm -rf "$sockets"
  if [ $status -ne 0 ] && [ $status -ne 77 ]; then
    echo "$row_name: FAILED (logs in $logs)" >&2
    for log in "$logs"/*.log; do
      [ -f "$log" ] || continue
      echo "---- last lines of $log" >&2
      tail -n "$row_log_lines" "$log" >&2
    done
  fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
fail() { echo "row: FAIL: $*" >&2; exit 1; }

scale=$(awk -v s="${VANTREL_TEST_TIME_SCALE:-1}" 'BEGIN {
  s += 0; if (s < 1) s = 1; if (s > 100) s = 100; if (s > int(s)) s = int(s) + 1; printf "%d", s }')
wait_for() {  # file text [seconds]: until the file holds the text
  local end=$((SECONDS + ${3:-60} * scale))
  while ((SECONDS < end)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "'$2' did not appear in $1"
}
