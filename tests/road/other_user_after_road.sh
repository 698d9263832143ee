#!/usr/bin/env bash
# The device road as root, then a control daemon of another user (nobody) on the same
# machine-wide socket folder /tmp/orvan/vantrel: it serves its command-line endpoint and
# shuts down on "cli --shutdown". Both run in a mount namespace of their own with a fresh
# /tmp/orvan, so what other programs of this machine left there plays no part. Exit 77
# (skipped) when this does not run as root, cannot run a program as nobody or has no
# mount namespace; 1 with the reason when the road fails or the daemon cannot serve.
#
#   other_user_after_road.sh SOURCE_DIR BUILD_DIR WORK_DIR
#
# The road's programs come from BUILD_DIR or the VANTREL_ROAD_* variables, as for
# scripts/device_road.sh.
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: $0 SOURCE_DIR BUILD_DIR WORK_DIR" >&2; exit 2; }
here=$1 build=$2 road_work=$3
qvctl=${VANTREL_ROAD_QVCTL:-$build/backends/stimuli+filter_control/vantrel_qvctl/vantrel_qvctl}
plugin=${VANTREL_ROAD_PLUGIN:-$build/backends/stimuli+filter_control/plugins/vantrel_plugin/engine/vantrel_plugin}
skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "the road must run as root, and this runs as $(id -un)"
uid=$(id -u nobody 2>/dev/null) || skip "no user nobody"
gid=$(id -g nobody)
command -v setpriv >/dev/null || skip "no setpriv to run a program as nobody"
as_nobody=(setpriv --reuid="$uid" --regid="$gid" --clear-groups --)
for program in "$qvctl" "$plugin"; do
  "${as_nobody[@]}" test -x "$program" ||
    skip "nobody cannot run $program (a build tree nobody can read, such as one under /root)"
done
. "$here/tests/support/private_orvan.sh"
private_orvan VANTREL_OTHER_USER_INSIDE "$0" "$@"

echo "== the device road, as root"
bash "$here/scripts/device_road.sh" "$build" "$road_work" >"$road_work.log" 2>&1 ||
  { tail -n 40 "$road_work.log" >&2; fail "the road failed (its output: $road_work.log)"; }
tail -n 1 "$road_work.log"

cli_url=ipc:///tmp/orvan/vantrel/vantrel_qvctl_cli.ipc
for folder in /tmp/orvan/vantrel /tmp/orvan; do
  if [ -d "$folder" ] && ! "${as_nobody[@]}" test -w "$folder" -a -x "$folder"; then
    fail "$folder is left $(stat -c '%U %a' "$folder") (owner, mode): nobody cannot make its sockets there"
  fi
done
made=()  # what the daemon as nobody makes here is removed again, deepest first
for folder in /tmp/orvan/vantrel /tmp/orvan; do
  [ -e "$folder" ] || made+=("$folder")
done

work=$(mktemp -d /tmp/road-other.XXXXXX)
daemon_pid=""
cleanup() {
  local status=$? i
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    for i in $(seq 1 100); do kill -0 "$daemon_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$daemon_pid" 2>/dev/null || true
  fi
  for i in "${made[@]}"; do
    rm -f "$i/vantrel_qvctl_cli.ipc" "$i/vantrel_qvctl.lock"
    rmdir "$i" 2>/dev/null || true
  done
  [ $status -eq 0 ] || { echo "---- daemon log" >&2; cat "$work/daemon.log" >&2 2>/dev/null || true; }
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT

chmod 0755 "$work"
mkdir -p "$work/config" "$work/run/store"
chown -R "$uid:$gid" "$work/run"
python3 "$here/sim/demo/road_config.py" "$here/config" "$work/config" \
  "vantrel.json:topology/filterStorePath=$work/run/store" \
  "vantrel.json:topology/filterStateFilePath=$work/run/state.json" \
  "vantrel.json:backends/filter_control=ipc://$work/run/fc.ipc" \
  "vantrel.json:backends/stimuli=ipc://$work/run/st.ipc" \
  "vantrel.json:backends/notification=ipc://$work/run/nt.ipc" \
  "vantrel_plugin.json:ladspa/url=ipc://$work/run/host.ipc" \
  "qvctl_impl_com.json:cmd=exec '$plugin'" || fail "the sample configuration is unusable"
chmod -R a+rX "$work/config"

VANTREL_CONFIG_DIR="$work/config" "${as_nobody[@]}" "$qvctl" -l INFO >"$work/daemon.log" 2>&1 &
daemon_pid=$!
for ((i = 0; i < 1200; i++)); do
  grep -qF "server started for url '$cli_url'" "$work/daemon.log" && break
  kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon as nobody ended before it served $cli_url"
  sleep 0.05
done
grep -qF "server started for url '$cli_url'" "$work/daemon.log" || fail "the daemon as nobody did not serve $cli_url"
echo "the daemon as nobody serves $cli_url"
VANTREL_CONFIG_DIR="$work/config" "${as_nobody[@]}" "$qvctl" cli --shutdown || fail "cli --shutdown as nobody failed"
status=0
wait "$daemon_pid" || status=$?
daemon_pid=""
[ $status -eq 0 ] || fail "the daemon as nobody ended with status $status"
echo "the daemon as nobody ended with status 0"
