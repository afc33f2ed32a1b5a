#!/usr/bin/env bash
# Starts the analyzer: ./run.sh [file]
# Installs what is missing, builds in build/ (only what changed), then opens the given error log,
# or without one the demo log build/demo/demo.errlog (100,000 invented events, made once).
set -euo pipefail
file=""
if [ $# -gt 0 ]; then file="$(realpath -m -- "$1")"; fi
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target vantrel make_errlog
if [ -z "$file" ]; then
  file="$PWD/build/demo/demo.errlog"
  if [ ! -f "$file" ]; then
    echo "run: making the demo log $file (once)"
    mkdir -p build/demo
    build/tools/make_errlog --events 100000 --seed 1 --compress 6 "$file.part"
    mv -f "$file.part" "$file"
  fi
elif [ ! -f "$file" ]; then
  echo "run: $file is not a file; the analyzer starts without a log" >&2
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "run: no graphical display (DISPLAY is not set). Run it from a desktop session, or under a" >&2
  echo "     virtual display: xvfb-run -a ./run.sh${1:+ $1}" >&2
  exit 1
fi
exec build/app/vantrel "$file"
