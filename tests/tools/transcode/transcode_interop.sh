#!/usr/bin/env bash
# Checks the conversion tool against independent implementations of its formats:
# protoc reads the tool's wire output and writes wire input the tool reads; openssl
# verifies the tool's signed output (RSASSA-PSS, SHA-256, salt of 32 bytes) and signs a
# container the tool reads as "signed" and as "vantrel".
#   transcode_interop.sh <tool> <schema root> <fixtures> <key directory> [<built-in signing key>]
set -euo pipefail

tool=$1
schema=$2
fixtures=$3
keys=$4
signing_key=${5:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-transcode-interop-XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

decode() { protoc -I "$schema" --decode=oxi.endpoint.FilterSlot oxi/endpoint/filter_slot.proto; }

# protoc -> tool -> JSON -> tool -> wire -> protoc
protoc -I "$schema" --encode=oxi.endpoint.FilterSlot oxi/endpoint/filter_slot.proto \
  < "$fixtures/slot.txtpb" > "$work/encoded.wire"
"$tool" --in-fmt wire -i "$work/encoded.wire" -o "$work/slot.json"
grep -q '"name": "from protoc"' "$work/slot.json" || fail "the tool lost the slot read from protoc's encoding"
grep -q '"high": "18446744073709551615"' "$work/slot.json" || fail "the 64-bit id did not come through"
"$tool" -i "$work/slot.json" -f wire -o "$work/tool.wire"
decode < "$work/tool.wire" > "$work/tool.txt" || fail "protoc cannot decode the tool's wire output"
decode < "$work/encoded.wire" > "$work/encoded.txt"
diff -u "$work/encoded.txt" "$work/tool.txt" > /dev/null || fail "protoc decodes the tool's output differently"
grep -q 'name: "from protoc"' "$work/tool.txt" || fail "protoc's decoding lacks the slot name"

if [ -z "$signing_key" ]; then
  echo "transcode interop: OK (signing skipped: no development key in this build)"
  exit 0
fi
public_key="$keys/builtin_filter_public_key.pem"
pss=(-sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32)

# tool -> openssl: bytes 7-262 are the signature of bytes 263 to the end.
KEY="$(cat "$signing_key")" "$tool" -i "$work/slot.json" -f signed -o "$work/tool.signed"
tail -c +264 "$work/tool.signed" > "$work/signed_part.bin"
head -c 263 "$work/tool.signed" | tail -c 256 > "$work/signature.bin"
openssl dgst "${pss[@]}" -verify "$public_key" -signature "$work/signature.bin" "$work/signed_part.bin" > /dev/null \
  || fail "openssl refuses the tool's signature"
cmp -s <(tail -c +268 "$work/tool.signed") "$work/tool.wire" || fail "the signed payload is not the slot's wire form"

# openssl -> tool: a container assembled around openssl's signature, key id 1.
{ printf '\x00\x00\x00\x01'; cat "$work/tool.wire"; } > "$work/openssl_part.bin"
openssl dgst "${pss[@]}" -sign "$signing_key" -out "$work/openssl.sig" "$work/openssl_part.bin"
{ printf '\x46\x58\xf1\x1f\x01\x01\x00'; cat "$work/openssl.sig" "$work/openssl_part.bin"; } > "$work/openssl.signed"
for format in signed vantrel; do
  "$tool" --in-fmt "$format" -i "$work/openssl.signed" -f wire -o "$work/from_openssl.wire" \
    || fail "the tool refuses openssl's container as $format"
  cmp -s "$work/from_openssl.wire" "$work/tool.wire" || fail "openssl's container read as $format differs"
  "$tool" --in-fmt "$format" -f wire < "$work/openssl.signed" > "$work/from_pipe.wire" \
    || fail "the tool refuses openssl's container as $format on a pipe"
  cmp -s "$work/from_pipe.wire" "$work/tool.wire" || fail "openssl's container read from a pipe as $format differs"
done
# and a changed byte is refused
cp "$work/openssl.signed" "$work/bad.signed"
printf 'Z' | dd of="$work/bad.signed" bs=1 seek=300 conv=notrunc status=none
if "$tool" --in-fmt signed -i "$work/bad.signed" -f wire > /dev/null 2>&1; then
  fail "the tool accepts a changed container"
fi

echo "transcode interop: OK"
