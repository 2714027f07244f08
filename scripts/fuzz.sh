#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan and UBSan) into BUILD_DIR (default:
# build-fuzz) and runs each for SECONDS (default 20) on its seed corpus in fuzz/corpus,
# JOBS of them at a time (default: one a core).
# New inputs collect in BUILD_DIR/fuzz-corpus, so a later run goes on from there; the
# committed seeds are left as they are. A failing input is saved in BUILD_DIR/fuzz-artifacts.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-20}"
build="${BUILD_DIR:-$root/build-fuzz}"

"$root/scripts/install-deps.sh" clang libclang-rt-14-dev

cmake -S "$root" --preset fuzz -B "$build" >/dev/null
# The fuzz targets and the shared library, which must link in this build too (the rest of
# the default target builds here as well, but is not needed to fuzz).
cmake --build "$build" --target fuzz zuvevuzevirerer_shared -j "${JOBS:-$(nproc)}"

# One target a core, JOBS at once: each is single-threaded.
run_target() {
  local name="$1" seeds="$2"
  local corpus="$build/fuzz-corpus/$name" log="$build/fuzz-$name.log"
  mkdir -p "$corpus"
  if "$build/fuzz/${name}_fuzzer" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$build/fuzz-artifacts/$name-" "$corpus" "$seeds" >"$log" 2>&1; then
    echo "fuzz: $name: $(sed -n 's/^stat::number_of_executed_units: *//p' "$log") inputs in ${seconds}s," \
      "corpus $(find "$corpus" -type f | wc -l) files"
  else
    tail -n 60 "$log" >&2
    echo "fuzz: $name FAILED (log: $log)" >&2
    touch "$build/fuzz-failed"
  fi
}

mkdir -p "$build/fuzz-artifacts"
rm -f "$build/fuzz-failed"
parallel="${JOBS:-$(nproc)}"
for seeds in "$root"/fuzz/corpus/*/; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  run_target "$(basename "$seeds")" "$seeds" &
done
wait
[ ! -e "$build/fuzz-failed" ]
