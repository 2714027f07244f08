#!/usr/bin/env bash
# The host's station against the AArch64 agent under qemu-aarch64. Runs the commands of
# "Provisioning a board over ssh" in tools/facdata/README.md, taken from the README
# itself, with CONNECT set to the emulated agent on a simulated device folder: once on a
# device of security service version 1 (PKCS#1 v1.5) with a key file, once on a version-2
# (PSS) device with a key in a SoftHSM2 token. Then a stranger's key must be refused and
# leave the device's files as they were, and on the PSS device a PKCS#1 v1.5 record and a
# changed one must read as the host reads them: through the fallback, and refused with
# its reason.
# BUILD_DIR (default: build-aarch64) is the cross build; HOST_BUILD_DIR (default: build)
# the host's, where facdata is built (configured first when missing). AGENT and
# TARGET_ROOT, when given, name the agent and the root that qemu-aarch64 loads its
# libraries from in place of the cross build's (scripts/package-arm64-test.sh: the
# packaged agent on a root of packages).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
fail() { echo "agent-qemu-test: $*" >&2; exit 1; }
if [ -z "${AGENT:-}" ]; then
  cross="${BUILD_DIR:-$root/build-aarch64}"
  [ -f "$cross/CMakeCache.txt" ] || fail "no cross build in $cross (scripts/cross-test.sh makes it)"
  cross="$(cd "$cross" && pwd)"
fi
host="${HOST_BUILD_DIR:-$root/build}"

"$root/scripts/install-deps.sh" softhsm2 libengine-pkcs11-openssl opensc jq
[ -f "$host/CMakeCache.txt" ] || cmake -S "$root" --preset default -B "$host" >/dev/null
cmake --build "$host" --target facdata -j "${JOBS:-$(nproc)}" >/dev/null
host="$(cd "$host" && pwd)"

if [ -n "${AGENT:-}" ]; then
  agent="$AGENT"
  target_root="${TARGET_ROOT:?TARGET_ROOT names the root that the agent loads its libraries from}"
  qemu="$(command -v qemu-aarch64 || command -v qemu-aarch64-static)" || fail "no qemu-aarch64"
else
  agent="$cross/tools/facdata/facdata-agent"
  [ -x "$agent" ] || fail "$agent was not built (the cross build needs nlohmann-json3-dev)"
  cached() { sed -n "s/^$1:[A-Z]*=//p" "$cross/CMakeCache.txt"; }
  qemu="$(cached ZUV_QEMU_AARCH64)"
  target_root="$(cached ZUV_TARGET_ROOT)"
fi
readelf -h "$agent" | grep -q 'Machine:.*AArch64' || fail "$agent is not an AArch64 program"

# The README's block, between its markers.
readme="$root/tools/facdata/README.md"
block="$(sed -n '/<!-- board-over-ssh: begin/,/<!-- board-over-ssh: end -->/p' "$readme" |
  sed -n '/^```sh$/,/^```$/{/^```/d;p}')"
[ -n "$block" ] || fail "no board-over-ssh block in $readme"

work="$(mktemp -d "${TMPDIR:-/tmp}/agent-qemu.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# No device but the one the agent is told of: a station that ignored --connect fails.
unset ZUV_DEVICE_DIR
export PATH="$host/tools/facdata:$PATH"
facdata keygen --out "$work/keys" >/dev/null
facdata keygen --out "$work/stranger" >/dev/null

# A SoftHSM2 token of its own, as in "Keys in a token".
export SOFTHSM2_CONF="$work/softhsm2.conf" PKCS11_MODULE_PATH=/usr/lib/softhsm/libsofthsm2.so
mkdir "$work/tokens"
echo "directories.tokendir = $work/tokens" >"$SOFTHSM2_CONF"
softhsm2-util --init-token --free --label factory --pin 4321 --so-pin 87654321 >/dev/null
pkcs11-tool --module "$PKCS11_MODULE_PATH" --token-label factory --login --pin 4321 \
  --keypairgen --key-type rsa:2048 --label fackey >/dev/null
(umask 077 && echo 4321 >"$work/pin")
token="pkcs11:token=factory;object=fackey;pin-source=file:$work/pin"
facdata getpub --key "$token" --out "$work/token.pem" >/dev/null

# The device's files and their bytes.
device_sum() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }

# One board: a device folder of the given service version for the key's public half, the
# README's block run against its agent under emulation, then a stranger's key refused.
board() {
  local version="$1" key="$2" pubkey="$3" run="$work/v$1"
  echo "== service version $version, key $key"
  mkdir "$run"
  facdata init --device "$run/device" --pubkey "$pubkey" --service-version "$version" >/dev/null
  cp "$root/examples/catalogue-items.txt" "$run/items.txt"
  local connect="'$qemu' -L '$target_root' '$agent' --device '$run/device'"
  (cd "$run" && CONNECT="$connect" KEY="$key" bash -euo pipefail -c "$block") ||
    fail "the README's commands failed on the version-$version device"

  local before status=0
  before="$(device_sum "$run/device")"
  facdata provision --connect "$connect" --key "$work/stranger/private.pem" --replace MACBT 0123456789FF ||
    status=$?
  [ "$status" -eq 1 ] || fail "a stranger's key: exit $status, not a refusal (1)"
  [ "$(device_sum "$run/device")" = "$before" ] || fail "a refused key changed the version-$version device"
  echo "a stranger's key is refused; the device is unchanged"

  # A PKCS#1 v1.5 record on a PSS device reads through the fallback, and a changed record
  # is refused: the emulated agent finds both through the security service, and says them
  # as the host's station does reading the same folder itself.
  if [ "$version" -eq 2 ]; then
    facdata provision --connect "$connect" --key "$key" --scheme pkcs1 --replace SN 0123456789ABCDEF >/dev/null ||
      fail "a PKCS#1 v1.5 SN record could not be written on the version-2 device"
    local record="$run/device/oeminfo/51"
    printf 'F' | dd of="$record" bs=1 seek=0 conv=notrunc status=none
    local emulated on_host
    emulated="$(facdata --json read --connect "$connect" --all | jq -S '[.items[] | {tag, status, scheme, fallback, reason}]')" || true
    on_host="$(facdata --json read --device "$run/device" --all | jq -S '[.items[] | {tag, status, scheme, fallback, reason}]')" || true
    [ -n "$emulated" ] && [ "$emulated" = "$on_host" ] ||
      fail "the emulated agent and the host read the device differently:"$'\n'"$emulated"$'\n'"$on_host"
    jq -e '.[] | select(.tag == "SN") | .status == "verified" and .fallback == true' <<<"$emulated" >/dev/null ||
      fail "the PKCS#1 v1.5 SN record is not read through the fallback: $emulated"
    jq -e '.[] | select(.tag == "MACBT") | .status == "refused" and (.reason | length > 0)' <<<"$emulated" >/dev/null ||
      fail "the changed MACBT record is not refused with a reason: $emulated"
    echo "the fallback and a refusal's reason are the host's"
  fi
}

board 1 "$work/keys/private.pem" "$work/keys/public.pem"
board 2 "$token" "$work/token.pem"
echo "== the station on the host and the AArch64 agent agree"
