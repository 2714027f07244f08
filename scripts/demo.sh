#!/usr/bin/env bash
# A short factory run on a fresh temporary device: keys, device, every catalogue item
# provisioned and read back verified, one record tampered with and refused, a command
# signed and checked, a wrong decode value refused.
set -euo pipefail
facdata="${1:?usage: demo.sh PATH_TO_FACDATA}"
work="$(mktemp -d "${TMPDIR:-/tmp}/facdata-demo.XXXXXX")"
trap 'rm -rf "$work"' EXIT
device="$work/device"
# The library's log lines go to a file; the steps that expect a refusal show theirs.
export ZUV_LOG_FILE="$work/library.log"
: > "$ZUV_LOG_FILE"
shown=0
step() { shown=$(wc -l < "$ZUV_LOG_FILE"); printf '\n== %s\n' "$*"; }
show_log() { tail -n +"$((shown + 1))" "$ZUV_LOG_FILE" | sed 's/^/   library: /'; shown=$(wc -l < "$ZUV_LOG_FILE"); }
fail() { echo "demo: $*" >&2; exit 1; }

step "keygen"
"$facdata" keygen --out "$work"

step "init (security service version 2: PSS catalogue)"
"$facdata" init --device "$device" --pubkey "$work/public.pem" --version 2 --param ro.hardware=generic

step "provision every catalogue item"
cat > "$work/items.txt" <<'ITEMS'
MACBT=0123456789AB
MACWLAN=0123456789AC
SN=SN00000000000001
UDID=UDID000000000000000000000000000000000000000000000000000000000001
TMMI=PASS
RUNTEST=PASS
MSPES=mspes-result-ok
BSN=BSN0000000000001
CAMERA_SPEC=camera-spec-v2
RUNBTEST=PASS
LANMAC=0123456789AD
NAL=NAL-2026,AB
VBOARDID=VB001
CMEI=abcXYZ012345678
DDC=0123456789012345
MACWLAN2=0123456789AE
MACSLE=0123456789AF
MACBT2=0123456789B0
MACGT=0123456789B1
ITEMS
"$facdata" provision --device "$device" --key "$work/private.pem" --from "$work/items.txt"

step "read --all"
"$facdata" read --device "$device" --all || fail "a provisioned item did not verify"

step "tamper with the stored Bluetooth address, then read it"
printf 'F' | dd of="$device/oeminfo/51" bs=1 seek=0 conv=notrunc status=none
if "$facdata" read --device "$device" MACBT; then fail "a tampered record was accepted"; fi
show_log
echo "refused, as it must be"

step "sign ^MMIAUTOV1 and ^MMIAUTORUN, check them"
for name in '^MMIAUTOV1' '^MMIAUTORUN'; do
  hex="$("$facdata" command sign --key "$work/private.pem" --device "$device" "$name" c0ffee)"
  echo "$name: ${hex:0:48}..."
  "$facdata" command check --device "$device" "$name" "$hex" c0ffee || fail "$name did not check"
  shown=$(wc -l < "$ZUV_LOG_FILE")
  if "$facdata" command check --device "$device" "$name" "$hex" c0ffef; then fail "a wrong decode was accepted"; fi
  show_log | grep -v 'tlv type\|tlv len\|CheckPropValue' || true
done

step "demo passed"
