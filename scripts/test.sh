#!/usr/bin/env bash
# Builds everything and runs every test, then checks the installed package and the
# AArch64 build under emulation.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
ctest --test-dir "${BUILD_DIR:-$root/build}" --output-on-failure -j "${JOBS:-$(nproc)}"
"$root/scripts/install-test.sh"
BUILD_DIR="${CROSS_BUILD_DIR:-$root/build-aarch64}" "$root/scripts/cross-test.sh"
