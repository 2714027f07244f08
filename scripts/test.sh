#!/usr/bin/env bash
# Checks the sources' layout first (scripts/format-check.sh); builds everything, the
# benchmarks included (they must build; they do not run here), and runs every test; runs
# the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer
# (LeakSanitizer on), the concurrent-reader and ABI tests under ThreadSanitizer and each
# fuzz target for FUZZ_SECONDS (default 20); then checks the installed package, that the
# library builds to the same bytes in two folders, the Debian packages, the arm64 packages
# on an emulated board and the AArch64 build under emulation. Prints the time of each step.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${JOBS:-$(nproc)}"
export JOBS="$jobs"

step_name=""
step_start=0
step() {
  [ -z "$step_name" ] || echo "== $step_name: $((SECONDS - step_start)) s"
  step_name="$1"
  step_start=$SECONDS
  [ -z "$step_name" ] || echo "== $step_name"
}

"$root/scripts/install-deps.sh"

# First and cheap: a file the formatter would change fails the run before anything builds.
step "format"
"$root/scripts/format-check.sh"

step "build and test"
"$root/scripts/build.sh" -DZUV_BUILD_BENCH=ON
ctest --test-dir "${BUILD_DIR:-$root/build}" --output-on-failure -j "$jobs"

step "AddressSanitizer and UndefinedBehaviorSanitizer"
asan="${ASAN_BUILD_DIR:-$root/build-asan}"
# The benchmarks are built once, in the plain build; they do not run here.
BUILD_DIR="$asan" PRESET=asan "$root/scripts/build.sh"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$asan" --output-on-failure -j "$jobs"

step "ThreadSanitizer"
tsan="${TSAN_BUILD_DIR:-$root/build-tsan}"
cmake -S "$root" --preset tsan -B "$tsan" >/dev/null
cmake --build "$tsan" --target concurrency_tests abi_tests platform_tests -j "$jobs"
# The readers on sixteen threads; and the shared library as programs load it.
TSAN_OPTIONS=halt_on_error=1 "$tsan/tests/concurrency_tests"
TSAN_OPTIONS=halt_on_error=1 "$tsan/tests/abi_tests"
# The simulated services' per-thread call counters and shared log file.
TSAN_OPTIONS=halt_on_error=1 "$tsan/tests/platform_tests"

step "fuzz"
BUILD_DIR="${FUZZ_BUILD_DIR:-$root/build-fuzz}" "$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-20}"

step "install"
"$root/scripts/install-test.sh"

step "reproducible build"
"$root/scripts/reproducible-test.sh"

step "Debian packages"
"$root/scripts/package-test.sh"

step "arm64 Debian packages"
# Cross-built in a Debian build root, then the packaged agent on a board of packages,
# reached by the plain build's station.
arm64_debs="${ARM64_DEB_DIR:-$root/build-deb-arm64}"
OUT_DIR="$arm64_debs" "$root/scripts/package-arm64.sh"
DEB_DIR="$arm64_debs" HOST_BUILD_DIR="${BUILD_DIR:-$root/build}" "$root/scripts/package-arm64-test.sh"

step "AArch64"
# Its station is the plain build's facdata.
HOST_BUILD_DIR="${BUILD_DIR:-$root/build}" BUILD_DIR="${CROSS_BUILD_DIR:-$root/build-aarch64}" \
  "$root/scripts/cross-test.sh"
step ""
echo "== total: $SECONDS s"
