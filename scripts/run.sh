#!/usr/bin/env bash
# The main job: build the factory tool, its device agent (which the manual's `--connect`
# and line examples start on the host) and the library and services they run on, then a
# short factory run of facdata on a fresh simulated device.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
"$root/scripts/install-deps.sh"
cmake -S "$root" --preset default -B "$build" >/dev/null
cmake --build "$build" --target facdata facdata-agent -j "${JOBS:-$(nproc)}"
"$root/scripts/demo.sh" "$build/tools/facdata/facdata"
