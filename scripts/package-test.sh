#!/usr/bin/env bash
# Builds the Debian source package and the binary packages (debian/) from a clean copy of
# HEAD in a temporary folder, checks them all with lintian and each binary package's
# contents and dependencies, installs the binary packages, lays out a device with the
# installed facdata, reads it back through the installed agent, builds and runs the
# examples against the installed development package (install-test.sh with
# INSTALLED_PREFIX=/usr), and removes the packages again. DEB_BUILD_OPTIONS defaults to
# "nocheck noautodbgsym": CI has run the test suite already, and the debug-symbol packages
# only slow the build and lintian down here; "werror" is always added, so the library and
# the tools build under Debian's hardening flags (debian/rules: hardening=+all) with
# warnings as errors. The packages
# are copied to OUT_DIR when it is set. Refuses to run when any of them is installed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${JOBS:-$(nproc)}"
packages=(libzuvevuzevirerer-shared1 libzuvevuzevirerer-shared-dev zuvevuzevirerer-platform-sim facdata-agent facdata)
runtime=libzuvevuzevirerer-shared1
simulation=zuvevuzevirerer-platform-sim
platform=zuvevuzevirerer-platform
agent=facdata-agent
station=facdata
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for package in "${packages[@]}"; do
  if installed "$package"; then
    echo "$package is installed already; remove it first (dpkg -P $package)" >&2
    exit 1
  fi
done

"$root/scripts/install-deps.sh"

work="$(mktemp -d)"
cleanup() {
  local present=()
  for package in "${packages[@]}"; do installed "$package" && present+=("$package"); done
  [ ${#present[@]} -eq 0 ] || $sudo dpkg -P "${present[@]}" >/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

echo "== build"
mkdir "$work/src"
git -C "$root" archive --format=tar HEAD | tar -x -C "$work/src"
# A full build: the source package (debian/source/format: 3.0 (native), so no upstream
# tarball) from the clean copy first, then the binary packages; one .changes lists both.
(cd "$work/src" &&
  DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS-nocheck noautodbgsym} parallel=$jobs werror" dpkg-buildpackage -us -uc >"$work/build.log" 2>&1) ||
  { tail -n 50 "$work/build.log" >&2; exit 1; }
debs=("$work"/*.deb)
ls -l "$work"/*.dsc "$work"/*.tar.* "${debs[@]}" | sed "s|$work/||"
[ -z "${OUT_DIR:-}" ] ||
  { mkdir -p "$OUT_DIR" && cp "${debs[@]}" "$work"/*.dsc "$work"/*.tar.* "$work"/*.changes "$work"/*.buildinfo "$OUT_DIR"; }

echo "== lintian"
# The source package and the binary packages, through the .changes that lists them.
# Overridden hints are shown with their reasons; an error or warning that is not fails.
hints="$(lintian --fail-on none --show-overrides "$work"/*.changes)"
[ -z "$hints" ] || printf '%s\n' "$hints"
if grep -q '^[EW]:' <<<"$hints"; then echo "lintian: errors or warnings above" >&2; exit 1; fi

echo "== contents"
fail() { echo "$*" >&2; exit 1; }
deb_of() { ls "$work/$1"_*.deb; }
# The names a relation field lists, one a line, without versions.
names() { dpkg-deb -f "$(deb_of "$1")" "$2" | tr ',|' '\n\n' | sed 's/(.*//; s/[[:space:]]//g' | sed '/^$/d'; }
lists() { grep -qx "$3" <<<"$(names "$1" "$2")"; }
# What a package installs, less its copyright and changelog.
files() {
  dpkg-deb -c "$(deb_of "$1")" | awk '{ print $6 }' | grep -v '/$' | grep -v '^\./usr/share/doc/' |
    sed 's|^\.||' | sort | tr '\n' ' '
}

# A device image takes the runtime package alone: the library and its soname link, and
# no dependency on the simulated platform, which the device's platform replaces.
libraries="$(dpkg-deb -c "$(deb_of $runtime)" | awk '{ print $6 }' | grep '\.so' | sed 's|.*/||' | sort | tr '\n' ' ')"
[ "$libraries" = "libzuvevuzevirerer_shared.so.1 libzuvevuzevirerer_shared.so.1.0.0 " ] ||
  fail "$runtime holds: $libraries"
! lists $runtime Depends $simulation || fail "$runtime depends on $simulation: $(dpkg-deb -f "$(deb_of $runtime)" Depends)"
echo "$runtime: $libraries; Depends: $(dpkg-deb -f "$(deb_of $runtime)" Depends)"
# The simulation is one of the packages that provide the platform.
lists $simulation Provides $platform || fail "$simulation does not provide $platform"
# The agent goes to the device beside the runtime: its program and man page, on the
# library and the platform, whichever package provides it, not on the simulation.
[ "$(files $agent)" = "/usr/bin/facdata-agent /usr/share/man/man1/facdata-agent.1.gz " ] ||
  fail "$agent holds: $(files $agent)"
lists $agent Depends $runtime || fail "$agent does not depend on $runtime"
lists $agent Depends $platform || fail "$agent does not depend on $platform"
! lists $agent Depends $simulation || fail "$agent depends on $simulation"
echo "$agent: $(files $agent); Depends: $(dpkg-deb -f "$(deb_of $agent)" Depends)"
# The station holds no agent: it serves a device folder with the agent's session in its
# own process, and runs whatever --connect names.
station_files="$(files $station)"
! grep -q 'facdata-agent' <<<"$station_files" || fail "$station holds the agent: $station_files"
lists $station Depends $simulation || fail "$station does not depend on $simulation"
# The station's ledger module is the station's, in a folder of the tool's own; the program
# itself needs neither SQLite nor libpqxx, which the module alone brings.
module="$(grep -o '/usr/lib/[^ ]*/facdata/facdata-ledger\.so' <<<"$station_files")" ||
  fail "$station holds no ledger module: $station_files"
lists $station Depends libsqlite3-0 || fail "$station does not depend on libsqlite3-0 (for its ledger module)"
echo "$station: $station_files; Depends: $(dpkg-deb -f "$(deb_of $station)" Depends)"
# No run path in any installed program or library.
mkdir "$work/unpacked"
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$work/unpacked"; done
while IFS= read -r file; do
  if readelf -d "$file" 2>/dev/null | grep -qE '\((RPATH|RUNPATH)\)'; then
    echo "${file#"$work/unpacked"} carries a run path" >&2
    exit 1
  fi
done < <(find "$work/unpacked/usr/bin" "$work/unpacked/usr/lib" -type f \( -name '*.so*' -o -perm -u+x \))

echo "== install"
# The packages themselves; their debug symbols (-dbgsym) are not needed here.
install=()
for package in "${packages[@]}"; do install+=("$work/$package"_*.deb); done
$sudo dpkg -i "${install[@]}" >/dev/null
# The simulation's ldconfig trigger has run: its sonames are in the loader's cache.
ldconfig -p | grep -q 'liboeminfo_shared\.so ' || { echo "liboeminfo_shared.so not in the loader's cache" >&2; exit 1; }

echo "== a device laid out by the installed facdata"
facdata keygen --out "$work/keys" >/dev/null
facdata init --device "$work/device" --pubkey "$work/keys/public.pem" --service-version 2 >/dev/null
facdata provision --device "$work/device" --key "$work/keys/private.pem" MACBT 0123456789AB >/dev/null
facdata read --device "$work/device" MACBT
# The installed station through the installed agent, on the installed services.
[ "$(command -v facdata-agent)" = /usr/bin/facdata-agent ] || fail "facdata-agent is not /usr/bin/facdata-agent"
facdata provision --connect "facdata-agent --device $work/device" --key "$work/keys/private.pem" SN SN00000000000001 >/dev/null
facdata read --connect "facdata-agent --device $work/device" MACBT SN
# The installed station's ledger, through the installed module; the program alone loads no
# database library.
! readelf -d /usr/bin/facdata | grep -E 'NEEDED.*(sqlite|pq)' || fail "/usr/bin/facdata needs a ledger library itself"
[ -f "$module" ] || fail "$module is not installed"
facdata ledger init "$work/line.ledger" --line package-test >/dev/null
facdata provision --device "$work/device" --key "$work/keys/private.pem" --ledger "$work/line.ledger" \
  --station-id st-1 --replace SN SN00000000000002 >/dev/null
facdata ledger verify --ledger "$work/line.ledger"

INSTALLED_PREFIX=/usr DEVICE_DIR="$work/device" "$root/scripts/install-test.sh"
