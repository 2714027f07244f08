#!/usr/bin/env bash
# Configures and builds into BUILD_DIR (default: build) with the configure preset PRESET
# (default: default, RelWithDebInfo with warnings as errors; see CMakePresets.json).
# Extra arguments go to the CMake configure step.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake -S "$root" --preset "${PRESET:-default}" -B "$build" "$@" >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}"
