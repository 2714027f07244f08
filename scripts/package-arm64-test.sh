#!/usr/bin/env bash
# The arm64 packages on an emulated board. The board is a root that nothing from this
# tree reaches: the agent's package and what its Depends take, each only unpacked
# (mmdebstrap's extract variant, so nothing runs for arm64 while it is made), from a
# repository of the packages in DEB_DIR (default build-deb-arm64/, which
# scripts/package-arm64.sh makes) beside Debian's arm64 archive. So the runtime library
# comes by the agent's dependency on it and the simulated platform as the one provider of
# the virtual package zuvevuzevirerer-platform: a dependency the packages fail to name is
# missing on the board. Every library the packaged agent loads under qemu-aarch64 must be
# a file of that root. Then the host's station (HOST_BUILD_DIR, default build/, builds
# facdata when needed) provisions every catalogue item through the packaged agent with
# --connect, reads them back verified and signs and checks commands, on a version-1 and
# a version-2 device (scripts/agent-qemu-test.sh).
# SUITE (default bookworm) and MIRROR (default http://deb.debian.org/debian) choose the
# archive, as for the packages' build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
fail() { echo "package-arm64-test: $*" >&2; exit 1; }
deb_dir="${DEB_DIR:-$root/build-deb-arm64}"
suite="${SUITE:-bookworm}"
mirror="${MIRROR:-http://deb.debian.org/debian}"

"$root/scripts/install-deps.sh" mmdebstrap
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
installed qemu-user-static || "$root/scripts/install-deps.sh" qemu-user

work="$(mktemp -d "${TMPDIR:-/tmp}/package-arm64.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# The packages built, as a repository the board's apt reads.
mkdir "$work/repo"
for deb in "$deb_dir"/*_arm64.deb; do
  case "$deb" in *-dbgsym_*) ;; *) cp "$deb" "$work/repo/" ;; esac
done
ls "$work"/repo/facdata-agent_*_arm64.deb >/dev/null 2>&1 || fail "no arm64 facdata-agent in $deb_dir (scripts/package-arm64.sh)"
(cd "$work/repo" && dpkg-scanpackages --multiversion . >Packages 2>/dev/null)

echo "== the board: the agent's package and its dependencies"
board="$work/board"
mmdebstrap --quiet --variant=extract --architectures=arm64 --include=facdata-agent \
  "$suite" "$board" "deb [trusted=yes] copy://$work/repo ./" "deb $mirror $suite main" "deb $mirror $suite-updates main"
agent="$board/usr/bin/facdata-agent"
[ -x "$agent" ] || fail "the board has no /usr/bin/facdata-agent"

# What the loader maps for the agent, under the board's root: each one a file of it (a
# path qemu does not find under the root it looks up on the host instead).
qemu="$(command -v qemu-aarch64 || command -v qemu-aarch64-static)"
loaded="$("$qemu" -L "$board" -E LD_TRACE_LOADED_OBJECTS=1 "$agent")" || fail "the agent's libraries: $loaded"
printf '%s\n' "$loaded"
! grep -q 'not found' <<<"$loaded" || fail "the board lacks a library of the agent"
paths="$(sed -n 's/.*=> \(\/[^ ]*\) (0x.*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) (0x.*/\1/p' <<<"$loaded")"
# The kernel's vDSO, where the emulator maps one, is no file.
[ "$(wc -l <<<"$paths")" -eq "$(grep '(0x' <<<"$loaded" | grep -vc 'linux-vdso')" ] || fail "a library without a path"
while IFS= read -r path; do
  [ -e "$board$path" ] || fail "$path is not a file of the board"
done <<<"$paths"
grep -q '/libzuvevuzevirerer_shared\.so\.1 ' <<<"$loaded" || fail "the agent does not load the library"
grep -q '/liboeminfo_shared\.so ' <<<"$loaded" || fail "the agent does not load the platform's services"

echo "== the host's station through the packaged agent"
AGENT="$agent" TARGET_ROOT="$board" "$root/scripts/agent-qemu-test.sh"
