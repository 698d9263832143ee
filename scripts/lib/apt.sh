# Waiting for another package manager run (an unattended upgrade, an apt in another
# shell) instead of failing at once on its dpkg lock. Sourced by scripts/bootstrap and
# scripts/cross-aarch64.

# The pids of apt, apt-get, dpkg and unattended-upgrade runs other than this shell's,
# read from /proc by the shell itself: a minimal Debian has no pgrep (procps), and this
# runs before scripts/bootstrap has installed anything. A process's name there is at most
# 15 characters ("unattended-upgr").
apt_busy_pids() {
  local f comm pid
  for f in /proc/[0-9]*/comm; do
    { read -r comm < "$f"; } 2>/dev/null || continue
    case "$comm" in
      apt|apt-get|aptitude|dpkg|unattended-upgr|unattended-upgrade)
        pid=${f#/proc/}
        echo "${pid%/comm}" ;;
    esac
  done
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
