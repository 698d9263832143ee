# The process helpers of the scripts that start programs and stop them by pid (sourced,
# never run). A script with a stop of its own (one that wakes a stopped peer first, or
# says when a pid ignored SIGTERM) defines its stop_pid after sourcing this.

alive() {  # a pid that still runs (a zombie counts as gone)
  local state
  state=$(awk '{ sub(/.*\) /, ""); print $1 }' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

stop_pid() {  # SIGTERM, then SIGKILL after 10 s
  local pid=$1 i
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 1 100); do alive "$pid" || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}
