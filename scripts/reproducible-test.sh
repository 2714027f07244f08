#!/usr/bin/env bash
# Builds the shared library twice, from copies of HEAD in two folders of different names
# and lengths (one build folder among its sources, the other beside them), with the
# default preset and no installed run path (as debian/rules), and compares the two
# libraries byte for byte: as built (debug information and all), stripped, and installed
# (cmake --install, its run path removed). A folder's name that reaches the library fails it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${JOBS:-$(nproc)}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

sources=("$work/a/src" "$work/a-longer-folder/sources")
builds=("$work/a/src/build" "$work/a-longer-folder/out")
libraries=()
for i in 0 1; do
  mkdir -p "${sources[$i]}"
  git -C "$root" archive --format=tar HEAD | tar -x -C "${sources[$i]}"
  cmake -S "${sources[$i]}" --preset default -B "${builds[$i]}" \
    -DZUV_BUILD_TESTS=OFF -DZUV_BUILD_TOOLS=OFF -DZUV_BUILD_BENCH=OFF -DZUV_INSTALL_RPATH= >/dev/null
  cmake --build "${builds[$i]}" --target zuvevuzevirerer_shared -j "$jobs" >/dev/null
  library="$(readlink -f "${builds[$i]}/src/libzuvevuzevirerer_shared.so")"
  strip -o "$library.stripped" "$library"
  cmake --install "${builds[$i]}" --component runtime --prefix "${builds[$i]}/image" >/dev/null
  cp "$(find "${builds[$i]}/image" -name "$(basename "$library")")" "$library.installed"
  libraries+=("$library")
done

status=0
for suffix in "" .stripped .installed; do
  if cmp "${libraries[0]}$suffix" "${libraries[1]}$suffix"; then
    echo "the same bytes: $(basename "${libraries[0]}$suffix") ($(stat -c %s "${libraries[0]}$suffix") bytes)"
  else
    status=1
  fi
done
[ "$status" -eq 0 ] || echo "reproducible-test: the library depends on the folder it is built in" >&2
exit "$status"
