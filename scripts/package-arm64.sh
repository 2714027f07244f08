#!/usr/bin/env bash
# Cross-builds the Debian packages for arm64 (profiles cross and nocheck) in a throwaway
# Debian build root made by mmdebstrap, never on this machine: installing arm64 copies
# of libc6 and libssl3 beside the host's would upgrade the host's own. The build root
# takes the cross toolchain and the arm64 build dependencies from Debian's archive
# (apt-get build-dep, which reads debian/control's profile annotations) and, as any cross
# build root does, arm64's C and C++ libraries for dpkg-shlibdeps; the source is a
# clean copy of HEAD. The device's packages are built: the runtime library, its
# development files, the simulated platform and the agent, not the station. They land
# in OUT_DIR (default: build-deb-arm64/); then each one's control fields and contents are
# shown and lintian checks them. scripts/package-arm64-test.sh runs them on an emulated
# board. JOBS (default: all cores) is the build's parallel jobs.
# SUITE (default bookworm) and MIRROR (default http://deb.debian.org/debian) choose the
# archive.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${OUT_DIR:-$root/build-deb-arm64}"
suite="${SUITE:-bookworm}"
mirror="${MIRROR:-http://deb.debian.org/debian}"
profiles=cross,nocheck
jobs="${JOBS:-$(nproc)}"

"$root/scripts/install-deps.sh" mmdebstrap lintian

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/out"
git -C "$root" archive --format=tar --prefix=src/ HEAD >"$work/src.tar"

build="cd /build/src && apt-get build-dep -y -a arm64 -P $profiles ./ &&
  DEB_BUILD_OPTIONS=\"nocheck parallel=$jobs\" dpkg-buildpackage --host-arch=arm64 --build-profiles=$profiles -us -uc -b"
mmdebstrap --variant=apt --architectures=amd64,arm64 \
  --include=build-essential,crossbuild-essential-arm64,dpkg-dev,fakeroot,libc6-dev:arm64,libstdc++-12-dev:arm64 \
  --customize-hook='mkdir -p "$1/build"' \
  --customize-hook="tar-in $work/src.tar /build" \
  --customize-hook="chroot \"\$1\" sh -c '$build'" \
  --customize-hook='rm -rf "$1/build/src"' \
  --customize-hook="sync-out /build $work/out" \
  "$suite" /dev/null \
  "deb $mirror $suite main" "deb $mirror $suite-updates main"

rm -rf "$out" && mkdir -p "$out"
cp "$work"/out/*.deb "$work"/out/*.changes "$work"/out/*.buildinfo "$out"
cd "$out"
ls -l ./*.deb
# The device's packages, and no station.
built="$(for deb in ./*.deb; do dpkg-deb -f "$deb" Package; done | grep -v -- '-dbgsym$' | sort | tr '\n' ' ')"
expected="facdata-agent libzuvevuzevirerer-shared-dev libzuvevuzevirerer-shared1 zuvevuzevirerer-platform-sim "
[ "$built" = "$expected" ] || { echo "built: $built; expected: $expected" >&2; exit 1; }
for deb in ./*.deb; do
  case "$deb" in *-dbgsym_*) continue ;; esac
  echo "== $deb"
  dpkg-deb -I "$deb" | sed -n '/^ Package:/,$p'
  dpkg-deb -c "$deb"
  [ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] || { echo "$deb is not for arm64" >&2; exit 1; }
done
echo "== lintian"
lintian --fail-on error,warning ./*.changes
