# The tests' time factor of the scripts that run a test suite (sourced, never run).
#
# The tests stretch their own waits (a deadline for an event, a child's patience; never a
# bound of the programs under test) by VANTREL_TEST_TIME_SCALE. Unless it is given, each
# test phase sets it to the runnable work per core it is about to meet, rounded up: the
# load there was before the script added its own (other work on the machine) plus the
# tests' jobs, or the load right then when that is higher; at least 1, at most 10.
#
# Source it before the script's own work starts (it notes the load then); call
# set_time_scale with the number of jobs the phase adds (the tests' own, and any build
# beside them), or set `jobs` to the tests' parallel jobs and call it without one.

given_time_scale=${VANTREL_TEST_TIME_SCALE:-}
load_at_start=$(cut -d ' ' -f 1 /proc/loadavg 2>/dev/null || echo 0)

set_time_scale() {
  if [ -n "$given_time_scale" ]; then
    export VANTREL_TEST_TIME_SCALE=$given_time_scale
  else
    local now added=${1:-$jobs}
    now=$(cut -d ' ' -f 1 /proc/loadavg 2>/dev/null || echo 0)
    VANTREL_TEST_TIME_SCALE=$(awk -v start="$load_at_start" -v now="$now" -v jobs="$added" -v cores="$(nproc)" 'BEGIN {
      load = start + jobs; if (now > load) load = now
      s = load / cores; if (s > int(s)) s = int(s) + 1
      if (s < 1) s = 1; if (s > 10) s = 10
      printf "%d", s }')
    export VANTREL_TEST_TIME_SCALE
  fi
  echo "=== tests' own waits stretched by VANTREL_TEST_TIME_SCALE=$VANTREL_TEST_TIME_SCALE (load $(cut -d ' ' -f 1-3 /proc/loadavg 2>/dev/null), $(nproc) cores)"
}
