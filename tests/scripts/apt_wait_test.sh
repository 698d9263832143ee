#!/usr/bin/env bash
# scripts/lib/apt.sh on a machine without procps: its wait for another package manager
# sees a running "dpkg" (a copy of sleep under that name) with no pgrep on the PATH, waits
# until it ends, and gives up naming it when its bound passes.
#
#   apt_wait_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 SOURCE_DIR WORK_DIR" >&2; exit 2; }
here=$1 work=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/bin"
# Only what apt.sh may use besides the shell's own commands.
for tool in sleep; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
cp "$(command -v sleep)" "$work/dpkg"

run() {
  PATH=$work/bin VANTREL_APT_WAIT=$1 /bin/bash -c '. "$1"; shift; "$@"' apt "$here/scripts/lib/apt.sh" "${@:2}"
}

"$work/dpkg" 300 &
busy=$!
trap 'kill "$busy" 2>/dev/null || true; rm -rf "$work"' EXIT
# /proc names the process once it has exec'd: wait for that, up to a bound.
for ((i = 0; i < 500; i++)); do
  [ "$(cat "/proc/$busy/comm" 2>/dev/null)" = dpkg ] && break
  /bin/sleep 0.01
done
busy_pids=$(run 10 apt_busy_pids)
grep -qxF "$busy" <<<"$busy_pids" || fail "apt_busy_pids does not see the running dpkg ($busy)"
echo "ok: a running dpkg is seen without pgrep"

if run 0 wait_for_apt > "$work/out" 2>&1; then fail "wait_for_apt returned 0 at its bound while dpkg ran"; fi
# Another package manager of the machine may be named beside it.
grep -qE "\(pid ([0-9]+ )*$busy( [0-9]+)*\) still runs after 0s" "$work/out" ||
  { cat "$work/out" >&2; fail "the refusal does not name the pid"; }
echo "ok: the wait's bound names what still runs"

( /bin/sleep 1; kill "$busy" ) &
run 600 wait_for_apt > "$work/out" 2>&1 || { cat "$work/out" >&2; fail "wait_for_apt failed while dpkg ended"; }
grep -qE "waiting for the package manager already running \(pid ([0-9]+ )*$busy( [0-9]+)*\)" "$work/out" ||
  { cat "$work/out" >&2; fail "the wait did not say what it waits for"; }
kill -0 "$busy" 2>/dev/null && fail "wait_for_apt returned while dpkg still ran"
echo "ok: the wait ends when dpkg has ended"
