#!/usr/bin/env bash
# Counts the system calls of one `facdata provision --replace --from` of 19 catalogue items
# and of 1 item on a new version-2 device (strace -c -f, each after a first run that
# provisions the device), and prints the opens (open, openat, openat2) each item past the
# first adds. Usage: scripts/count-opens.sh [FACDATA] (default: build/tools/facdata/facdata).
# The device and key go to a temporary folder under TMPDIR; needs strace and openssl.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
facdata="${1:-$root/build/tools/facdata/facdata}"
work="$(mktemp -d "${TMPDIR:-/tmp}/count-opens.XXXXXX")"
trap 'rm -rf "$work"' EXIT
openssl genrsa -out "$work/private.pem" 2048 2>/dev/null
openssl rsa -in "$work/private.pem" -pubout -out "$work/public.pem" 2>/dev/null
cat >"$work/19.txt" <<'ITEMS'
MACBT = 0123456789AB
MACWLAN = 0123456789AC
SN = SN00000000000001
UDID = UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU
TMMI = PASS
RUNTEST = PASS
MSPES = mspes-result
BSN = BSN0000000000001
CAMERA_SPEC = cam-spec-v2
RUNBTEST = PASS
LANMAC = 0123456789AD
NAL = NAL-12,AB
VBOARDID = VB001
CMEI = abcXYZ012345678
DDC = 0123456789012345
MACWLAN2 = 0123456789AE
MACSLE = 0123456789AF
MACBT2 = 0123456789B0
MACGT = 0123456789B1
ITEMS
head -1 "$work/19.txt" >"$work/1.txt"
"$facdata" init --device "$work/device" --pubkey "$work/public.pem" --service-version 2 >/dev/null
for n in 19 1; do
  run=("$facdata" provision --replace --device "$work/device" --key "$work/private.pem" --from "$work/$n.txt")
  "${run[@]}" >/dev/null
  strace -c -f -o "$work/$n.strace" "${run[@]}" >/dev/null
  echo "== $n item(s)"
  grep -E ' (open|openat|openat2|fsync|renameat|newfstatat|mkdirat|total)$' "$work/$n.strace"
done
opens() { awk '$NF ~ /^(open|openat|openat2)$/ { n += ($4 ~ /^[0-9]+$/ ? $4 : $3) } END { print n + 0 }' "$1"; }
a="$(opens "$work/19.strace")"
b="$(opens "$work/1.strace")"
echo "opens: 19 items $a, 1 item $b, per item past the first $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", (a - b) / 18 }')"
