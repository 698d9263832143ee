#!/usr/bin/env bash
# The filter key options at configure, and the programs' word at start:
# - without -DVANTREL_FILTER_PUBLIC_KEY a build without tests (a device image's) stops at
#   configure naming the option, and goes through with a publisher's key given;
# - a development key only when asked by name (-DVANTREL_DEV_FILTER_KEY=ON), which a
#   publisher's key given with it overrides;
# - every program of the tree under test starts with one WARNING naming the development
#   key's private half when this tree trusts one, and with none otherwise.
#
#   key_options_test.sh SOURCE_DIR WORK_DIR PRIVATE_KEY|none PROGRAM...
set -euo pipefail

[ $# -ge 3 ] || { echo "usage: $0 SOURCE_DIR WORK_DIR PRIVATE_KEY|none PROGRAM..." >&2; exit 2; }
here=$1 work=$2 dev_private=$3
shift 3
[ "$dev_private" = none ] && dev_private=""
# The suite turns the notice off for every test; this one looks at it.
unset VANTREL_DEV_KEY_NOTICE
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/publisher.key" 2>/dev/null
openssl pkey -in "$work/publisher.key" -pubout -out "$work/publisher.pem"

# Configures the project as the device image's recipe does (no tests, no benchmarks).
configure() {
  local tree=$work/tree-$1
  shift
  cmake -S "$here" -B "$tree" -DVANTREL_BUILD_TESTS=OFF -DVANTREL_BUILD_BENCH=OFF "$@" >"$work/out" 2>&1
}
notice() { grep -o 'kPrivateKey\[\] = "[^"]*"' "$work/tree-$1/common/signing/dev_key_notice.cpp"; }

if configure no-key; then cat "$work/out" >&2; fail "an image build without a key configured"; fi
grep -qF -- "-DVANTREL_FILTER_PUBLIC_KEY=/path/to/publisher_public.pem" "$work/out" &&
  grep -qF -- "-DVANTREL_DEV_FILTER_KEY=ON" "$work/out" || { cat "$work/out" >&2; fail "the refusal names neither option"; }
echo "ok: no key: configure stops naming the options"

configure publisher "-DVANTREL_FILTER_PUBLIC_KEY=$work/publisher.pem" || { cat "$work/out" >&2; fail "a publisher's key was refused"; }
grep -q 'development' "$work/out" && { cat "$work/out" >&2; fail "a publisher's build speaks of a development key"; }
[ "$(notice publisher)" = 'kPrivateKey[] = ""' ] || fail "a publisher's build names a private key: $(notice publisher)"
echo "ok: a publisher's key: configured, no development key"

configure dev -DVANTREL_DEV_FILTER_KEY=ON || { cat "$work/out" >&2; fail "a development key asked by name was refused"; }
grep -qF "This build trusts a development filter key" "$work/out" || { cat "$work/out" >&2; fail "no configure warning"; }
[ "$(notice dev)" = "kPrivateKey[] = \"$work/tree-dev/filterstore-keys/dev_filter_signing_key.pem\"" ] ||
  fail "the development build's notice names $(notice dev)"
echo "ok: a development key by name: configured with a warning"

configure both -DVANTREL_DEV_FILTER_KEY=ON "-DVANTREL_FILTER_PUBLIC_KEY=$work/publisher.pem" || { cat "$work/out" >&2; fail "both options refused"; }
[ "$(notice both)" = 'kPrivateKey[] = ""' ] || fail "a publisher's key given with the development option left $(notice both)"
echo "ok: a publisher's key wins over the development option"

# The programs of the tree under test, each started once (--help; what a daemon says
# after is its own): the first line of standard error is the notice, or no notice at all.
for program in "$@"; do
  "$program" --help >/dev/null 2>"$work/err" </dev/null || true
  first=$(head -n 1 "$work/err")
  count=$(grep -c 'trusts a development filter signing key' "$work/err" || true)
  if [ -n "$dev_private" ]; then
    [ "$count" -eq 1 ] && [[ "$first" == "WARNING: this build trusts a development filter signing key"*"private half lies in $dev_private "* ]] ||
      { cat "$work/err" >&2; fail "$(basename "$program"): no single WARNING naming $dev_private first"; }
  else
    [ "$count" -eq 0 ] || { cat "$work/err" >&2; fail "$(basename "$program") of a publisher's build warns of a development key"; }
  fi
done
echo "ok: $# program(s) start as the tree's key says"
