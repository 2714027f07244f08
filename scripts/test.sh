#!/usr/bin/env bash
# Builds everything, the benchmarks included (they must build; they do not run here),
# and runs every test, then checks the installed package and the AArch64 build under
# emulation.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DZUV_BUILD_BENCH=ON
ctest --test-dir "${BUILD_DIR:-$root/build}" --output-on-failure -j "${JOBS:-$(nproc)}"
"$root/scripts/install-test.sh"
BUILD_DIR="${CROSS_BUILD_DIR:-$root/build-aarch64}" "$root/scripts/cross-test.sh"
