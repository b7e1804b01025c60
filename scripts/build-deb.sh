#!/usr/bin/env bash
# Builds Vornel's Debian package the way Debian builds its own programs: with the flags of
# dpkg-buildflags (optimisation, fortify, stack protector, PIE, RELRO and immediate binding),
# installed under /usr, dependencies worked out by dpkg-shlibdeps. Warnings stay warnings.
# Usage: scripts/build-deb.sh [BUILD_DIR]   (default: build-deb)
# The last line printed is the path of the .deb; install it with
#   sudo apt install ./build-deb/vornel_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-deb}

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DVORNEL_BUILD_TESTS=OFF -DVORNEL_BUILD_BENCH=OFF -DVORNEL_BUILD_FUZZ=OFF \
  -DVORNEL_WERROR=OFF -DVORNEL_SANITIZE= >/dev/null
cmake --build "$dir" -j "$(nproc)"
rm -f "$dir"/vornel_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$dir"/vornel_*.deb
