#!/usr/bin/env bash
# Builds into BUILD_DIR (default: build) and runs the benchmarks: five repetitions of
# each, interleaved at random, reported as mean, median, spread, then a summary of every
# comparison with its ratio and goal. Two programs run in turn: zuv_bench on the simulated
# services, zuv_bench_lib with the services answered from memory. Extra arguments go to
# both (e.g. --benchmark_filter=Hex); later flags override the defaults.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
JOBS="${JOBS:-4}" "$root/scripts/build.sh" -DZUV_BUILD_BENCH=ON >/dev/null
for program in zuv_bench zuv_bench_lib; do
  "$build/bench/$program" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_enable_random_interleaving=true "$@"
done
