#!/usr/bin/env bash
# Starts the analyzer: ./run.sh [file]
# Installs what is missing, builds in build/ (only what changed), then opens the given error log,
# or without one the demo log build/demo/demo.errlog (100,000 invented events, made once).
# When nothing changed since its last build (the sources, the packages and the programs it built,
# as build/.run-stamp records them) it starts the program at once.
set -euo pipefail
file=""
if [ $# -gt 0 ]; then file="$(realpath -m -- "$1")"; fi
cd "$(dirname "$0")"
# The programs this script builds, as they lie in build/ (a build from elsewhere changes them).
built() { stat -c '%n %s %Y' build/app/vantrel build/tools/make_errlog build/CMakeCache.txt 2>/dev/null || true; }
sources="$(scripts/build-stamp.sh 2>/dev/null || true)"
if [ -z "$sources" ] || [ "$(cat build/.run-stamp 2>/dev/null)" != "$sources $(built | sha256sum)" ]; then
  rm -f build/.run-stamp
  ./scripts/install-deps.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build --target vantrel make_errlog
  # The sources as they were before the build: a change made while it ran builds again next time.
  if [ -n "$sources" ]; then echo "$sources $(built | sha256sum)" >build/.run-stamp; fi
fi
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
