# The process helpers of the scripts that start programs and stop them by pid (sourced,
# never run). A script with a stop of its own (one that wakes a stopped peer first, or
# says when a pid ignored SIGTERM) defines its stop_pid after sourcing this.
#
# A pid is the script's only while its process has the start time noted when the script
# started it (clock ticks after boot): once a process of the script has ended, the machine
# hands its pid to the next process started anywhere, and the script must neither count
# that one as its own nor stop it. Note every pid the script starts (note_start, or track
# to also add it to the script's pids) and signal a pid only while ours says so.

alive() {  # a pid that still runs (a zombie counts as gone)
  local state
  state=$(awk '{ sub(/.*\) /, ""); print $1 }' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

declare -gA started=()
start_time() { awk '{ sub(/.*\) /, ""); print $20 }' "/proc/$1/stat" 2>/dev/null || true; }
note_start() { local pid; for pid in "$@"; do started[$pid]=$(start_time "$pid"); done; }
ours() { alive "$1" && [ -n "${started[$1]:-}" ] && [ "$(start_time "$1")" = "${started[$1]}" ]; }
track() { local pid; for pid in "$@"; do pids+=("$pid"); note_start "$pid"; done; }

stop_pid() {  # SIGTERM, then SIGKILL after 10 s; only a pid that is still ours
  local pid=$1 i
  ours "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 1 100); do ours "$pid" || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}
