#!/usr/bin/env bash
# scripts/lib/road_env.sh and the socket folder of the daemon's fixed command-line
# endpoint, /tmp/orvan/vantrel: configuring a run makes no such folder, the daemon makes
# it for its own user (0770), and the end of the sourcing script removes it when it was
# not there before and leaves it when it was. Runs in a mount namespace with a fresh
# /tmp/orvan; exit 77 (skipped) without root or a mount namespace.
#
#   road_env_test.sh SOURCE_DIR WORK_DIR      (programs from the VANTREL_ROAD_* variables)
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 SOURCE_DIR WORK_DIR" >&2; exit 2; }
here=$1 work_top=$2
skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "a fresh /tmp/orvan needs root, and this runs as $(id -un)"
. "$here/tests/support/private_orvan.sh"
private_orvan VANTREL_ROAD_ENV_INSIDE "$0" "$@"

folder=/tmp/orvan/vantrel
# One run of a benchmark's road: configure, start the stand-ins and the daemon, end.
# Writes what it saw of the folder after configuring and while the daemon served.
road() {
  local work=$1
  rm -rf "$work"
  mkdir -p "$work"
  # shellcheck disable=SC2016
  bash -c 'set -euo pipefail
    work=$1 qvctl=$2 plugin=$3 dsp_host=$4 notification=$5 folder=$7
    . "$6"
    configure 2 128 "[]" 1024
    stat -c "%U %a" "$folder" >"$work/after_configure" 2>/dev/null || echo none >"$work/after_configure"
    start_road
    stat -c "%U %a" "$folder" >"$work/while_serving"' \
    road "$work" "$VANTREL_ROAD_QVCTL" "$VANTREL_ROAD_PLUGIN" "$VANTREL_ROAD_DSP_HOST" \
    "$VANTREL_ROAD_NOTIFICATION" "$here/scripts/lib/road_env.sh" "$folder" >"$work/out.log" 2>&1 ||
    { cat "$work/out.log" >&2; cat "$work"/logs/*.log >&2 2>/dev/null || true; fail "the road failed"; }
}

# case | folder before the road (none: absent) | seen after configure | while serving | after the end
cases=(
  "absent|none|none|root 770|none"
  "made by the daemon's user|root 770|root 770|root 770|root 770"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name before after_configure while_serving after_end <<<"$row"
  echo "== $name"
  rm -rf "$folder"
  if [ "$before" != none ]; then
    mkdir "$folder"
    chmod "${before#* }" "$folder"
  fi
  work="$work_top/${name// /_}"
  road "$work"
  [ "$(cat "$work/after_configure")" = "$after_configure" ] ||
    fail "$name: after configuring, $folder is '$(cat "$work/after_configure")', not '$after_configure'"
  [ "$(cat "$work/while_serving")" = "$while_serving" ] ||
    fail "$name: while the daemon serves, $folder is '$(cat "$work/while_serving")', not '$while_serving'"
  now=$(stat -c "%U %a" "$folder" 2>/dev/null || echo none)
  [ "$now" = "$after_end" ] || fail "$name: after the end, $folder is '$now', not '$after_end'"
  # The daemon's socket goes with it; only a folder found in place stays.
  [ ! -e "$folder/vantrel_qvctl_cli.ipc" ] || fail "$name: the daemon's socket is left in $folder"
done
echo "road_env: OK"
