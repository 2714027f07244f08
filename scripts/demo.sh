#!/usr/bin/env bash
# A short factory run on a fresh temporary device: keys and a key check, every catalogue
# item provisioned and read back verified, a record tampered with and refused, commands
# signed and checked, a wrong decode value refused.
set -euo pipefail
facdata="${1:?usage: demo.sh PATH_TO_FACDATA}"
work="$(mktemp -d "${TMPDIR:-/tmp}/facdata-demo.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export ZUV_DEVICE_DIR="$work/device"
step() { printf '\n== %s\n' "$*"; }
fail() { echo "demo: $*" >&2; exit 1; }
# The device's bytes, to show that a refusal changed nothing.
device_sum() { (cd "$ZUV_DEVICE_DIR" && find . -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum); }

step "keygen: the factory key, and a stranger's"
"$facdata" keygen --out "$work/keys"
"$facdata" keygen --out "$work/stranger" >/dev/null

step "init (security service version 2: PSS catalogue) with the factory key's public half"
"$facdata" init --device "$ZUV_DEVICE_DIR" --pubkey "$work/keys/public.pem" --service-version 2 --param ro.hardware=generic

step "key check: the stranger's key is refused before anything is written"
before="$(device_sum)"
if "$facdata" provision --key "$work/stranger/private.pem" MACBT 0123456789AB; then fail "a stranger's key was taken"; fi
[ "$(device_sum)" = "$before" ] || fail "a refused provision changed the device"
echo "refused, device unchanged"

step "provision every catalogue item; each is read back through the library"
"$facdata" provision --key "$work/keys/private.pem" --from "$(dirname "$0")/../examples/catalogue-items.txt"

step "read --all --require-all: the station's gate, every item present and verified"
"$facdata" read --all --require-all || fail "a provisioned item did not verify"

step "tamper with the stored Bluetooth address, then read it"
printf 'F' | dd of="$ZUV_DEVICE_DIR/oeminfo/51" bs=1 seek=0 conv=notrunc status=none
if "$facdata" read MACBT; then fail "a tampered record was accepted"; fi
echo "refused, as it must be"

step "inspect the tampered record with the device's public key: which part broke"
inspected="$("$facdata" inspect --pubkey "$work/keys/public.pem" MACBT)"
echo "$inspected"
grep -q '^  broken: the signed bytes' <<<"$inspected" || fail "inspect did not name the broken part"

step "verify a record copied off the device, with the public key and hun alone"
cp "$ZUV_DEVICE_DIR/oeminfo/52" "$work/macwlan.record"
"$facdata" verify --pubkey "$work/keys/public.pem" --hun "$(od -An -tx1 -v "$ZUV_DEVICE_DIR/security/hun" | tr -d ' \n')" \
  --tag MACWLAN --record "$work/macwlan.record" || fail "a copied record did not verify"

step "sign ^MMIAUTOV1 and ^MMIAUTORUN, check them"
for name in '^MMIAUTOV1' '^MMIAUTORUN'; do
  hex="$("$facdata" command sign --key "$work/keys/private.pem" "$name" c0ffee)"
  echo "$name: ${hex:0:48}..."
  "$facdata" command check "$name" "$hex" c0ffee || fail "$name did not check"
  if "$facdata" command check "$name" "$hex" c0ffef 2>/dev/null; then fail "a wrong decode was accepted"; fi
  echo "the wrong decode value c0ffef is refused"
done

step "demo passed"
