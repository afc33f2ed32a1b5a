#!/usr/bin/env bash
# Builds Vantrel and runs every test: installs what is missing, configures and builds in build/,
# then runs the whole ctest suite; then builds the test suites under ThreadSanitizer in build-tsan/
# and runs the tests labelled "tsan".
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j"$(nproc)"

# ThreadSanitizer stage: only the suites that register themselves with vt_tsan_tests.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_SANITIZE=thread -DVT_BENCH=OFF >/dev/null
cmake --build build-tsan --target vt_tsan_suites
ctest --test-dir build-tsan --output-on-failure -L tsan
