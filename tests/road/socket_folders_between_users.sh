#!/usr/bin/env bash
# The control daemon and its clients as root and as another user (nobody) on one machine,
# each case on a /tmp of its own (a mount namespace with an empty tmpfs over /tmp), so
# that /tmp/orvan is absent at the start as after a boot:
#   1. nobody's daemon starts first: root's clients refuse it ("Failed to connect to
#      <url>: its server runs as nobody ..."), root's "cli --shutdown" does not end it, and
#      root's daemon names the socket folder it refuses;
#   2. a link of nobody's at /tmp/orvan/vantrel, to a folder root owns and to one of
#      nobody's, or at /tmp/orvan itself: root's daemon names the link and puts nothing
#      behind it; and root's socket folder replaced by such a link while root's daemon
#      serves: its listeners stop with an ERROR naming the folder, and nothing is bound
#      behind the link;
#   3. root's daemon, then nobody's: the second names the folder, its owner and mode and
#      what to do; once root's folder is removed as the README says, it serves.
# Exit 77 (skipped) when this does not run as root, has no user nobody, no setpriv or no
# mount namespace, or when the source or build tree lies below /tmp (hidden by the
# private /tmp); 1 with the reason when a case fails.
#
#   socket_folders_between_users.sh SOURCE_DIR BUILD_DIR
#
# The programs come from BUILD_DIR or the VANTREL_ROAD_* variables, as for
# scripts/device_road.sh. VANTREL_TEST_TIME_SCALE stretches the waits.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 SOURCE_DIR BUILD_DIR" >&2; exit 2; }
here=$(cd "$1" && pwd) build=$(cd "$2" && pwd)
qvctl=${VANTREL_ROAD_QVCTL:-$build/backends/stimuli+filter_control/vantrel_qvctl/vantrel_qvctl}
plugin=${VANTREL_ROAD_PLUGIN:-$build/backends/stimuli+filter_control/plugins/vantrel_plugin/engine/vantrel_plugin}
fc_cli=${VANTREL_ROAD_FILTER_CONTROL_CLI:-$build/tools/clients/vantrel_filter_control_cli}
skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "root's and another user's servers need root to start, and this runs as $(id -un)"
uid=$(id -u nobody 2>/dev/null) || skip "no user nobody"
gid=$(id -g nobody)
command -v setpriv >/dev/null || skip "no setpriv to run a program as nobody"
as_nobody=(setpriv --reuid="$uid" --regid="$gid" --clear-groups --)
for path in "$here" "$build" "$qvctl" "$plugin" "$fc_cli"; do
  case $(readlink -f "$path") in /tmp/*) skip "$path lies below /tmp, which each case replaces" ;; esac
done
for program in "$qvctl" "$plugin"; do
  "${as_nobody[@]}" test -x "$program" ||
    skip "nobody cannot run $program (a build tree nobody can read, such as one under /root)"
done

if [ -z "${VANTREL_SOCKET_FOLDERS_INSIDE:-}" ]; then
  command -v unshare >/dev/null || skip "no unshare for a mount namespace"
  unshare -m true 2>/dev/null || skip "no mount namespace to be had"
  export VANTREL_SOCKET_FOLDERS_INSIDE=1
  rc=0
  unshare -m bash -c 'mount --make-rprivate / || exit 90; exec bash "$0" "$@"' "$0" "$@" || rc=$?
  [ $rc -ne 90 ] || skip "no private mounts in the namespace"
  exit $rc
fi
cd /

scale=${VANTREL_TEST_TIME_SCALE:-1}
# Tenths of a second to wait for a daemon's line: 90 s, stretched by the suite's factor.
patience=$(awk -v s="$scale" 'BEGIN { printf "%d", 900 * (s > 1 ? s : 1) }')
cli_url=ipc:///tmp/orvan/vantrel/vantrel_qvctl_cli.ipc
fc_url=ipc:///tmp/orvan/vantrel/filter_control.ipc

pids=()
stop_all() {
  local pid i
  for pid in "${pids[@]}"; do
    kill -0 "$pid" 2>/dev/null || continue
    kill -TERM "$pid" 2>/dev/null || true
    for i in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  pids=()
}
trap 'status=$?; stop_all; exit $status' EXIT

# A fresh, empty /tmp for the next case.
tmp_mounted=0
fresh_tmp() {
  stop_all
  [ "$tmp_mounted" -eq 0 ] || umount -l /tmp
  mount -t tmpfs -o mode=1777 tmpfs /tmp || fail "cannot mount a tmpfs over /tmp"
  tmp_mounted=1
}

# make_config OWNER NAME: a configuration of the samples for OWNER (root or nobody) in
# /tmp/NAME/config, with its store, state file, notification endpoint and DSP host in
# /tmp/NAME/run; the filter-control and stimuli services keep their endpoints in
# /tmp/orvan/vantrel. Prints the configuration folder.
make_config() {
  local owner=$1 work=/tmp/$2
  mkdir -p "$work/config" "$work/run/store"
  chmod 0755 "$work"
  [ "$owner" = root ] || chown -R "$uid:$gid" "$work/run"
  python3 "$here/sim/demo/road_config.py" "$here/config" "$work/config" \
    "vantrel.json:topology/filterStorePath=$work/run/store" \
    "vantrel.json:topology/filterStateFilePath=$work/run/state.json" \
    "vantrel.json:backends/notification=ipc://$work/run/nt.ipc" \
    "vantrel_plugin.json:ladspa/url=ipc://$work/run/host.ipc" \
    "qvctl_impl_com.json:cmd=exec '$plugin'" >&2 || fail "the sample configuration is unusable"
  chmod -R a+rX "$work/config"
  echo "$work/config"
}

# start_daemon OWNER CONFIG LOG: the daemon in the background; its pid in $daemon.
start_daemon() {
  local owner=$1 config=$2 log=$3
  if [ "$owner" = root ]; then
    VANTREL_CONFIG_DIR="$config" "$qvctl" -l INFO >"$log" 2>&1 &
  else
    VANTREL_CONFIG_DIR="$config" "${as_nobody[@]}" "$qvctl" -l INFO >"$log" 2>&1 &
  fi
  daemon=$!
  pids+=("$daemon")
}

# wait_for LOG TEXT [PID]: until LOG holds TEXT; fails when PID (if given) ends first.
wait_for() {
  local log=$1 text=$2 pid=${3:-} i
  for ((i = 0; i < patience; i++)); do
    grep -qF -- "$text" "$log" && return 0
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      grep -qF -- "$text" "$log" && return 0
      cat "$log" >&2
      fail "the daemon ended before its log said: $text"
    fi
    sleep 0.1
  done
  cat "$log" >&2
  fail "no line in time: $text"
}

# wait_end PID: once it ended within the patience, its exit status in $ended.
wait_end() {
  local pid=$1 i
  for ((i = 0; i < patience; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "process $pid did not end"
  ended=0
  wait "$pid" || ended=$?
}

expect_in() {
  local text=$1 what=$2 shown=$3
  grep -qF -- "$text" <<<"$shown" || { printf '%s\n' "$shown" >&2; fail "$what: no '$text'"; }
}

echo "== 1. nobody's daemon starts first"
fresh_tmp
nobody_config=$(make_config nobody nobody)
start_daemon nobody "$nobody_config" /tmp/nobody/daemon.log
nobody_daemon=$daemon
wait_for /tmp/nobody/daemon.log "server started for url '$cli_url'" "$nobody_daemon"
[ "$(stat -c '%U %a' /tmp/orvan/vantrel)" = "nobody 770" ] ||
  fail "nobody's socket folder is $(stat -c '%U %a' /tmp/orvan/vantrel)"
for call in "state_get" "state_set 1 1 1" "volume_set -20"; do
  status=0
  # shellcheck disable=SC2086
  out=$("$fc_cli" -r $call 2>&1) || status=$?
  [ $status -ne 0 ] || fail "root's filter-control client took '$call' from nobody's daemon: $out"
  expect_in "Failed to connect to $fc_url: its server runs as nobody ($uid)" "root's $call" "$out"
done
echo "root's filter-control client refuses nobody's daemon: $out"
status=0
out=$(VANTREL_CONFIG_DIR="$nobody_config" "$qvctl" cli --shutdown 2>&1) || status=$?
[ $status -ne 0 ] || fail "root's cli --shutdown went to nobody's daemon"
expect_in "Failed to connect to $cli_url: its server runs as nobody ($uid)" "root's cli --shutdown" "$out"
kill -0 "$nobody_daemon" 2>/dev/null || fail "nobody's daemon ended on root's cli --shutdown"
echo "root's cli --shutdown refuses nobody's daemon, which serves on: $out"
root_config=$(make_config root root)
start_daemon root "$root_config" /tmp/root/daemon.log
wait_end "$daemon"; [ "$ended" -ne 0 ] || fail "root's daemon started beside nobody's"
expect_in "Unsafe socket directory /tmp/orvan/vantrel: owner nobody ($uid), mode 0770" "root's daemon" \
  "$(cat /tmp/root/daemon.log)"
echo "root's daemon names the folder: $(grep -o 'Unsafe socket directory [^;]*' /tmp/root/daemon.log | head -n 1)"
VANTREL_CONFIG_DIR="$nobody_config" "${as_nobody[@]}" "$qvctl" cli --shutdown || fail "nobody's cli --shutdown failed"
wait_end "$nobody_daemon"; [ "$ended" -eq 0 ] || fail "nobody's daemon did not end with 0"

echo "== 2. a link of nobody's at /tmp/orvan/vantrel"
for target_owner in root nobody; do
  fresh_tmp
  mkdir -m 1777 /tmp/orvan  # as a server of root's leaves it
  target=/tmp/folder-of-$target_owner
  mkdir -m 0770 "$target"
  [ "$target_owner" = root ] || chown "$uid:$gid" "$target"
  echo "not a socket" >"$target/stimuli.ipc"
  "${as_nobody[@]}" ln -s "$target" /tmp/orvan/vantrel
  root_config=$(make_config root root)
  start_daemon root "$root_config" /tmp/root/daemon.log
  wait_end "$daemon"; [ "$ended" -ne 0 ] || fail "root's daemon served through nobody's link to $target"
  expect_in "Unsafe socket directory /tmp/orvan/vantrel: owner nobody ($uid), a symbolic link to $target" \
    "root's daemon" "$(cat /tmp/root/daemon.log)"
  [ "$(ls -A "$target")" = stimuli.ipc ] && [ -f "$target/stimuli.ipc" ] && [ ! -S "$target/stimuli.ipc" ] ||
    fail "root's daemon changed $target behind the link: $(ls -lA "$target")"
  echo "a link to a folder of $target_owner's: refused and named, $target left as it was"
done

# At a boot, before any server made it: nobody's link in place of /tmp/orvan itself.
fresh_tmp
mkdir -m 0755 /tmp/folder-of-root
"${as_nobody[@]}" ln -s /tmp/folder-of-root /tmp/orvan
root_config=$(make_config root root)
start_daemon root "$root_config" /tmp/root/daemon.log
wait_end "$daemon"; [ "$ended" -ne 0 ] || fail "root's daemon served through nobody's link at /tmp/orvan"
expect_in "Unsafe socket directory /tmp/orvan: owner nobody ($uid), a symbolic link to /tmp/folder-of-root" \
  "root's daemon" "$(cat /tmp/root/daemon.log)"
[ -z "$(ls -A /tmp/folder-of-root)" ] || fail "root's daemon made $(ls -A /tmp/folder-of-root) behind the link"
echo "a link at /tmp/orvan itself: refused and named, nothing made behind it"

fresh_tmp
root_config=$(make_config root root)
start_daemon root "$root_config" /tmp/root/daemon.log
root_daemon=$daemon
wait_for /tmp/root/daemon.log "server started for url '$cli_url'" "$root_daemon"
"$fc_cli" -r state_get >/dev/null || fail "root's client is not served by root's daemon"
mkdir -m 0770 /tmp/folder-of-nobody
chown "$uid:$gid" /tmp/folder-of-nobody
# Root's folder is gone (a cleaner, a hand) and nobody's link takes its place.
mv /tmp/orvan/vantrel /tmp/orvan-moved
"${as_nobody[@]}" ln -s /tmp/folder-of-nobody /tmp/orvan/vantrel
for url in "$fc_url" ipc:///tmp/orvan/vantrel/stimuli.ipc "$cli_url"; do
  wait_for /tmp/root/daemon.log "listener of $url stopped" "$root_daemon"
done
expect_in "Unsafe socket directory /tmp/orvan/vantrel: owner nobody ($uid), a symbolic link to /tmp/folder-of-nobody" \
  "root's daemon at the re-bind" "$(grep ERROR /tmp/root/daemon.log)"
[ -z "$(ls -A /tmp/folder-of-nobody)" ] || fail "root's daemon bound behind the link: $(ls -lA /tmp/folder-of-nobody)"
echo "a link in place of root's serving folder: every listener stops with an ERROR naming it, nothing bound behind it:"
grep ERROR /tmp/root/daemon.log | head -n 2
kill -TERM "$root_daemon"
wait_end "$root_daemon"

echo "== 3. root's daemon, then nobody's"
fresh_tmp
root_config=$(make_config root root)
start_daemon root "$root_config" /tmp/root/daemon.log
root_daemon=$daemon
wait_for /tmp/root/daemon.log "server started for url '$cli_url'" "$root_daemon"
VANTREL_CONFIG_DIR="$root_config" "$qvctl" cli --shutdown || fail "root's cli --shutdown failed"
wait_end "$root_daemon"; [ "$ended" -eq 0 ] || fail "root's daemon did not end with 0"
[ "$(stat -c '%U %a' /tmp/orvan)" = "root 1777" ] || fail "/tmp/orvan is left $(stat -c '%U %a' /tmp/orvan)"
nobody_config=$(make_config nobody nobody)
start_daemon nobody "$nobody_config" /tmp/nobody/daemon.log
wait_end "$daemon"; [ "$ended" -ne 0 ] || fail "nobody's daemon served in root's folder"
expect_in "socket directory /tmp/orvan/vantrel (owner root (0), mode 0770) is not writable by nobody ($uid); remove it" \
  "nobody's daemon" "$(cat /tmp/nobody/daemon.log)"
echo "nobody's daemon names root's folder: $(grep -o 'socket directory /tmp/orvan/vantrel ([^;]*' /tmp/nobody/daemon.log | head -n 1)"
rm -r /tmp/orvan/vantrel  # as the README says
start_daemon nobody "$nobody_config" /tmp/nobody/daemon.log
nobody_daemon=$daemon
wait_for /tmp/nobody/daemon.log "server started for url '$cli_url'" "$nobody_daemon"
VANTREL_CONFIG_DIR="$nobody_config" "${as_nobody[@]}" "$qvctl" cli --shutdown || fail "nobody's cli --shutdown failed"
wait_end "$nobody_daemon"; [ "$ended" -eq 0 ] || fail "nobody's daemon did not end with 0"
echo "after root's folder is removed, nobody's daemon serves"
# A /tmp/orvan that an earlier release left closed to others is named as well.
rm -rf /tmp/orvan/vantrel
chmod 0770 /tmp/orvan
start_daemon nobody "$nobody_config" /tmp/nobody/daemon.log
wait_end "$daemon"; [ "$ended" -ne 0 ] || fail "nobody's daemon served below a closed /tmp/orvan"
expect_in "the folder /tmp/orvan (owner root (0), mode 0770) may not be searched by nobody ($uid); a folder that users share is made 1777" \
  "nobody's daemon below a closed /tmp/orvan" "$(cat /tmp/nobody/daemon.log)"
echo "a /tmp/orvan closed to others is named: $(grep -o 'Cannot use socket directory [^;]*' /tmp/nobody/daemon.log | head -n 1)"
echo "socket folders between users: OK"
