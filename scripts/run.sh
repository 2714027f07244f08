#!/usr/bin/env bash
# The main job: build the factory tool (and the library and services it runs on), then a
# short factory run of facdata on a fresh simulated device.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
"$root/scripts/install-deps.sh"
cmake -S "$root" --preset default -B "$build" >/dev/null
cmake --build "$build" --target facdata -j "${JOBS:-$(nproc)}"
"$root/scripts/demo.sh" "$build/tools/facdata/facdata"
