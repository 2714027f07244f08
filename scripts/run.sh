#!/usr/bin/env bash
# The main job: build, then a short factory run of facdata on a fresh simulated device.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
"$root/scripts/demo.sh" "$build/tools/facdata/facdata"
