#!/usr/bin/env bash
# Installs the build in BUILD_DIR (default: build) into a temporary prefix, then builds
# the examples against it with pkg-config and with find_package, and runs them on a
# simulated device. Also checks that the runtime component alone is just the library.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
name=zuvevuzevirerer_shared

cmake --install "$build" --prefix "$prefix" >/dev/null

# Security service version 2 selects the PSS catalogue: seeing it proves the installed
# library reached the installed platform services through its run path.
mkdir -p "$work/device/security"
echo 2 >"$work/device/security/version"
export ZUV_DEVICE_DIR="$work/device"
unset LD_LIBRARY_PATH
run() {
  local out
  out="$("$@")"
  printf '%s\n' "$out"
  grep -q RSA2048_SHA256_PSS <<<"$out" || { echo "$1: not the catalogue of the device" >&2; return 1; }
}

echo "== pkg-config"
PKG_CONFIG_PATH="$(dirname "$(find "$prefix" -name "$name.pc")")"
export PKG_CONFIG_PATH
libdir="$(pkg-config --variable=libdir "$name")"
read -r -a flags <<<"$(pkg-config --cflags --libs "$name")"
cc -std=c99 -Wall -Wextra -Wpedantic -Werror "$root/examples/consumer.c" "${flags[@]}" \
  -Wl,-rpath,"$libdir" -o "$work/pc_consumer_c"
c++ -std=c++20 -Wall -Wextra -Wpedantic -Werror "$root/examples/consumer.cpp" "${flags[@]}" \
  -Wl,-rpath,"$libdir" -o "$work/pc_consumer_cpp"
run "$work/pc_consumer_c" MACWLAN2
run "$work/pc_consumer_cpp"

echo "== find_package"
cmake -S "$root/examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/examples" >/dev/null
run "$work/examples/consumer_c"
run "$work/examples/consumer_cpp"

echo "== runtime component"
cmake --install "$build" --prefix "$work/image" --component runtime >/dev/null
files="$(cd "$work/image" && find . -mindepth 1 ! -type d | sed 's|.*/||' | sort | tr '\n' ' ')"
soname="$(objdump -p "$build/src/lib$name.so" | awk '$1 == "SONAME" { print $2 }')"
expected="$(printf '%s\n' "$soname" "$(basename "$(readlink -f "$build/src/lib$name.so")")" | sort | tr '\n' ' ')"
[ "$files" = "$expected" ] || { echo "runtime component holds: $files; expected: $expected" >&2; exit 1; }
echo "$files"
