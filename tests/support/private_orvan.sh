# Sourced by a test script that needs a fresh /tmp/orvan of its own, so that what other
# programs of this machine left there plays no part. The caller defines skip().
#
#   private_orvan INSIDE_VARIABLE SCRIPT [ARG...]
#
# Unless INSIDE_VARIABLE is set, runs "bash SCRIPT ARG..." again in a mount namespace of
# its own with a tmpfs over /tmp/orvan and exits with its status (90: the mount failed);
# once inside, returns. Needs root; skips without unshare or a mount namespace.
private_orvan() {
  local inside=$1
  shift
  [ -z "${!inside:-}" ] || return 0
  command -v unshare >/dev/null || skip "no unshare for a mount namespace"
  unshare -m true 2>/dev/null || skip "no mount namespace to be had"
  export "$inside=1"
  # Mounted over /tmp/orvan only, not over /tmp: the source and build trees may themselves
  # be under /tmp. A mount point this makes is removed again.
  local made_mount_point=0 rc=0
  if [ ! -e /tmp/orvan ]; then
    mkdir -m 1777 /tmp/orvan && made_mount_point=1
  fi
  unshare -m bash -c 'mount --make-rprivate / && mount -t tmpfs -o mode=1777 tmpfs /tmp/orvan || exit 90
                      exec bash "$0" "$@"' "$@" || rc=$?
  if [ "$made_mount_point" -eq 1 ]; then
    rmdir /tmp/orvan 2>/dev/null || true
  fi
  exit "$rc"
}
