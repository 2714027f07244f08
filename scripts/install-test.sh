#!/usr/bin/env bash
# Installs the build in BUILD_DIR (default: build) into a temporary prefix, then builds
# the examples against it with pkg-config and with find_package, using the build's own
# compilers, and runs them on a simulated device (under its emulator for a cross build).
# Also checks that no installed program or library has a run path entry the loader would
# take from the current directory, that pkg-config gives plain paths, that each install
# component alone holds what it names (the runtime just the library) and no other's
# files, and that the station's and the device's components, installed together, run.
# With INSTALLED_PREFIX (for example /usr, where the packages installed it) it builds
# and runs the examples against what is installed there with the system's compilers,
# and needs no build. DEVICE_DIR names a device to run them on (its security service
# version 2) instead of one made here.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="${INSTALLED_PREFIX:-$work/prefix}"
name=zuvevuzevirerer_shared

runner=()
cmake_args=()
link_args=()
if [ -n "${INSTALLED_PREFIX:-}" ]; then
  build=""
  cc="${CC:-cc}"
  cxx="${CXX:-c++}"
  toolchain=""
else
  build="$(cd "${BUILD_DIR:-$root/build}" && pwd)"
  cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
  toolchain="$(cached CMAKE_TOOLCHAIN_FILE)"
fi
if [ -n "$build" ] && [ -z "$toolchain" ]; then
  cc="$(cached CMAKE_C_COMPILER)"
  cxx="$(cached CMAKE_CXX_COMPILER)"
elif [ -n "$build" ]; then
  # A toolchain file names its compilers; the cache does not keep them.
  cc="$(sed -n 's/^set(CMAKE_C_COMPILER \(.*\))$/\1/p' "$toolchain")"
  cxx="$(sed -n 's/^set(CMAKE_CXX_COMPILER \(.*\))$/\1/p' "$toolchain")"
  extra_root="$(cached ZUV_TARGET_EXTRA_ROOT)"
  runner=("$(cached ZUV_QEMU_AARCH64)" -L "$(cached ZUV_TARGET_ROOT)")
  if [ -n "$extra_root" ]; then
    runner+=(-E LD_LIBRARY_PATH="$extra_root/usr/lib/aarch64-linux-gnu")
    link_args=(-Wl,-rpath-link,"$extra_root/usr/lib/aarch64-linux-gnu")
  fi
  cmake_args=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DZUV_TARGET_EXTRA_ROOT="$extra_root")
fi

if [ -n "$build" ]; then
  cmake --install "$build" --prefix "$prefix" >/dev/null
  echo "== run paths"
  # The installed programs and libraries look for libraries in absolute folders or from
  # their own ($ORIGIN) only: the loader takes an empty entry, "." or another relative one
  # from the current folder.
  while IFS= read -r file; do
    readelf -h "$file" >/dev/null 2>&1 || continue
    line="$(readelf -d "$file" | grep -E '\((RPATH|RUNPATH)\)')" || continue
    runpath="$(sed 's/.*\[\(.*\)\]$/\1/' <<<"$line")"
    # A last ':' makes read keep a last empty entry.
    IFS=: read -r -a entries <<<"$runpath:"
    for entry in "${entries[@]}"; do
      [[ "$entry" == /* || "$entry" =~ ^\$(ORIGIN|\{ORIGIN\})(/|$) ]] ||
        { echo "${file#"$prefix"/}: run path $runpath, entry '$entry'" >&2; exit 1; }
    done
    echo "${file#"$prefix"/}: $runpath"
  done < <(find "$prefix" -type f | sort)
fi

# Security service version 2 selects the PSS catalogue: seeing it proves the installed
# library reached the installed platform services (through its run path, or in the
# system path).
if [ -n "${DEVICE_DIR:-}" ]; then
  ZUV_DEVICE_DIR="$DEVICE_DIR"
else
  mkdir -p "$work/device/security"
  echo 2 >"$work/device/security/version"
  ZUV_DEVICE_DIR="$work/device"
fi
export ZUV_DEVICE_DIR
unset LD_LIBRARY_PATH
run() {
  local out
  out="$("${runner[@]}" "$@")"
  printf '%s\n' "$out"
  grep -q RSA2048_SHA256_PSS <<<"$out" || { echo "$1: not the catalogue of the device" >&2; return 1; }
}

echo "== pkg-config"
PKG_CONFIG_PATH="$(dirname "$(find "$prefix" -name "$name.pc")")"
export PKG_CONFIG_PATH
libdir="$(pkg-config --variable=libdir "$name")"
read -r -a flags <<<"$(pkg-config --cflags --libs "$name")"
# Plain folders: no ".." (as ${pcfiledir}/../../.. gave), so that pkg-config can leave out
# the system's own.
for flag in "${flags[@]}" "$libdir"; do
  path="${flag#-[IL]}"
  [[ "/$path/" != */../* ]] || { echo "pkg-config: a path through '..': $flag" >&2; exit 1; }
done
echo "${flags[*]}"
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror "$root/examples/consumer.c" "${flags[@]}" \
  -Wl,-rpath,"$libdir" "${link_args[@]}" -o "$work/pc_consumer_c"
"$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Werror "$root/examples/consumer.cpp" "${flags[@]}" \
  -Wl,-rpath,"$libdir" "${link_args[@]}" -o "$work/pc_consumer_cpp"
run "$work/pc_consumer_c" MACWLAN2
run "$work/pc_consumer_cpp"

echo "== find_package"
# A package directory given outright: a cross build re-roots CMAKE_PREFIX_PATH.
cmake -S "$root/examples" -B "$work/examples" "${cmake_args[@]}" \
  -D"${name}_DIR=$(dirname "$(find "$prefix" -name "$name-config.cmake")")" >/dev/null
cmake --build "$work/examples" >/dev/null
run "$work/examples/consumer_c"
run "$work/examples/consumer_cpp"

[ -n "$build" ] || exit 0
echo "== components, each on its own"
# Each installed file belongs to one component (the packages are cut along them), the
# components together are the whole install, and each holds what it names.
files_of() { (cd "$1" && find . -mindepth 1 ! -type d | sed 's|^\./||' | sort); }
files_of "$prefix" >"$work/all.files"
: >"$work/components.files"
for component in runtime development simulation agent ledger; do
  # A component this build leaves out (the ledger's module in a cross build) installs nothing.
  mkdir -p "$work/$component"
  cmake --install "$build" --prefix "$work/$component" --component "$component" >/dev/null
  files_of "$work/$component" >"$work/$component.files"
  cat "$work/$component.files" >>"$work/components.files"
  echo "$component: $(sed 's|.*/||' "$work/$component.files" | tr '\n' ' ')"
done
shared="$(sort "$work/components.files" | uniq -d)"
[ -z "$shared" ] || { echo "files in two components: $shared" >&2; exit 1; }
diff -u "$work/all.files" <(sort "$work/components.files") >&2 ||
  { echo "the components do not add up to the whole install" >&2; exit 1; }
holds() { grep -qx "$2" "$work/$1.files" || { echo "$1 component lacks $2" >&2; exit 1; }; }

library="$(readlink -f "$build/src/lib$name.so")"
soname="$(objdump -p "$library" | awk '$1 == "SONAME" { print $2 }')"
runtime="$(sed 's|.*/||' "$work/runtime.files" | tr '\n' ' ')"
expected="$(printf '%s\n' "$soname" "$(basename "$library")" | sort | tr '\n' ' ')"
[ "$runtime" = "$expected" ] || { echo "runtime component holds: $runtime; expected: $expected" >&2; exit 1; }
for file in "include/$name.h" "lib$name.so" "$name.pc" "$name-config.cmake"; do
  grep -q "/$file\$\|^$file\$" "$work/development.files" || { echo "development component lacks $file" >&2; exit 1; }
done
# The simulation holds every platform library the library needs from this build.
for needed in $(objdump -p "$library" | awk '$1 == "NEEDED" { print $2 }'); do
  [ -e "$build/src/platform/$needed" ] || continue
  grep -q "/$needed\$" "$work/simulation.files" || { echo "simulation component lacks $needed" >&2; exit 1; }
done
[ ! -e "$build/tools/facdata/facdata" ] || holds simulation "bin/facdata"
[ ! -e "$build/tools/facdata/facdata-agent" ] || holds agent "bin/facdata-agent"
[ ! -e "$build/tools/facdata/facdata-ledger.so" ] || holds ledger "lib/facdata/facdata-ledger.so"

# A station host installs runtime and simulation, a device image runtime and agent (on
# the platform's own services; the simulated ones here): each set starts and provisions.
if [ -e "$build/tools/facdata/facdata" ]; then
  station="$work/station"
  for component in runtime simulation agent ledger; do
    cmake --install "$build" --prefix "$station" --component "$component" >/dev/null
  done
  facdata=("${runner[@]}" "$station/bin/facdata")
  "${facdata[@]}" --version
  "${facdata[@]}" keygen --out "$work/keys" >/dev/null
  "${facdata[@]}" init --device "$work/station-device" --pubkey "$work/keys/public.pem" --service-version 2 >/dev/null
  "${facdata[@]}" provision --device "$work/station-device" --key "$work/keys/private.pem" MACBT 0123456789AB
  # The ledger's module, found beside the installed tool.
  if [ -e "$station/lib/facdata/facdata-ledger.so" ]; then
    "${facdata[@]}" ledger init "$work/ledger.db" --line install-test >/dev/null
    "${facdata[@]}" provision --device "$work/station-device" --key "$work/keys/private.pem" --replace \
      --ledger "$work/ledger.db" SN SN00000000000001 >/dev/null
    "${facdata[@]}" ledger verify --ledger "$work/ledger.db"
  fi
  # Under an emulator the agent the station starts would need it too.
  if [ -e "$station/bin/facdata-agent" ] && [ ${#runner[@]} -eq 0 ]; then
    "${facdata[@]}" read --connect "$station/bin/facdata-agent --device $work/station-device" MACBT
  fi
elif [ -e "$build/tools/facdata/facdata-agent" ]; then
  board="$work/board"
  for component in runtime simulation agent; do
    cmake --install "$build" --prefix "$board" --component "$component" >/dev/null
  done
  "${runner[@]}" "$board/bin/facdata-agent" --version
fi
