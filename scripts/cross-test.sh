#!/usr/bin/env bash
# Cross-builds the library, its platform services, facdata-agent and every test for
# AArch64 into BUILD_DIR (default: build-aarch64), runs the tests under qemu-aarch64 and
# the host's facdata against the emulated agent (scripts/agent-qemu-test.sh), then
# installs the build and runs the examples against it (scripts/install-test.sh).
# Installs the cross toolchain and emulator when missing. The arm64 OpenSSL and
# GoogleTest packages are used when installed system-wide; otherwise they are
# downloaded once and unpacked into the build dir: installing them would make apt
# upgrade the host's own libc6 and libssl3 whenever the archive has moved past the
# installed versions, since multi-arch copies of a package must match exactly.
# Extra arguments go to the CMake configure step.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-aarch64}"
mkdir -p "$build" && build="$(cd "$build" && pwd)"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
installed g++-aarch64-linux-gnu || missing+=(g++-aarch64-linux-gnu)
installed qemu-user || installed qemu-user-static || missing+=(qemu-user)
# The agent's JSON package is header-only and the same on every architecture: the host's
# copy serves the cross build.
installed nlohmann-json3-dev || missing+=(nlohmann-json3-dev)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

target_packages=(libssl-dev:arm64 libssl3:arm64 libgtest-dev:arm64 libgmock-dev:arm64)
extra_args=()
system_wide=1
for package in "${target_packages[@]}"; do
  installed "$package" || system_wide=0
done
if [ "$system_wide" -eq 0 ]; then
  extra="$build/arm64-packages"
  if [ ! -f "$extra/.unpacked" ]; then
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
      $sudo dpkg --add-architecture arm64
      $sudo apt-get update
    elif ! apt-cache show libssl-dev:arm64 >/dev/null 2>&1; then
      $sudo apt-get update
    fi
    rm -rf "$extra" && mkdir -p "$extra/debs"
    # Stale lists may name versions the archive no longer holds: refresh once.
    (cd "$extra/debs" && { apt-get download "${target_packages[@]}" ||
      { $sudo apt-get update && apt-get download "${target_packages[@]}"; }; })
    for deb in "$extra"/debs/*.deb; do dpkg-deb -x "$deb" "$extra"; done
    touch "$extra/.unpacked"
  fi
  extra_args=(-DZUV_TARGET_EXTRA_ROOT="$extra")
fi

BUILD_DIR="$build" "$root/scripts/build.sh" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" "${extra_args[@]}" "$@"
ctest --test-dir "$build" --output-on-failure -j "${JOBS:-$(nproc)}"
# The host's station against this build's agent under emulation, the README's commands.
BUILD_DIR="$build" "$root/scripts/agent-qemu-test.sh"
BUILD_DIR="$build" "$root/scripts/install-test.sh"
