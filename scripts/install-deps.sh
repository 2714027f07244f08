#!/usr/bin/env bash
# Installs Debian's packages that are missing: the ones given, or else what building and
# testing need (the token tests of facdata among them: SoftHSM2, the PKCS#11 engine, opensc,
# p11-kit's server and client module for a shared token, and its PKCS#11 header;
# the Debian packages: debhelper, dpkg-dev, fakeroot and lintian; the layout check:
# clang-format; the ledger's SQLite and PostgreSQL clients, and the PostgreSQL server its
# tests start as an unprivileged user through setpriv; the ssh server and client of the
# tests that provision through ssh; promtool, of prometheus, which checks a station's
# metrics file; the headless browser, its driver and Debian's Python binding of it, which
# the shift report's test opens the page in).
set -euo pipefail

packages=("$@")
[ ${#packages[@]} -gt 0 ] || packages=(cmake g++ make pkg-config libssl-dev libgtest-dev libgmock-dev
  libcli11-dev nlohmann-json3-dev libbenchmark-dev openssl softhsm2 libengine-pkcs11-openssl opensc p11-kit p11-kit-modules
  libp11-kit-dev build-essential debhelper dpkg-dev fakeroot lintian clang-format
  libsqlite3-dev libpq-dev libpqxx-dev postgresql-15 util-linux openssh-server openssh-client
  prometheus chromium chromium-driver python3-selenium)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
