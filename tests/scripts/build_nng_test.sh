#!/usr/bin/env bash
# scripts/build-nng --check: the tree's series applies exactly to the kept Debian source,
# and every way a series or a source can go wrong stops it, naming what is wrong. A patch
# that only fuzz or an offset would fit is the case that matters: a plain `patch` takes it
# and exits 0 (each such fixture is checked to be one), and the code lands in the wrong
# place. Exit 77 (skipped) where the source was never fetched (scripts/bootstrap).
#
#   build_nng_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 SOURCE_DIR WORK_DIR" >&2; exit 2; }
here=$1 work=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

source_dir=$here/build/deps/nng-source
[ -f "$source_dir/nng_1.5.2-2.dsc" ] ||
  { echo "skipped: no nng source in $source_dir (scripts/bootstrap fetches it)"; exit 77; }

rm -rf "$work"
mkdir -p "$work"
out=$work/out.log

# Runs build-nng --check with the patches of $1 and the source of $2.
check() {
  VANTREL_NNG_PATCHES=$1 VANTREL_NNG_SOURCE=$2 TMPDIR=$work "$here/scripts/build-nng" --check >"$out" 2>&1
}

check "$here/third_party/nng" "$source_dir" || { cat "$out" >&2; fail "the tree's series does not apply"; }

# Copies the tree's patches into a folder of its own for one case.
patches_copy() {
  rm -rf "$work/$1"
  cp -a "$here/third_party/nng" "$work/$1"
  echo "$work/$1"
}

# A fixture meant to need fuzz or an offset must still go in with the patch defaults
# build-nng used to apply with, or it shows nothing.
plain_patch_takes() {
  local tree=$work/plain
  rm -rf "$tree" "$work/plain-unpack"
  mkdir -p "$work/plain-unpack"
  dpkg-source --no-check -x "$source_dir/nng_1.5.2-2.dsc" "$work/plain-unpack/nng" >/dev/null 2>&1
  mv "$work/plain-unpack/nng" "$tree"
  rm -rf "$work/plain-unpack"
  local p
  while read -r p; do
    case "$p" in ''|'#'*) continue ;; esac
    patch -d "$tree" -p1 --forward --quiet < "$1/$p" >/dev/null || fail "fixture $1: plain patch refuses $p too"
  done < "$1/series"
}

# case | what is changed | text the refusal must hold
fuzz=$(patches_copy fuzz)
sed -i 's/^ \tnni_mtx_lock(&s->s_pipe_cbs_mtx);$/ \tnni_mtx_lock(\&s->s_pipe_cbs_mtx); \/\/ moved/' "$fuzz/pipe-events.patch"
offset=$(patches_copy offset)
sed -i 's/^@@ -1705,7 +1705,17 @@$/@@ -1690,7 +1690,17 @@/' "$offset/pipe-events.patch"
unlisted=$(patches_copy unlisted)
cp "$unlisted/req-send.patch" "$unlisted/zz-extra.patch"
missing=$(patches_copy missing)
rm "$missing/rep-order.patch"
swapped=$(patches_copy swapped)
awk '$0 == "rep-dispatch.patch" { held = $0; next } { print } $0 == "rep-order.patch" { print held }' \
  "$here/third_party/nng/series" > "$swapped/series"
for c in fuzz offset; do
  cmp -s "$here/third_party/nng/pipe-events.patch" "$work/$c/pipe-events.patch" && fail "fixture $c changed nothing"
  plain_patch_takes "$work/$c"
done

while IFS='|' read -r name dir expect; do
  if check "$dir" "$source_dir"; then
    cat "$out" >&2
    fail "$name: build-nng --check passed"
  fi
  grep -qF -- "$expect" "$out" || { cat "$out" >&2; fail "$name: the refusal does not say '$expect'"; }
  echo "ok: $name"
done <<CASES
context that only fuzz fits|$fuzz|pipe-events.patch does not apply exactly
hunk that only an offset fits|$offset|pipe-events.patch does not apply exactly
a patch the series leaves out|$unlisted|zz-extra.patch is not in
a series naming a missing patch|$missing|names rep-order.patch, which
a patch before the one it needs|$swapped|rep-order.patch does not apply exactly
CASES

# A source other than the recorded one: one byte of the upstream tarball changed, and a
# later Debian revision's patches in place of the recorded ones.
for c in tarball debian; do
  src=$work/source-$c
  rm -rf "$src"
  mkdir -p "$src"
  cp "$source_dir"/nng_1.5.2.orig.tar.gz "$source_dir"/nng_1.5.2-2.debian.tar.xz "$source_dir"/nng_1.5.2-2.dsc "$src/"
  case $c in
    tarball) file=nng_1.5.2.orig.tar.gz; printf 'x' | dd of="$src/$file" bs=1 seek=1000 conv=notrunc status=none ;;
    debian) file=nng_1.5.2-2.debian.tar.xz; printf 'more' >> "$src/$file" ;;
  esac
  if check "$here/third_party/nng" "$src"; then cat "$out" >&2; fail "source-$c: build-nng --check passed"; fi
  grep -qF "does not hold Debian 12's nng 1.5.2-2 source" "$out" && grep -qF "$file" "$out" ||
    { cat "$out" >&2; fail "source-$c: the refusal does not name the source and $file"; }
  echo "ok: source-$c"
done
rm -rf "$work"
