#!/usr/bin/env bash
# Installs every Debian 12 package that Vornel's build, tests, benchmarks and desktop
# checks need. Safe to run again: when everything is present it does nothing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libssl-dev openssl
  qt6-base-dev qt6-base-dev-tools libgl-dev libxcb1-dev
  qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools qt6-translations-l10n
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  python3 python3-pyftpdlib python3-openssl vsftpd lftp
  curl procps
  xvfb x11-apps imagemagick fonts-noto-cjk
  socat stunnel4 haproxy
  dpkg-dev file desktop-file-utils man-db groff-base systemd librsvg2-bin
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
