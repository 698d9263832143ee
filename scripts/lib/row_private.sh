# The row scripts' own /tmp/orvan (sourced first, never run): the daemons' endpoints are
# fixed paths, so a row runs in a mount namespace of its own with a tmpfs there, and what
# other programs of this machine serve plays no part.
#
#   row_private_orvan INSIDE_VARIABLE SCRIPT [ARG...]
#
# Unless INSIDE_VARIABLE is set, runs "bash SCRIPT ARG..." again in that namespace in place
# of this process (exit 77, skipped, where no mount namespace can be had); once inside,
# returns.
row_private_orvan() {
  local inside=$1
  shift
  [ -z "${!inside:-}" ] || return 0
  export "$inside=1"
  unshare --mount --propagation private -- true 2>/dev/null || { echo "row: no mount namespace; skipped" >&2; exit 77; }
  exec unshare --mount --propagation private -- bash -c \
    'mkdir -p /tmp/orvan && mount -t tmpfs tmpfs /tmp/orvan || exit 77
     exec bash "$0" "$@"' "$@"
}
