#!/usr/bin/env bash
# The main job: build, then a short smoke run of the library on a fresh simulated device.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
"$build/tests/abi_tests"
"$build/tests/platform_tests" --gtest_filter='SecurityTest.GenuineSignatures*'
