#!/usr/bin/env bash
# Checks the signed container against an independent RSASSA-PSS implementation:
# a container this project signs verifies with openssl (SHA-256, MGF1-SHA-256, salt of
# 32 bytes), a signature openssl makes over the same bytes verifies with this project,
# and the key fingerprint is the SSH SHA-256 fingerprint of the key.
#   signature_interop.sh <sign_tool> <key directory> [<built-in signing key>]
set -euo pipefail

tool=$1
keys=$2
builtin_key=${3:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-interop-XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# The signed part of a container (key id and payload) and its signature.
split_container() {
  tail -c +264 "$1" > "$2"
  head -c 263 "$1" | tail -c 256 > "$3"
}

check_pair() {
  local priv=$1 pub=$2 key_id=$3 verify_with=$4
  local c="$work/c.bin" data="$work/data.bin" sig="$work/sig.bin"

  # project -> openssl
  printf 'filter payload \001\002\003 for interop' > "$work/payload.bin"
  "$tool" sign "$priv" "$key_id" "$work/payload.bin" "$c"
  split_container "$c" "$data" "$sig"
  openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 \
    -verify "$pub" -signature "$sig" "$data" > /dev/null || fail "openssl refuses the project's signature"
  # openssl must also refuse a changed payload (the check above is not vacuous)
  printf 'X' | dd of="$data" bs=1 seek=10 conv=notrunc status=none
  if openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 \
      -verify "$pub" -signature "$sig" "$data" > /dev/null 2>&1; then
    fail "openssl accepts a changed payload"
  fi

  # openssl -> project: same signed bytes, signature made by openssl
  split_container "$c" "$data" "$sig"
  openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 \
    -sign "$priv" -out "$work/osig.bin" "$data"
  [ "$(wc -c < "$work/osig.bin")" -eq 256 ] || fail "openssl signature is not 256 bytes"
  { head -c 7 "$c"; cat "$work/osig.bin" "$data"; } > "$work/oc.bin"
  "$tool" verify "$verify_with" "$work/oc.bin" > /dev/null || fail "the project refuses openssl's signature ($verify_with)"
  # any other salt length is accepted too
  openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:20 \
    -sign "$priv" -out "$work/osig20.bin" "$data"
  { head -c 7 "$c"; cat "$work/osig20.bin" "$data"; } > "$work/oc20.bin"
  "$tool" verify "$verify_with" "$work/oc20.bin" > /dev/null || fail "the project refuses a 20-byte salt"
  # and a flipped payload byte is refused
  cp "$work/oc.bin" "$work/bad.bin"
  printf 'Y' | dd of="$work/bad.bin" bs=1 seek=280 conv=notrunc status=none
  if "$tool" verify "$verify_with" "$work/bad.bin" > /dev/null; then
    fail "the project accepts a changed payload"
  fi
}

check_pair "$keys/test_other_2048.pem" "$keys/test_other_2048.pem.pub" 2 "$keys/test_other_2048.pem.pub"
if [ -n "$builtin_key" ]; then
  check_pair "$builtin_key" "$keys/builtin_filter_public_key.pem" 1 builtin
fi

# Fingerprint: the SHA-256 of the key's SSH wire form, computed from openssl's modulus.
for pub in "$keys/test_other_2048.pem.pub" "$keys/builtin_filter_public_key.pem"; do
  modulus=$(openssl rsa -pubin -in "$pub" -noout -modulus | sed 's/^Modulus=//')
  n_len=$(( ${#modulus} / 2 + 1 ))
  wire_hex="000000077373682d72736100000003010001$(printf '%08x' "$n_len")00${modulus}"
  expected="SHA256:$(printf '%s' "$wire_hex" | sed 's/../\\x&/g' | xargs -0 printf '%b' \
    | openssl dgst -sha256 -binary | openssl base64 -A | tr -d '=')"
  actual=$("$tool" fingerprint "$pub")
  [ "$actual" = "$expected" ] || fail "fingerprint of $pub: $actual, expected $expected"
  if command -v ssh-keygen > /dev/null; then
    ssh-keygen -i -m PKCS8 -f "$pub" > "$work/key.ssh"
    sshfp=$(ssh-keygen -lf "$work/key.ssh" | awk '{print $2}')
    [ "$actual" = "$sshfp" ] || fail "fingerprint of $pub: $actual, ssh-keygen says $sshfp"
  fi
done

echo "signature interop: OK"
