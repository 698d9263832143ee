# Waiting for another package manager run (an unattended upgrade, an apt in another
# shell) instead of failing at once on its dpkg lock. Sourced by scripts/bootstrap and
# scripts/cross-aarch64.

# The pids of apt, apt-get, dpkg and unattended-upgrade runs other than this shell's.
apt_busy_pids() {
  pgrep -x 'apt|apt-get|aptitude|dpkg|unattended-upgr|unattended-upgrade' 2>/dev/null || true
}

# Waits (up to VANTREL_APT_WAIT seconds, default 1800) until no other package manager
# runs; fails naming them when the bound passes.
wait_for_apt() {
  local bound=${VANTREL_APT_WAIT:-1800} waited=0 pids
  pids=$(apt_busy_pids)
  [ -z "$pids" ] && return 0
  echo "waiting for the package manager already running (pid $(echo $pids)) to finish..." >&2
  while [ -n "$pids" ]; do
    if [ "$waited" -ge "$bound" ]; then
      echo "the package manager (pid $(echo $pids)) still runs after ${bound}s; try again later" >&2
      return 1
    fi
    sleep 2
    waited=$((waited + 2))
    pids=$(apt_busy_pids)
  done
}

# apt-get with the wait above, and apt's own wait for its lock for what starts in between.
apt_get() {
  wait_for_apt
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout="${VANTREL_APT_WAIT:-1800}" "$@"
}
