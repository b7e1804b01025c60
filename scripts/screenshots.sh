#!/usr/bin/env bash
# Starts the desktop program on a virtual X display (Xvfb) with a sample configuration and
# saves a picture of the main window, of each dialog and of the tray menu as PNG files.
# Usage: scripts/screenshots.sh [--language ja|en|auto] OUTPUT_DIR [TOOL]
#   (default language: ja, the settings file's default; the tool is the desktop program with
#   a walk through its windows, built beside the tests: build/tests/ui/vornel-screenshots)
set -euo pipefail

language=ja
if [ "${1:-}" = "--language" ]; then
  language=${2:-}
  shift 2 || true
fi
case "$language" in
  ja|en|auto) ;;
  *) echo "$0: --language takes ja, en or auto" >&2; exit 2 ;;
esac
if [ $# -lt 1 ]; then
  echo "usage: $0 [--language ja|en|auto] OUTPUT_DIR [TOOL]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${2:-$root/build/tests/ui/vornel-screenshots}
if [ ! -x "$bin" ]; then
  echo "$0: no program at $bin (build it first, or name it as the second argument)" >&2
  exit 2
fi
for tool in xvfb-run Xvfb; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing (scripts/install-deps.sh)" >&2; exit 2; }
done
mkdir -p "$1"
out=$(cd "$1" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Two services on loopback, kernel-chosen ports; nothing connects to them.
cat >"$work/brenx.ini" <<INI
[main]
certfile=$work/pellarin.pem
logfile=$work/vornel.log
autohide=0
autominimize=0
language=$language
count=2
[Service-0]
label=web
type=0
inhost=127.0.0.1
inport=0
outhost=127.0.0.1
outport=8443
enabled=1
sslin=0
sslout=1
ftptype=0
ftpreject=0
[Service-1]
label=ftp
type=1
inhost=127.0.0.1
inport=0
enabled=1
ftptype=1
ftpreject=1
INI

rm -f "$out"/*.png
# The program walks through its windows, saves each, and exits by itself.
env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb LANG=C.UTF-8 \
  timeout 60 xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
  "$bin" --config "$work/brenx.ini" --out "$out"

shots=(main-window general-settings services-first services-second connections about tray-menu)
missing=0
for shot in "${shots[@]}"; do
  if [ ! -s "$out/$shot.png" ]; then
    echo "$0: $shot.png was not written" >&2
    missing=1
  fi
done
[ "$missing" -eq 0 ] || exit 1
echo "Screenshots in $out: ${shots[*]/%/.png}"
