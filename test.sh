#!/usr/bin/env bash
# Builds Vantrel and runs every test: installs what is missing, configures and builds in build/,
# then runs the whole ctest suite; then builds the test suites under ThreadSanitizer in build-tsan/
# and runs the tests labelled "tsan".
#
# Both builds keep line tables only (VT_DEBUG_INFO=lines: crash addresses and sanitizer reports
# still map to routines, files and lines, inlined frames included), which halves the time spent
# writing and linking debug information. A configure with -DVT_DEBUG_INFO=full brings the full
# information back.
#
# Each stage's wall-clock time is printed as it ends ("ci-times: ...") and all of them once more
# at the end, passed or not; scripts/ci-times.sh lists the costliest build steps of a build folder.
set -euo pipefail
cd "$(dirname "$0")"

ci_start=$(date +%s)
ci_last=$ci_start
ci_times=()
# stage_done <name>: records the time since the previous stage ended.
stage_done() {
  local now
  now=$(date +%s)
  ci_times+=("$(printf '%-14s %5d s' "$1" $((now - ci_last)))")
  echo "ci-times: $1 $((now - ci_last)) s (total $((now - ci_start)) s)"
  ci_last=$now
}
print_times() {
  local rc=$?
  echo "ci-times: summary ($(nproc) cores, exit status $rc)"
  local line
  for line in "${ci_times[@]}"; do echo "ci-times:   $line"; done
  echo "ci-times:   $(printf '%-14s %5d s' total $(( $(date +%s) - ci_start )))"
}
trap print_times EXIT

./scripts/install-deps.sh
stage_done install-deps

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_DEBUG_INFO=lines >/dev/null
stage_done configure
cmake --build build
stage_done build
ctest --test-dir build --output-on-failure -j"$(nproc)"
stage_done tests

# ThreadSanitizer stage: only the suites that register themselves with vt_tsan_tests.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_SANITIZE=thread -DVT_BENCH=OFF \
  -DVT_DEBUG_INFO=lines >/dev/null
stage_done tsan-configure
cmake --build build-tsan --target vt_tsan_suites
stage_done tsan-build
ctest --test-dir build-tsan --output-on-failure -L tsan
stage_done tsan-tests
